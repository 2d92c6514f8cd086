#!/usr/bin/env bash
# Many seeds of the generator of damaged folders (tests/damaged_folders_test.cpp), in parallel
# processes: each composes its seeds' folders (of buffer files, and of journals of kept event
# records), reads them back through the real readers (a run killed at a fail point first, for a
# quarter of them) and checks that every record is stored once or counted as lost once, and each
# loss said once. KIND=folders or KIND=journals runs one kind only.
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
source "$(dirname "$0")/../scripts/lib/usage.sh"
at_most_arguments 4 "$@"
shift "$(skip_end_of_options "$@")"
if [ $# -ge 2 ]; then whole_number COUNT "$2"; fi
if [ $# -ge 3 ]; then whole_number FIRST "$3"; fi
if [ $# -ge 4 ]; then whole_number PROCESSES "$4"; fi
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
case ${KIND:-both} in
  folders) filter='EveryBuffered*' ;;
  journals) filter='EveryKept*' ;;
  *) filter='*' ;;
esac
parts=$(mktemp -d)
trap 'rm -rf "$parts"' EXIT
started=$(date +%s)
seq "$first" "$slice" $((first + count - 1)) |
  xargs -P "$processes" -I{} sh -c '
    n=$(( '"$first"' + '"$count"' - {} )); [ "$n" -gt '"$slice"' ] && n='"$slice"'
    CORVANE_DAMAGED_FOLDERS={}:$n nice "$0" --gtest_filter="Seeds/DamagedFolders.$2" \
      >"$1/{}.out" 2>&1 || true' "$program" "$parts" "$filter"
ended=$(date +%s)
cat "$parts"/*.out >"$out"
status=0
for kind in folders journals; do
  # A kind KIND left out has no line: no seeds, not a failed grep.
  seeds=$({ grep -h "damaged $kind, part" "$out" || true; } | awk '{s += $5} END {print s + 0}')
  [[ $seeds -gt 0 ]] || continue
  failed=$(grep -h "damaged $kind, part" "$out" | sed 's/.* failed//' | tr ' ' '\n' | grep . |
    sort -n | tr '\n' ' ' || true)
  echo "damaged $kind: $seeds seeds from $first, failed: ${failed:-none}"
  [[ -z $failed ]] || status=1
done
echo "in $((ended - started)) s, $processes processes"
exit $status
