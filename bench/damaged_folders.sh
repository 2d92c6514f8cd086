#!/usr/bin/env bash
# Many seeds of the generator of damaged buffer folders (tests/damaged_folders_test.cpp), in
# parallel processes: each composes its seeds' folders, reads them back through the real reader
# (a run killed at a fail point first, for a quarter of them) and checks that every record is
# stored once or counted as lost once, and each loss said once.
#
#   bench/damaged_folders.sh [BUILD_DIR] [COUNT] [FIRST] [PROCESSES]
#
# BUILD_DIR is a test build (default build/test: the only flavour with fail points); COUNT seeds
# (default 100000) from FIRST (default 1), dealt in slices of SLICE seeds (default 500) to
# PROCESSES processes at a time (default: one a core), each run under nice. The folders lie
# under TMPDIR (default /dev/shm, so that the disk's syncs do not pace the run). It prints the
# seeds that failed, with the description of each in OUT (default damaged_folders.out), the
# count and the time taken; exit status 1 when one failed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
count=${2:-100000}
first=${3:-1}
processes=${4:-$(nproc)}
slice=${SLICE:-500}
out=${OUT:-damaged_folders.out}
export TMPDIR=${TMPDIR:-/dev/shm}
program=$build/tests/program_tests
if [[ ! -x $program ]]; then
  echo "damaged_folders: no $program: build it with scripts/build test program_tests" >&2
  exit 2
fi
parts=$(mktemp -d)
trap 'rm -rf "$parts"' EXIT
started=$(date +%s)
seq "$first" "$slice" $((first + count - 1)) |
  xargs -P "$processes" -I{} sh -c '
    n=$(( '"$first"' + '"$count"' - {} )); [ "$n" -gt '"$slice"' ] && n='"$slice"'
    CORVANE_DAMAGED_FOLDERS={}:$n nice "$0" --gtest_filter="Seeds/DamagedFolders.*" \
      >"$1/{}.out" 2>&1 || true' "$program" "$parts"
ended=$(date +%s)
cat "$parts"/*.out >"$out"
seeds=$(grep -ho "part [0-9]*: [0-9]* seeds" "$out" | awk '{s += $3} END {print s + 0}')
failed=$(grep -h "damaged folders, part" "$out" | sed 's/.* failed//' | tr ' ' '\n' | grep . |
  sort -n | tr '\n' ' ' || true)
echo "damaged folders: $seeds seeds from $first in $((ended - started)) s, $processes processes"
echo "failed: ${failed:-none}"
[[ -z $failed ]]
