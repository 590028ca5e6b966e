#!/usr/bin/env bash
# Records the replay cases of tests/traces/ afresh: the real flash-tool
# (Linux backend) against a simulated controller under umockdev, one run a
# case, with --trace. Run it after a change of behaviour that is meant, and
# commit what changed. `make traces` does the same.
#   scripts/record-traces.sh [BUILD_DIR] [CASE...]
# BUILD_DIR defaults to build/; with CASE names, only those are recorded.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
build=$(cd "$build" && pwd)
recorder=$build/ft_umockdev_record
[ -x "$recorder" ] || { echo "record-traces: $recorder is missing (a build with umockdev)" >&2; exit 2; }
command -v umockdev-wrapper >/dev/null || { echo "record-traces: umockdev-wrapper is missing (scripts/install-deps.sh linux)" >&2; exit 2; }

# name | controller | faults | flash-tool options
# (erase-ms=0: a 16-byte image erases at once; the TQP host polls without
# a pause, and 800 ms of polling would be thousands of trace lines.)
cases='
dfu_upgrade           | dfu    |                                  | -i small.dfu -n
dfu_download_stall    | dfu    | dnload-stall@1                   | -i small.dfu -n
report_upgrade        | report |                                  | -i small.dfu -n
report_data_refused   | report | request-stall=data               | -i small.dfu -n
tqp_upgrade           | tqp    | tqp-erase-ms=0                   | -f -i small.dfu -n
tqp_programming_fails | tqp    | tqp-erase-ms=0,tqp-status=0xE5:8 | -f -i small.dfu -n
'

# The smallest image every controller keeps: a DFU suffix (vendor 0x3F1C,
# any product, "UFD", length 16, CRC) with nothing before it.
write_image() {
  printf '\377\377\377\377\034\077\000\001UFD\020\350\114\071\111' >"$1"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
recorded=0
while IFS='|' read -r name controller faults options; do
  name=$(echo $name)
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then
    continue
  fi
  controller=$(echo $controller)
  faults=$(echo $faults)
  dir=$work/$name
  mkdir -p "$dir"
  write_image "$dir/small.dfu"
  # shellcheck disable=SC2086 # the options are words
  umockdev-wrapper "$recorder" "$dir" "$controller" "$faults" $options
  out=$root/tests/traces/$name
  rm -rf "$out"
  mkdir -p "$out"
  cp "$dir"/trace.jsonl "$dir"/stdout.txt "$dir"/stderr.txt "$dir"/status "$dir"/small.dfu "$out"/
  printf '%-24s exit %s, %6d bytes of trace, %3d calls\n' "$name" "$(cat "$out/status")" \
    "$(wc -c <"$out/trace.jsonl")" "$(grep -c '"call"' "$out/trace.jsonl")"
  recorded=$((recorded + 1))
done <<<"$cases"
[ "$recorded" -gt 0 ] || { echo "record-traces: no such case: $*" >&2; exit 2; }
