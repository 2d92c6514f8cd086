// The broken peers of bench/heartbeat_memory.sh, served until SIGINT or SIGTERM: writes the
// heartbeat configuration that monitors them to REG_FILE (REGEDIT4, for `cvreg import`), then
// prints "ready". Runs as root inside the script's network namespace, where 127.0.0.1:22 is its
// silent SSH host, 127.0.0.1:53 its silent name server and 10.99.0.0/16 a network where nothing
// answers.
//   SNMP    two agents 1 s and 3 s late; two whose 60-KB strings change every 10 s; one whose
//           disk table never ends; one whose counter goes backwards at every request
//   flap    FLAPPING hosts (default 10) whose probed TCP port opens and closes every 10 s
//   SSH     SSH hosts (default 1) whose SSH server accepts and never says a word, under the agent
//           check, or with SSH_AGENT 0 a TCP check of port 22
//   mail    the alert target: a mail server that hangs, trickles and resets, in turn by
//           connection; also a monitored host, probed on its port
//   dead    DEAD hosts (default 300) in 10.99.0.0/16, pinged and probed on port 22
//   names   NAMES hosts (default 5) given by name only, under the silent name server
//
//   build/release/bench/broken_peers_bench REG_FILE [DEAD [FLAPPING [NAMES [SSH [SNMP
//   [SSH_AGENT]]]]]]
//
// SNMP (0 to 6, default 6) keeps that many of the agents above, in the order given.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "testsupport/fake_snmp_agent.h"

namespace {

using Agent = testsupport::FakeSnmpAgent;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane";
constexpr char kCounterOid[] = "1.3.6.1.2.1.2.2.1.10.1";

// A TCP socket listening on `port` of every address (0: a port of its own); -1 on failure.
int listenOn(std::uint16_t port, int backlog = 64) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// True once `fd` is readable, false after `wait` or when `stop` is set.
bool readable(int fd, const std::atomic<bool>& stop, std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  while (!stop && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) return true;
  }
  return false;
}

// The SNMP agents' tables: the system group, 32 interfaces (the first one's input counter is
// the monitored one), 64 processes and the disks. `text` makes every name (its row and kind).
std::vector<Agent::Column> snmpColumns(std::function<std::string(const char*, std::uint32_t)> text,
                                       std::uint32_t disks,
                                       std::function<std::uint32_t()> counter) {
  auto c = [](const char* oid, std::uint32_t first, std::uint32_t last,
              std::function<Agent::Value(std::uint32_t)> cell) {
    return Agent::Column{Agent::oid(oid), first, last, std::move(cell)};
  };
  auto named = [text](const char* kind) {
    return [text, kind](std::uint32_t row) { return Agent::text(text(kind, row)); };
  };
  return {
      c("1.3.6.1.2.1.1.1", 0, 0, [text](std::uint32_t) { return Agent::text(text("Linux ", 0)); }),
      c("1.3.6.1.2.1.1.3", 0, 0, [](std::uint32_t) { return Agent::timeTicks(123456); }),
      c("1.3.6.1.2.1.2.2.1.2", 1, 32, named("eth")),
      c("1.3.6.1.2.1.2.2.1.5", 1, 32, [](std::uint32_t) { return Agent::gauge(1000000000); }),
      c("1.3.6.1.2.1.2.2.1.8", 1, 32, [](std::uint32_t) { return Agent::integer(1); }),
      c("1.3.6.1.2.1.2.2.1.10", 1, 32,
        [counter](std::uint32_t r) { return Agent::counter(r == 1 ? counter() : r * 1000); }),
      c("1.3.6.1.2.1.2.2.1.16", 1, 32, [](std::uint32_t r) { return Agent::counter(r * 2000); }),
      c("1.3.6.1.2.1.25.1.1", 0, 0, [](std::uint32_t) { return Agent::timeTicks(123456); }),
      c("1.3.6.1.2.1.25.4.2.1.2", 1, 64, named("p")),
      c("1.3.6.1.2.1.25.4.2.1.5", 1, 64, named("a")),
      c("1.3.6.1.4.1.2021.9.1.2", 1, disks, named("/m")),
      c("1.3.6.1.4.1.2021.9.1.3", 1, disks, named("/dev/d")),
      c("1.3.6.1.4.1.2021.9.1.6", 1, disks, [](std::uint32_t) { return Agent::integer(1 << 24); }),
      c("1.3.6.1.4.1.2021.9.1.7", 1, disks, [](std::uint32_t) { return Agent::integer(1 << 20); }),
  };
}

// The peers, each on threads of its own, stopped by the destructor.
class Peers {
 public:
  struct Counts {
    int dead = 300;
    int flapping = 10;
    int names = 5;
    int ssh = 1;
    int snmp = 6;
    bool isSshAgent = true;
  };

  explicit Peers(Counts counts) : counts_(counts) {
    const auto started = Clock::now();
    auto plain = [](const char* kind, std::uint32_t row) {
      return std::string(kind) + std::to_string(row);
    };
    // Changes every 10 s, one heartbeat interval: a name the monitor has not seen before.
    auto changing = [started](const char* kind, std::uint32_t row) {
      const auto generation =
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() / 10;
      std::string text =
          std::string(kind) + std::to_string(row) + "-g" + std::to_string(generation);
      text.resize(60 * 1024, 'x');
      return text;
    };
    auto steady = [] { return std::uint32_t{5'000'000}; };
    auto backwards = [n = std::make_shared<std::atomic<std::uint32_t>>(4'000'000'000u)] {
      return n->fetch_sub(1000);
    };
    agents_.push_back({"slow1", std::make_unique<Agent>(snmpColumns(plain, 8, steady), 1s)});
    agents_.push_back({"slow3", std::make_unique<Agent>(snmpColumns(plain, 8, steady), 3s)});
    agents_.push_back({"long1", std::make_unique<Agent>(snmpColumns(changing, 256, steady))});
    agents_.push_back({"long2", std::make_unique<Agent>(snmpColumns(changing, 256, steady))});
    agents_.push_back(
        {"endless", std::make_unique<Agent>(snmpColumns(plain, Agent::kEndless, steady))});
    agents_.push_back({"backwards", std::make_unique<Agent>(snmpColumns(plain, 8, backwards))});
    agents_.resize(static_cast<std::size_t>(counts_.snmp));

    flapFd_ = listenOn(0);
    silentSshFd_ = listenOn(22);
    mailFd_ = listenOn(0);
    nameServerFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in dns{};
    dns.sin_family = AF_INET;
    dns.sin_port = htons(53);
    dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (flapFd_ < 0 || silentSshFd_ < 0 || mailFd_ < 0 || nameServerFd_ < 0 ||
        ::bind(nameServerFd_, reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0) {
      throw std::runtime_error("cannot listen on ports 22, 53 and two of their own (root, netns?)");
    }
    flapPort_ = portOf(flapFd_);
    threads_.emplace_back([this] { flap(); });
    threads_.emplace_back([this] { serveMail(); });
  }
  ~Peers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : {flapFd_, silentSshFd_, mailFd_, nameServerFd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  std::string registry() const {
    std::ostringstream out;
    out << "REGEDIT4\r\n\r\n[" << kKey << "]\r\n"
        << "\"HeartbeatInterval\"=dword:0000000a\r\n\"heartbeat_skip_boot_delay\"=dword:"
           "00000001\r\n"
        << "\"hb_alert_agent_stopped\"=dword:00000001\r\n\"hb_alert_action\"=dword:"
           "00000000\r\n\r\n";
    out << "[" << kKey
        << "\\Targets\\Mail]\r\n\"Position\"=dword:00000000\r\n\"type\"=dword:00000000\r\n"
        << "\"SmtpHostname\"=\"127.0.0.1\"\r\n\"SmtpPort\"=dword:" << hex(portOf(mailFd_)) << "\r\n"
        << "\"SmtpSender\"=\"Heartbeat\"\r\n\"SmtpSenderEmail\"=\"hb@example.test\"\r\n"
        << "\"SmtpRecipients\"=\"ops@example.test\"\r\n\r\n";
    out << "[" << kKey << "\\Snmp\\Communities]\r\n\"0\"=\"public\"\r\n\r\n";
    const std::string package = std::string(kKey) + "\\Packages\\HealthPackages\\Bench";
    out << "[" << package << "]\r\n\"id\"=dword:00000000\r\n\"enable\"=dword:00000001\r\n\r\n"
        << "[" << package << "\\PERFMON]\r\n\"perfmon_counters\"=dword:00000001\r\n\r\n"
        << "[" << package << "\\PERFMON\\perfmon_0]\r\n\"name\"=\"In\"\r\n\"counterSnmp\"=\""
        << kCounterOid << "\"\r\n\"monitoring_interval\"=dword:0000000a\r\n\r\n"
        << "[" << package << "\\DISKSPACE]\r\n\"diskspace_limitpercent\"=dword:00000001\r\n"
        << "\"diskspace_limitpercent_count\"=dword:00000064\r\n"
        << "\"diskspace_limitpercent_log\"=dword:00000001\r\n\r\n"
        << "[" << package << "\\PSMEM]\r\n\"ps_alert_max\"=dword:00000064\r\n"
        << "\"ps_alert_scale\"=dword:00000002\r\n\r\n"
        << "[" << package << "\\PSMEM\\RequiredProcesses]\r\n\"0_name\"=\"nothing\"\r\n"
        << "\"0_count\"=dword:00000001\r\n\r\n";

    struct Host {
      std::string name, address;
      bool snmp = false;
    };
    auto group = [&](const std::string& name, const std::string& settings,
                     const std::vector<Host>& hosts) {
      out << "[" << kKey << "\\Filtergroups\\" << name << "]\r\n\"GroupType\"=dword:00000001\r\n"
          << settings << "\"total\"=dword:" << hex(hosts.size()) << "\r\n";
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        out << "\"" << i << "\"=\"" << hosts[i].name << "\"\r\n";
        if (!hosts[i].address.empty()) {
          out << "\"" << i << "_ip\"=\"" << hosts[i].address << "\"\r\n";
        }
        if (hosts[i].snmp) out << "\"" << i << "_pkg_health\"=hex:00\r\n";
      }
      out << "\r\n";
    };
    std::vector<Host> snmp;
    for (const auto& [name, agent] : agents_) snmp.push_back({name, agent->host(), true});
    if (!snmp.empty()) {
      group("Snmp", "\"AgentEnable\"=dword:00000000\r\n\"PingEnable\"=dword:00000000\r\n", snmp);
    }
    group("Mail",
          "\"AgentEnable\"=dword:00000000\r\n\"PingPacketcount\"=dword:00000001\r\n"
          "\"TcpEnable\"=dword:00000001\r\n\"TcpPorts\"=\"" +
              std::to_string(portOf(mailFd_)) + "\"\r\n",
          {{"mail", "127.0.0.1"}});
    std::vector<Host> flapping;
    for (int i = 1; i <= counts_.flapping; ++i)
      flapping.push_back({"flap" + std::to_string(i), "127.0.3." + std::to_string(i)});
    group("Flap",
          "\"AgentEnable\"=dword:00000000\r\n\"PingPacketcount\"=dword:00000001\r\n"
          "\"TcpEnable\"=dword:00000001\r\n\"TcpPorts\"=\"" +
              std::to_string(flapPort_) + "\"\r\n",
          flapping);
    std::vector<Host> ssh;
    for (int i = 1; i <= counts_.ssh; ++i)
      ssh.push_back({"silentssh" + std::to_string(i), "127.0.4." + std::to_string(i)});
    group("Ssh",
          counts_.isSshAgent
              ? "\"AgentEnable\"=dword:00000001\r\n\"PingPacketcount\"=dword:00000001\r\n"
              : "\"AgentEnable\"=dword:00000000\r\n\"PingPacketcount\"=dword:00000001\r\n"
                "\"TcpEnable\"=dword:00000001\r\n\"TcpPorts\"=\"22\"\r\n",
          ssh);
    std::vector<Host> dead;
    for (int i = 0; i < counts_.dead; ++i) {
      dead.push_back({"dead" + std::to_string(i),
                      "10.99." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250)});
    }
    group(
        "Dead",
        "\"AgentEnable\"=dword:00000000\r\n\"PingPacketcount\"=dword:00000001\r\n"
        "\"TcpEnable\"=dword:00000001\r\n\"TcpPorts\"=\"22\"\r\n\"RequirePing\"=dword:00000000\r\n",
        dead);
    std::vector<Host> names;
    for (int i = 1; i <= counts_.names; ++i)
      names.push_back({"n" + std::to_string(i) + ".silent.test", ""});
    group("Names",
          "\"AgentEnable\"=dword:00000000\r\n\"PingPacketcount\"=dword:00000001\r\n"
          "\"TcpEnable\"=dword:00000001\r\n\"TcpPorts\"=\"22\"\r\n",
          names);
    return out.str();
  }

 private:
  static std::string hex(std::size_t number) {
    char text[16];
    std::snprintf(text, sizeof text, "%08zx", number);
    return text;
  }

  // The flapping port: accepts (and closes) connections for 10 s, then is closed for 10 s.
  void flap() {
    bool isOpen = true;
    auto switched = Clock::now();
    while (!stop_) {
      if (Clock::now() - switched >= 10s) {
        switched = Clock::now();
        isOpen = !isOpen;
        if (isOpen) {
          flapFd_ = listenOn(flapPort_);
        } else {
          ::close(flapFd_);
          flapFd_ = -1;
        }
      }
      if (flapFd_ >= 0 && readable(flapFd_, stop_, 100ms)) {
        const int client = ::accept4(flapFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) ::close(client);
      } else if (flapFd_ < 0) {
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  // Connection by connection in turn: never a word; a greeting one byte a second; a reset.
  void serveMail() {
    std::vector<std::thread> sessions;
    for (int turn = 0; !stop_;) {
      if (!readable(mailFd_, stop_, 1000ms)) continue;
      const int client = ::accept4(mailFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      switch (turn++ % 3) {
        case 0:
          sessions.emplace_back([this, client] {
            (void)readable(client, stop_, std::chrono::hours(1));
            ::close(client);
          });
          break;
        case 1:
          sessions.emplace_back([this, client] {
            const std::string greeting = "220 trickle.test ESMTP\r\n";
            for (std::size_t i = 0; !stop_ && i < 10 * greeting.size(); ++i) {
              if (::send(client, &greeting[i % greeting.size()], 1, MSG_NOSIGNAL) != 1) break;
              std::this_thread::sleep_for(1s);
            }
            ::close(client);
          });
          break;
        default: {
          const linger reset{1, 0};
          (void)::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ::close(client);
        }
      }
    }
    for (auto& s : sessions) s.join();
  }

  Counts counts_;
  std::vector<std::pair<std::string, std::unique_ptr<Agent>>> agents_;
  std::atomic<bool> stop_{false};
  int flapFd_ = -1;
  std::uint16_t flapPort_ = 0;
  int silentSshFd_ = -1;
  int mailFd_ = -1;
  int nameServerFd_ = -1;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: broken_peers_bench REG_FILE [DEAD [FLAPPING [NAMES [SSH [SNMP [SSH_AGENT]]]]]]\n");
    return 2;
  }
  try {
    Peers::Counts counts;
    // Flapping hosts take 127.0.3.x and SSH hosts 127.0.4.x: at most 254 of each.
    if (argc > 2) counts.dead = static_cast<int>(bench::number(argv[2], "DEAD", 0, 10000));
    if (argc > 3) counts.flapping = static_cast<int>(bench::number(argv[3], "FLAPPING", 0, 254));
    if (argc > 4) counts.names = static_cast<int>(bench::number(argv[4], "NAMES", 0, 10000));
    if (argc > 5) counts.ssh = static_cast<int>(bench::number(argv[5], "SSH", 0, 254));
    if (argc > 6) counts.snmp = static_cast<int>(bench::number(argv[6], "SNMP", 0, 6));
    if (argc > 7) counts.isSshAgent = bench::number(argv[7], "SSH_AGENT", 0, 1) != 0;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the peers' threads inherit it
    Peers peers(counts);
    std::ofstream(argv[1]) << peers.registry();
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    (void)sigwait(&signals, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "broken_peers_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
