#!/usr/bin/env bash
# The read-back of a backlog folder of buffer files, counted in instructions (callgrind), which a
# busy machine does not change, and timed; this tree beside the code before a change.
#
#   bench/readback_instructions.sh [BUILD_DIR]        (default build/release)
#
# Runs network_services_bench's ReadBackFolder: a folder of COUNT syslog records written by the
# buffer's own writer (files handed on at its bound), undamaged (damage 0), with a page of its
# first file zeroed (1), or with its second file joined onto its first under the first's name (2),
# read back through the buffer of the network services pass after pass until no file is left;
# every run of both builds reads a copy of the same folder (made by a run of its own beforehand,
# in TMPDIR).
# Under `valgrind --tool=callgrind --toggle-collect=<readBackupFiles>` only the passes count, not
# the making of the folder: "instr" is the instructions of one read-back of the folder, as
# repeatable as the code is, whatever else the machine does. Then REPEATS (default 3) runs of
# each build in turn without valgrind: "wall" and "cpu" are the medians of their times (ms), and
# "ratio" the median of each pair's ratio (this tree over before). "taken" and "lost" are the
# records the read-back handed on and counted as unreadable.
#
# BEFORE_REVISION (e.g. c1ab6ac) builds the code before in Release from a git worktree of its own
# in a temporary folder (removed at the end), with this tree's bench/network_services_bench.cpp
# put in it, so both sides run the same benchmark; or BEFORE_BUILD names such a build made
# beforehand (its bench/network_services_bench from this tree's source). Without either, this tree
# alone. COUNTS (default "20000 100000", the sizes the benchmark has), DAMAGES (default "0 1 2");
# CALLGRIND=0 leaves the instruction counts out; KEEP_CALLGRIND=FOLDER keeps callgrind's outputs
# there, to read where the instructions go with callgrind_annotate. Needs valgrind (callgrind)
# and python3; build with `scripts/build release network_services_bench`. A folder of 100,000
# records takes some minutes under callgrind.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 1 "$@"
shift "$(skip_end_of_options "$@")"
cd "$(dirname "$0")/.."
source bench/throughput_common.sh

build=${1:-build/release}
counts=${COUNTS:-"20000 100000"}
damages=${DAMAGES:-"0 1 2"}
repeats=${REPEATS:-3}
with_callgrind=${CALLGRIND:-1}
for count in $counts; do whole_number COUNTS "$count"; done
for damage in $damages; do
  [[ $damage == [012] ]] || usage_error "DAMAGES are 0, 1 or 2, not \"$damage\""
done
whole_number REPEATS "$repeats"

ours=$build/bench/network_services_bench
require_programs "$ours"
require_tools python3
if [[ $with_callgrind == 1 ]]; then require_tools valgrind; fi
for count in $counts; do
  for damage in $damages; do
    "$ours" --benchmark_list_tests --benchmark_filter="^ReadBackFolder/$count/$damage/" 2>/dev/null |
      grep -q . ||
      { echo "readback_instructions.sh: $ours has no ReadBackFolder/$count/$damage" >&2; exit 2; }
  done
done
make_work readback-instructions
before=${BEFORE_BUILD:-}
if [[ -n ${BEFORE_REVISION:-} ]]; then
  commit=$(git rev-parse --verify "$BEFORE_REVISION^{commit}") ||
    { echo "no revision $(visible_text "$BEFORE_REVISION")" >&2; exit 2; }
  before_source=$work/before-source
  before=$work/before-build
  git worktree add --detach "$before_source" "$commit" >/dev/null 2>&1 ||
    { echo "git worktree add ${commit:0:12} failed" >&2; exit 2; }
  cp bench/network_services_bench.cpp "$before_source/bench/"
  echo "building the code before (${commit:0:12}) into $before"
  CORVANE_BUILD_DIR=$before "$before_source/scripts/build" release network_services_bench \
    >"$work/before-build.log" 2>&1 ||
    { tail -20 "$work/before-build.log" >&2; echo "the build of the code before failed" >&2; exit 2; }
fi
sides=(ours)
declare -A programs=([ours]=$ours)
if [[ -n $before ]]; then
  require_programs "$before/bench/network_services_bench"
  programs[before]=$before/bench/network_services_bench
  sides+=(before)
fi

# bench SIDE COUNT DAMAGE OUT [VALGRIND...]: one run of the benchmark, its JSON in OUT.
bench() {
  local side=$1 count=$2 damage=$3 out=$4
  shift 4
  # Every run reads a copy of the one folder the first run made, the same bytes for both sides.
  CORVANE_READBACK_FOLDER=$work/folder-$count-$damage "$@" "${programs[$side]}" --benchmark_filter="^ReadBackFolder/$count/$damage/" \
    --benchmark_min_time=0 --benchmark_format=json >"$out" 2>"$out.err" ||
    { cat "$out.err" >&2; echo "$side: the benchmark failed" >&2; exit 1; }
}

results=$work/results
: >"$results"
for count in $counts; do
  for damage in $damages; do
    # A run of its own makes the folder (and is not counted): the heap a making leaves behind
    # would change what malloc costs the read-back after it.
    bench ours "$count" "$damage" "$work/make.json"
    if [[ $with_callgrind == 1 ]]; then
      for side in "${sides[@]}"; do
        bench "$side" "$count" "$damage" "$work/cg-$side.json" valgrind --tool=callgrind \
          --callgrind-out-file="$work/cg-$side.out" \
          --toggle-collect='brellix::FileBasedXmlBuffer::readBackupFiles()'
        instructions=$(awk '$1 == "summary:" || $1 == "totals:" { print $2; exit }' "$work/cg-$side.out")
        echo "$side $count $damage instr $instructions $work/cg-$side.json" >>"$results"
        cp "$work/cg-$side.out" "$work/callgrind-$side-$count-$damage.out"
      done
    fi
    for ((round = 0; round < repeats; round++)); do
      for side in "${sides[@]}"; do
        bench "$side" "$count" "$damage" "$work/run.json"
        python3 -c 'import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if "error_occurred" in b: sys.exit(sys.argv[2] + ": " + b.get("error_message", "error"))
print(sys.argv[2], sys.argv[3], sys.argv[4], "time", sys.argv[5], b["real_time"], b["cpu_time"],
      b["iterations"], int(b["taken"]), int(b["lost"]))' "$work/run.json" "$side" "$count" \
          "$damage" "$round" >>"$results"
      done
    done
  done
done

python3 - "$results" <<'PY'
import json, statistics, sys
instr, times = {}, {}
for line in open(sys.argv[1]):
    w = line.split()
    if w[3] == "instr":
        b = json.load(open(w[5]))["benchmarks"][0]
        instr[(w[0], w[1], w[2])] = int(w[4]) / b["iterations"]
    else:
        times.setdefault((w[1], w[2]), {}).setdefault(w[0], []).append(
            (float(w[5]), float(w[6]), w[8], w[9]))
damage_names = {"0": "undamaged", "1": "zeroed page", "2": "two joined"}
print("read-back of a backlog folder; instructions of one read-back (callgrind), times in ms"
      " (medians), ratios this tree over before")
print(f"{'records':>8} {'folder':12} {'side':7} {'instr':>15} {'ratio':>6} {'wall':>9} "
      f"{'cpu':>9} {'ratio':>6} {'taken':>7} {'lost':>5}")
for (count, damage), sides in times.items():
    pairs = list(zip(sides.get("ours", []), sides.get("before", [])))
    for side, runs in sides.items():
        i = instr.get((side, count, damage))
        ratio = "-"
        if side == "ours" and i and instr.get(("before", count, damage)):
            ratio = "%.4f" % (i / instr[("before", count, damage)])
        wall_ratio = "-"
        if side == "ours" and pairs:
            wall_ratio = "%.2f" % statistics.median(a[0] / b[0] for a, b in pairs)
        print(f"{count:>8} {damage_names[damage]:12} {side:7} "
              f"{'-' if i is None else f'{i:,.0f}':>15} {ratio:>6} "
              f"{statistics.median(r[0] for r in runs):9.1f} "
              f"{statistics.median(r[1] for r in runs):9.1f} {wall_ratio:>6} "
              f"{runs[-1][2]:>7} {runs[-1][3]:>5}")
PY
if [[ $with_callgrind == 1 && -n ${KEEP_CALLGRIND:-} ]]; then
  mkdir -p "$KEEP_CALLGRIND"
  cp "$work"/callgrind-*.out "$KEEP_CALLGRIND/"
  echo "callgrind outputs (for callgrind_annotate) in $KEEP_CALLGRIND"
fi
