#!/usr/bin/env bash
# The real flash-tool.exe under the Windows bed, case by case, against the
# Linux program on the virtual bus (flash-tool-sim) given the same
# controller, faults and options: the same standard output (CR LF line ends
# under Windows), the same exit status, and the controller left in the same
# state (its firmware, its mode). A case whose program options hold
# --trace FILE also serves the exe's run back from its trace on the Linux
# program (flash-tool-sim --sim-replay), which must print what the exe printed.
# Then bed_checks.exe checks the Windows behaviours the bed models
# (tests/winbed/README.md).
#   tests/winbed/run-cases.sh FLASH_TOOL_SIM [CASE...]
# Without CASE names every case runs. WINBED_SKIP_LONG=1 leaves out the case
# that waits the whole minute for a controller. Exit status 0 when all pass.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sim=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
bed_script=$root/scripts/windows-bed.sh
build=${WINBED_BUILD:-$root/build-winbed}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# name | simulator options | program options | exit status | a line the
# output must hold. The image file small.dfu (9016 bytes, a good DFU file)
# sits in the program's folder in both runs, so its path reads the same.
cases=$(cat <<'EOF'
dfu-builtin    | --sim-controller=dfu                           | -n                          | 0 | flash-tool using USB DFU interface
dfu-trace      | --sim-controller=dfu                           | --trace dfu.jsonl -i small.dfu -n | 0 | * Operations succeeded! *
report         | --sim-controller=report                        | -i small.dfu -n             | 0 | flash-tool using USB HID interface
tqp            | --sim-controller=tqp                           | -f -i small.dfu -n          | 0 | flash-tool using USB TQP interface
bridge         | --sim-controller=bridge                        | -f -i small.dfu -n          | 0 | Talking to a bridge, will ignore option --enable_tqp
read-info      | --sim-controller=report                        | -r -n                       | 0 | Get Info Mode
tqp-read-info  | --sim-controller=tqp                           | -f -r -n                    | 0 | Get Info Mode
dfu-reset      | --sim-controller=dfu                           | -R -n                       | 0 | Restarting System...
report-reset   | --sim-controller=report                        | -R -n                       | 0 | Restarting System...
serial         | --sim-controller=tqp --sim-serial=TC-0042      | -S TC-0042 -i small.dfu -n  | 0 | flash-tool using USB HID interface
other-serial   | --sim-controller=report --sim-serial=TC-0042   | -S TC-0043 -n               | 1 | No Ovandrel device detected
dnload-stall   | --sim-controller=dfu --sim-fault=dnload-stall@2 | -i small.dfu -n            | 1 | * Operations failed! Please retry or call tech support. *
detach-reset   | --sim-controller=dfu --sim-fault=detach-reset  | -i small.dfu -n             | 0 | * Operations succeeded! *
late-status    | --sim-controller=dfu --sim-fault=getstatus-fail@3 | -i small.dfu -n          | 1 | * Operations failed! Please retry or call tech support. *
feature-length | --sim-controller=tqp --sim-fault=feature-length=65 | -f -i small.dfu -n      | 1 | flash-tool: USB TQP failed to initialize communication link layer
never-back     | --sim-controller=dfu --sim-fault=never-back    | -i small.dfu -n             | 1 | Detaching run-time device
station-serial | --sim-controller=dfu --sim-serial=tc-0042 --sim-fault=bootloader-arrival=1500,dfu-serial | -S tc-0042 -i small.dfu -n | 0 | Detaching run-time device
station-port   | --sim-controller=dfu --sim-port=3 --sim-fault=bootloader-arrival=1500 | -P PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3) -i small.dfu -n | 0 | Detaching run-time device
station-busy   | --sim-controller=dfu --sim-fault=in-use        | -S OV2C7F0012 -n            | 1 | * Operations failed! Please retry or call tech support. *
vendor-busy    | --sim-controller=report --sim-fault=hid-in-use | -S OV2C7F0012 -r -n         | 1 | * Operations failed! Please retry or call tech support. *
unbound        | --sim-controller=report --sim-fault=unbound    | -r -n                       | 1 | * Operations failed! Please retry or call tech support. *
EOF
)
# The restart and unplug cases under each error a departed device's handle
# answers, by Windows version (1167, the default, is the cases above; an
# unplug mid-manifestation here).
for error in 22 31 433 1167; do
  [ "$error" = 1167 ] || cases+="
report-reset-$error | --sim-controller=report --sim-fault=removal-error=$error | -R -n | 0 | Restarting System...
dfu-reset-$error | --sim-controller=dfu --sim-fault=removal-error=$error | -R -n | 0 | Restarting System..."
  cases+="
unplug-$error | --sim-controller=dfu --sim-fault=manifest-ms=3000,unplug-at=2000,removal-error=$error | -i small.dfu -n | 1 | * Operations failed! Please retry or call tech support. *"
done

normalise() {
  sed -E 's/\[Build Info: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\]/[Build Info: DATE]/' "$1"
}
# Real time against virtual time: a host that runs late (a loaded machine)
# polls a manifestation on the controller's clock fewer times, probes fewer
# times for a controller whose arrival takes a set time (each probe costs
# real time), and may probe once more for a controller that is still
# enumerating when its pause ends. Any host does that; the bed's output is
# given the Linux program's line where it differs by exactly that: fewer
# "Flashing:" dots (at least one), or fewer or one more dot in a wait that
# found the controller.
tolerate() {
  awk -v sim="$1" '
    function dots(line, lead) { line = substr(line, length(lead) + 1); sub(/[^.].*$/, "", line); return length(line) }
    BEGIN { while ((getline line < sim) > 0) want[++n] = line }
    {
      have = $0; w = want[NR]; lead = "Waiting for Ovandrel device to appear."
      if (have != w && have ~ /^Flashing: \.+$/ && w ~ /^Flashing: \.+$/ && length(have) < length(w))
        have = w
      else if (have != w && index(have, lead) == 1 && index(w, lead) == 1 &&
               dots(have, lead) <= dots(w, lead) + 1 && w ~ / \[OK - / &&
               substr(have, length(lead) + dots(have, lead) + 1) == substr(w, length(lead) + dots(w, lead) + 1))
        have = w
      print have
    }' "$2"
}
# What the controller holds after the run, and where it is.
state() { tr -d '\r' <"$1" | grep -E '^(attached|mode|firmware_size|firmware_hash)='; }

mkdir -p "$build/bed" "$build/bed-2" "$tmp/sim"
cp -f "$here/small.dfu" "$build/bed/small.dfu"
cp -f "$here/small.dfu" "$build/bed-2/small.dfu"
cp -f "$here/small.dfu" "$tmp/sim/small.dfu"

# One case: flash-tool-sim and the exe under the bed in Wine prefix `lane`
# (empty: the bed's own; windows-bed.sh's WINBED_LANE). Prints its PASS or
# FAIL lines; status 1 when it failed.
run_case() {
  local name=$1 sim_opts=$2 prog_opts=$3 want_status=$4 want_line=$5 lane=$6
  local bed_dir=$build/bed${lane:+-$lane} trace sim_status bed_status replay_status start seconds ok
  local why=()
  # shellcheck disable=SC2086
  trace=$(printf '%s\n' $prog_opts | awk 'prev == "--trace" { print } { prev = $0 }')
  [ -z "$trace" ] || rm -f "$bed_dir/$trace"
  # shellcheck disable=SC2086  # the option lists are word lists
  (cd "$tmp/sim" && "$sim" $sim_opts --sim-dump="$tmp/$name.sim-dump" $prog_opts \
     </dev/null >"$tmp/$name.sim-out" 2>"$tmp/$name.sim-err")
  sim_status=$?
  start=$(date +%s)
  # shellcheck disable=SC2086
  WINBED_LANE=$lane "$bed_script" $sim_opts --sim-dump="$tmp/$name.bed-dump" -- $prog_opts \
     </dev/null >"$tmp/$name.bed-out" 2>"$tmp/$name.bed-err"
  bed_status=$?
  seconds=$(( $(date +%s) - start ))
  ok=1
  [ "$sim_status" -eq "$want_status" ] || { ok=0; why+=("flash-tool-sim exit status $sim_status, expected $want_status"); }
  [ "$bed_status" -eq "$want_status" ] || { ok=0; why+=("flash-tool.exe exit status $bed_status, expected $want_status"); }
  # Every line of the Windows program ends in CR LF.
  if grep -q -v $'\r$' "$tmp/$name.bed-out"; then ok=0; why+=("a line without CR LF"); fi
  tr -d '\r' <"$tmp/$name.bed-out" >"$tmp/$name.bed-lf"
  normalise "$tmp/$name.sim-out" >"$tmp/$name.sim-norm"
  normalise "$tmp/$name.bed-lf" | tolerate "$tmp/$name.sim-norm" /dev/stdin >"$tmp/$name.bed-norm"
  if ! cmp -s "$tmp/$name.sim-norm" "$tmp/$name.bed-norm"; then
    ok=0; why+=("standard output differs (- flash-tool-sim, + flash-tool.exe):")
    why+=("$(diff "$tmp/$name.sim-norm" "$tmp/$name.bed-norm" | head -20)")
  fi
  if ! diff <(tr -d '\r' <"$tmp/$name.bed-err") "$tmp/$name.sim-err" >/dev/null; then
    ok=0; why+=("standard error differs:" "$(diff "$tmp/$name.sim-err" <(tr -d '\r' <"$tmp/$name.bed-err") | head -10)")
  fi
  grep -qxF -- "$want_line" "$tmp/$name.bed-lf" || { ok=0; why+=("no line \"$want_line\""); }
  if [ ! -f "$tmp/$name.bed-dump" ]; then
    ok=0; why+=("the bed left no controller state")
  elif ! diff <(state "$tmp/$name.sim-dump") <(state "$tmp/$name.bed-dump") >/dev/null; then
    ok=0; why+=("the controller's state differs:" "$(diff <(state "$tmp/$name.sim-dump") <(state "$tmp/$name.bed-dump"))")
  fi
  # An upgrade that succeeded leaves the image in the controller.
  if [ "$want_status" = 0 ] && [[ " $prog_opts " == *" -i small.dfu "* ]] &&
     ! state "$tmp/$name.bed-dump" 2>/dev/null | grep -qx "firmware_size=$(stat -c %s "$here/small.dfu")"; then
    ok=0; why+=("the controller does not hold the image")
  fi
  # The exe's trace, served back on Linux: what the exe printed, and how it ended.
  if [ -n "$trace" ] && [ ! -f "$bed_dir/$trace" ]; then
    ok=0; why+=("flash-tool.exe wrote no trace")
  elif [ -n "$trace" ]; then
    mv -f "$bed_dir/$trace" "$tmp/$name.trace"
    (cd "$tmp/sim" && "$sim" --sim-replay="$tmp/$name.trace" </dev/null >"$tmp/$name.replay-out" 2>"$tmp/$name.replay-err")
    replay_status=$?
    [ "$replay_status" -eq "$bed_status" ] || { ok=0; why+=("the replay's exit status $replay_status, flash-tool.exe's $bed_status"); }
    if ! cmp -s <(normalise "$tmp/$name.bed-lf") <(normalise "$tmp/$name.replay-out"); then
      ok=0; why+=("the replay's standard output differs (- flash-tool.exe, + the replay):")
      why+=("$(diff <(normalise "$tmp/$name.bed-lf") <(normalise "$tmp/$name.replay-out") | head -20)")
    fi
    if ! diff <(tr -d '\r' <"$tmp/$name.bed-err") "$tmp/$name.replay-err" >/dev/null; then
      ok=0; why+=("the replay's standard error differs:" "$(diff <(tr -d '\r' <"$tmp/$name.bed-err") "$tmp/$name.replay-err" | head -10)")
    fi
  fi
  if [ $ok -eq 1 ]; then
    echo "PASS: $name (${seconds} s)"
    return 0
  fi
  echo "FAIL: $name (${seconds} s)"
  printf '  %s\n' "${why[@]}"
  [ -s "$tmp/$name.bed-err" ] && { echo "  flash-tool.exe standard error:"; head -5 "$tmp/$name.bed-err" | sed 's/^/    /'; }
  return 1
}

failures=0
ran=0
# The case that waits out the whole minute runs beside the others, in a Wine
# prefix of its own (lane 2), so that it costs no time of theirs.
long_names=()
long_pids=()
while IFS='|' read -r name sim_opts prog_opts want_status want_line; do
  name=$(echo "$name" | xargs)
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  if [ "${WINBED_SKIP_LONG:-0}" = 1 ] && [ "$name" = never-back ]; then continue; fi
  want_status=$(echo "$want_status" | xargs)
  want_line=$(echo "$want_line" | sed -E 's/^ +//; s/ +$//')
  ran=$((ran + 1))
  if [ "$name" = never-back ]; then
    run_case "$name" "$sim_opts" "$prog_opts" "$want_status" "$want_line" 2 >"$tmp/$name.result" 2>&1 &
    long_names+=("$name")
    long_pids+=($!)
    continue
  fi
  run_case "$name" "$sim_opts" "$prog_opts" "$want_status" "$want_line" "" || failures=$((failures + 1))
done <<<"$cases"
for i in "${!long_pids[@]}"; do
  wait "${long_pids[$i]}" || failures=$((failures + 1))
  cat "$tmp/${long_names[$i]}.result"
done

# The Windows behaviours the bed models, checked through the Windows calls:
# name | simulator options | bed_checks.exe's arguments.
checks=$(cat <<'EOF'
checks-winusb    | --sim-controller=dfu                              | winusb
checks-winusb-31 | --sim-controller=dfu --sim-fault=removal-error=31 | winusb 31
checks-hid       | --sim-controller=report                           | hid
checks-bulk      | --sim-controller=bridge                           | bulk
EOF
)
while IFS='|' read -r name sim_opts check_args; do
  name=$(echo "$name" | xargs)
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  ran=$((ran + 1))
  # shellcheck disable=SC2086  # word lists
  if WINBED_EXE=$build/bed_checks.exe "$bed_script" $sim_opts -- $check_args \
       </dev/null >"$tmp/$name.out" 2>&1; then
    echo "PASS: $name"
  else
    echo "FAIL: $name"
    tr -d '\r' <"$tmp/$name.out" | grep -v '^ok:' | head -10 | sed 's/^/  /'
    failures=$((failures + 1))
  fi
done <<<"$checks"

echo "Windows bed: $ran cases, $failures failed"
[ $failures -eq 0 ] && [ $ran -gt 0 ]
