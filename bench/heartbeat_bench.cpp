// The heartbeat monitor's reload and status-file costs on a full-size configuration (384 groups,
// 11,000 computers): one configuration reload with the host list brought up to date, and one
// rewrite of the status file with a ping and a port line per host, and the SNMP set-up's look-up
// of each host's group and position at start-up (the reader's own searches against the host
// list's table).
//
//   build/release/bench/heartbeat_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agentconfig/corvane_read.h"
#include "agentconfig/tests/config_generator.h"
#include "agentheartbeat/heartbeat_monitor.h"
#include "agentheartbeat/host_list.h"
#include "agentheartbeat/status_file.h"
#include "foundation/paths.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace brellix::corvane::heartbeat;

// A machine root with the full-size configuration, for the whole program.
struct FullSizeRoot {
  FullSizeRoot() {
    brellix::paths::resetCorvaneRoot();
    const std::string text = readertest::generateConfig(readertest::ConfigSize{});
    platform::registry::Registry store(brellix::paths::registryStoreFolder());
    platform::registry::ImportTargets targets;
    targets.machine = *store.hive(platform::registry::Root::LocalMachine);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (!platform::registry::importRegData(bytes, targets)) std::abort();
  }
  testsupport::TempRoot root;
};

FullSizeRoot& fullSizeRoot() {
  static FullSizeRoot root;
  return root;
}

// The parts of the full-size configuration the host list reads (and the packages when asked).
std::shared_ptr<CCorvaneRead> readFullSize(bool withPackages) {
  (void)fullSizeRoot();
  auto configuration = std::make_shared<CCorvaneRead>();
  configuration->AllocateComputerTable(0);
  (void)configuration->ReadGlobalSettings();
  (void)configuration->ReadGroups(0);
  (void)configuration->ReadHeartbeatOptions();
  if (withPackages) (void)configuration->ReadHealthPackages();
  (void)configuration->ReadComputers();
  return configuration;
}

void BM_ReloadElevenThousandComputers(benchmark::State& state) {
  (void)fullSizeRoot();
  HeartbeatMonitor monitor(MonitorOptions{});
  if (!monitor.configurationRead(false)) std::abort();
  (void)monitor.hosts().configurationInitComputers(*monitor.configuration(), 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(monitor.configurationRead(true));
    benchmark::DoNotOptimize(
        monitor.hosts().configurationInitComputers(*monitor.configuration(), 0));
  }
  state.counters["hosts"] = static_cast<double>(monitor.hosts().size());
}
BENCHMARK(BM_ReloadElevenThousandComputers)->Unit(benchmark::kMillisecond)->MinTime(3);

// Start-up of the host list with the first step of every host's SNMP set-up: finding the host's
// group and position and asking whether its packages need SNMP. Argument 0 looks each host up
// with the configuration reader's searches (linear, per host), 1 takes what the host list's
// table passes.
void BM_StartUpSnmpLookups(benchmark::State& state) {
  // Every group without the agent check, so every host is set up for SNMP (the benchmarks
  // after this one read the configuration as it is now).
  {
    auto groups = readFullSize(false);
    testsupport::RegistryWriter registry;
    for (int g = 0; g < groups->groupCount(); ++g) {
      registry.setDword("Software\\brellix\\Corvane\\Filtergroups\\" + groups->group(g).name,
                        "AgentEnable", 0);
    }
  }
  auto configuration = readFullSize(true);
  const bool isSearched = state.range(0) == 0;
  long setUps = 0;
  long needSnmp = 0;
  for (auto _ : state) {
    HostList hosts;
    (void)hosts.configurationInitComputers(
        *configuration, 0, [&](MonitoredHost& host, int group, int position) {
          if (isSearched) {
            const std::string target = host.getAddressOrName();
            position = configuration->FindComputerPositionInGroup(target);
            group = configuration->FindGroupByComputerName(target);
          }
          ++setUps;
          needSnmp += configuration->HasSnmpMonitoredObjects(group, position) ? 1 : 0;
        });
  }
  state.counters["set-ups"] = static_cast<double>(setUps) / static_cast<double>(state.iterations());
  state.counters["need SNMP"] =
      static_cast<double>(needSnmp) / static_cast<double>(state.iterations());
}

void BM_StatusFileRewrite(benchmark::State& state) {
  auto configuration = readFullSize(false);
  HostList hosts;
  (void)hosts.configurationInitComputers(*configuration, 0);
  hosts.withHosts([](std::vector<MonitoredHost>& list) {
    for (MonitoredHost& host : list) {
      host.checkResults.pingState.setResult(Ok, false, "", 1700000000);
      for (std::uint16_t port : host.settings.tcpPorts) {
        host.checkResults.portState(port).setResult(Error, false, "", 1700000000);
      }
    }
  });
  StatusFile file(fullSizeRoot().root.path() / "status.tmp", [] { return std::int64_t{0}; });
  if (!file.open()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(file.update("all", hosts, *configuration, true));
  state.counters["hosts"] = static_cast<double>(hosts.size());
}
BENCHMARK(BM_StatusFileRewrite)->Unit(benchmark::kMillisecond);

// Last: it switches the agent check off in the shared configuration.
BENCHMARK(BM_StartUpSnmpLookups)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
