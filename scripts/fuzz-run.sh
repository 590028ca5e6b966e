#!/usr/bin/env bash
# Runs libFuzzer harnesses from build-fuzz, FUZZ_JOBS (default 2) at a time,
# each for SECONDS from its seed corpus (fuzz/corpus/NAME); what it learns
# goes to build-fuzz/corpus/NAME, a crashing input to build-fuzz/crash-*.
# Prints each harness's figures in the order given; on a failure its log's
# end. Exit status: the first failing harness's, else 0.
#   scripts/fuzz-run.sh SECONDS NAME...
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=$1
shift
jobs=${FUZZ_JOBS:-2}
cd "$root/build-fuzz" || exit 2

run() {
  local h=$1
  mkdir -p "corpus/$h"
  ./"fuzz_$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 "corpus/$h" "../fuzz/corpus/$h" >"fuzz_$h.log" 2>&1
  echo $? >"fuzz_$h.status"
}

# Each harness is one process on one core: as many at once as there are jobs.
for h in "$@"; do
  rm -f "fuzz_$h.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run "$h" &
done
wait

status=0
for h in "$@"; do
  echo "fuzz_$h: $seconds s"
  rc=$(cat "fuzz_$h.status" 2>/dev/null || echo 2)
  grep -E 'stat::number_of_executed_units|^Done' "fuzz_$h.log"
  if [ "$rc" -ne 0 ]; then
    tail -40 "fuzz_$h.log"
    [ "$status" -ne 0 ] || status=$rc
  fi
done
exit "$status"
