#!/usr/bin/env bash
# Runs a program with --json among its arguments (through the command given,
# e.g. the cross-compiling emulator) and checks its exit status, that
# standard error stays empty, that every line of standard output is admitted
# by docs/flash-tool-json.schema.json (scripts/check-json-output, Debian's
# python3-jsonschema) and that the result's reason is the one expected.
#   scripts/check-json-exe.sh STATUS REASON COMMAND...
set -u
here=$(cd "$(dirname "$0")" && pwd)
want_status=$1 want_reason=$2
shift 2
[ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import jsonschema' 2>/dev/null ||
  { echo "SKIP: no /usr/bin/python3 with python3-jsonschema (scripts/install-deps.sh build)"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$@" </dev/null >"$tmp/out" 2>"$tmp/err"
status=$?
ok=1
[ "$status" -eq "$want_status" ] || { echo "exit status $status, expected $want_status"; ok=0; }
[ ! -s "$tmp/err" ] || { echo "standard error is not empty:"; head -5 "$tmp/err"; ok=0; }
/usr/bin/python3 "$here/check-json-output" "$tmp/out" || ok=0
reason=$(tail -n 1 "$tmp/out" | /usr/bin/python3 -c 'import json, sys; print(json.loads(sys.stdin.read())["reason"])' 2>/dev/null)
[ "$reason" = "$want_reason" ] || { echo "reason '$reason', expected '$want_reason'"; ok=0; }
[ $ok -eq 1 ] || { echo "standard output:"; head -c 2000 "$tmp/out"; }
[ $ok -eq 1 ]
