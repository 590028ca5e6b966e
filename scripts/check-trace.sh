#!/usr/bin/env bash
# Runs a Windows program with --trace FILE among its arguments (through the
# command given, e.g. the cross-compiling emulator) and checks that
#  - the trace changes nothing of what it prints (scripts/check-transcript.sh),
#  - the trace is whole: a header naming the win32 backend, the calls
#    numbered from 1, the run's exit status last, lines ended by LF alone,
#  - the native flash-tool-sim serves the run from the trace to the same
#    standard output (LF for CR LF, the build date aside), nothing on
#    standard error and the same exit status.
# The command runs in a folder of the script's own, so a relative FILE lands
# there.
#   scripts/check-trace.sh FLASH_TOOL_SIM STATUS TRANSCRIPT COMMAND...
set -u
here=$(cd "$(dirname "$0")" && pwd)
sim=$1 want_status=$2 transcript=$3
shift 3
[ -x "$sim" ] || { echo "SKIP: no native flash-tool-sim at $sim (make build)"; exit 0; }
trace=
prev=
for word in "$@"; do
  [ "$prev" = --trace ] && trace=$word
  prev=$word
done
[ -n "$trace" ] || { echo "check-trace: the command has no --trace FILE"; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 2

ok=1
"$here/check-transcript.sh" --keep-output "$tmp/exe.out" "$want_status" "$transcript" "$@" ||
  { echo "(with --trace)"; ok=0; }
[ -f "$trace" ] || { echo "no trace written to $trace"; exit 1; }

if grep -q $'\r' "$trace"; then echo "the trace has CR line ends"; ok=0; fi
head -n 1 "$trace" | grep -qE \
  '^\{"trace":"flash-tool","format":1,"version":"[^"]+","backend":"win32","date":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z","argv":\[".*"\]\}$' ||
  { echo "not a trace header of the win32 backend:"; head -n 1 "$trace" | cut -c1-200; ok=0; }
sed -e '1d' -e '$d' "$trace" | awk '
  $0 !~ /^\{"n":[0-9]+,"t":[0-9]+,"call":"[a-z_]+","in":\{.*\},"out":\{.*\}\}$/ ||
  substr($0, 6, length(NR) + 1) != NR "," { print "line " NR + 1 " is not call " NR ": " substr($0, 1, 120); bad = 1 }
  END { if (NR == 0) print "the trace holds no calls"; exit bad || NR == 0 }' || ok=0
[ "$(tail -n 1 "$trace")" = "{\"exit\":$want_status}" ] ||
  { echo "the trace ends with '$(tail -n 1 "$trace" | cut -c1-80)', not {\"exit\":$want_status}"; ok=0; }

"$sim" --sim-replay="$trace" </dev/null >"$tmp/replay.out" 2>"$tmp/replay.err"
status=$?
[ "$status" -eq "$want_status" ] || { echo "the replay's exit status is $status, expected $want_status"; ok=0; }
[ ! -s "$tmp/replay.err" ] || { echo "the replay's standard error:"; head -5 "$tmp/replay.err"; ok=0; }
undate() { sed -E 's/\[Build Info: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\]/[Build Info: DATE]/'; }
if ! cmp -s <(tr -d '\r' <"$tmp/exe.out" | undate) <(undate <"$tmp/replay.out"); then
  echo "the replay's standard output differs (- the program, + the replay):"
  diff <(tr -d '\r' <"$tmp/exe.out" | undate) <(undate <"$tmp/replay.out") | head -20
  ok=0
fi
[ $ok -eq 1 ]
