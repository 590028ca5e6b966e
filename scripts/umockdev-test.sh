#!/usr/bin/env bash
# Runs one half of the umockdev suite (the command line given), and once
# more when umockdev's own uevent sender ended the process: it finds the
# event sockets of the programs listening, then connects to each, and ends
# the process when one of them has closed its socket in between (a program
# of the bed ending at that moment). That race is the emulator's, not the
# program's; any other failure stands.
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ] && grep -q "sendmsg_one: cannot connect to client's event socket" "$log"; then
  echo "umockdev-test: umockdev's uevent sender lost a race with a closing listener; the half runs once more"
  "$@"
  status=$?
fi
exit "$status"
