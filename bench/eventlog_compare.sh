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
cd "$(dirname "$0")/.."
base=${1:?usage: bench/eventlog_compare.sh BASE_COMMIT [ROUNDS]}
rounds=${2:-3}
export CORVANE_JOBS=${CORVANE_JOBS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git archive --format=tar "$base" | tar -x -C "$work"
cp bench/eventlog_bench.cpp "$work/bench/eventlog_bench.cpp"
(cd "$work" && scripts/build release eventlog_bench >/dev/null)
scripts/build release eventlog_bench >/dev/null

for ((round = 1; round <= rounds; ++round)); do
  for side in before after; do
    bench=build/release/bench/eventlog_bench
    [ "$side" = before ] && bench=$work/build/release/bench/eventlog_bench
    "$bench" --benchmark_filter='^SizedLog' --benchmark_format=json \
      >"$work/$side-$round.json" 2>/dev/null
  done
done

python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
rates = {}
for side in ("before", "after"):
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{work}/{side}-{r}.json"))["benchmarks"]:
            rates.setdefault(b["name"], {}).setdefault(side, []).append(b["items_per_second"])
print(f"{'benchmark':44} {'before rec/s':>13} {'after rec/s':>13} {'ratio':>7}")
for name, sides in rates.items():
    before = statistics.median(sides["before"])
    after = statistics.median(sides["after"])
    print(f"{name:44} {before:13,.0f} {after:13,.0f} {after / before:7.2f}")
PY
