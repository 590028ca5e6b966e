#!/usr/bin/env bash
# Runs a Windows program (through the command given, e.g. the cross-compiling
# emulator) and checks its exit status, that its standard output matches a
# transcript written with LF line ends byte for byte once CR LF is expected
# instead, and that nothing goes to standard error. --keep-output FILE
# keeps a copy of the standard output as the program wrote it.
#   scripts/check-transcript.sh [--keep-output FILE] STATUS TRANSCRIPT COMMAND...
set -u
keep=
if [ "${1:-}" = --keep-output ]; then
  keep=$2
  shift 2
fi
want_status=$1 transcript=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$@" </dev/null >"$tmp/out" 2>"$tmp/err"
status=$?
[ -z "$keep" ] || cp "$tmp/out" "$keep"
# The build date and the invocation name vary; everything else is fixed.
sed -E -e 's/\[Build Info: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\]/[Build Info: DATE]/' \
       -e 's/^(Bad arguments\. Usage is )[A-Za-z]:\\[^ ]*flash-tool\.exe( \[-r\]\r)$/\1PROGRAM\2/' \
       "$tmp/out" >"$tmp/got"
sed -e 's/$/\r/' "$transcript" >"$tmp/want"

ok=1
[ "$status" -eq "$want_status" ] || { echo "exit status $status, expected $want_status"; ok=0; }
cmp -s "$tmp/got" "$tmp/want" || {
  echo "standard output differs from $transcript:"
  diff <(cat -A "$tmp/want") <(cat -A "$tmp/got") | head -20; ok=0; }
[ ! -s "$tmp/err" ] || { echo "unexpected standard error:"; head -5 "$tmp/err"; ok=0; }
[ $ok -eq 1 ]
