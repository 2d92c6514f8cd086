// The heartbeat's SNMP refresh of many hosts beside net-snmp's snmpget asking the same counter of
// the same hosts, `workers` at a time on both sides, as the heartbeat's worker threads run hosts.
// The hosts are N addresses (127.0.2.1 ...) answered by one snmpd in a network namespace the
// bench makes, over SNMPv3 (SHA/AES) or SNMPv2c. The last `silent` hosts reach the agent through
// relays of the bench that stop forwarding after the set-up: those hosts answered once and then
// never again. Each host's SNMP set-up (version detection) runs untimed first; then every round
// refreshes every host once (one due counter each) after an untimed full first refresh, first
// with every host answering, then with the silent ones silent. Prints the time of one refresh of
// all hosts in both phases, hosts per second and the ratio to snmpget (one process per host and
// round, answering hosts only).
//
//   build/release/bench/snmp_hosts_bench [hosts=250] [rounds=4] [workers=16] [silent=10]
//                                        [version=3]   (as root)
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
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

// Runs as two processes: the outer one checks the arguments, makes a network namespace and starts
// this program again inside it, where run does the measuring. There run starts the agent, places
// Relays before the last hosts, has configure write the settings that CCorvaneRead loads, and
// drives one SnmpCollection over a shared list of hosts. Set-up, refreshes and the snmpget peer
// all go through spread, so both sides are timed by the same loop. The order matters: relays
// forward until detection and the answering phase are done, and what a pass leaves in the host
// list is used by the next.
constexpr char kProduct[] = "Software\\brellix\\Corvane";
constexpr char kGroup[] = "Software\\brellix\\Corvane\\Filtergroups\\Bench";
constexpr char kPackage[] = "Software\\brellix\\Corvane\\Packages\\HealthPackages\\Bench";
// sysUpTime.0 of the standard MIB. The start-up probe, the configured counter and the snmpget peer
// all ask for it.
constexpr char kCounterOid[] = "1.3.6.1.2.1.1.3.0";
// The last path element is the id that run puts into credentialsId for version 3 hosts; the two
// must stay equal.
constexpr char kAccount[] = "Software\\brellix\\Corvane\\Authentication\\bench-v3";

// Host 0 is 127.0.2.1. The result is a valid address only up to i = 254, so that bounds the number
// of directly reached hosts.
std::string hostAddress(int i) { return "127.0.2." + std::to_string(i + 1); }

// Calls work(host, round) once for each pair on `workers` threads and returns calls per second.
// Workers draw numbers from a shared counter: with 250 hosts, number 503 is host 3 in round 2.
// There is no barrier between rounds, so a worker that is done early goes on into the next one
// while slow hosts of the last are still being waited for.
template <typename Work>
double spread(int hosts, int rounds, int workers, Work work) {
  std::atomic<int> next{0};
  const int total = hosts * rounds;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // fetch_add gives a number to one thread only; a worker ends when it draws one at or past
      // total.
      for (int i; (i = next.fetch_add(1)) < total;) work(i % hosts, i / hosts);
    });
  }
  // The threads use this function's locals by reference, so they must be joined before it returns.
  // Joining before the clock is read also makes the slowest call count.
  for (auto& t : threads) t.join();
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

// Must run before CCorvaneRead reads, and needs at least `hosts` addresses. The account, user and
// community written here have to match the snmpd.conf that run writes, or detection fails.
void configure(int hosts, const std::vector<std::string>& addresses) {
  testsupport::RegistryWriter registry;
  registry.setDword(kAccount, "type", 1);
  registry.setString(kAccount, "snmp_login", "shauser");
  registry.setDword(kAccount, "snmp_auth_algorithm", 1);
  registry.setString(kAccount, "snmp_auth_password", "shapassword");
  registry.setDword(kAccount, "snmp_crypto_algorithm", 1);
  registry.setString(kAccount, "snmp_crypto_password", "aespassword");
  registry.setDword(kProduct, "HeartbeatInterval", 60);
  registry.setString(std::string(kProduct) + "\\Snmp\\Communities", "0", "public");
  registry.setDword(std::string(kProduct) + "\\Targets\\Mail", "Position", 0);
  registry.setDword(kGroup, "GroupType", 1);
  registry.setDword(kGroup, "AgentEnable", 0);
  // The number of numbered entries the loop writes, 0 to hosts - 1.
  registry.setDword(kGroup, "total", static_cast<std::uint32_t>(hosts));
  for (int i = 0; i < hosts; ++i) {
    const std::string n = std::to_string(i);
    // Host 7 is stored as value "7" with name "h7", and its address as "7_ip"; run builds its
    // MonitoredHost entries with the same names and addresses.
    registry.setString(kGroup, n, "h" + n);
    registry.setString(kGroup, n + "_ip", addresses[static_cast<std::size_t>(i)]);
    registry.setBinary(kGroup, n + "_pkg_health", {0x00});
  }
  registry.setDword(kPackage, "id", 0);
  registry.setDword(kPackage, "enable", 1);
  registry.setDword(std::string(kPackage) + "\\PERFMON", "perfmon_counters", 1);
  const std::string counter = std::string(kPackage) + "\\PERFMON\\perfmon_0";
  registry.setString(counter, "name", "Uptime");
  registry.setString(counter, "counterSnmp", kCounterOid);
  // run moves time on by 31 from round to round, just over this interval, so the counter is due in
  // each one. Raise both together.
  registry.setDword(counter, "monitoring_interval", 30);
  registry.setDword(counter, "monitoring_scale", 0);
}

// UDP relays in front of the agent: each forwards a host's requests to 127.0.0.1:161 and the
// answers back while forwarding is on, and drops them when it is off.
class Relays {
 public:
  // Gives each host two sockets, one facing the collector and one facing the agent. The thread
  // starts last because forward builds its poll list from pairs_ once and would miss pairs added
  // later.
  explicit Relays(int count) {
    for (int i = 0; i < count; ++i) {
      Pair pair;
      // Port 0 lets the kernel pick a free port, which getsockname reads back below.
      pair.front = bound(0);
      pair.back = bound(0);
      sockaddr_in agent = loopback(161);
      // Connecting a UDP socket sends nothing; it fixes the agent as the peer, so forward can use
      // plain send and receives datagrams from the agent only.
      if (::connect(pair.back, reinterpret_cast<sockaddr*>(&agent), sizeof agent) != 0) {
        throw std::runtime_error("connect to the agent");
      }
      sockaddr_in address{};
      socklen_t length = sizeof address;
      ::getsockname(pair.front, reinterpret_cast<sockaddr*>(&address), &length);
      ports_.push_back(ntohs(address.sin_port));
      pairs_.push_back(pair);
    }
    thread_ = std::jthread([this](std::stop_token stop) { forward(stop); });
  }
  // The thread is joined before the sockets are closed, since it polls and reads them until then.
  // The wait is at most about one poll timeout.
  ~Relays() {
    thread_.request_stop();
    thread_.join();
    for (const Pair& pair : pairs_) {
      ::close(pair.front);
      ::close(pair.back);
    }
  }
  // A copy would close the same descriptors a second time.
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;

  std::string host(int i) const {
    return "127.0.0.1:" + std::to_string(ports_[static_cast<std::size_t>(i)]);
  }
  void setForwarding(bool isOn) { isForwarding_ = isOn; }

 private:
  struct Pair {
    int front = -1;  // the host's address
    int back = -1;   // towards the agent
    // Sender of the latest request on front, to which answers go back; only the relay thread uses
    // it once running.
    sockaddr_in client{};
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  static int bound(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind a relay socket");
    }
    return fd;
  }

  void forward(const std::stop_token& stop) {
    std::vector<pollfd> fds;
    // Sockets go in as front, back, front, back, so index i belongs to pair i / 2 and an odd index
    // is the agent's side: index 5 is the back of pair 2.
    for (const Pair& pair : pairs_) {
      fds.push_back({pair.front, POLLIN, 0});
      fds.push_back({pair.back, POLLIN, 0});
    }
    char buffer[65536];
    while (!stop.stop_requested()) {
      // The 100 ms timeout lets the loop notice a stop request when no traffic comes.
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        Pair& pair = pairs_[i / 2];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t size = ::recvfrom(fds[i].fd, buffer, sizeof buffer, 0,
                                        reinterpret_cast<sockaddr*>(&from), &length);
        // The datagram is read even when forwarding is off. That drains the socket, so requests
        // are lost like those to a dead host instead of being delivered late.
        if (size < 0 || !isForwarding_) continue;
        if (i % 2 == 0) {
          pair.client = from;
          (void)::send(pair.back, buffer, static_cast<std::size_t>(size), 0);
        } else {
          (void)::sendto(pair.front, buffer, static_cast<std::size_t>(size), 0,
                         reinterpret_cast<const sockaddr*>(&pair.client), sizeof pair.client);
        }
      }
    }
  }

  std::vector<Pair> pairs_;
  std::vector<int> ports_;
  // Set by the main thread and read by the relay thread for each datagram, hence atomic.
  std::atomic<bool> isForwarding_{true};
  // Declared last so that it is destroyed before the vectors and the flag it uses.
  std::jthread thread_;
};

int run(int hosts, int rounds, int workers, int silent, int version) {
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  testsupport::TempDir dir{"snmp-bench"};
  std::filesystem::create_directories(dir.path() / "persist");
  // The stream is a temporary, so the file is closed and complete before snmpd starts.
  std::ofstream(dir.path() / "snmpd.conf")
      << "rocommunity public\ncreateUser shauser SHA shapassword AES aespassword\n"
         "rouser shauser priv\n";
  // -f keeps snmpd in the foreground, so the child process is the daemon itself; -C limits it to
  // the configuration written above.
  testsupport::ChildProcess snmpd(
      {"/usr/sbin/snmpd", "-f", "-C", "-c", (dir.path() / "snmpd.conf").string(), "-Lf",
       (dir.path() / "snmpd.log").string(), "-p", (dir.path() / "snmpd.pid").string(), "udp:161"},
      {"SNMP_PERSISTENT_DIR=" + (dir.path() / "persist").string(), "MIBS="});
  const std::string probe = "snmpget -v2c -c public -t 0.3 -r 0 " + hostAddress(0) + " " +
                            kCounterOid + " >/dev/null 2>&1";
  // Asks until the agent answers, for up to 30 seconds; without this, hosts could fail detection
  // merely because snmpd was still starting.
  if (!testsupport::waitFor([&] { return std::system(probe.c_str()) == 0; },
                            std::chrono::seconds(30))) {
    std::fprintf(stderr, "snmpd did not start\n");
    return 1;
  }
  Relays relays(silent);
  std::vector<std::string> addresses;
  for (int i = 0; i < hosts; ++i) {
    // With 250 hosts and 10 silent, hosts 0 to 239 are asked directly and hosts 240 to 249 go
    // through relays 0 to 9.
    addresses.push_back(i >= hosts - silent ? relays.host(i - (hosts - silent)) : hostAddress(i));
  }
  configure(hosts, addresses);
  CCorvaneRead configuration;
  configuration.AllocateComputerTable(0);
  // The reads run in this order, and the first to return 0 ends the run.
  if (configuration.ReadGlobalSettings() == 0 || configuration.ReadGroups(0) == 0 ||
      configuration.ReadTargets() == 0 || configuration.ReadHeartbeatOptions() == 0 ||
      configuration.ReadHealthPackages() == 0 || configuration.ReadSnmpSettings() == 0) {
    std::fprintf(stderr, "the configuration did not load\n");
    return 1;
  }
  (void)configuration.ReadComputers();
  // The collection's clock stands still at the base that the refresh times below are counted from.
  // The callback holds a reference, so now is declared before snmp and outlives it.
  std::atomic<std::int64_t> now{1'800'000'000};
  hb::SnmpCollectionOptions options;
  options.clock = [&] { return now.load(); };
  options.events = std::make_shared<hb::HeartbeatEvents>();
  hb::SnmpCollection snmp(std::move(options));
  snmp.configurationInitMonitoring(configuration, "BENCH", false);
  // Sized once and never grown, so the workers can hold references to its elements.
  std::vector<hb::MonitoredHost> list(static_cast<std::size_t>(hosts));
  for (int i = 0; i < hosts; ++i) {
    hb::MonitoredHost& host = list[static_cast<std::size_t>(i)];
    host.name = "h" + std::to_string(i);
    host.uuid = "bench-" + std::to_string(i);
    host.address = addresses[static_cast<std::size_t>(i)];
    host.groupIndex = configuration.FindGroupByComputerName(host.address);
    if (version == 3) host.credentialsId = "bench-v3";
  }
  (void)spread(hosts, 1, workers, [&](int i, int) {
    snmp.collectSnmpInformation(configuration, list[static_cast<std::size_t>(i)]);
  });
  int detected = 0;
  for (const auto& host : list) detected += host.snmpVersion == version ? 1 : 0;
  // Nothing is timed unless all hosts came up with the requested version; a host without SNMP or
  // on another version would distort the rate.
  if (detected != hosts) {
    std::fprintf(stderr, "only %d of %d hosts answered the set-up with version %d\n", detected,
                 hosts, version);
    return 1;
  }
  // The agent's count of packets taken (snmpInPkts), to show what each refresh asked.
  auto agentPackets = [] {
    // -Oqv prints the bare value, which atoll can parse.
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
  // Keeps counting over both phases so that time never goes back. With 4 rounds the first phase
  // refreshes at 1031, 1062, 1093 and 1124 past the base, and the second goes on from 1155 to
  // 1248.
  int round = 0;
  auto refreshAll = [&] {
    const int first = round;
    round += rounds;
    return spread(hosts, rounds, workers, [&](int i, int r) {
      hb::MonitoredHost& host = list[static_cast<std::size_t>(i)];
      snmp.refreshSnmpInformation(host.address, host, 1'800'000'000 + 1000 + (first + r + 1) * 31,
                                  [](const hb::MonitoredHost&) {});
    });
  };
  const long long before = agentPackets();
  const double ours = refreshAll();
  // The second query counts itself, hence the 1: if before is 1000 and the refreshes send 1000
  // packets, the agent then reports 2001.
  const long long asked = agentPackets() - before - 1;
  // Only now, after the answering phase and its packet count, do the relayed hosts fall silent.
  relays.setForwarding(false);
  // With no silent hosts a second phase would repeat the first, so its figure is reused.
  const double withSilent = silent > 0 ? refreshAll() : ours;
  const double peer = spread(hosts - silent, rounds, workers, [&](int i, int) {
    const std::string credentials =
        version == 3 ? "-v3 -l authPriv -u shauser -a SHA -A shapassword -x AES -X aespassword"
                     : "-v2c -c public";
    const std::string command = "snmpget " + credentials + " -t 5 -r 0 " + hostAddress(i) + " " +
                                kCounterOid + " >/dev/null 2>&1";
    // A failure ends the program, since a lost answer would otherwise put the 5 second timeout
    // into the peer's rate.
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "snmpget failed on %s\n", hostAddress(i).c_str());
      std::exit(1);
    }
  });
  std::printf(
      "%d hosts (%d silent in the second phase) x %d rounds, %d at a time, one snmpd "
      "(v%s) in a namespace\n",
      hosts, silent, rounds, workers, version == 3 ? "3 SHA/AES" : "2c");
  std::printf("requests per refresh: %.2f\n", static_cast<double>(asked) / (hosts * rounds));
  // The rates are hosts per second, so dividing the hosts by them gives seconds per pass: 250
  // hosts at 500 per second take 0.50 s.
  std::printf("one refresh of all hosts: %.2f s answering, %.2f s with %d silent\n", hosts / ours,
              hosts / withSilent, silent);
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
  const int silent = argc > 4 ? std::atoi(argv[4]) : 10;
  const int version = argc > 5 ? std::atoi(argv[5]) : 3;
  // silent below hosts leaves at least one host that answers, which the peer needs. Status 2 means
  // the bench could not begin; run returns 1 when its set-up fails.
  if (silent < 0 || silent >= hosts || (version != 2 && version != 3)) {
    std::fprintf(stderr, "snmp_hosts_bench: silent must be below hosts, version 2 or 3\n");
    return 2;
  }
  // Must come before the namespace is made, or the child would start another child in turn.
  if (testsupport::isNamespaceChild()) return run(hosts, rounds, workers, silent, version);
  if (const std::string why = testsupport::namespaceSupport(); !why.empty()) {
    std::fprintf(stderr, "snmp_hosts_bench: %s\n", why.c_str());
    return 2;
  }
  testsupport::NetNamespace ns;
  // The parsed numbers are passed on, so defaults filled in here reach the child as explicit
  // arguments.
  const testsupport::CommandResult child =
      ns.tryExec({"env", std::string(testsupport::kNamespaceChildVariable) + "=1",
                  testsupport::selfExecutable(), std::to_string(hosts), std::to_string(rounds),
                  std::to_string(workers), std::to_string(silent), std::to_string(version)});
  std::fputs(child.output.c_str(), stdout);
  return child.exitCode;
}
