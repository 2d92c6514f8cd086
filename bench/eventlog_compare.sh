#!/usr/bin/env bash
# The event store's rates for logs of 64 KiB, 1 MiB and 20 MiB (eventlog_bench's SizedLog: records
# of about 1 KB, one per transaction and in batches of 10), this tree beside an earlier commit, in
# one run on the same machine.
#
#   bench/eventlog_compare.sh BASE_COMMIT [ROUNDS]     (ROUNDS default 3)
#
# The earlier commit is exported with `git archive` into a temporary folder and built (Release)
# with this tree's bench/eventlog_bench.cpp, so both run the same benchmark; the two programs
# then take turns ROUNDS times, and the medians and their ratio (this tree over the earlier one)
# are printed. Build jobs: CORVANE_JOBS (default 4).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 2 "$@"
shift "$(skip_end_of_options "$@")"
if [ $# -ge 2 ]; then whole_number ROUNDS "$2"; fi
cd "$(dirname "$0")/.."
source bench/compare_common.sh
base=${1:?usage: bench/eventlog_compare.sh BASE_COMMIT [ROUNDS]}
rounds=${2:-3}
export CORVANE_JOBS=${CORVANE_JOBS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compare_build "$base" "$work" bench/eventlog_bench.cpp eventlog_bench

for ((round = 1; round <= rounds; ++round)); do
  for side in before after; do
    bench=build/release/bench/eventlog_bench
    [ "$side" = before ] && bench=$work/build/release/bench/eventlog_bench
    "$bench" --benchmark_filter='^SizedLog' --benchmark_format=json \
      >"$work/$side-$round.json" 2>/dev/null
  done
done

compare_print "$work" "$rounds" items_per_second
