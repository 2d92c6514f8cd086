// corvane_hb_svc as an operator runs it: the console commands against the service manager, the
// service under the manager, and the monitor in a console pinging and probing loopback hosts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "platform/eventlog/event_store.h"
#include "platform/registry/registry.h"
#include "platform/services/image_path.h"
#include "platform/services/service_manager_client.h"
#include "platform/services/service_reader.h"
#include "platform/services/service_types.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/manager_tripwire.h"
#include "testsupport/net_namespace.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/registry_writer.h"
#include "testsupport/run_program.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = CORVANE_HB_SVC_PATH;
constexpr char kProduct[] = "Software\\brellix\\Corvane";
constexpr char kGroup[] = "Software\\brellix\\Corvane\\Filtergroups\\Loopback";
constexpr char kServiceName[] = "CorvaneHeartbeatMonitor";

// A listening TCP socket on one address; closed with the object.
class Listener {
 public:
  Listener(const std::string& address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("listen on " + address + ":" + std::to_string(port));
    }
    socklen_t length = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class CorvaneHbSvcTest : public ::testing::Test {
 protected:
  CorvaneHbSvcTest() { brellix::paths::resetCorvaneRoot(); }
  ~CorvaneHbSvcTest() override {
    (void)platform::services::ServiceManagerClient::shutdownManager(root_.path());
    brellix::paths::resetCorvaneRoot();
  }

  // One monitored group of `count` hosts 127.0.1.1.. with ping and one TCP port, no agent check.
  void writeConfiguration(int count, std::uint16_t port, int interval = 1) {
    registry_.setDword(kProduct, "HeartbeatInterval", static_cast<std::uint32_t>(interval));
    registry_.setDword(kProduct, "heartbeat_skip_boot_delay", 1);
    registry_.setDword(kProduct, "hb_alert_agent_stopped", 0);
    registry_.setDword(kProduct, "HeartbeatEventlogPositive", 0);
    registry_.setDword(std::string(kProduct) + "\\Targets\\Mail", "Position", 0);
    registry_.setDword(kGroup, "GroupType", 1);
    registry_.setDword(kGroup, "AgentEnable", 0);
    registry_.setDword(kGroup, "PingEnable", 1);
    registry_.setDword(kGroup, "PingPacketcount", 1);
    registry_.setDword(kGroup, "TcpEnable", 1);
    registry_.setString(kGroup, "TcpPorts", std::to_string(port));
    registry_.setDword(kGroup, "total", static_cast<std::uint32_t>(count));
    for (int i = 0; i < count; ++i) {
      registry_.setString(kGroup, std::to_string(i), "host" + std::to_string(i + 1));
      registry_.setString(kGroup, std::to_string(i) + "_ip", "127.0.1." + std::to_string(i + 1));
    }
  }

  // Connects to (and starts) the manager and creates the service that runs the program.
  void createService(std::optional<platform::services::ServiceManagerClient>& client) {
    auto connected = platform::services::ServiceManagerClient::connect(root_.path());
    ASSERT_TRUE(connected) << connected.status().toString();
    client.emplace(std::move(*connected));
    platform::services::ServiceConfig config;
    config.name = kServiceName;
    config.imagePath = "\"" + kProgram + "\"";
    ASSERT_TRUE(client->create(config));
  }

  static std::vector<platform::eventlog::EventRecord> events(std::uint32_t id) {
    return testsupport::readEvents({id});
  }

  static std::map<std::string, std::string> statusLines() {
    std::map<std::string, std::string> lines;
    std::ifstream in(brellix::paths::productTempFolder() / "corvane_hb_v3.tmp");
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_EQ(line.back(), '\r') << "lines end in CR LF";
      line.pop_back();
      auto first = line.find(':');
      auto second = line.find(':', first + 1);
      lines[line.substr(0, second)] = line;
    }
    return lines;
  }

  testsupport::TempRoot root_;
  testsupport::RegistryWriter registry_;
};

TEST_F(CorvaneHbSvcTest, ConsoleRunChecksEveryHostAndRaisesOneEventPerChange) {
  // Half of the hosts listen on the port; the other half refuse it.
  std::vector<std::unique_ptr<Listener>> open;
  open.push_back(std::make_unique<Listener>("127.0.1.1", 0));
  const std::uint16_t port = open.front()->port();
  for (int i = 2; i <= 100; ++i) {
    open.push_back(std::make_unique<Listener>("127.0.1." + std::to_string(i), port));
  }
  writeConfiguration(200, port, 2);

  testsupport::RunningProgram program(kProgram, {kProgram, "--nodaemon"});
  ASSERT_TRUE(program.waitForOutput("hosts checked in the last cycle", 120s)) << program.output();

  const auto refused = events(11002);
  ASSERT_EQ(refused.size(), 100u);
  for (const auto& record : refused) {
    ASSERT_EQ(record.strings.size(), 6u);
    EXPECT_EQ(record.strings[1], "Loopback");
    EXPECT_EQ(record.strings[2], "UNKNOWN");
    EXPECT_EQ(record.strings[3], "ERROR");
    EXPECT_NE(record.strings[4].find("(TCP Port: " + std::to_string(port) + ")"), std::string::npos)
        << record.strings[4];
    EXPECT_EQ(record.strings[5], std::to_string(port));
    EXPECT_EQ(record.eventType, platform::eventlog::event_type::kError);
  }
  EXPECT_TRUE(events(11000).empty()) << "loopback answers every ping";
  auto lines = statusLines();
  int pingOk = 0, portOk = 0, portError = 0;
  for (const auto& [key, line] : lines) {
    if (line.find(":1:") != std::string::npos && line.back() == '2') ++pingOk;
    if (line.find(":2:" + std::to_string(port) + ":") != std::string::npos) {
      (line.back() == '2' ? portOk : portError) += 1;
    }
  }
  EXPECT_EQ(pingOk, 200);
  EXPECT_EQ(portOk, 100);
  EXPECT_EQ(portError, 100);

  // The ports open: the next cycle reports each recovery once, typed by the positive setting.
  for (int i = 101; i <= 200; ++i) {
    open.push_back(std::make_unique<Listener>("127.0.1." + std::to_string(i), port));
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return events(11002).size() >= 200; }, 120s))
      << events(11002).size();
  const auto all = events(11002);
  int recoveries = 0;
  for (std::size_t i = 100; i < all.size(); ++i) {
    if (all[i].strings[3] == "OK") ++recoveries;
    EXPECT_EQ(all[i].eventType, platform::eventlog::event_type::kInformation)
        << all[i].strings[0] << ": " << all[i].strings[3] << ", " << all[i].strings[4];
  }
  EXPECT_EQ(recoveries, 100);
  program.signal(SIGINT);
  auto result = program.wait(60s);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(events(11002).size(), 200u) << "no event without a change";
  EXPECT_EQ(events(11005).size(), 1u);

  // The text log: its header at the top of the new file, then the load and stop steps.
  const std::string log =
      testsupport::readFile(brellix::paths::productLogFolder() / "corvane_hb_svc_1.log");
  EXPECT_EQ(log.rfind(std::string(59, '*') + "\r\n**** v3.1.1 @", 0), 0u) << log.substr(0, 200);
  for (const char* line : {"] Reading configuration ...\n", "] General Options:\n",
                           "] Freed temp computer storage\n", "] Purged configuration\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  const std::size_t opened = log.find("] Successfully opened temp file\n");
  ASSERT_NE(opened, std::string::npos);
  const std::string path = (brellix::paths::productTempFolder() / "corvane_hb_v3.tmp").string();
  const std::size_t next = log.find('\n', opened) + 1;
  const std::string nextLine = log.substr(next, log.find('\n', next) - next);
  EXPECT_TRUE(nextLine.ends_with("] " + path)) << "the path follows on its own line: " << nextLine;
}

TEST_F(CorvaneHbSvcTest, UnderTheManagerRunsOrStopsWithTheConfigurationError) {
  std::optional<platform::services::ServiceManagerClient> client;
  ASSERT_NO_FATAL_FAILURE(createService(client));

  // No configuration at all: the first load fails.
  ASSERT_TRUE(client->start(kServiceName));
  auto failed = client->waitForState(kServiceName, platform::services::State::Stopped, 60s);
  ASSERT_TRUE(failed) << failed.status().toString();
  EXPECT_EQ(failed->win32ExitCode, 1066u);
  EXPECT_EQ(failed->serviceExitCode, 1610u);
  EXPECT_NE(failed->statusText.find("invalid configuration"), std::string::npos)
      << "a failed start keeps its reason: " << failed->statusText;
  std::ifstream log(brellix::paths::productLogFolder() / "corvane_hb_svc_1.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Service was not started because of an invalid configuration."),
            std::string::npos);

  Listener listener("127.0.1.1", 0);
  writeConfiguration(20, listener.port(), 1);
  ASSERT_TRUE(client->start(kServiceName));
  auto running = client->waitForState(kServiceName, platform::services::State::Running, 60s);
  ASSERT_TRUE(running) << running.status().toString();
  ASSERT_TRUE(testsupport::waitFor([] { return !events(11005).empty(); }, 60s));
  // Stopped whenever it is, in a cycle or between two, it ends cleanly.
  ASSERT_TRUE(testsupport::waitFor([] { return events(11002).size() >= 19; }, 60s));
  ASSERT_TRUE(client->stop(kServiceName));
  auto stopped = client->waitForState(kServiceName, platform::services::State::Stopped, 60s);
  ASSERT_TRUE(stopped) << stopped.status().toString();
  EXPECT_EQ(stopped->win32ExitCode, 0u);
  EXPECT_EQ(stopped->serviceExitCode, 0u);
}

TEST_F(CorvaneHbSvcTest, AStopLeavesTheStatusSayingStopped) {
  std::optional<platform::services::ServiceManagerClient> client;
  ASSERT_NO_FATAL_FAILURE(createService(client));
  Listener listener("127.0.1.1", 0);
  writeConfiguration(3, listener.port(), 1);

  const std::string cycleStatus = "Running: 3 hosts checked in the last cycle";
  struct Case {
    const char* when;
    bool waitForACycle;
  };
  for (const Case& c : {Case{"as soon as it runs", false}, Case{"after a cycle", true}}) {
    SCOPED_TRACE(c.when);
    ASSERT_TRUE(client->start(kServiceName));
    auto running = client->waitForState(kServiceName, platform::services::State::Running, 60s);
    ASSERT_TRUE(running) << running.status().toString();
    if (c.waitForACycle) {
      ASSERT_TRUE(testsupport::waitFor(
          [&] {
            auto now = client->queryStatus(kServiceName);
            return now && now->statusText == cycleStatus;
          },
          60s));
    }
    ASSERT_TRUE(client->stop(kServiceName));
    auto stopped = client->waitForState(kServiceName, platform::services::State::Stopped, 60s);
    ASSERT_TRUE(stopped) << stopped.status().toString();
    EXPECT_EQ(stopped->win32ExitCode, 0u);
    EXPECT_EQ(stopped->statusText, "Stopped");
  }
}

bool hasValue(const std::string& key, const std::string& name) {
  platform::registry::Registry store(brellix::paths::registryStoreFolder());
  auto opened =
      store.openKey(platform::registry::Root::LocalMachine, key, platform::registry::Access::Read);
  return opened && opened->getValue(name);
}

// Writes `text` as a drop file the way a careful writer does: a temporary name, then a rename.
void drop(const std::string& name, const std::string& text) {
  const fs::path folder = brellix::paths::productFolder();
  fs::create_directories(folder);
  const fs::path temporary = folder / (name + ".part");
  std::ofstream(temporary, std::ios::binary) << text;
  fs::rename(temporary, folder / name);
}

std::string regFile(const std::string& body) {
  // Padding keeps the file above the size below which it counts as empty.
  return "REGEDIT4\r\n\r\n" + body +
         "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Pad]\r\n\"pad\"=\"" +
         std::string(1100, 'x') + "\"\r\n";
}

TEST_F(CorvaneHbSvcTest, DroppedRegistryFilesReplaceTheConfiguration) {
  Listener listener("127.0.1.1", 0);
  writeConfiguration(2, listener.port(), 1);
  registry_.setDword(std::string(kProduct) + "\\Targets\\Old", "Position", 1);
  // Waiting at start: imported without deleting anything.
  drop("corvane_svc.reg", regFile("[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]\r\n"
                                  "\"pending\"=dword:00000001\r\n"));
  testsupport::RunningProgram program(kProgram, {kProgram, "--nodaemon"});
  ASSERT_TRUE(program.waitForOutput("hosts checked in the last cycle", 60s)) << program.output();
  EXPECT_TRUE(hasValue(kProduct, "pending"));
  EXPECT_TRUE(hasValue(std::string(kProduct) + "\\Targets\\Old", "Position"));
  EXPECT_FALSE(fs::exists(brellix::paths::productFolder() / "corvane_svc.reg"));
  const std::size_t refusedBefore = events(11002).size();
  ASSERT_EQ(refusedBefore, 1u);

  const fs::path dropFile = brellix::paths::productFolder() / "corvane_hb_svc.reg";
  const fs::path rejected = dropFile.string() + ".rejected";
  // Too small to count: deleted, not imported.
  drop("corvane_hb_svc.reg",
       "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]\r\n"
       "\"small\"=dword:1\r\n");
  ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(dropFile); }));
  EXPECT_FALSE(hasValue(kProduct, "small"));
  // Outside the product key, or malformed: nothing changes and the file is kept aside.
  for (const std::string& bad :
       {regFile("[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"x\"=dword:1\r\n"),
        regFile("[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]\r\n\"y\"=dword:zz\r\n")}) {
    fs::remove(rejected);
    drop("corvane_hb_svc.reg", bad);
    ASSERT_TRUE(testsupport::waitFor([&] { return fs::exists(rejected); })) << bad.substr(0, 80);
    EXPECT_FALSE(fs::exists(dropFile));
    EXPECT_TRUE(hasValue(std::string(kProduct) + "\\Targets\\Old", "Position"));
  }
  // A good file replaces the three subtrees; the surviving host keeps its states, so the reload
  // raises no event again.
  const std::string group =
      "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Filtergroups\\Loopback]\r\n";
  drop("corvane_hb_svc.reg",
       regFile("[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\New]\r\n"
               "\"Position\"=dword:00000000\r\n" +
               group +
               "\"GroupType\"=dword:00000001\r\n\"AgentEnable\"=dword:00000000\r\n"
               "\"PingPacketcount\"=dword:00000001\r\n\"TcpEnable\"=dword:00000001\r\n"
               "\"TcpPorts\"=\"" +
               std::to_string(listener.port()) +
               "\"\r\n"
               "\"total\"=dword:00000001\r\n\"0\"=\"host2\"\r\n\"0_ip\"=\"127.0.1.2\"\r\n"));
  ASSERT_TRUE(testsupport::waitFor([&] {
    return !fs::exists(dropFile) && hasValue(std::string(kProduct) + "\\Targets\\New", "Position");
  }));
  EXPECT_FALSE(hasValue(std::string(kProduct) + "\\Targets\\Old", "Position"));
  EXPECT_FALSE(hasValue(kGroup, "1_ip")) << "the old group was replaced whole";
  const std::size_t cycles = testsupport::countOf(program.output(), "hosts checked");
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        program.waitForOutput("\x01", 100ms);
        return testsupport::countOf(program.output(), "hosts checked") >= cycles + 2;
      },
      60s));
  EXPECT_EQ(events(11002).size(), refusedBefore);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(60s).exitCode, 0);
}

TEST_F(CorvaneHbSvcTest, SilentHostsAndHostsBehindADownRouter) {
  if (std::string why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  // A namespace whose addresses never answer an echo.
  testsupport::NetNamespace ns;
  for (const char* address :
       {"10.78.0.1/32", "10.78.0.2/32", "10.77.0.1/32", "10.77.0.2/32", "10.77.0.254/32"}) {
    ns.exec({"ip", "addr", "add", address, "dev", "lo"});
  }
  ns.exec({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"});

  registry_.setDword(kProduct, "HeartbeatInterval", 60);
  registry_.setDword(kProduct, "heartbeat_skip_boot_delay", 1);
  registry_.setDword(kProduct, "hb_alert_agent_stopped", 0);
  registry_.setDword(std::string(kProduct) + "\\Targets\\Mail", "Position", 0);
  const std::string silent = std::string(kProduct) + "\\Filtergroups\\Silent";
  const std::string behind = std::string(kProduct) + "\\Filtergroups\\Behind";
  for (const std::string& group : {silent, behind}) {
    registry_.setDword(group, "GroupType", 1);
    registry_.setDword(group, "AgentEnable", 0);
    registry_.setDword(group, "PingPacketcount", 2);
  }
  registry_.setDword(silent, "total", 2);
  registry_.setString(silent, "0", "quiet1");
  registry_.setString(silent, "0_ip", "10.78.0.1");
  registry_.setString(silent, "1", "quiet2");
  registry_.setString(silent, "1_ip", "10.78.0.2");
  registry_.setDword(behind, "TcpEnable", 1);
  registry_.setString(behind, "TcpPorts", "22:80");
  registry_.setDword(behind, "total", 3);
  registry_.setString(behind, "0", "gw");
  registry_.setString(behind, "0_ip", "10.77.0.254");
  registry_.setString(behind, "0_hb_router", "10.77.0.0/24");
  registry_.setString(behind, "1", "inner1");
  registry_.setString(behind, "1_ip", "10.77.0.1");
  registry_.setString(behind, "2", "inner2");
  registry_.setString(behind, "2_ip", "10.77.0.2");

  auto program = ns.spawn({kProgram, "--nodaemon"});
  ASSERT_TRUE(program->waitForOutput("hosts checked in the last cycle", 120s)) << program->output();
  program->signal(SIGINT);
  EXPECT_EQ(program->wait(60s).exitCode, 0);

  std::map<std::string, std::string> lost;
  for (const auto& record : events(11000)) lost[record.strings[0]] = record.strings[4];
  EXPECT_EQ(lost, (std::map<std::string, std::string>{{"gw", "100% packets lost"},
                                                      {"quiet1", "100% packets lost"},
                                                      {"quiet2", "100% packets lost"}}));
  for (std::uint32_t id : {11001u, 11002u, 11050u, 11051u, 11052u}) {
    EXPECT_TRUE(events(id).empty()) << id;
  }
  const auto lines = statusLines();
  for (const std::string host : {"inner1", "inner2"}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(lines.count(host + ":1"), 1u);
    EXPECT_EQ(lines.at(host + ":1").back(), '4');
    ASSERT_EQ(lines.count(host + ":2"), 1u);  // the first port line of the host
  }
  std::ifstream in(brellix::paths::productTempFolder() / "corvane_hb_v3.tmp");
  std::string line;
  int routerErrors = 0;
  while (std::getline(in, line)) {
    if (line.rfind("inner", 0) == 0 && line.size() > 1 && line[line.size() - 2] == '4') {
      ++routerErrors;
    }
  }
  EXPECT_EQ(routerErrors, 6) << "ping and two ports of each host behind the router";
}

// Under a name server that never answers (each query waits 5 s, twice) and a hosts file without
// this machine's name: the first cycle does not wait for the machine's own name, a host given by
// name costs a bounded wait, and a stop does not wait for the lookups in flight.
TEST_F(CorvaneHbSvcTest, ASilentNameServerHoldsNeitherTheFirstCycleNorTheStop) {
  if (std::string why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  testsupport::NetNamespace ns;
  ns.writeEtcFile("hosts", "127.0.0.1 localhost\n");
  ns.writeEtcFile("nsswitch.conf", "hosts: files dns\n");
  ns.writeEtcFile("resolv.conf", "nameserver 127.0.0.53\noptions timeout:5 attempts:2\n");
  auto nameServer = ns.spawn({"python3", "-c",
                              "import socket, time\n"
                              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "s.bind(('127.0.0.53', 53))\n"
                              "print('bound', flush=True)\n"
                              "time.sleep(3600)\n"});
  ASSERT_TRUE(nameServer->waitForOutput("bound")) << nameServer->output();
  writeConfiguration(1, 7, 10);
  registry_.setDword(kGroup, "total", 2);
  registry_.setString(kGroup, "1", "nowhere.test");  // by name only

  const auto started = std::chrono::steady_clock::now();
  auto program = ns.spawn({kProgram, "--nodaemon"});
  ASSERT_TRUE(program->waitForOutput("hosts checked in the last cycle", 120s)) << program->output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << program->output();
  const auto stopping = std::chrono::steady_clock::now();
  program->signal(SIGINT);
  EXPECT_EQ(program->wait(60s).exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 15s);
  // The lookup given up is said, though no probe ran to say anything.
  const std::string log =
      testsupport::readFile(brellix::paths::productLogFolder() / "corvane_hb_svc_1.log");
  EXPECT_NE(log.find("[nowhere.test] CHS: the name lookup failed: "), std::string::npos) << log;
}

TEST_F(CorvaneHbSvcTest, RestartAfterAlertsRaisesThemNoMoreAndAcceptsOddNames) {
  // Every host must refuse it in both runs: a port that was only free a moment ago may be
  // listened on by another test meanwhile, and would count as a change.
  const auto port = static_cast<std::uint16_t>(testsupport::freePort());
  writeConfiguration(3, port, 60);
  registry_.setString(kGroup, "2", "fd00::1");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    testsupport::RunningProgram program(kProgram, {kProgram, "--nodaemon"});
    ASSERT_TRUE(program.waitForOutput("hosts checked in the last cycle", 60s)) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(60s).exitCode, 0);
    EXPECT_EQ(events(11002).size(), 3u);
  }
  bool found = false;
  for (const auto& record : events(11002)) found = found || record.strings[0] == "fd00::1";
  EXPECT_TRUE(found);
}

TEST_F(CorvaneHbSvcTest, StoppedLocalAgentIsReportedOncePerStop) {
  auto client = platform::services::ServiceManagerClient::connect(root_.path());
  ASSERT_TRUE(client) << client.status().toString();
  platform::services::ServiceConfig agent;
  agent.name = "Corvane";
  agent.imagePath = "\"" + std::string(NOTIFY_TEST_SERVICE_PATH) + "\"";
  ASSERT_TRUE(client->create(agent));
  Listener listener("127.0.1.1", 0);
  writeConfiguration(1, listener.port(), 1);
  registry_.setDword(kProduct, "hb_alert_agent_stopped", 1);

  testsupport::RunningProgram program(kProgram, {kProgram, "--nodaemon"});
  auto waitForCycles = [&](std::size_t more) {
    const std::size_t target = testsupport::countOf(program.output(), "hosts checked") + more;
    return testsupport::waitFor(
        [&] {
          program.waitForOutput("\x01", 100ms);
          return testsupport::countOf(program.output(), "hosts checked") >= target;
        },
        60s);
  };
  ASSERT_TRUE(waitForCycles(3)) << program.output();
  EXPECT_EQ(events(11009).size(), 1u);

  ASSERT_TRUE(client->start("Corvane"));
  ASSERT_TRUE(client->waitForState("Corvane", platform::services::State::Running, 30s));
  ASSERT_TRUE(waitForCycles(2));
  EXPECT_EQ(events(11009).size(), 1u);
  ASSERT_TRUE(client->stop("Corvane"));
  ASSERT_TRUE(client->waitForState("Corvane", platform::services::State::Stopped, 30s));
  ASSERT_TRUE(waitForCycles(2));
  EXPECT_EQ(events(11009).size(), 2u) << "seen running, the alert was armed again";
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(60s).exitCode, 0);
}

// Started through a path outside the service manager it cannot run as a service: it says how
// it is started instead of ending silently.
TEST_F(CorvaneHbSvcTest, ServicePathWithoutManagerSaysHowToStartIt) {
  testsupport::ScopedEnv noManager("NOTIFY_SOCKET", "");
  ::unsetenv("NOTIFY_SOCKET");
  auto result = testsupport::runProgram({kProgram}, 30s);
  EXPECT_EQ(result.exitCode, 1) << result.output;
  for (const char* hint : {"started by the service manager", "cvsvc start CorvaneHeartbeatMonitor",
                           "corvane_hb_svc --nodaemon"}) {
    EXPECT_NE(result.output.find(hint), std::string::npos) << hint << " in " << result.output;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "corvane" / "logs")) << "nothing was started";
}

// --nodaemon runs the monitor in the console also under the bare name a PATH search leaves in
// argv[0], where the bare name alone shows the service's state.
TEST_F(CorvaneHbSvcTest, NoDaemonRunsInTheConsoleUnderItsBareName) {
  Listener listener("127.0.1.1", 0);
  writeConfiguration(1, listener.port());
  testsupport::RunningProgram program(kProgram, {"corvane_hb_svc", "--nodaemon"});
  ASSERT_TRUE(program.waitForOutput("hosts checked in the last cycle", 120s)) << program.output();
  EXPECT_EQ(program.output().find("not installed"), std::string::npos) << program.output();
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(60s).exitCode, 0) << program.output();
  // The monitor's own records read as texts, not as a missing description.
  const auto shown = testsupport::runProgram(
      {CVEVENTLOG_PATH, "--no-pager", "--source", "Corvane", "--id", "11005"}, 30s);
  EXPECT_NE(shown.output.find("The heartbeat monitor starts monitoring."), std::string::npos)
      << shown.output;
  EXPECT_EQ(shown.output.find("cannot be found"), std::string::npos) << shown.output;
}

TEST_F(CorvaneHbSvcTest, ConsoleCommandsDriveTheServiceManager) {
  // The program registers the file it runs from, wherever the current directory is.
  const fs::path work = root_.path() / "work";
  fs::create_directories(work);
  fs::copy_file(kProgram, work / "corvane_hb_svc");
  // A root writer without the store's protection list writes nothing: the copy takes the list
  // along, where an installed program has it.
  const fs::path list = "share/corvane/registry-protected";
  fs::create_directories((root_.path() / list).parent_path());
  fs::copy_file(fs::path(kProgram).parent_path().parent_path() / list, root_.path() / list);
  const fs::path previous = fs::current_path();
  fs::current_path(root_.path());
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {{"corvane_hb_svc"},
       1,
       "Corvane Heartbeat Monitor is not installed on this machine (service is missing).\n"
       "Enter \"corvane_hb_svc /install\" to install the service.\n"},
      {{"/full/path/corvane_hb_svc", "/INSTALL"},
       0,
       "Installing the service\nService installed successfully. You will now have to create the "
       "configuration file and start the service.\n"},
      {{"/full/path/corvane_hb_svc", "/install"},
       1,
       "Installing the service\nUnable to install service: the service CorvaneHeartbeatMonitor "
       "already exists.\n"},
      {{"CORVANE_HB_SVC"}, 0, "Service is stopped.\n\n"},
      // Without a configuration the service ends during its start: the manager's reason.
      {{"/full/path/corvane_hb_svc", "/start"},
       1,
       "Unable to start service. service \"CorvaneHeartbeatMonitor\" stopped before it was "
       "running: it reported exit status 1610 (EXIT_STATUS=), then its program ended with exit "
       "status 0 (its last status, from the service: \"Service was not "
       "started because of an invalid configuration. The key HKLM\\Software\\brellix\\Corvane "
       "cannot be read: "},
      {{"/full/path/corvane_hb_svc", "/stop", "/start"},
       2,
       "corvane_hb_svc: one command at a time\nTry 'corvane_hb_svc --help'."},
      {{"/full/path/corvane_hb_svc", "/uninstall"}, 0, "Service uninstalled successfully.\n"},
      {{"corvane_hb_svc.exe"}, 1, "is not installed"},
      {{"/full/path/corvane_hb_svc", "/start"}, 1, "Unable to start service. "},
      {{"/full/path/corvane_hb_svc", "/stop"}, 1, "Unable to stop service. "},
      {{"/full/path/corvane_hb_svc", "/uninstall"}, 1, "Unable to remove the service. "},
      {{"/full/path/corvane_hb_svc", "/frob"},
       2,
       "corvane_hb_svc: unknown command \"/frob\"\nTry 'corvane_hb_svc --help'."},
  };
  // An operator's program file in the product folder (the one the wizard installs the service
  // from) is no file /install put there: /uninstall leaves it, whatever the service ran.
  const fs::path operatorsCopy = brellix::paths::productFolder() / "corvane_hb_svc";
  fs::create_directories(operatorsCopy.parent_path());
  std::ofstream(operatorsCopy) << "the operator's program";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args.back());
    // argv[0] is the word given, the program the copy in the current directory.
    testsupport::RunningProgram program((work / "corvane_hb_svc").string(), step.args);
    auto result = program.wait(60s);
    EXPECT_EQ(result.exitCode, step.exitCode) << result.output;
    EXPECT_NE(result.output.find(step.expected), std::string::npos) << result.output;
    EXPECT_EQ(testsupport::readFile(operatorsCopy), "the operator's program");
    if (step.args.back() == "/INSTALL") {
      auto client = platform::services::ServiceManagerClient::connect(root_.path());
      ASSERT_TRUE(client);
      auto config = client->queryConfig(kServiceName);
      ASSERT_TRUE(config) << config.status().toString();
      EXPECT_EQ(config->description,
                "Service monitoring the uptime of remote hosts and network devicecs (Add-On for "
                "Corvane)");
      EXPECT_EQ(config->startType, 2u);
      EXPECT_NE(config->imagePath.find((work / "corvane_hb_svc").string()), std::string::npos)
          << config->imagePath;
    }
  }
  fs::current_path(previous);
  // The console commands are done once they have answered: none of them is a service start.
  std::ifstream log(brellix::paths::productLogFolder() / "corvane_hb_svc_1.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("A new log session is being started for"), std::string::npos) << text;
  EXPECT_EQ(text.find("StartServiceCtrlDispatcher"), std::string::npos) << text;
}

// "/stop" answers once the service has ended and says how it ended: an end that was not clean
// (a kill after the stop time, a failure status) fails. "/uninstall" of a running service says
// that it goes once it ends and that "cvsvc stop" ends it now; that stop, or "/stop", ends both.
TEST_F(CorvaneHbSvcTest, StopAndUninstallSayTheStateTheyLeave) {
  platform::services::ClientOptions options;
  options.root = root_.path();
  options.managerArguments = {"--stop-timeout-seconds=2"};
  auto client = platform::services::ServiceManagerClient::connect(options);
  ASSERT_TRUE(client) << client.status().toString();
  auto startAndWait = [&](const std::string& arguments) {
    platform::services::ConfigChange change;
    change.imagePath = "\"" + std::string(NOTIFY_TEST_SERVICE_PATH) + "\" " + arguments;
    ASSERT_TRUE(client->changeConfig(kServiceName, change));
    ASSERT_TRUE(client->start(kServiceName));
    ASSERT_TRUE(client->waitForState(kServiceName, platform::services::State::Running, 30s));
  };
  platform::services::ServiceConfig config;
  config.name = kServiceName;
  config.imagePath = platform::services::quotedImagePath(NOTIFY_TEST_SERVICE_PATH);
  ASSERT_TRUE(client->create(config));
  struct Case {
    const char* arguments;
    int exitCode;
    std::string said;
  };
  const std::string output =
      (root_.path() / "services" / "output" / "corvaneheartbeatmonitor.log").string();
  const Case cases[] = {
      {"", 0, "Service stopped successfully.\n"},
      // It ignores SIGTERM: the manager kills it after its stop time.
      {"--ignore-term", 1,
       "Service stopped, but not cleanly: it did not end in time and was killed.\n"},
      // Records it could not keep, as a service ends then.
      {"--exit-code 2", 1,
       "Service stopped, but not cleanly: it ended with exit status 2; what it wrote is in " +
           output + ".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ASSERT_NO_FATAL_FAILURE(startAndWait(c.arguments));
    auto stopped = testsupport::runProgram({kProgram, "/stop"}, 60s);
    EXPECT_EQ(stopped.exitCode, c.exitCode) << stopped.output;
    EXPECT_NE(stopped.output.find(c.said), std::string::npos) << stopped.output;
    auto state = client->queryStatus(kServiceName);
    ASSERT_TRUE(state) << state.status().toString();
    EXPECT_EQ(state->state, platform::services::State::Stopped);
  }

  // The stop the advice names ends it, and with it the service; so does /stop: a success.
  struct Stop {
    std::vector<std::string> command;
    std::string said;
  };
  const Stop stops[] = {
      {{CVSVC_PATH, "stop", kServiceName},
       "Service CorvaneHeartbeatMonitor stopped and removed, as it was marked for deletion\n"},
      {{kProgram, "/stop"},
       "Service stopped successfully.\nIt was marked for deletion and has been removed.\n"},
  };
  for (const Stop& c : stops) {
    SCOPED_TRACE(c.command[0] + " " + c.command[1]);
    if (!client->queryConfig(kServiceName)) {
      ASSERT_TRUE(client->create(config));
    }
    ASSERT_NO_FATAL_FAILURE(startAndWait(""));
    auto removed = testsupport::runProgram({kProgram, "/uninstall"}, 60s);
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_NE(removed.output.find("Service uninstalled successfully.\nIt is still running and "
                                  "goes once its process has ended; \"cvsvc stop "
                                  "CorvaneHeartbeatMonitor\" ends it now.\n"),
              std::string::npos)
        << removed.output;
    auto stoppedAndGone = testsupport::runProgram(c.command, 60s);
    EXPECT_EQ(stoppedAndGone.exitCode, 0) << stoppedAndGone.output;
    EXPECT_NE(stoppedAndGone.output.find(c.said), std::string::npos) << stoppedAndGone.output;
    auto gone = client->queryStatus(kServiceName);
    EXPECT_EQ(gone.status().code(), platform::win32::kServiceDoesNotExist)
        << gone.status().toString();
  }
}

// The bare name after a run that did not end cleanly says how it ended, as cvsvc query does,
// and fails, with a manager running and after it has ended; a clean end is said as before.
// "--" alone is the bare name too.
TEST_F(CorvaneHbSvcTest, TheBareCommandSaysHowALastRunThatWasNotCleanEnded) {
  platform::services::ClientOptions options;
  options.root = root_.path();
  options.managerArguments = {"--stop-timeout-seconds=2"};
  std::optional<platform::services::ServiceManagerClient> client;
  auto connect = [&] {
    auto connected = platform::services::ServiceManagerClient::connect(options);
    ASSERT_TRUE(connected) << connected.status().toString();
    client.emplace(std::move(*connected));
  };
  ASSERT_NO_FATAL_FAILURE(connect());
  platform::services::ServiceConfig config;
  config.name = kServiceName;
  config.imagePath = platform::services::quotedImagePath(NOTIFY_TEST_SERVICE_PATH);
  ASSERT_TRUE(client->create(config));
  const std::string output =
      (root_.path() / "services" / "output" / "corvaneheartbeatmonitor.log").string();
  const std::string missing = (root_.path() / "no-such-program").string();
  struct Case {
    const char* arguments;
    bool isKilled;  // killed by SIGKILL while it runs, else stopped
    int exitCode;
    std::string said;
    bool isRefused = false;  // its program is `missing`: the start is refused, and nothing ran
  };
  const Case cases[] = {
      {"", false, 0, "Service is stopped.\n\nEnter  corvane_hb_svc /start"},
      {"", true, 1,
       "Service is stopped.\nIts last run did not end cleanly: its process was ended by signal 9."
       "\nWhat it wrote is in " +
           output + ".\n\nEnter  corvane_hb_svc /start"},
      // With the last status it sent, as it stopped.
      {"--exit-code 2", false, 1,
       "Service is stopped.\nIts last run did not end cleanly: its program ended with exit status "
       "2 (its last status, from the service: \"stopping\").\nWhat it wrote is in " +
           output + ".\n"},
      // The reason stands until the next start; no output of a run that did not happen.
      {"", false, 1,
       "Service is stopped.\nIts last start was refused (error 2): start the program for service "
       "\"CorvaneHeartbeatMonitor\" (" +
           missing + " as ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arguments) + (c.isKilled    ? " killed"
                                             : c.isRefused ? " refused"
                                                           : " stopped"));
    platform::services::ConfigChange change;
    change.imagePath = "\"" + (c.isRefused ? missing : std::string(NOTIFY_TEST_SERVICE_PATH)) +
                       "\" " + c.arguments;
    ASSERT_TRUE(client->changeConfig(kServiceName, change));
    if (c.isRefused) {
      EXPECT_EQ(client->start(kServiceName).status().code(), 2u);
    } else {
      ASSERT_TRUE(client->start(kServiceName));
      auto running = client->waitForState(kServiceName, platform::services::State::Running, 30s);
      ASSERT_TRUE(running) << running.status().toString();
      if (c.isKilled) {
        ASSERT_EQ(::kill(static_cast<pid_t>(running->processId), SIGKILL), 0);
        auto ended = client->waitForState(kServiceName, platform::services::State::Stopped, 30s);
        ASSERT_TRUE(ended) << ended.status().toString();
      } else {
        (void)client->stopAndWait(kServiceName, 30s);  // how it ended is what is judged
      }
    }
    for (const bool isManagerGone : {false, true}) {
      SCOPED_TRACE(isManagerGone ? "after the manager ended" : "with the manager running");
      if (isManagerGone) {
        client.reset();
        (void)platform::services::ServiceManagerClient::shutdownManager(root_.path());
      }
      // "--" alone ends no option and leaves the bare name.
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"corvane_hb_svc"}, {"corvane_hb_svc", "--"}}) {
        SCOPED_TRACE(args.size() == 1 ? "bare" : "bare with --");
        testsupport::RunningProgram program(kProgram, args);
        const auto result = program.wait(60s);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_EQ(result.output.rfind(c.said, 0), 0u) << result.output;
        if (c.isRefused) {
          EXPECT_EQ(result.output.find("What it wrote"), std::string::npos) << result.output;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(connect());
  }
}

// A command whose answer is in the service database starts no manager: a command on a service
// that does not exist, a /stop of a stopped one and an /install of one that exists. Each fails
// with the reason a manager would give.
TEST_F(CorvaneHbSvcTest, CommandsTheServiceDatabaseAnswersStartNoManager) {
  struct Case {
    const char* command;
    bool isInstalled;
    std::string said;
  };
  const Case cases[] = {
      {"/start", false, "Unable to start service. service \"CorvaneHeartbeatMonitor\" "},
      {"/stop", false, "Unable to stop service. service \"CorvaneHeartbeatMonitor\" "},
      {"/uninstall", false, "Unable to remove the service. service \"CorvaneHeartbeatMonitor\" "},
      {"/stop", true,
       "Unable to stop service. service \"CorvaneHeartbeatMonitor\" is not running (code "
       "1062)\n"},
      {"/install", true,
       "Installing the service\nUnable to install service: the service CorvaneHeartbeatMonitor "
       "already exists.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.isInstalled ? " installed" : " missing"));
    if (c.isInstalled) {
      auto client = platform::services::ServiceManagerClient::connect(root_.path());
      ASSERT_TRUE(client) << client.status().toString();
      platform::services::ServiceConfig config;
      config.name = kServiceName;
      config.imagePath = platform::services::quotedImagePath(NOTIFY_TEST_SERVICE_PATH);
      if (auto existing = client->queryConfig(kServiceName); !existing) {
        ASSERT_TRUE(client->create(config));
      }
    }
    ASSERT_TRUE(platform::services::ServiceManagerClient::shutdownManager(root_.path()));
    const testsupport::ManagerTripwire tripwire;
    const auto result = testsupport::runProgram({kProgram, c.command}, 60s);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_EQ(result.output.rfind(c.said, 0), 0u) << result.output;
    if (!c.isInstalled) {
      EXPECT_NE(result.output.find("(code 1060)"), std::string::npos) << result.output;
    }
    EXPECT_FALSE(tripwire.isTripped()) << "a manager was started";
  }
}

// /install and /uninstall change the service database directly while no manager runs: neither
// starts one, and each does what it says.
TEST_F(CorvaneHbSvcTest, InstallAndUninstallWithNoManagerRunningStartNone) {
  const testsupport::ManagerTripwire tripwire;
  platform::services::ClientOptions options;
  options.root = root_.path();
  const auto installed = testsupport::runProgram({kProgram, "/install"}, 60s);
  EXPECT_EQ(installed.exitCode, 0) << installed.output;
  EXPECT_NE(installed.output.find("Service installed successfully."), std::string::npos)
      << installed.output;
  auto config = platform::services::ServiceReader(options).queryConfig(kServiceName);
  ASSERT_TRUE(config) << config.status().toString();
  EXPECT_EQ(config->imagePath,
            platform::services::quotedImagePath(fs::canonical(kProgram).string()));
  EXPECT_EQ(config->startType, platform::services::kStartAutomatic);
  EXPECT_TRUE(config->readsProtectedKeys);

  const auto removed = testsupport::runProgram({kProgram, "/uninstall"}, 60s);
  EXPECT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_EQ(removed.output, "Service uninstalled successfully.\n");
  EXPECT_EQ(platform::services::ServiceReader(options).queryConfig(kServiceName).status().code(),
            platform::win32::kServiceDoesNotExist);
  EXPECT_FALSE(tripwire.isTripped()) << "a manager was started";
}

// /install from a folder whose path holds a blank, below a folder any account may add names to,
// where nobody has put a program at the path's first word: the service names its program in
// quotes, and its start never runs nobody's.
TEST_F(CorvaneHbSvcTest, InstallFromAPathWithABlankNamesItsProgramInQuotes) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another account needs root";
  const fs::path open = root_.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(01777));
  const fs::path folder = open / "Corvane Tools" / "lib" / "corvane";
  fs::create_directories(folder);
  const fs::path program = folder / "corvane_hb_svc";
  fs::copy_file(kProgram, program);
  // As installed under PREFIX/lib/corvane, with the store's protection list in PREFIX/share.
  const fs::path list = "share/corvane/registry-protected";
  fs::create_directories((open / "Corvane Tools" / list).parent_path());
  fs::copy_file(fs::path(kProgram).parent_path().parent_path() / list,
                open / "Corvane Tools" / list);
  const fs::path ran = root_.path() / "planted-ran";
  const fs::path planted = open / "Corvane";
  std::ofstream(planted) << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  fs::permissions(planted, fs::perms(0755));
  const auto installed = testsupport::runProgram({program.string(), "/install"}, 60s);
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  EXPECT_EQ(installed.output.find("Warning:"), std::string::npos) << installed.output;
  platform::services::ClientOptions options;
  options.root = root_.path();
  auto config = platform::services::ServiceReader(options).queryConfig(kServiceName);
  ASSERT_TRUE(config) << config.status().toString();
  EXPECT_EQ(config->imagePath, platform::services::quotedImagePath(program.string()));
  // Whether it then runs or ends for want of its configuration, nobody's program is not started.
  const auto started = testsupport::runProgram({program.string(), "/start"}, 120s);
  (void)testsupport::runProgram({program.string(), "/stop"}, 120s);
  EXPECT_FALSE(fs::exists(ran)) << "nobody's program ran: " << started.output;
}

// What a folder tree holds: each entry's type, size, mode and time of its last change. SQLite's
// shared-memory index ("-shm") is written by every reader of a store, so its time is left out.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::file_status status = entry.symlink_status();
    std::string shown = std::to_string(static_cast<int>(status.type())) + " " +
                        std::to_string(static_cast<unsigned>(status.permissions()));
    if (fs::is_regular_file(status)) {
      shown += " " + std::to_string(entry.file_size());
      if (!entry.path().string().ends_with("-shm")) {
        shown += " " + std::to_string(entry.last_write_time().time_since_epoch().count());
      }
    }
    tree[fs::relative(entry.path(), root).string()] = shown;
  }
  return tree;
}

// The bare name asks for the state: on a configured root it makes and changes no file, as root
// and as another account, and says nothing about folders it may not write.
TEST_F(CorvaneHbSvcTest, TheBareQueryLeavesAConfiguredRootAsItWas) {
  writeConfiguration(1, 7);
  std::optional<platform::services::ServiceManagerClient> client;
  ASSERT_NO_FATAL_FAILURE(createService(client));
  client.reset();
  ASSERT_TRUE(platform::services::ServiceManagerClient::shutdownManager(root_.path()));
  fs::permissions(root_.path(), fs::perms(0755));
  const testsupport::ReachableCopy copy(kProgram);
  const std::string path = "PATH=" + copy.path().parent_path().string() + ":/usr/bin:/bin";
  struct Case {
    const char* who;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {{"root", {"/usr/bin/env", path, "corvane_hb_svc"}}};
  if (::geteuid() == 0) {
    cases.push_back({"nobody",
                     {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                      "/usr/bin/env", path, "corvane_hb_svc"}});
  }
  const auto before = treeOf(root_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const auto result = testsupport::runProgram(c.args, 60s);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.rfind("Service is stopped.\n", 0), 0u) << result.output;
    for (const char* unasked : {"Permission denied", "text log"}) {
      EXPECT_EQ(result.output.find(unasked), std::string::npos) << result.output;
    }
    EXPECT_EQ(treeOf(root_.path()), before);
    EXPECT_FALSE(fs::exists(brellix::paths::productLogFolder()));
  }
}

// An account that may not ping (no CAP_NET_RAW, no group in net.ipv4.ping_group_range): the
// reason of every failed ping, cut to its field, still names the remedy, in the event, in the
// text log and in the status the console shows, and ends at a whole word.
TEST_F(CorvaneHbSvcTest, APingThatCannotStartNamesTheRemedy) {
  if (std::string why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  testsupport::NetNamespace ns;
  ns.exec({"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"});
  writeConfiguration(1, 7, 60);
  auto program = ns.spawn(
      {"setpriv", "--bounding-set", "-net_raw", "--inh-caps", "-net_raw", kProgram, "--nodaemon"});
  ASSERT_TRUE(program->waitForOutput("hosts checked in the last cycle", 120s)) << program->output();
  // The status line after the cycle, whole.
  EXPECT_TRUE(program->waitForOutput(
      "corvane_hb_svc: Running: 1 hosts checked in the last cycle; but no ping could start: "
      "WSASocket: pinging needs root, CAP_NET_RAW or a group in net.ipv4.ping_group_range: ",
      60s))
      << program->output();
  program->signal(SIGINT);
  EXPECT_EQ(program->wait(60s).exitCode, 0);

  const auto failed = events(11000);
  ASSERT_EQ(failed.size(), 1u);
  const std::string& reason = failed[0].strings[4];
  EXPECT_LE(reason.size(), 127u) << reason;
  EXPECT_NE(reason.find("net.ipv4.ping_group_range"), std::string::npos) << reason;
  EXPECT_EQ(reason.rfind("WSASocket: ", 0), 0u) << reason;
  const std::string log =
      testsupport::readFile(brellix::paths::productLogFolder() / "corvane_hb_svc_1.log");
  EXPECT_NE(log.find("[127.0.1.1] " + reason + "\n"), std::string::npos) << log;
}

// The exit status is the command's, whatever name the program is started under: the bare name
// found on PATH shows the state after the command as well (a service /uninstall removed is
// missing, one it marked is gone after the /stop), and that state decides nothing.
TEST_F(CorvaneHbSvcTest, TheExitStatusIsTheCommandsUnderEveryName) {
  platform::services::ClientOptions options;
  options.root = root_.path();
  options.managerArguments = {"--stop-timeout-seconds=2"};
  auto client = platform::services::ServiceManagerClient::connect(options);
  ASSERT_TRUE(client) << client.status().toString();
  const fs::path work = root_.path() / "work";
  fs::create_directories(work);
  fs::copy_file(kProgram, work / "corvane_hb_svc");
  const fs::path list = "share/corvane/registry-protected";
  fs::create_directories((root_.path() / list).parent_path());
  fs::copy_file(fs::path(kProgram).parent_path().parent_path() / list, root_.path() / list);
  const fs::path previous = fs::current_path();
  fs::current_path(work);

  // The service runs the test service from here on, so that it starts, stops and can be killed.
  auto runs = [&](const std::string& arguments) {
    platform::services::ConfigChange change;
    change.imagePath = "\"" + std::string(NOTIFY_TEST_SERVICE_PATH) + "\" " + arguments;
    ASSERT_TRUE(client->changeConfig(kServiceName, change));
  };
  auto started = [&](const std::string& arguments) {
    ASSERT_NO_FATAL_FAILURE(runs(arguments));
    ASSERT_TRUE(client->start(kServiceName));
    ASSERT_TRUE(client->waitForState(kServiceName, platform::services::State::Running, 30s));
  };
  struct Step {
    const char* command;
    std::function<void()> before;
    int exitCode;
    std::string firstLine;
  };
  const std::vector<Step> steps = {
      {"/install", nullptr, 0, "Installing the service"},
      {"/install", nullptr, 1, "Installing the service"},
      {"/uninstall", nullptr, 0, "Service uninstalled successfully."},
      {"/uninstall", nullptr, 1, "Unable to remove the service. "},
      {"/stop", nullptr, 1, "Unable to stop service. "},
      {"/install", nullptr, 0, "Installing the service"},
      {"/start", [&] { runs("--exit-now 0"); }, 1, "Unable to start service. "},
      {"/start", [&] { runs(""); }, 0, "Service started successfully."},
      {"/stop", nullptr, 0, "Service stopped successfully."},
      {"/stop", [&] { started("--ignore-term"); }, 1,
       "Service stopped, but not cleanly: it did not end in time and was killed."},
      {"/stop", [&] { started("--exit-code 2"); }, 1,
       "Service stopped, but not cleanly: it ended with exit status 2; "},
      // Marked for deletion while it runs; the /stop that ends it removes it.
      {"/uninstall", [&] { started(""); }, 0, "Service uninstalled successfully."},
      {"/stop", nullptr, 0, "Service stopped successfully."},
  };
  struct Name {
    const char* what;
    std::vector<std::string> prefix;  // run before the command
  };
  const std::vector<Name> names = {
      {"bare, found on PATH",
       {"/usr/bin/env", "PATH=" + work.string() + ":/usr/bin:/bin", "corvane_hb_svc"}},
      {"an absolute path", {(work / "corvane_hb_svc").string()}},
      {"a relative path", {"./corvane_hb_svc"}},
  };
  for (const Name& name : names) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE(std::string(name.what) + ", step " + std::to_string(i + 1) + " " + step.command);
      if (step.before) {
        ASSERT_NO_FATAL_FAILURE(step.before());
      }
      std::vector<std::string> args = name.prefix;
      args.push_back(step.command);
      const auto result = testsupport::runProgram(args, 120s);
      EXPECT_EQ(result.exitCode, step.exitCode) << result.output;
      EXPECT_EQ(result.output.rfind(step.firstLine, 0), 0u) << result.output;
    }
    auto gone = client->queryStatus(kServiceName);
    ASSERT_EQ(gone.status().code(), platform::win32::kServiceDoesNotExist)
        << gone.status().toString();
  }
  fs::current_path(previous);
}

// Where the state cannot be read the bare command says why and fails, instead of ending in
// silence as if all were well.
TEST_F(CorvaneHbSvcTest, TheBareCommandSaysWhyTheStateCannotBeRead) {
  const testsupport::ReachableCopy copy(kProgram);
  struct Case {
    const char* name;
    bool isOtherUser;  // run as nobody on a root only root may enter
  };
  const Case cases[] = {{"a service database that cannot be opened", false},
                        {"another user on a root only root may enter", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"corvane_hb_svc"};
    if (c.isOtherUser) {
      if (::geteuid() != 0) {
        std::cout << "skipped \"" << c.name << "\": needs root to act as another user\n";
        continue;
      }
      fs::remove_all(root_.path() / "registry");
      fs::permissions(root_.path(), fs::perms(0700));
      args = {"setpriv",
              "--reuid=nobody",
              "--regid=nogroup",
              "--clear-groups",
              "env",
              "PATH=" + copy.path().parent_path().string() + ":/usr/bin:/bin",
              "corvane_hb_svc"};
    } else {
      fs::create_directories(root_.path() / "registry" / "machine.db");  // a folder, no store
    }
    testsupport::RunningProgram program(c.isOtherUser ? "/usr/bin/setpriv" : copy.str(), args);
    const auto result = program.wait(60s);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("The state of the service CorvaneHeartbeatMonitor could not be "
                                 "read: "),
              std::string::npos)
        << result.output;
  }
}

// A command the manager takes from root only says so to another user.
TEST_F(CorvaneHbSvcTest, ACommandOfAnotherUserSaysWhoMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::permissions(root_.path(), fs::perms(0755));
  // A manager of root's own, so that the user's command finds one rather than starting it.
  auto client = platform::services::ServiceManagerClient::connect(root_.path());
  ASSERT_TRUE(client) << client.status().toString();
  const testsupport::ReachableCopy copy(kProgram);
  for (const char* command : {"/install", "/uninstall", "/start", "/stop"}) {
    SCOPED_TRACE(command);
    if (std::string_view(command) == "/uninstall") {
      platform::services::ServiceConfig config;
      config.name = kServiceName;
      config.imagePath = copy.str();
      ASSERT_TRUE(client->create(config));
    }
    const auto result =
        testsupport::runProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                 "--clear-groups", copy.str(), command},
                                60s);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("only root may install, remove, start or stop the service"),
              std::string::npos)
        << result.output;
  }
}

// Without a configuration the console run says what is missing and how to give it one.
TEST_F(CorvaneHbSvcTest, NoDaemonWithoutAConfigurationSaysWhatIsMissing) {
  testsupport::RunningProgram program(kProgram, {kProgram, "--nodaemon"});
  const auto result = program.wait(60s);
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_NE(result.output.find("corvane_hb_svc: Service was not started because of an invalid "
                               "configuration. The key HKLM\\Software\\brellix\\Corvane cannot "
                               "be read: "),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("; import a configuration with cvreg import."), std::string::npos)
      << result.output;
}

// Under an account of its own the monitor makes no folder of root's: it names the first that is
// missing with the step root takes, the secure folder with its own mode.
TEST_F(CorvaneHbSvcTest, UnderItsOwnAccountAMissingFolderIsNamedWithTheStepThatMakesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the monitor as another account";
  fs::permissions(root_.path(), fs::perms(0755));
  const testsupport::ReachableCopy copy(kProgram);
  const fs::path product = root_.path() / "corvane";
  fs::create_directories(product / "logs");
  fs::create_directories(root_.path() / "locks");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"temp", "-m 0755 " + (product / "temp").string()},
      {"secure", "-m 0700 " + (product / "secure").string()},
  };
  for (const auto& [missing, step] : cases) {
    SCOPED_TRACE(missing);
    if (std::string_view(missing) == "secure") {
      fs::create_directories(product / "temp");
      ASSERT_EQ(::chown((product / "temp").c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown((product / "logs").c_str(), 65534, 65534), 0);
    }
    const auto result =
        testsupport::runProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                 "--clear-groups", copy.str(), "--nodaemon"},
                                60s);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("root makes it the service account's, as the step for corvane's "
                                 "temp and logs of 'A service under an account of its own' in "
                                 "docs/services.md does: install -d -o 65534 -g 65534 " +
                                 step + ", then start the service again"),
              std::string::npos)
        << result.output;
  }
}

// The instance lock lives in the root's lock folder: when it cannot be made the monitor says so,
// not that another monitor runs or that the configuration is bad.
TEST_F(CorvaneHbSvcTest, AnInstanceLockThatCannotBeMadeIsSaidAsThat) {
  Listener listener("127.0.1.1", 0);
  writeConfiguration(1, listener.port());
  std::ofstream(root_.path() / "locks") << "a file where the lock folder belongs";
  testsupport::RunningProgram program(kProgram, {kProgram, "--nodaemon"});
  const auto result = program.wait(60s);
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_NE(result.output.find("Service was not started: the instance lock in " +
                               (root_.path() / "locks").string() + " could not be made: "),
            std::string::npos)
      << result.output;
  for (const char* wrong : {"another heartbeat monitor", "invalid configuration"}) {
    EXPECT_EQ(result.output.find(wrong), std::string::npos) << wrong << " in " << result.output;
  }
}

}  // namespace
