#!/bin/sh
# Station throughput: one round of four concurrent upgrades against one
# upgrade alone (by serial number, naming no controller, and with --json),
# under umockdev in real time, medians of 5 (or of $1).
#   scripts/bench-station.sh [repetitions] [build directory]
set -e
build=${2:-build}
cmake --build "$build" --target bench_station >/dev/null
exec umockdev-wrapper "$build/bench_station" "${1:-5}"
