#!/usr/bin/env bash
# Runs the real flash-tool.exe under Wine against a simulated controller:
# the simulator's options (flash-tool-sim's --sim-*) before `--`, the
# program's after it.
#   scripts/windows-bed.sh [--sim-controller=tqp] [--sim-fault=...] [--sim-dump=FILE] -- [-f -n ...]
# Builds what it needs: the exe with the `windows` preset (or runs
# WINBED_EXE, any program of the exe's architecture), the bed's DLLs into WINBED_BUILD (default build-winbed) with
# WINBED_TOOLCHAIN (default the 64-bit one), and a Wine prefix of the bed's
# own (WINBED_LANE=N: the N-th, with a program folder of its own, so that
# runs in two lanes may go at once). Runs are serialised per prefix: the
# controller's names are visible to every program in it. Exit status: the
# program's. Doc: tests/winbed/README.md
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${WINBED_BUILD:-$root/build-winbed}
toolchain=${WINBED_TOOLCHAIN:-$root/cmake/toolchain-mingw64.cmake}
wine=${WINBED_WINE:-}

sim_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case $1 in
    --sim-dump=*)
      # The bed writes it from inside Wine: Z: is the Unix root.
      path=${1#--sim-dump=}
      case $path in /*) ;; *) path=$PWD/$path ;; esac
      sim_args+=("--sim-dump=Z:${path//\//\\}") ;;
    --sim-*) sim_args+=("$1") ;;
    *) echo "windows-bed: '$1' is not a simulator option (the program's options go after --)" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] && shift

# A build's output only when it fails, so that a broken bed says why.
build_quietly() {
  local log
  if ! log=$(cmake --build "$@" 2>&1); then
    printf '%s\n' "$log" | tail -30 >&2
    echo "windows-bed: the build in $1 failed" >&2
    exit 2
  fi
}

# One build at a time: runs in two lanes start together.
mkdir -p "$build"
exec 7>"$build/build.lock"
flock 7
exe=${WINBED_EXE:-}
if [ -z "$exe" ]; then
  if [ ! -f "$root/build-windows/build.ninja" ]; then
    (cd "$root" && cmake --preset windows >/dev/null)
  fi
  build_quietly "$root/build-windows" --target flash-tool
  exe=$root/build-windows/flash-tool.exe
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root/tests/winbed" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" >/dev/null
fi
build_quietly "$build"
flock -u 7
exec 7>&-

# The exe with the stand-ins beside it, in a folder of the bed's own: the
# loader takes DLLs from the program's folder first.
lane=${WINBED_LANE:+-$WINBED_LANE}
bed=$build/bed$lane
mkdir -p "$bed"
program=$(basename "$exe")
cp -f "$exe" "$bed/$program"
cp -f "$build/winbed.dll" "$build/winusb.dll" "$build/hid.dll" "$build/setupapi.dll" "$build/cfgmgr32.dll" "$bed/"

if [ -z "$wine" ]; then
  for w in wine64 /usr/lib/wine/wine64 wine; do
    if command -v "$w" >/dev/null 2>&1; then wine=$w; break; fi
  done
fi
[ -n "$wine" ] || { echo "windows-bed: no wine64 found (scripts/install-deps.sh windows)" >&2; exit 127; }
prefix=$build/wine-prefix$lane
if [ ! -f "$prefix/system.reg" ]; then
  WINE=$wine "$root/scripts/wine-run.sh" --prefix "$prefix" cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
fi

exec 8>"$build/bed$lane.lock"
flock 8
export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEARCH=win64
# The stand-ins first (native), Wine's own for anyone else in the prefix.
# Wine's own USB and HID bus drivers stay unloaded: they would enumerate the
# host's devices in the prefix's driver process, whose crashes (seen in
# IoCreateDevice on a loaded CI host) print into the run's standard error.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;wineusb.sys,winebus.sys=d;winusb,hid,setupapi,cfgmgr32=n,b"
export WINBED_OPTIONS
WINBED_OPTIONS=$(printf '%s\n' ${sim_args[@]+"${sim_args[@]}"})
unset DISPLAY WAYLAND_DISPLAY
# The prefix's own processes (services, driver hosts) start with the first
# program after its wineserver does, and would write into that program's
# output. They are started here, writing to the bed's log, by a server
# that stays 30 s after its last program: a run of cases starts the prefix
# once, and nothing of Wine's own lands in a case's output. They must not
# inherit the prefix's lock (fd 8): they outlive this run.
wineserver=$(dirname "$(command -v "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
if ! "$wineserver" -k0 >/dev/null 2>&1; then
  "$wineserver" -p30 </dev/null >/dev/null 2>&1 8>&- || true
  "$wine" cmd.exe /c exit </dev/null >>"$build/wine$lane.log" 2>&1 8>&- || true
fi
cd "$bed"
status=0
"$wine" "$program" "$@" || status=$?
exit $status
