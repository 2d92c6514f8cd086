# Helpers of the scripts that run a benchmark of this tree beside an earlier commit, in one run
# on the same machine. Sourced from the tree's top folder; CORVANE_JOBS sets the build jobs.

# compare_build BASE WORK BENCH_SOURCE TARGET...: exports the commit BASE into the folder WORK,
# puts this tree's BENCH_SOURCE there (so both sides run the same benchmark) and builds the
# TARGETs (Release) in both trees.
compare_build() {
  local base=$1 work=$2 source=$3
  shift 3
  git archive --format=tar "$base" | tar -x -C "$work"
  cp "$source" "$work/$source"
  (cd "$work" && scripts/build release "$@" >/dev/null)
  scripts/build release "$@" >/dev/null
}

# compare_print WORK ROUNDS FIELD: from the Google Benchmark results WORK/before-N.json and
# WORK/after-N.json (N from 1 to ROUNDS), the median of FIELD per benchmark on each side and
# their ratio (after over before).
compare_print() {
  python3 - "$@" <<'PY'
import json, statistics, sys
work, rounds, field = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rates = {}
for side in ("before", "after"):
    for r in range(1, rounds + 1):
        for b in json.load(open(f"{work}/{side}-{r}.json"))["benchmarks"]:
            if "error_occurred" in b:
                sys.exit(f"{side}, round {r}: {b['name']}: {b.get('error_message')}")
            rates.setdefault(b["name"], {}).setdefault(side, []).append(b[field])
print(f"{'benchmark':52} {'before /s':>11} {'after /s':>11} {'ratio':>7}")
for name, sides in rates.items():
    before = statistics.median(sides["before"])
    after = statistics.median(sides["after"])
    print(f"{name:52} {before:11,.0f} {after:11,.0f} {after / before:7.2f}")
PY
}
