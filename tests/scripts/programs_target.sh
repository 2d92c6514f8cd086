#!/usr/bin/env bash
# The target `programs` (`scripts/build release programs`, the README's programs-only build)
# builds every program and tool that `cmake --install` places, and the MAC vendor list beside
# them, and nothing of a test or benchmark. Asked of BUILD's own plan (`ninja -t inputs`), which
# holds the tests and benchmarks too, so nothing is compiled here.
#   programs_target.sh BUILD
set -euo pipefail
build=$1
if [[ ! -f $build/build.ninja ]]; then
  echo "programs_target: skipped, $build is no Ninja build"
  exit 77
fi
# What it names (the programs, and the step that makes the MAC vendor list), and all they need.
named=$(ninja -C "$build" -t query programs | sed -n 's/^    //p')
needed=$(ninja -C "$build" -t inputs programs)
status=0
for program in cvreg cveventlog cvsvc cvcred cvaccount cvperf cvinfo cvschema cv_config_assistant \
  corvane_support cvsvcd cv_network_svc corvane_hb_svc mac_vendor_list; do
  if ! grep -qE "(^|/)$program\$" <<<"$named"; then
    echo "programs_target: the target programs does not build $program" >&2
    status=1
  fi
done
# Tests, their helper programs and library, benchmarks, fuzzers, GoogleTest and Google Benchmark.
tests='_tests(\.dir/|$)|(^|/)bench/|(^|/)testsupport/|test_service|fail_point_probe|'
tests+='time_divisor_probe|_fuzz|gtest|gmock|libbenchmark'
if test_parts=$(grep -E "$tests" <<<"$named"$'\n'"$needed"); then
  echo "programs_target: the target programs builds parts of the tests or benchmarks:" >&2
  head -n 20 <<<"$test_parts" >&2
  status=1
fi
[[ $status -eq 0 ]] && echo "programs_target: the programs and tools, no test or benchmark"
exit "$status"
