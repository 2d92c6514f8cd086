#!/usr/bin/env bash
# The service manager's relay rate (event records per second through cvsvcd, one request and
# answer each: service_manager_bench's BM_RelayedRecords) for a service as root and one under
# the account nobody, this tree beside an earlier commit, in one run on the same machine. Needs
# root (the service under an account of its own).
#
#   bench/relay_compare.sh BASE_COMMIT [ROUNDS]     (ROUNDS default 3)
#
# The earlier commit is exported with `git archive` into a temporary folder and built (Release)
# with this tree's bench/service_manager_bench.cpp, so both run the same benchmark, each against
# its own cvsvcd; the two sides then take turns ROUNDS times, and the medians and their ratio
# (this tree over the earlier one) are printed. Build jobs: CORVANE_JOBS (default 4).
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 2 "$@"
shift "$(skip_end_of_options "$@")"
if [ $# -ge 2 ]; then whole_number ROUNDS "$2"; fi
cd "$(dirname "$0")/.."
source bench/compare_common.sh
base=${1:?usage: bench/relay_compare.sh BASE_COMMIT [ROUNDS]}
rounds=${2:-3}
export CORVANE_JOBS=${CORVANE_JOBS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compare_build "$base" "$work" bench/service_manager_bench.cpp service_manager_bench cvsvcd

for ((round = 1; round <= rounds; ++round)); do
  for side in before after; do
    tree=$PWD
    [ "$side" = before ] && tree=$work
    CORVANE_CVSVCD=$tree/build/release/platform/cvsvcd \
      "$tree/build/release/bench/service_manager_bench" --benchmark_filter='^BM_RelayedRecords' \
      --benchmark_format=json >"$work/$side-$round.json" 2>/dev/null
  done
done

compare_print "$work" "$rounds" records_per_s
