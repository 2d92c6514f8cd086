// The heartbeat's SNMP refresh of many hosts beside net-snmp's snmpget asking the same counter of
// the same hosts, `workers` at a time on both sides, as the heartbeat's worker threads run hosts.
// The hosts are N addresses (127.0.2.1 ...) answered by one snmpd (v2c) in a network namespace
// the bench makes. Each host's SNMP set-up (version detection) runs untimed first; then every
// round refreshes every host once (one due counter each) after an untimed full first refresh.
// Prints hosts per second and the ratio to snmpget (one process per host and round).
//
//   build/release/bench/snmp_hosts_bench [hosts=250] [rounds=4] [workers=16]   (as root)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/monitored_host.h"
#include "agentheartbeat/snmp_collection.h"
#include "foundation/paths.h"
#include "testsupport/child_process.h"
#include "testsupport/net_namespace.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

namespace hb = brellix::corvane::heartbeat;
using Clock = std::chrono::steady_clock;

constexpr char kProduct[] = "Software\\brellix\\Corvane";
constexpr char kGroup[] = "Software\\brellix\\Corvane\\Filtergroups\\Bench";
constexpr char kPackage[] = "Software\\brellix\\Corvane\\Packages\\HealthPackages\\Bench";
constexpr char kCounterOid[] = "1.3.6.1.2.1.1.3.0";

std::string hostAddress(int i) { return "127.0.2." + std::to_string(i + 1); }

template <typename Work>
double spread(int hosts, int rounds, int workers, Work work) {
  std::atomic<int> next{0};
  const int total = hosts * rounds;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < total;) work(i % hosts, i / hosts);
    });
  }
  for (auto& t : threads) t.join();
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

void configure(int hosts) {
  testsupport::RegistryWriter registry;
  registry.setDword(kProduct, "HeartbeatInterval", 60);
  registry.setString(std::string(kProduct) + "\\Snmp\\Communities", "0", "public");
  registry.setDword(std::string(kProduct) + "\\Targets\\Mail", "Position", 0);
  registry.setDword(kGroup, "GroupType", 1);
  registry.setDword(kGroup, "AgentEnable", 0);
  registry.setDword(kGroup, "total", static_cast<std::uint32_t>(hosts));
  for (int i = 0; i < hosts; ++i) {
    const std::string n = std::to_string(i);
    registry.setString(kGroup, n, "h" + n);
    registry.setString(kGroup, n + "_ip", hostAddress(i));
    registry.setBinary(kGroup, n + "_pkg_health", {0x00});
  }
  registry.setDword(kPackage, "id", 0);
  registry.setDword(kPackage, "enable", 1);
  registry.setDword(std::string(kPackage) + "\\PERFMON", "perfmon_counters", 1);
  const std::string counter = std::string(kPackage) + "\\PERFMON\\perfmon_0";
  registry.setString(counter, "name", "Uptime");
  registry.setString(counter, "counterSnmp", kCounterOid);
  registry.setDword(counter, "monitoring_interval", 30);
  registry.setDword(counter, "monitoring_scale", 0);
}

int run(int hosts, int rounds, int workers) {
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  testsupport::TempDir dir{"snmp-bench"};
  std::filesystem::create_directories(dir.path() / "persist");
  std::ofstream(dir.path() / "snmpd.conf") << "rocommunity public\n";
  testsupport::ChildProcess snmpd(
      {"/usr/sbin/snmpd", "-f", "-C", "-c", (dir.path() / "snmpd.conf").string(), "-Lf",
       (dir.path() / "snmpd.log").string(), "-p", (dir.path() / "snmpd.pid").string(), "udp:161"},
      {"SNMP_PERSISTENT_DIR=" + (dir.path() / "persist").string(), "MIBS="});
  const std::string probe = "snmpget -v2c -c public -t 0.3 -r 0 " + hostAddress(0) + " " +
                            kCounterOid + " >/dev/null 2>&1";
  if (!testsupport::waitFor([&] { return std::system(probe.c_str()) == 0; },
                            std::chrono::seconds(30))) {
    std::fprintf(stderr, "snmpd did not start\n");
    return 1;
  }
  configure(hosts);
  CCorvaneRead configuration;
  configuration.AllocateComputerTable(0);
  if (configuration.ReadGlobalSettings() == 0 || configuration.ReadGroups(0) == 0 ||
      configuration.ReadTargets() == 0 || configuration.ReadHeartbeatOptions() == 0 ||
      configuration.ReadHealthPackages() == 0 || configuration.ReadSnmpSettings() == 0) {
    std::fprintf(stderr, "the configuration did not load\n");
    return 1;
  }
  (void)configuration.ReadComputers();
  std::atomic<std::int64_t> now{1'800'000'000};
  hb::SnmpCollectionOptions options;
  options.clock = [&] { return now.load(); };
  options.events = std::make_shared<hb::HeartbeatEvents>();
  hb::SnmpCollection snmp(std::move(options));
  snmp.configurationInitMonitoring(configuration, "BENCH", false);
  std::vector<hb::MonitoredHost> list(static_cast<std::size_t>(hosts));
  for (int i = 0; i < hosts; ++i) {
    hb::MonitoredHost& host = list[static_cast<std::size_t>(i)];
    host.name = "h" + std::to_string(i);
    host.uuid = "bench-" + std::to_string(i);
    host.address = hostAddress(i);
    host.groupIndex = configuration.FindGroupByComputerName(host.address);
  }
  (void)spread(hosts, 1, workers, [&](int i, int) {
    snmp.collectSnmpInformation(configuration, list[static_cast<std::size_t>(i)]);
  });
  int detected = 0;
  for (const auto& host : list) detected += host.snmpVersion == 2 ? 1 : 0;
  if (detected != hosts) {
    std::fprintf(stderr, "only %d of %d hosts answered the set-up\n", detected, hosts);
    return 1;
  }
  // The agent's count of packets taken (snmpInPkts), to show what each refresh asked.
  auto agentPackets = [] {
    auto got = testsupport::ChildProcess::run(
        {"snmpget", "-v2c", "-c", "public", "-Oqv", "127.0.0.1", "1.3.6.1.2.1.11.1.0"});
    return std::atoll(got.out.c_str());
  };
  // A first, untimed round makes the inventory's full refresh (system, disks, interfaces);
  // each timed round starts one counter interval later, so every host's counter is due.
  (void)spread(hosts, 1, workers, [&](int i, int) {
    hb::MonitoredHost& host = list[static_cast<std::size_t>(i)];
    snmp.refreshSnmpInformation(host.address, host, 1'800'000'000 + 1000,
                                [](const hb::MonitoredHost&) {});
  });
  const long long before = agentPackets();
  const double ours = spread(hosts, rounds, workers, [&](int i, int round) {
    hb::MonitoredHost& host = list[static_cast<std::size_t>(i)];
    snmp.refreshSnmpInformation(host.address, host, 1'800'000'000 + 1000 + (round + 1) * 31,
                                [](const hb::MonitoredHost&) {});
  });
  const long long asked = agentPackets() - before - 1;
  const double peer = spread(hosts, rounds, workers, [&](int i, int) {
    const std::string command = "snmpget -v2c -c public -t 5 -r 0 " + hostAddress(i) + " " +
                                kCounterOid + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "snmpget failed on %s\n", hostAddress(i).c_str());
      std::exit(1);
    }
  });
  std::printf("%d hosts x %d rounds, %d at a time, one snmpd (v2c) in a namespace\n", hosts, rounds,
              workers);
  std::printf("requests per refresh: %.2f\n", static_cast<double>(asked) / (hosts * rounds));
  std::printf("refresh: %8.1f hosts/s   snmpget: %8.1f hosts/s   ratio %.2f\n", ours, peer,
              ours / peer);
  brellix::paths::resetCorvaneRoot();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 250;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 16;
  if (testsupport::isNamespaceChild()) return run(hosts, rounds, workers);
  if (const std::string why = testsupport::namespaceSupport(); !why.empty()) {
    std::fprintf(stderr, "snmp_hosts_bench: %s\n", why.c_str());
    return 2;
  }
  testsupport::NetNamespace ns;
  const testsupport::CommandResult child =
      ns.tryExec({"env", std::string(testsupport::kNamespaceChildVariable) + "=1",
                  testsupport::selfExecutable(), std::to_string(hosts), std::to_string(rounds),
                  std::to_string(workers)});
  std::fputs(child.output.c_str(), stdout);
  return child.exitCode;
}
