#!/usr/bin/env bash
# The controller lock between Windows processes (under Wine): one
# lock_check.exe holds a location, a second one on that location is told
# busy and one on another location is not; once the holder lets go, or is
# killed without letting go, the location is free again; and a second lock
# of a location in the same process is busy too.
#   scripts/check-lock-exes.sh EMULATOR... LOCK_CHECK.EXE
set -u
exe=${*: -1}
run=("${@:1:$#-1}")
tmp=$(mktemp -d)
trap 'exec 7>&- 2>/dev/null; kill -9 $holder 2>/dev/null; rm -rf "$tmp"' EXIT
location='PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(7)'
failures=0
expect() {  # description, wanted status, wanted output, command...
  local what=$1 want_status=$2 want_out=$3
  shift 3
  local out status
  "$@" </dev/null >"$tmp/out" 2>/dev/null
  status=$?
  out=$(tr -d '\r' <"$tmp/out")
  if [ "$status" = "$want_status" ] && [ "$out" = "$want_out" ]; then
    echo "ok: $what"
  else
    echo "FAIL: $what: status $status, output '$out' (expected $want_status, '$want_out')"
    failures=$((failures + 1))
  fi
}
# A holder that keeps the lock while its standard input stays open.
start_holder() {
  mkfifo "$tmp/in.$1"
  "${run[@]}" "$exe" hold "$location" <"$tmp/in.$1" >"$tmp/out.$1" 2>/dev/null &
  holder=$!
  exec 7>"$tmp/in.$1"
  for _ in $(seq 600); do
    grep -q held "$tmp/out.$1" 2>/dev/null && return 0
    kill -0 $holder 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: the holder did not take the lock: $(tr -d '\r' <"$tmp/out.$1")"
  failures=$((failures + 1))
  return 1
}

start_holder 1
expect "a second program on the held location is told busy" 3 busy "${run[@]}" "$exe" take "$location"
expect "another location is free meanwhile" 0 taken "${run[@]}" "$exe" take "${location}#USB(1)"
exec 7>&-
wait $holder
expect "the holder's release frees it" 0 taken "${run[@]}" "$exe" take "$location"

start_holder 2
kill -9 $holder
wait $holder 2>/dev/null
exec 7>&-
expect "a holder killed without letting go frees it" 0 taken "${run[@]}" "$exe" take "$location"
expect "a second lock in the same process is busy" 3 busy "${run[@]}" "$exe" twice "$location"
[ $failures -eq 0 ]
