#!/usr/bin/env bash
# A release build needs neither GoogleTest nor Google Benchmark: with their headers and CMake
# packages hidden in a mount namespace, `scripts/build release` configures (saying that the tests
# and benchmarks are left out) and builds one program, cveventlog.
#   build_without_test_packages.sh BUILD
# The build goes to BUILD/no-test-packages, inside the source tree, so that ccache (which keys on
# paths relative to it) replays an earlier run's compiles.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
out=$1/no-test-packages
if [[ $(id -u) -eq 0 ]]; then
  namespace=(unshare --mount --propagation private)
else
  namespace=(unshare --map-root-user --mount --propagation private)
fi
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "build_without_test_packages: skipped, no mount namespace here"
  exit 77
fi
hidden=()
for dir in /usr/include/gtest /usr/include/gmock /usr/include/benchmark \
           /usr/local/include/gtest /usr/local/include/gmock /usr/local/include/benchmark \
           /usr/lib/*/cmake/GTest /usr/lib/*/cmake/benchmark /usr/lib/cmake/GTest \
           /usr/lib/cmake/benchmark /usr/local/lib/cmake/GTest /usr/local/lib/cmake/benchmark; do
  [[ -d $dir ]] && hidden+=("$dir")
done
empty=$(mktemp -d /tmp/corvane-empty-XXXXXX)
log=$(mktemp /tmp/corvane-no-test-packages-XXXXXX)
trap 'rm -rf "$empty" "$log"' EXIT

# shellcheck disable=SC2016
if ! "${namespace[@]}" bash -c '
    set -e
    empty=$1 out=$2 source=$3; shift 3
    for dir in "$@"; do mount --bind "$empty" "$dir"; done
    if [ -e /usr/include/gtest/gtest.h ] || [ -e /usr/include/benchmark/benchmark.h ]; then
      echo "the packages are not hidden"; exit 1
    fi
    CORVANE_BUILD_DIR=$out CORVANE_JOBS=${CORVANE_JOBS:-2} "$source/scripts/build" release cveventlog
  ' _ "$empty" "$out" "$source" "${hidden[@]}" >"$log" 2>&1 </dev/null; then
  cat "$log"
  echo "build_without_test_packages: the release build failed without the tests' packages" >&2
  exit 1
fi
cat "$log"
status=0
for part in "the tests are not built" "the benchmarks are not built"; do
  grep -q "$part" "$log" || { echo "build_without_test_packages: no note \"$part\"" >&2; status=1; }
done
[[ -x $out/platform/cveventlog ]] || { echo "build_without_test_packages: no cveventlog" >&2; status=1; }
[[ $status -eq 0 ]] && echo "build_without_test_packages: configured and built cveventlog"
exit "$status"
