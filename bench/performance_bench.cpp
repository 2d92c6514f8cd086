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
#include "performance/performance_counter.h"
#include "performance/performance_counter_collection.h"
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

// The OIDs of CORVANE_BENCH_OIDS (a file, one OID a line) and CORVANE_BENCH_HOST; false (and
// the benchmark skipped) without them.
bool benchTarget(benchmark::State& state, std::string& host, std::vector<std::string>& oids) {
  const char* hostText = std::getenv("CORVANE_BENCH_HOST");
  const char* file = std::getenv("CORVANE_BENCH_OIDS");
  if (hostText == nullptr || file == nullptr) {
    state.SkipWithError("set CORVANE_BENCH_HOST and CORVANE_BENCH_OIDS (bench/snmp_refresh.sh)");
    return false;
  }
  host = hostText;
  std::ifstream in(file);
  for (std::string oid; std::getline(in, oid);) oids.push_back(oid);
  return true;
}

// One refresh of one v2c counter per OID, each collector on its own (one GetRequest a value).
void BM_RefreshV2cCounters(benchmark::State& state) {
  std::string host;
  std::vector<std::string> oids;
  if (!benchTarget(state, host, oids)) return;
  std::vector<std::unique_ptr<PerformanceSnmp>> collectors;
  brellix::snmp::SnmpUser user;
  user.community = "public";
  for (const std::string& oid : oids) {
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

// One refresh of the same counters as one host's counter collection, as the heartbeat refreshes
// a host: the values of all due counters read together over the host's one session.
void BM_RefreshHostCollection(benchmark::State& state) {
  std::string host;
  std::vector<std::string> oids;
  if (!benchTarget(state, host, oids)) return;
  std::int64_t now = 1'800'000'000;
  brellix::corvane::PerformanceCounterCVCollection collection(0, nullptr, nullptr);
  brellix::snmp::SnmpUser user;
  user.community = "public";
  for (std::size_t i = 0; i < oids.size(); ++i) {
    PerfmonCounterDefinition definition;
    definition.name = "c" + std::to_string(i);
    definition.snmpCounter = oids[i];
    definition.monitoringInterval = ScaledInterval(60, 0);
    definition.alertInterval = ScaledInterval(60, 0);
    definition.alertOn = 1;
    definition.upperThreshold = 1;
    (void)collection.addOrUpdate(brellix::corvane::PerformanceCounterCV(
        definition, nullptr, host, "bench", user, true, 2, nullptr, [&now] { return now; }));
  }
  for (auto _ : state) {
    now += 60;
    (void)collection.refresh();
  }
  state.counters["counters"] = static_cast<double>(collection.getCounters().size());
}
BENCHMARK(BM_RefreshHostCollection)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
