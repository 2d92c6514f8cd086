// Expression evaluation of the performance counters, and one refresh of many SNMP counters
// against an agent that bench/snmp_refresh.sh starts (the script runs net-snmp's own tools on
// the same OIDs beside it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "performance/math_parser.h"
#include "performance/performance_snmp.h"

namespace {

using brellix::system::performance::CMathParser;
using brellix::system::performance::PerformanceCounterSpec;
using brellix::system::performance::PerformanceSnmp;

// (X+2)*(Y-3)/4+1: eleven nodes.
void BM_EvaluateExpression(benchmark::State& state) {
  CMathParser parser;
  parser.SetExpression("(X+2)*(Y-3)/4+1");
  parser.Parse();
  double x = 0;
  for (auto _ : state) {
    parser.SetVariable("X", x);
    benchmark::DoNotOptimize(parser.Evaluate());
    x += 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateExpression);

void BM_ParseExpression(benchmark::State& state) {
  CMathParser parser;
  for (auto _ : state) {
    parser.SetExpression("(X+2)*(Y-3)/4+1");
    parser.Parse();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseExpression);

// One refresh of one v2c counter per OID of CORVANE_BENCH_OIDS (a file, one OID a line) on
// CORVANE_BENCH_HOST; skipped without them.
void BM_RefreshV2cCounters(benchmark::State& state) {
  const char* host = std::getenv("CORVANE_BENCH_HOST");
  const char* file = std::getenv("CORVANE_BENCH_OIDS");
  if (host == nullptr || file == nullptr) {
    state.SkipWithError("set CORVANE_BENCH_HOST and CORVANE_BENCH_OIDS (bench/snmp_refresh.sh)");
    return;
  }
  std::vector<std::unique_ptr<PerformanceSnmp>> collectors;
  std::ifstream in(file);
  brellix::snmp::SnmpUser user;
  user.community = "public";
  for (std::string oid; std::getline(in, oid);) {
    PerformanceCounterSpec spec;
    spec.setSnmpSource(host, "bench", oid, "", user, 2, nullptr);
    collectors.push_back(std::make_unique<PerformanceSnmp>(spec, 10, nullptr));
  }
  long values = 0;
  for (auto _ : state) {
    for (auto& collector : collectors) {
      bool error = false;
      values += static_cast<long>(collector->getUpdatedValues(error, true).size());
    }
  }
  state.counters["counters"] = static_cast<double>(collectors.size());
  state.counters["values"] = static_cast<double>(values) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RefreshV2cCounters)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
