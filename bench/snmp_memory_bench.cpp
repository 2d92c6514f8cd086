// The heartbeat's memory with one SNMP host that misbehaves, refreshed again and again: prints
// the process's resident size (VmRSS, and VmHWM) after each refresh, for `minutes` minutes.
// The host is an agent of the bench's own on loopback, in one of two kinds:
//   long    every string it holds is 60 KB long (system description, 256 disks and their devices,
//           32 interfaces, process names), and changes at every refresh
//   rename  32 interfaces, 64 disks and 64 processes whose short names change at every refresh
// Each refresh runs with every data group due (the clock moves an hour a refresh): up time,
// system information, disks and their check, interfaces, processes and the host's counter; the
// text log writes at debug level `level` to a file, as the service's does. Each refresh runs on a
// new thread, as each cycle's check workers do.
//
//   build/release/bench/snmp_memory_bench [kind=long] [minutes=10] [level=2]
#include <unistd.h>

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
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/monitored_host.h"
#include "agentheartbeat/snmp_collection.h"
#include "foundation/paths.h"
#include "servicecore/logging_file.h"
#include "testsupport/fake_snmp_agent.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"

namespace {

namespace hb = brellix::corvane::heartbeat;
using Agent = testsupport::FakeSnmpAgent;
using Clock = std::chrono::steady_clock;

// The group and the health package are both called Bench but sit in different branches of the
// registry. configure fills the two keys, and the Read calls in main load them back.
constexpr char kProduct[] = "Software\\brellix\\Corvane";
constexpr char kGroup[] = "Software\\brellix\\Corvane\\Filtergroups\\Bench";
constexpr char kPackage[] = "Software\\brellix\\Corvane\\Packages\\HealthPackages\\Bench";

// Needs the temporary root in place and the agent running, as `address` is the agent's own; main
// calls it before the Read calls, which would otherwise find none of these settings.
void configure(const std::string& address) {
  testsupport::RegistryWriter registry;
  registry.setDword(kProduct, "HeartbeatInterval", 60);
  registry.setDword(kProduct, "max_notification", 24);
  registry.setDword(kProduct, "max_notification_scale", 1);
  registry.setString(std::string(kProduct) + "\\Snmp\\Communities", "0", "public");
  registry.setDword(std::string(kProduct) + "\\Targets\\Mail", "Position", 0);
  registry.setDword(kGroup, "GroupType", 1);
  registry.setDword(kGroup, "AgentEnable", 0);
  registry.setDword(kGroup, "total", 1);
  registry.setString(kGroup, "0", "bench");
  registry.setString(kGroup, "0_ip", address);
  registry.setBinary(kGroup, "0_pkg_health", {0x00});
  registry.setDword(kPackage, "id", 0);
  registry.setDword(kPackage, "enable", 1);
  registry.setDword(std::string(kPackage) + "\\PERFMON", "perfmon_counters", 1);
  const std::string counter = std::string(kPackage) + "\\PERFMON\\perfmon_0";
  registry.setString(counter, "name", "Uptime");
  // sysUpTime.0, which the agent answers from its 1.3.6.1.2.1.1.3 column at row 0, so the counter
  // has a value to collect.
  registry.setString(counter, "counterSnmp", "1.3.6.1.2.1.1.3.0");
  registry.setDword(counter, "monitoring_interval", 30);
  registry.setDword(counter, "monitoring_scale", 0);
  const std::string disk = std::string(kPackage) + "\\DISKSPACE";
  registry.setDword(disk, "diskspace_limitpercent", 1);
  registry.setDword(disk, "diskspace_limitpercent_count", 100);
  registry.setDword(disk, "diskspace_limitpercent_log", 1);
  const std::string ps = std::string(kPackage) + "\\PSMEM";
  registry.setDword(ps, "ps_alert_max", 100);
  registry.setDword(ps, "ps_alert_scale", 2);
  // The agent's process names start with "p" and the row, such as "p7-g3", so none ever matches
  // this required one.
  registry.setString(ps + "\\RequiredProcesses", "0_name", "nothing");
  registry.setDword(ps + "\\RequiredProcesses", "0_count", 1);
}

// "VmRSS" or "VmHWM" in MB.
double statusMb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon makes the match exact. From "VmRSS:   20480 kB", atof skips the blanks after the
  // prefix, stops before the unit and yields 20480, which becomes 20.0 MB.
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) / 1024.0;
  }
  // A field that is absent, or a status file that cannot be read, shows as 0 in the table.
  return 0;
}

// Builds the agent's tables once. The cells are functions, so a name takes the generation current
// when its cell is evaluated, and main changes the names by incrementing the counter alone. The
// cells keep a reference to `generation`, which must therefore outlive the agent.
std::vector<Agent::Column> columns(bool isLong, const std::atomic<std::uint32_t>& generation) {
  const std::string big(60 * 1024, 'x');
  // `big` and `isLong` are captured by value because the cells that copy this lambda live on after
  // columns returns; only `generation`, owned by main, is held by reference.
  auto name = [isLong, big, &generation](const char* what, std::uint32_t row) {
    const std::string text =
        std::string(what) + std::to_string(row) + "-g" + std::to_string(generation.load());
    // The padding is cut by the length of the text, so a long name is 61,440 bytes whatever its
    // row: "eth5-g12" takes 8 and is followed by 61,432 of filler. The part that changes stays in
    // front.
    return isLong ? text + big.substr(text.size()) : text;
  };
  // In the long kind the mount points and devices alone come to 2 x 256 x 60 KB = 30 MB of text
  // for one full read of the disk table.
  const std::uint32_t disks = isLong ? 256 : 64;
  const std::uint32_t nics = 32;
  // `first` and `last` are both included: 1 to 32 gives 32 rows, and 0 to 0 the single instance .0
  // of a scalar.
  auto c = [](const char* oid, std::uint32_t first, std::uint32_t last,
              std::function<Agent::Value(std::uint32_t)> cell) {
    return Agent::Column{Agent::oid(oid), first, last, std::move(cell)};
  };
  // Apart from the generated names the values stay the same from refresh to refresh. Disks have
  // 2^20 of 2^24 available, or 6.25 %. The hardware address passes its length, 5, because the
  // literal holds zero bytes that would end it early; the row is the sixth byte, so row 7 gives
  // 02:00:00:00:00:07.
  return {
      c("1.3.6.1.2.1.1.1", 0, 0,
        [=](std::uint32_t) { return Agent::text(isLong ? "Linux " + big : "Linux bench"); }),
      c("1.3.6.1.2.1.1.3", 0, 0, [](std::uint32_t) { return Agent::timeTicks(123456); }),
      c("1.3.6.1.2.1.2.2.1.2", 1, nics,
        [=](std::uint32_t r) { return Agent::text(name("eth", r)); }),
      c("1.3.6.1.2.1.2.2.1.5", 1, nics, [](std::uint32_t) { return Agent::gauge(1000000000); }),
      c("1.3.6.1.2.1.2.2.1.6", 1, nics,
        [](std::uint32_t r) { return Agent::text(std::string("\x02\0\0\0\0", 5) + char(r)); }),
      c("1.3.6.1.2.1.2.2.1.8", 1, nics, [](std::uint32_t) { return Agent::integer(1); }),
      c("1.3.6.1.2.1.2.2.1.10", 1, nics, [](std::uint32_t r) { return Agent::counter(r * 1000); }),
      c("1.3.6.1.2.1.2.2.1.16", 1, nics, [](std::uint32_t r) { return Agent::counter(r * 2000); }),
      c("1.3.6.1.2.1.25.1.1", 0, 0, [](std::uint32_t) { return Agent::timeTicks(123456); }),
      c("1.3.6.1.2.1.25.4.2.1.2", 1, 64,
        [=](std::uint32_t r) { return Agent::text(name("p", r)); }),
      c("1.3.6.1.2.1.25.4.2.1.5", 1, 64,
        [=](std::uint32_t r) { return Agent::text(name("a", r)); }),
      c("1.3.6.1.4.1.2021.9.1.2", 1, disks,
        [=](std::uint32_t r) { return Agent::text(name("/m", r)); }),
      c("1.3.6.1.4.1.2021.9.1.3", 1, disks,
        [=](std::uint32_t r) { return Agent::text(name("/dev/d", r)); }),
      c("1.3.6.1.4.1.2021.9.1.6", 1, disks, [](std::uint32_t) { return Agent::integer(1 << 24); }),
      c("1.3.6.1.4.1.2021.9.1.7", 1, disks, [](std::uint32_t) { return Agent::integer(1 << 20); }),
  };
}

}  // namespace

// Returns 2 for an unknown kind, 1 when the configuration does not load or the host shows no SNMP
// version, and 0 after the timed run, whatever the memory did: judging the table is left to the
// reader.
int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "long";
  // Fractions work: 0.5 runs for 30 seconds. Text that is not a number counts as 0, and the run
  // then ends after the table's heading.
  const double minutes = argc > 2 ? std::atof(argv[2]) : 10;
  const int level = argc > 3 ? std::atoi(argv[3]) : 2;
  if (kind != "long" && kind != "rename") {
    std::fprintf(stderr, "usage: snmp_memory_bench [long|rename] [minutes] [level]\n");
    return 2;
  }
  // Declared first, so it is destroyed last, after the agent, the log and the collection below.
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  std::atomic<std::uint32_t> generation{0};
  Agent agent(columns(kind == "long", generation));
  configure(agent.host());

  auto log = std::make_shared<brellix::logging::LoggingFile>();
  log->setFileOutput(true);
  log->setConsoleOutput(false);
  log->setMaximumLevel(level);
  log->collapseRepeats(std::chrono::minutes(10));
  log->setSizeLimit(100);
  log->setLogFile((root.path() / "hb_bench.log").string());
  log->writer().start();
  setHeartbeatLog(log);

  // The simulated time in seconds, which the collection reads through options.clock. It is
  // declared before `snmp`, which holds a reference to it through that lambda, and is atomic
  // because the worker threads read it too.
  std::atomic<std::int64_t> now{1'800'000'000};
  hb::SnmpCollectionOptions options;
  options.clock = [&] { return now.load(); };
  options.events = std::make_shared<hb::HeartbeatEvents>();
  options.requestTimeout = std::chrono::milliseconds(2000);
  hb::SnmpCollection snmp(std::move(options));
  auto configuration = std::make_shared<CCorvaneRead>();
  configuration->AllocateComputerTable(0);
  // The reads run in this order and stop at the first that returns 0.
  if (configuration->ReadGlobalSettings() == 0 || configuration->ReadGroups(0) == 0 ||
      configuration->ReadTargets() == 0 || configuration->ReadHeartbeatOptions() == 0 ||
      configuration->ReadHealthPackages() == 0 || configuration->ReadSnmpSettings() == 0) {
    std::fprintf(stderr, "the bench configuration did not load\n");
    return 1;
  }
  (void)configuration->ReadComputers();
  snmp.configurationInitMonitoring(*configuration, "BENCH", false);
  hb::MonitoredHost host;
  host.name = "bench";
  host.address = agent.host();
  host.groupIndex = configuration->FindGroupByComputerName(agent.host());
  host.uuid = "bench-host";
  snmp.collectSnmpInformation(*configuration, host);
  std::printf("kind %s, SNMP version %d, debug level %d\n", kind.c_str(), host.snmpVersion, level);
  // Without a version from this first collection there is nothing to refresh, so the run stops
  // here.
  if (host.snmpVersion <= 0) return 1;

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(minutes * 60);
  std::printf("%8s %8s %10s %10s %10s\n", "refresh", "seconds", "RSS MB", "HWM MB", "requests");
  // The time is checked between refreshes only, so the last one may run past the end.
  for (int refresh = 1; Clock::now() < end; ++refresh) {
    // One second more than an hour, so an interval of exactly an hour has passed whether it is
    // compared with > or >=.
    now += 3601;
    // Raised while no worker runs, so the names stay the same throughout one refresh.
    ++generation;
    host.snmpOvertimeCount = 0;
    // On a thread of its own, as the heartbeat's check workers are started for each cycle.
    std::thread worker([&] { snmp.refreshSnmpInformation(agent.host(), host, now.load(), {}); });
    // Joining before the measurement lets the thread's own storage be released first, and keeps
    // `host` and `snmp` in the hands of one refresh at a time.
    worker.join();
    std::printf("%8d %8.0f %10.1f %10.1f %10llu\n", refresh,
                std::chrono::duration<double>(Clock::now() - start).count(), statusMb("VmRSS"),
                statusMb("VmHWM"), static_cast<unsigned long long>(agent.requestCount()));
    // Standard output to a file or pipe is buffered in blocks; flushing makes the row readable
    // while the run goes on.
    std::fflush(stdout);
  }
  setHeartbeatLog(nullptr);
  return 0;
}
