#!/usr/bin/env bash
# The service manager's relay rate (event records per second through cvsvcd, one request and
# answer each: service_manager_bench's BM_RelayedRecords) for a service as root and one under
# the account nobody, this tree beside an earlier commit, in one run on the same machine. Needs
# root (the service under its own account).
#
#   bench/relay_compare.sh BASE_COMMIT [ROUNDS]     (ROUNDS default 3)
#
# The earlier commit is exported with `git archive` into a temporary folder and built (Release)
# with this tree's bench/service_manager_bench.cpp, so both run the same benchmark, each against
# its own cvsvcd; the two sides then take turns ROUNDS times, and the medians and their ratio
# (this tree over the earlier one) are printed. Build jobs: CORVANE_JOBS (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:?usage: bench/relay_compare.sh BASE_COMMIT [ROUNDS]}
rounds=${2:-3}
export CORVANE_JOBS=${CORVANE_JOBS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git archive --format=tar "$base" | tar -x -C "$work"
cp bench/service_manager_bench.cpp "$work/bench/service_manager_bench.cpp"
(cd "$work" && scripts/build release service_manager_bench cvsvcd >/dev/null)
scripts/build release service_manager_bench cvsvcd >/dev/null

for ((round = 1; round <= rounds; ++round)); do
  for side in before after; do
    tree=$PWD
    [ "$side" = before ] && tree=$work
    CORVANE_CVSVCD=$tree/build/release/platform/cvsvcd \
      "$tree/build/release/bench/service_manager_bench" --benchmark_filter='^BM_RelayedRecords' \
      --benchmark_format=json >"$work/$side-$round.json" 2>/dev/null
  done
done

python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
rates = {}
for side in ("before", "after"):
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{work}/{side}-{r}.json"))["benchmarks"]:
            if "error_occurred" in b:
                sys.exit(f"{side}, round {r}: {b['name']}: {b.get('error_message')}")
            rates.setdefault(b["name"], {}).setdefault(side, []).append(b["records_per_s"])
print(f"{'benchmark':44} {'before rec/s':>13} {'after rec/s':>13} {'ratio':>7}")
for name, sides in rates.items():
    before = statistics.median(sides["before"])
    after = statistics.median(sides["after"])
    print(f"{name:44} {before:13,.0f} {after:13,.0f} {after / before:7.2f}")
PY
