// cv_network_svc as a syslog daemon: real clients (logger, sockets bound to loopback addresses)
// against the built program on a temporary CORVANE_ROOT configured from the demo .reg file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/socket_owner.h"
#include "networkservices/tests/captured_trap.h"
#include "networkservices/tests/loopback_socket.h"
#include "platform/eventlog/event_store.h"
#include "platform/fail_point.h"
#include "testsupport/as_other_user.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_account.h"
#include "testsupport/wait_for.h"

extern char** environ;

namespace {

namespace el = platform::eventlog;
using namespace std::chrono_literals;

constexpr char kSyslogKey[] = "HKLM\\Software\\brellix\\Corvane\\syslog";

using Socket = testsupport::LoopbackSocket;

using testsupport::freePort;
using testsupport::tcpQueued;
using testsupport::udpQueued;

// The running service, its output in a file; stopped with SIGINT (or killed) and reaped.
class Service {
 public:
  explicit Service(const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = {CV_NETWORK_SVC_PATH, "--nodaemon"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn");
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool isRunning() { return pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == 0; }
  // Ends it at once, as a crash or a power cut would.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  // The exit code after SIGINT, or -1 when it did not end in time or died of a signal.
  int stop(std::chrono::seconds timeout = 30s) {
    ::kill(pid_, SIGINT);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

class NetworkServicesSyslog : public ::testing::Test {
 protected:
  void SetUp() override {
    brellix::paths::resetCorvaneRoot();
    port_ = freePort();
    ASSERT_NO_FATAL_FAILURE(startConfiguration());
  }

  // The demo configuration on the test's port, to change before importConfiguration.
  void startConfiguration() {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) +
                     "/networkservices/demo/cv_network_svc_demo.reg");
    ASSERT_TRUE(in) << "demo configuration missing";
    std::stringstream text;
    text << in.rdbuf();
    reg_ = text.str();
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", port_);
    setRegValue("port_udp", std::string("dword:") + hex);
    setRegValue("port_tcp", std::string("dword:") + hex);
  }

  // Replaces a value line of the syslog key in the configuration to import.
  void setRegValue(const std::string& name, const std::string& data) {
    std::regex line("\\n\"" + name + "\"=[^\\n]*");
    reg_ = std::regex_replace(reg_, line, "\n\"" + name + "\"=" + data);
  }

  // Adds the trap receiver, for community "public" from every sender (from `network` alone when
  // given), at most `perMinute` traps a minute, each an event; returns its port.
  std::uint16_t addTrapReceiver(std::uint32_t perMinute, const std::string& network = "") {
    const auto port = static_cast<std::uint16_t>(freePort());
    char hex[2][16];
    std::snprintf(hex[0], sizeof hex[0], "%08x", port);
    std::snprintf(hex[1], sizeof hex[1], "%08x", perMinute);
    reg_ += std::string(
                "\n[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp]\n"
                "\"snmp_enable\"=dword:00000001\n"
                "\"snmp_port\"=dword:") +
            hex[0] + "\n\"incoming_limit\"=dword:" + hex[1] +
            "\n"
            "\"incoming_time_period\"=dword:00000001\n"
            "\"incoming_time_scale\"=dword:00000000\n"
            "\"allow_all_ip_networks\"=dword:0000000" +
            (network.empty() ? "1" : "0") +
            "\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\ipnetworks]\n"
            "\"only\"=\"" +
            (network.empty() ? "127.0.0.0/8" : network) +
            "\"\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\communities]\n"
            "\"1\"=\"public\"\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\eventlog]\n"
            "\"eventlog_enable\"=dword:00000001\n"
            "\"eventlog_severity\"=dword:00000000\n"
            "\"filter_type\"=dword:00000000\n";
    return port;
  }

  void importConfiguration() {
    auto file = root_.path() / "configuration.reg";
    std::ofstream(file) << reg_;
    cvreg({"import", file.string()});
  }

  void cvreg(std::vector<std::string> args) {
    args.insert(args.begin(), CVREG_PATH);
    auto result = testsupport::runProgram(args);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  // Raises "Notify\trigger", which the service polls every 5 seconds.
  void raiseTrigger() {
    cvreg({"set", "HKLM\\Software\\brellix\\Corvane\\Notify", "trigger", "REG_DWORD",
           std::to_string(++trigger_)});
  }

  static std::vector<el::EventRecord> records(std::vector<std::uint32_t> ids) {
    return testsupport::readEvents(std::move(ids));
  }

  template <typename Condition>
  static bool waitFor(Condition condition, std::chrono::milliseconds timeout = 60s) {
    return testsupport::waitFor(condition, timeout);
  }

  std::string serviceOutput() { return testsupport::readFile(root_.path() / "service.out"); }

  // Event-500 records whose text holds `part`.
  static std::size_t storedWith(const std::string& part) {
    std::size_t count = 0;
    for (const el::EventRecord& r : records({500})) {
      if (r.strings.size() > 3 && r.strings[3].find(part) != std::string::npos) ++count;
    }
    return count;
  }

  // Starts the service and then the flood `make` gives (texts "flood N", of another account),
  // and waits until the flood took every place of the window: `limit` of it stored.
  template <typename Flood, typename Make>
  void startFlooded(std::unique_ptr<Service>& service, std::unique_ptr<Flood>& flood, Make make,
                    std::size_t limit) {
    const std::size_t floodBefore = storedWith("flood ");
    const std::size_t listening = records({112}).size();
    service = start();
    ASSERT_TRUE(waitFor([&] { return records({112}).size() == listening + 2; })) << serviceOutput();
    flood = make();
    ASSERT_TRUE(waitFor([&] { return flood->state() != 0; }));
    ASSERT_EQ(flood->state(), 'y') << "the account's flood failed";
    ASSERT_TRUE(waitFor([&] { return storedWith("flood ") >= floodBefore + limit; }))
        << storedWith("flood ") - floodBefore << " of the flood stored\n"
        << serviceOutput();
  }

  std::unique_ptr<Service> start() {
    return std::make_unique<Service>(root_.path() / "service.out");
  }

  testsupport::ProgramResult cvsvc(std::vector<std::string> args) {
    args.insert(args.begin(), {CVSVC_PATH, "--root", root_.str()});
    return testsupport::runProgram(args);
  }

  void TearDown() override {
    if (isManaged_) {
      (void)cvsvc({"stop", "CorvaneNetworkServices"});
      (void)cvsvc({"shutdown"});
    }
    brellix::paths::resetCorvaneRoot();
  }

  testsupport::TempRoot root_;
  std::uint16_t port_ = 0;
  std::string reg_;
  std::uint32_t trigger_ = 1;
  bool isManaged_ = false;  // the service runs under the manager: stop both at the end
};

TEST_F(NetworkServicesSyslog, WritesTenThousandLoggerMessagesPerProtocol) {
  setRegValue("syslog_maxmessages", "dword:ffffffff");
  importConfiguration();
  auto service = start();
  ASSERT_TRUE(waitFor([&] { return records({112}).size() == 2; })) << serviceOutput();

  const int kCount = 10000;
  const std::string port = std::to_string(port_);
  for (const std::string proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    // Chunks of 1,000 lines, each chunk one logger run; UDP chunks wait for the records of the
    // chunk before the last, which paces the sender to what the socket buffer holds.
    for (int chunk = 0; chunk < kCount / 1000; ++chunk) {
      auto file = root_.path() / "lines.txt";
      {
        std::ofstream out(file);
        for (int i = chunk * 1000; i < chunk * 1000 + 1000; ++i)
          out << proto << " message " << i << "\n";
      }
      auto sent = testsupport::runProgram({"/usr/bin/logger", "--rfc3164", "-n", "127.0.0.1", "-P",
                                           port, proto == "udp" ? "-d" : "-T", "-p",
                                           "local3.notice", "-t", "bulk", "-f", file.string()});
      ASSERT_EQ(sent.exitCode, 0) << sent.output;
      if (proto == "udp") {
        const std::size_t written = static_cast<std::size_t>(chunk) * 1000;
        ASSERT_TRUE(waitFor([&] { return records({500}).size() >= written; }));
      }
    }
  }
  ASSERT_TRUE(
      waitFor([&] { return records({500}).size() == 2 * kCount; }, std::chrono::seconds(180)))
      << records({500}).size() << " records\n"
      << serviceOutput();

  std::map<std::string, std::set<int>> seen;
  static const std::regex kText("^.*bulk: (udp|tcp) message ([0-9]+)$");
  for (const el::EventRecord& r : records({500})) {
    ASSERT_EQ(r.strings.size(), 4u);
    EXPECT_EQ(r.strings[0], "localhost");
    EXPECT_EQ(r.strings[1], "local3");
    EXPECT_EQ(r.strings[2], "notice");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.strings[3], m, kText)) << r.strings[3];
    seen[m[1].str()].insert(std::stoi(m[2].str()));
    EXPECT_EQ(r.eventType, el::event_type::kInformation);
    EXPECT_EQ(r.category, 1);
  }
  EXPECT_EQ(seen["udp"].size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(seen["tcp"].size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(service->stop(), 0) << serviceOutput();
}

TEST_F(NetworkServicesSyslog, AcceptsOnlyAuthorisedSendersAndFollowsAChange) {
  setRegValue("loopback", "\"127.0.0.2/32\"");
  importConfiguration();
  auto service = start();
  ASSERT_TRUE(waitFor([&] { return records({112}).size() == 2; })) << serviceOutput();

  Socket two(SOCK_DGRAM, "127.0.0.2");
  Socket three(SOCK_DGRAM, "127.0.0.3");
  three.sendTo(port_, "<13>first from three");
  two.sendTo(port_, "<13>first from two");
  ASSERT_TRUE(waitFor([&] { return records({500}).size() == 1; }));

  cvreg({"set", std::string(kSyslogKey) + "\\ipnetworks", "loopback", "REG_SZ", "127.0.0.3/32"});
  raiseTrigger();
  ASSERT_TRUE(waitFor([&] { return !records({100}).empty(); })) << serviceOutput();
  two.sendTo(port_, "<13>second from two");
  three.sendTo(port_, "<13>second from three");
  ASSERT_TRUE(waitFor([&] { return records({500}).size() == 2; }));
  std::this_thread::sleep_for(200ms);  // a straggler from .2 would be written by now
  auto written = records({500});
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].strings[0], "127.0.0.2");
  EXPECT_EQ(written[0].strings[3], "first from two");
  EXPECT_EQ(written[1].strings[0], "127.0.0.3");
  EXPECT_EQ(written[1].strings[3], "second from three");
  EXPECT_EQ(service->stop(), 0);
}

TEST_F(NetworkServicesSyslog, ReportsAPortInUseThenListensAndStops) {
  importConfiguration();
  auto udpHolder = std::make_unique<Socket>(SOCK_DGRAM, "0.0.0.0", port_);
  auto tcpHolder = std::make_unique<Socket>(SOCK_STREAM, "0.0.0.0", port_);
  tcpHolder->listen();
  auto service = start();
  ASSERT_TRUE(waitFor([&] { return records({111}).size() == 2; })) << serviceOutput();
  const std::string port = std::to_string(port_);
  const std::string inUse = std::to_string(EADDRINUSE);
  auto failures = records({111});
  std::set<std::string> protocols;
  for (const el::EventRecord& r : failures) {
    ASSERT_EQ(r.strings.size(), 5u);
    protocols.insert(r.strings[0]);
    EXPECT_EQ(r.strings[1], port);
    EXPECT_EQ(r.strings[2], inUse);
    EXPECT_EQ(r.strings[3],
              "The daemon was unable to bind to the specified port. Please make sure the port is "
              "not in use, and that the service has permission to listen on the specified port");
    EXPECT_EQ(r.strings[4], "Syslog");
    EXPECT_EQ(r.eventType, el::event_type::kError);
  }
  EXPECT_EQ(protocols, (std::set<std::string>{"UDP", "TCP"}));
  EXPECT_TRUE(records({112}).empty());

  udpHolder.reset();
  tcpHolder.reset();
  raiseTrigger();
  ASSERT_TRUE(waitFor([&] { return records({112}).size() == 2; })) << serviceOutput();
  for (const el::EventRecord& r : records({112})) {
    EXPECT_EQ(r.strings[1], "Syslog");
    EXPECT_EQ(r.strings[2], port);
  }

  EXPECT_EQ(service->stop(), 0) << serviceOutput();
  protocols.clear();
  for (const el::EventRecord& r : records({114})) {
    ASSERT_EQ(r.strings.size(), 3u);
    protocols.insert(r.strings[0]);
    EXPECT_EQ(r.strings[1], "Syslog");
    EXPECT_EQ(r.strings[2], port);
  }
  EXPECT_EQ(protocols, (std::set<std::string>{"UDP", "TCP"}));
  EXPECT_EQ(records({114}).size(), 2u);
}

// "Running" from the service manager means receiving: what a script sends the moment `cvsvc
// start` returns is taken by every listener (syslog over UDP and TCP, SNMP traps), start after
// start.
TEST_F(NetworkServicesSyslog, WhenTheManagerSaysRunningEveryListenerReceives) {
  const std::uint16_t trapPort = addTrapReceiver(1000);
  importConfiguration();
  const std::string trap = testsupport::capturedTrap();
  ASSERT_FALSE(trap.empty()) << "snmptrap sent nothing";

  auto created = cvsvc({"create", "CorvaneNetworkServices", "--binpath", CV_NETWORK_SVC_PATH});
  ASSERT_EQ(created.exitCode, 0) << created.output;
  isManaged_ = true;
  const std::string log = (root_.path() / "corvane" / "logs" / "cv_network_svc_1.log").string();

  for (std::size_t round = 1; round <= 5; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    auto started = cvsvc({"start", "CorvaneNetworkServices"});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    ASSERT_NE(started.output.find("4 Running"), std::string::npos) << started.output;
    Socket tcp(SOCK_STREAM);
    ASSERT_TRUE(tcp.connect(port_)) << "TCP connect: " << std::strerror(errno) << "\n"
                                    << testsupport::readFile(log);
    tcp.send("<13>tcp " + std::to_string(round) + "\n");
    Socket udp(SOCK_DGRAM);
    udp.sendTo(port_, "<13>udp " + std::to_string(round));
    udp.sendTo(trapPort, trap);
    tcp.close();
    ASSERT_TRUE(waitFor(
        [&] { return records({500}).size() == 2 * round && records({600}).size() == round; }, 30s))
        << records({500}).size() << " syslog and " << records({600}).size() << " trap records\n"
        << testsupport::readFile(log);
    auto stopped = cvsvc({"stop", "CorvaneNetworkServices"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.output;
  }
  std::set<std::string> texts;
  for (const el::EventRecord& r : records({500})) texts.insert(r.strings.at(3));
  EXPECT_EQ(texts.size(), 10u);
}

// What the log says was refused for `reason` (or, given `datagrams`, dropped by the socket of
// those): each line that `first` finds is one, "Refused N more ... seconds: <reason>" (with the
// sender or without) and "The UDP socket dropped N <datagrams>" are N.
std::size_t refusalsSaid(const std::string& log, const std::regex& first, const std::string& reason,
                         const std::string& datagrams = "") {
  const std::regex more(
      "Refused ([0-9]+) more [a-z]+ (from .* )?in the last [0-9]+ seconds: " + reason + "$");
  const std::regex dropped("The UDP socket dropped ([0-9]+) " + datagrams + ":");
  std::istringstream lines(log);
  std::size_t count = 0;
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, more) ||
        (!datagrams.empty() && std::regex_search(line, match, dropped))) {
      count += std::stoul(match[1].str());
    } else if (std::regex_search(line, first)) {
      ++count;
    }
  }
  return count;
}

std::size_t refusedOrDropped(const std::string& log, const std::string& reason,
                             const std::string& datagrams) {
  return refusalsSaid(log, std::regex("Refused an? [a-z ]+ from .*: " + reason), reason, datagrams);
}

// A limit of 100 a minute for syslog messages (UDP and TCP share it) and for traps, and 300 sent
// over each of UDP, TCP and traps: every message and trap the limits refuse is counted in the
// log. A stop then exits with 0, as it does after refused traps: the configuration asked for
// the refusals, and the log says them.
TEST_F(NetworkServicesSyslog, EveryMessageTheLimitsRefuseIsCountedInTheLog) {
  constexpr std::size_t kLimit = 100;
  constexpr std::size_t kSent = 300;
  setRegValue("syslog_maxmessages", "dword:00000064");
  const std::uint16_t trapPort = addTrapReceiver(kLimit);
  importConfiguration();
  const std::string trap = testsupport::capturedTrap();
  ASSERT_FALSE(trap.empty()) << "snmptrap sent nothing";
  auto service = start();
  ASSERT_TRUE(waitFor([&] { return records({112}).size() == 3; })) << serviceOutput();

  Socket udp(SOCK_DGRAM);
  Socket tcp(SOCK_STREAM);
  ASSERT_TRUE(tcp.connect(port_)) << std::strerror(errno);
  for (std::size_t i = 0; i < kSent; ++i) {
    udp.sendTo(port_, "<13>udp " + std::to_string(i));
    tcp.send("<13>tcp " + std::to_string(i) + "\n");
    udp.sendTo(trapPort, trap);
  }
  // Open until read, the connection counts for the test's account: closed before the receiver
  // accepts it, it would be a sender of its own ("local uid unknown") with a share of its own.
  ASSERT_TRUE(waitFor([&] {
    int unsent = -1;
    return records({500}).size() == kLimit && records({600}).size() == kLimit &&
           udpQueued(port_) == 0 && udpQueued(trapPort) == 0 &&
           ::ioctl(tcp.fd(), SIOCOUTQ, &unsent) == 0 && unsent == 0 && tcpQueued(port_) == 0;
  })) << records({500}).size()
      << " syslog and " << records({600}).size() << " trap records\n"
      << serviceOutput();
  tcp.close();
  EXPECT_EQ(service->stop(), 0) << serviceOutput();

  const std::string log = serviceOutput();
  EXPECT_EQ(refusedOrDropped(log, "the message limit is reached", "syslog datagrams"),
            2 * kSent - kLimit)
      << log;
  EXPECT_EQ(refusedOrDropped(log, "the flood limit is reached", "SNMP trap datagrams"),
            kSent - kLimit)
      << log;
  EXPECT_EQ(records({500}).size(), kLimit);
  EXPECT_EQ(records({600}).size(), kLimit);
}

// `text` as a regular expression that matches it literally.
std::regex literally(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex(std::regex_replace(text, kSpecial, R"(\$&)"));
}

// An SNMPv2c GetRequest for sysDescr.0 with the community "public": a message that is no trap.
const std::string kGetRequest(
    "\x30\x26\x02\x01\x01\x04\x06public\xa0\x19\x02\x01\x01\x02\x01\x00\x02\x01\x00\x30\x0e\x30"
    "\x0c\x06\x08\x2b\x06\x01\x02\x01\x01\x01\x00\x05\x00",
    40);

// Every refusal is said at every level of the text log, the lowest included: the level chooses
// whether the senders are told apart, never whether a refusal is counted. For each kind of
// refusal at levels 1, 3 and 4, the first lines and the "N more" counts add up to what was
// refused. Kinds whose lines cannot be told apart below their level (the same reason) are sent
// in runs of their own.
TEST_F(NetworkServicesSyslog, EveryRefusalIsSaidAtEveryLogLevel) {
  constexpr std::size_t kRefused = 20;
  constexpr std::size_t kLimit = 5;
  const std::string trap = testsupport::capturedTrap();
  ASSERT_FALSE(trap.empty()) << "snmptrap sent nothing";
  std::uint16_t trapPort = 0;
  // The limit counts the test's messages for its account: its senders stay open until the
  // service has stopped. The kernel names a socket's account only while it is open, and a
  // datagram that left the socket's queue may still wait for that question.
  const std::string rootsSender = "local uid " + std::to_string(::geteuid());
  std::vector<std::unique_ptr<Socket>> senders;
  const auto sendDatagrams = [&](const char* from, std::uint16_t to, const std::string& data,
                                 std::size_t count) {
    Socket& sender = *senders.emplace_back(std::make_unique<Socket>(SOCK_DGRAM, from));
    for (std::size_t i = 0; i < count; ++i) sender.sendTo(to, data);
    ASSERT_TRUE(waitFor([&] { return udpQueued(to) == 0; })) << serviceOutput();
  };
  struct Kind {
    const char* name;
    std::string firstLine;         // what each first line of the kind holds
    std::string reason;            // what its summary line ends with
    std::function<void()> refuse;  // sends kRefused that are refused, and waits until read
  };
  struct Run {
    std::function<void()> configure;  // senders other than 127.0.0.2 are refused where it says
    std::vector<Kind> kinds;
  };
  const std::vector<Run> runs = {
      {[&] {
         setRegValue("loopback", "\"127.0.0.2/32\"");
         setRegValue("syslog_maxmessages", "dword:00000005");
         trapPort = addTrapReceiver(1000);
       },
       {{"unauthorised UDP",
         "Refused a syslog message from 127.0.0.3 (UDP): the address is not authorised",
         "the address is not authorised",
         [&] { sendDatagrams("127.0.0.3", port_, "<13>unauthorised", kRefused); }},
        {"unauthorised TCP", "TCP connection refused: 127.0.0.3:", "not authorised",
         [&] {
           for (std::size_t i = 0; i < kRefused; ++i) {
             Socket refused(SOCK_STREAM, "127.0.0.3");
             ASSERT_TRUE(refused.connect(port_)) << std::strerror(errno);
             ASSERT_TRUE(waitFor([&] { return refused.isClosedByPeer(); })) << serviceOutput();
           }
         }},
        {"over-limit TCP", "(TCP, " + rootsSender + "): the message limit is reached",
         "the message limit is reached",
         [&] {
           Socket& sender =
               *senders.emplace_back(std::make_unique<Socket>(SOCK_STREAM, "127.0.0.2"));
           ASSERT_TRUE(sender.connect(port_)) << std::strerror(errno);
           for (std::size_t i = 0; i < kLimit + kRefused; ++i) sender.send("<13>over\n");
           // Taken by the receiving side; a stop reads what its socket holds.
           ASSERT_TRUE(waitFor([&] {
             int unacknowledged = -1;
             return ::ioctl(sender.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
           }));
         }},
        {"a message that is no trap", "Ignored a message that is no trap from 127.0.0.2",
         "the message is no trap",
         [&] { sendDatagrams("127.0.0.2", trapPort, kGetRequest, kRefused); }}}},
      {[&] {
         setRegValue("syslog_maxmessages", "dword:00000005");
         trapPort = addTrapReceiver(1000, "127.0.0.2/32");
       },
       {{"over-limit UDP", "(UDP, " + rootsSender + "): the message limit is reached",
         "the message limit is reached",
         [&] { sendDatagrams("127.0.0.2", port_, "<13>over", kLimit + kRefused); }},
        {"a trap from an unauthorised sender",
         "Refused a message from 127.0.0.3: the address is not authorised",
         "the address is not authorised",
         [&] { sendDatagrams("127.0.0.3", trapPort, trap, kRefused); }}}},
  };
  for (const int level : {0, 1, 3, 4}) {
    for (const Run& run : runs) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " + run.kinds.front().name);
      ASSERT_NO_FATAL_FAILURE(startConfiguration());
      setRegValue("debuglevel_ns", "dword:0000000" + std::to_string(level));
      run.configure();
      importConfiguration();
      const std::size_t listening = records({112}).size();
      auto service = start();
      ASSERT_TRUE(waitFor([&] { return records({112}).size() == listening + 3; }))
          << serviceOutput();
      for (const Kind& kind : run.kinds) ASSERT_NO_FATAL_FAILURE(kind.refuse()) << kind.name;
      EXPECT_EQ(service->stop(), 0) << serviceOutput();
      senders.clear();
      const std::string log = serviceOutput();
      for (const Kind& kind : run.kinds) {
        EXPECT_EQ(refusalsSaid(log, literally(kind.firstLine), kind.reason), kRefused)
            << kind.name << " at level " << level << "\n"
            << log;
      }
    }
  }
}

// A lost answer of the kernel never counts root's open socket for another sender: a question
// whose answer is lost once is asked again, one whose answers are all lost counts for "local uid
// unknown" and is said in the text log, and so does one whose port's listing failed (another
// account may share the port; the kernel's lookup names only one socket there). The tests' fail
// points lose them, at level 0: said at every level. The limit takes one message, so the
// refusals of the others name their sender.
TEST_F(NetworkServicesSyslog, ALostKernelAnswerIsAskedAgainOrSaid) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  constexpr std::size_t kSent = 3;
  const std::string roots = "local uid " + std::to_string(::geteuid());
  const std::string lost = "(sendto NETLINK_SOCK_DIAG: Input/output error (errno 5)); it counts ";
  struct Case {
    const char* name;
    const char* failPoints;
    std::string sender;
    std::string said;  // empty: nothing failed that the log says
  };
  const std::vector<Case> cases = {
      {"an answer lost once", "owner.ask=eio@1-1", roots, ""},
      {"every answer lost", "owner.ask=eio", "local uid unknown",
       "is not known " + lost + "as the sender local uid unknown"},
      {"every listing lost", "owner.list=eio", "local uid unknown",
       "were not listed " + lost + "as the sender local uid unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startConfiguration());
    setRegValue("debuglevel_ns", "dword:00000000");
    setRegValue("syslog_maxmessages", "dword:00000001");
    importConfiguration();
    const std::size_t listening = records({112}).size();
    const std::size_t stored = records({500}).size();
    std::unique_ptr<Service> service;
    {
      testsupport::ScopedEnv armed("CORVANE_FAIL_POINTS", c.failPoints);
      service = start();
    }
    ASSERT_TRUE(waitFor([&] { return records({112}).size() == listening + 2; })) << serviceOutput();
    Socket sender(SOCK_DGRAM, "127.0.0.2");  // open until the service has stopped
    for (std::size_t i = 0; i < kSent; ++i) sender.sendTo(port_, "<13>asked " + std::to_string(i));
    // The one the limit takes is stored before the stop, which then has nothing left to keep.
    ASSERT_TRUE(waitFor([&] {
      return records({500}).size() == stored + 1 && udpQueued(port_) == 0;
    })) << serviceOutput();
    EXPECT_EQ(service->stop(), 0) << serviceOutput();
    const std::string log = serviceOutput();
    EXPECT_NE(log.find("Refused a syslog message from 127.0.0.2 (UDP, " + c.sender +
                       "): the message limit is reached"),
              std::string::npos)
        << log;
    if (c.said.empty()) {
      EXPECT_EQ(log.find("NETLINK_SOCK_DIAG"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.said), std::string::npos) << log;
    }
  }
}

// A change of "debuglevel_ns" while refusals of the minute are counted loses none of them: the
// count of the minute open at the change is written although the log no longer writes the level
// the refusals were counted at, down to 0 and up from it.
TEST_F(NetworkServicesSyslog, ALevelChangeLosesNoRefusalOfTheOpenMinute) {
  constexpr std::size_t kRefused = 20;
  const std::string firstLine =
      "Refused a syslog message from 127.0.0.3 (UDP): the address is not authorised";
  const auto refuse = [&] {
    Socket sender(SOCK_DGRAM, "127.0.0.3");
    for (std::size_t i = 0; i < kRefused; ++i) sender.sendTo(port_, "<13>unauthorised");
    ASSERT_TRUE(waitFor([&] { return udpQueued(port_) == 0; })) << serviceOutput();
  };
  for (const auto& [from, to] : std::vector<std::pair<int, int>>{{4, 0}, {0, 4}}) {
    SCOPED_TRACE("from level " + std::to_string(from) + " to " + std::to_string(to));
    ASSERT_NO_FATAL_FAILURE(startConfiguration());
    setRegValue("debuglevel_ns", "dword:0000000" + std::to_string(from));
    setRegValue("loopback", "\"127.0.0.2/32\"");
    importConfiguration();
    const std::size_t listening = records({112}).size();
    auto service = start();
    ASSERT_TRUE(waitFor([&] { return records({112}).size() == listening + 2; })) << serviceOutput();
    ASSERT_NO_FATAL_FAILURE(refuse());
    cvreg({"set", "HKLM\\Software\\brellix\\Corvane", "debuglevel_ns", "REG_DWORD",
           std::to_string(to)});
    raiseTrigger();
    const std::string changed = "The text log's level (debuglevel_ns) is now " +
                                std::to_string(to) + ", was " + std::to_string(from);
    ASSERT_TRUE(waitFor([&] { return serviceOutput().find(changed) != std::string::npos; }))
        << serviceOutput();
    ASSERT_NO_FATAL_FAILURE(refuse());
    EXPECT_EQ(service->stop(), 0) << serviceOutput();
    const std::string log = serviceOutput();
    EXPECT_EQ(refusalsSaid(log, literally(firstLine), "the address is not authorised"),
              2 * kRefused)
        << log;
  }
}

// A flood of syslog messages from another account: a child process of the test, running as
// `uid`, sends `messages` to 127.0.0.1 in one of the ways below and keeps what it opened until
// the object ends: datagrams from one socket (a burst), from kSocketsInTurn sockets in turn, or
// each from a socket of its own closed at once; connections that write and close at once, or
// kHolders connections held open.
class AccountsFlood : public testsupport::HoldingChild {
 public:
  enum class Kind {
    UdpBurst,
    UdpSocketsInTurn,
    UdpSocketPerDatagram,
    ConnectWriteClose,
    TcpHolders
  };
  static constexpr int kHolders = 20;
  static constexpr int kSocketsInTurn = 1000;

  AccountsFlood(uid_t uid, Kind kind, std::uint16_t port, int messages)
      : HoldingChild(uid, testsupport::kNogroupGid, [&] { return flood(kind, port, messages); }) {}

 private:
  static bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // "<13>flood N\n" into `buffer`; its length.
  static std::size_t message(char (&buffer)[32], int n) {
    return static_cast<std::size_t>(std::snprintf(buffer, sizeof buffer, "<13>flood %d\n", n));
  }
  static int connected(int type, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, type, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool flood(Kind kind, std::uint16_t port, int messages) {
    char text[32];
    if (kind == Kind::UdpBurst) {
      const int fd = connected(SOCK_DGRAM, port);  // open until the object ends
      for (int i = 0; fd >= 0 && i < messages; ++i) {
        if (::send(fd, text, message(text, i) - 1, 0) < 0) return false;
      }
      return fd >= 0;
    }
    if (kind == Kind::UdpSocketPerDatagram) {
      for (int i = 0; i < messages; ++i) {
        const int fd = connected(SOCK_DGRAM, port);
        if (fd < 0 || ::send(fd, text, message(text, i) - 1, 0) < 0) return false;
        ::close(fd);
      }
      return true;
    }
    if (kind == Kind::UdpSocketsInTurn) {
      // Room for the sockets beside what the process holds (an account may raise its own soft
      // limit up to the hard one).
      rlimit files{};
      if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
      files.rlim_cur = files.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &files);  // a low hard limit fails below, said as 'n'
      std::vector<int> sockets;
      for (int i = 0; i < kSocketsInTurn; ++i) {
        sockets.push_back(connected(SOCK_DGRAM, port));  // open until the object ends
        if (sockets.back() < 0) return false;
      }
      for (int i = 0; i < messages; ++i) {
        if (::send(sockets[static_cast<std::size_t>(i) % sockets.size()], text,
                   message(text, i) - 1, 0) < 0) {
          return false;
        }
      }
      return true;
    }
    if (kind == Kind::ConnectWriteClose) {
      for (int i = 0; i < messages; i += 3) {
        const int fd = connected(SOCK_STREAM, port);
        if (fd < 0) return false;
        for (int j = i; j < i + 3 && j < messages; ++j) {
          if (!sendAll(fd, text, message(text, j))) return false;
        }
        ::close(fd);
      }
      return true;
    }
    int holders[kHolders];
    for (int& fd : holders) {
      fd = connected(SOCK_STREAM, port);  // open until the object ends
      if (fd < 0) return false;
    }
    for (int i = 0; i < messages; ++i) {
      if (!sendAll(holders[i % kHolders], text, message(text, i))) return false;
    }
    return true;
  }
};

// At the demo's limit of 1,000 messages a minute, another local account sends three times the
// limit before root sends anything, in each way a local user can: a UDP burst, connections that
// write and close at once (their account is gone before the service asks, so they count for
// "local uid unknown"), and connections held open. Root's messages, over a TCP connection and a
// UDP socket, are then all stored: root's sender takes its places from the sender that holds the
// most. No refusal counts for root, and the refusals name the account (or, for the closed
// connections, the unknown local one), never a loopback address alone.
TEST_F(NetworkServicesSyslog, AnAccountsFloodKeepsNoneOfRootsMessagesOutOfTheLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another account";
  constexpr int kLimit = 1000;  // the demo's
  constexpr int kFlood = 3 * kLimit;
  constexpr int kRoots = 100;
  importConfiguration();
  const testsupport::TestAccount account("cvtt");
  const std::string accountsSender = "local uid " + std::to_string(account.uid());
  struct Case {
    const char* name;
    AccountsFlood::Kind kind;
    std::vector<std::string> floodSenders;  // what its refusals may name
    const char* rootsPrefix;                // of root's message texts after it
  };
  const std::vector<Case> cases = {
      {"a UDP burst", AccountsFlood::Kind::UdpBurst, {accountsSender}, "root after udp "},
      {"connections that write and close",
       AccountsFlood::Kind::ConnectWriteClose,
       {accountsSender, "local uid unknown"},
       "root after closed "},
      {"connections held open",
       AccountsFlood::Kind::TcpHolders,
       {accountsSender},
       "root after holders "},
  };
  static const std::regex kLimitRefusal(
      "Refused a syslog message from [0-9.]+ \\((UDP|TCP)(, ([^)]*))?\\): the message limit|"
      "Refused [0-9]+ more messages? from (.*) in the last [0-9]+ seconds: the message limit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The account takes every place of the window first.
    std::unique_ptr<Service> service;
    std::unique_ptr<AccountsFlood> flood;
    ASSERT_NO_FATAL_FAILURE(startFlooded(
        service, flood,
        [&] { return std::make_unique<AccountsFlood>(account.uid(), c.kind, port_, kFlood); },
        kLimit));

    const std::string prefix = c.rootsPrefix;
    Socket tcp(SOCK_STREAM);
    ASSERT_TRUE(tcp.connect(port_)) << std::strerror(errno);
    Socket udp(SOCK_DGRAM);
    for (int i = 0; i < kRoots; ++i) {
      if (i % 2 == 0) {
        tcp.send("<13>" + prefix + std::to_string(i) + "\n");
      } else {
        udp.sendTo(port_, "<13>" + prefix + std::to_string(i));
      }
    }
    EXPECT_TRUE(waitFor([&] {
      return storedWith(prefix) == static_cast<std::size_t>(kRoots) && udpQueued(port_) == 0;
    })) << storedWith(prefix)
        << " of root's " << kRoots << " stored\n"
        << serviceOutput();
    EXPECT_EQ(service->stop(), 0) << serviceOutput();
    EXPECT_EQ(storedWith(prefix), static_cast<std::size_t>(kRoots));

    const std::string log = serviceOutput();
    std::istringstream lines(log);
    std::size_t refusals = 0;
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, kLimitRefusal)) continue;
      ++refusals;
      const std::string named = match[3].matched ? match[3].str() : match[4].str();
      EXPECT_NE(std::find(c.floodSenders.begin(), c.floodSenders.end(), named),
                c.floodSenders.end())
          << line;
    }
    EXPECT_GE(refusals, 1u) << log;
  }
}

// Whether the kernel still names the account of a connecting socket its process has closed (as
// `logger -T` closes its socket before the connection is accepted): older kernels name none.
bool kernelNamesClosedSockets() {
  Socket listener(SOCK_STREAM, "127.0.0.1");
  if (::listen(listener.fd(), 1) != 0) return false;
  (void)::setfsuid(testsupport::kNobodyUid);  // the file-system uid a new socket gets
  Socket client(SOCK_STREAM);
  (void)::setfsuid(0);
  if (!client.connect(listener.localPort())) return false;
  client.close();
  const int accepted = ::accept(listener.fd(), nullptr, nullptr);
  if (accepted < 0) return false;
  sockaddr_in peer{};
  sockaddr_in local{};
  socklen_t length = sizeof peer;
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length);
  length = sizeof local;
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &length);
  brellix::network::SocketOwnerQuery owners;
  const auto answer = owners.ownerOf(reinterpret_cast<const sockaddr&>(peer),
                                     reinterpret_cast<const sockaddr&>(local));
  ::close(accepted);
  return answer.uid == testsupport::kNobodyUid;
}

// Root's senders in the forms the README shows and a program uses, beside a test account's flood
// in each way it can split its datagrams, at the demo's limit of 1,000 messages a minute, with
// the docs' promise for each: an open TCP connection and an open UDP socket count for root's
// own share, so all are stored; so does `logger -T` where the kernel still names the account of
// its closed socket and the service accepts before the close is acknowledged (beside a flood of
// the unknown place: those the service was quick enough for, the others refused and said).
// `logger -d` closes its socket before it is read and counts for "local uid unknown", which any
// account can fill: stored beside a flood that leaves that place alone, and beside one that fills
// it stored or refused and said. Every message sent is stored or said as refused: the flood's
// datagrams fit the socket's buffer, so the kernel drops none.
TEST_F(NetworkServicesSyslog, RootsSendersKeepTheirSharesHoweverAnAccountsFloodIsSplit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another account";
  constexpr std::size_t kLimit = 1000;  // the demo's
  constexpr int kFlood = 3 * static_cast<int>(kLimit);
  constexpr int kEach = 10;
  importConfiguration();
  const testsupport::TestAccount account("cvtt");
  const bool isClosedSocketNamed = kernelNamesClosedSockets();
  const std::string port = std::to_string(port_);
  struct Flood {
    const char* name;
    AccountsFlood::Kind kind;
    bool fillsTheUnknownPlace;
  };
  const std::vector<Flood> floods = {
      {"a socket per datagram", AccountsFlood::Kind::UdpSocketPerDatagram, true},
      {"1,000 sockets in turn", AccountsFlood::Kind::UdpSocketsInTurn, false},
      {"one socket", AccountsFlood::Kind::UdpBurst, false},
  };
  struct Form {
    const char* name;
    bool isOwnShare;  // counts for root's account, not for "local uid unknown"
    // Named only when the service accepts before the kernel acknowledges the sender's close, a
    // few tens of milliseconds, which a loaded machine may not give it.
    bool needsPromptAccept;
  };
  const std::vector<Form> forms = {
      {"logger -d", false, false},
      {"logger -T", isClosedSocketNamed, true},
      {"an open UDP socket", true, false},
      {"an open TCP connection", true, false},
  };
  const auto isSurelyOwn = [](const Form& f) { return f.isOwnShare && !f.needsPromptAccept; };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    const std::size_t before = records({500}).size();
    std::unique_ptr<Service> service;
    std::unique_ptr<AccountsFlood> sender;
    ASSERT_NO_FATAL_FAILURE(startFlooded(
        service, sender,
        [&] { return std::make_unique<AccountsFlood>(account.uid(), flood.kind, port_, kFlood); },
        kLimit));

    Socket tcp(SOCK_STREAM);
    ASSERT_TRUE(tcp.connect(port_)) << std::strerror(errno);
    Socket udp(SOCK_DGRAM);
    const auto text = [&](const Form& form, int i) {
      return std::string("root ") + flood.name + " " + form.name + " #" + std::to_string(i) + ".";
    };
    for (int i = 0; i < kEach; ++i) {
      for (const Form& form : forms) {
        const std::string message = text(form, i);
        if (form.name == forms[2].name) {
          udp.sendTo(port_, "<13>" + message);
        } else if (form.name == forms[3].name) {
          tcp.send("<13>" + message + "\n");
        } else {
          const auto sent = testsupport::runProgram({"/usr/bin/logger", "-n", "127.0.0.1", "-P",
                                                     port, form.name == forms[0].name ? "-d" : "-T",
                                                     "-t", "demo", message});
          ASSERT_EQ(sent.exitCode, 0) << sent.output;
        }
      }
    }
    const auto storedOf = [&](const Form& form) {
      return storedWith(std::string("root ") + flood.name + " " + form.name + " #");
    };
    EXPECT_TRUE(waitFor([&] {
      return std::all_of(forms.begin(), forms.end(),
                         [&](const Form& f) {
                           return !isSurelyOwn(f) || storedOf(f) == static_cast<std::size_t>(kEach);
                         }) &&
             udpQueued(port_) == 0 && tcpQueued(port_) == 0;
    })) << serviceOutput();
    EXPECT_EQ(service->stop(), 0) << serviceOutput();
    const std::string log = serviceOutput();
    for (const Form& form : forms) {
      SCOPED_TRACE(form.name);
      // Otherwise each one the service was too late for counts for "local uid unknown", which
      // the flood holds, and is refused and said (the sum below): how many it was quick enough
      // for is the machine's load, so none may be stored.
      if (isSurelyOwn(form) || !flood.fillsTheUnknownPlace) {
        EXPECT_EQ(storedOf(form), static_cast<std::size_t>(kEach)) << log;
      }
    }
    const std::size_t sent = kFlood + forms.size() * kEach;
    const std::size_t stored = records({500}).size() - before;
    EXPECT_EQ(stored + refusedOrDropped(log, "the message limit is reached", "syslog datagrams"),
              sent)
        << log;
    EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
  }
}

// A flood of 10,000 messages over TCP that the limit refuses, at level 4 (where each read was a
// line): the log says every refused message in a bounded number of lines.
TEST_F(NetworkServicesSyslog, ARefusedTcpFloodWritesABoundedNumberOfLines) {
  constexpr std::size_t kMessages = 10000;
  setRegValue("debuglevel_ns", "dword:00000004");
  setRegValue("syslog_maxmessages", "dword:00000000");
  importConfiguration();
  auto service = start();
  ASSERT_TRUE(waitFor([&] { return records({112}).size() == 2; })) << serviceOutput();
  // 100 bytes a message, a megabyte in all: many reads of the receiver's.
  std::string flood;
  for (std::size_t i = 0; i < kMessages; ++i) {
    std::string message = "<13>flood " + std::to_string(i) + " ";
    message.resize(99, 'x');
    flood += message + "\n";
  }
  Socket sender(SOCK_STREAM);
  ASSERT_TRUE(sender.connect(port_)) << std::strerror(errno);
  sender.send(flood);
  ASSERT_TRUE(waitFor([&] {
    int unacknowledged = -1;
    return ::ioctl(sender.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  }));
  EXPECT_EQ(service->stop(), 0) << serviceOutput();
  const std::string log = serviceOutput();
  // The receiver's lines: the first reads' lines of the minute, the first refusal, and the
  // counts of the rest (each read was a line: a megabyte takes more than a hundred reads).
  EXPECT_LE(testsupport::countOf(log, "[SyslogDaemon]"), 30u) << log;
  EXPECT_EQ(refusedOrDropped(log, "the message limit is reached", "syslog datagrams"), kMessages)
      << log;
  EXPECT_TRUE(records({500}).empty());
}

// Under an account of its own the service takes what is sent only where it can keep it: without
// its event source and its folders it does not start and says why where the operator looks
// (cvsvc start and query, its output file); with its folders alone it starts and says where the
// records wait; with its event source too it stores what it takes.
TEST_F(NetworkServicesSyslog, UnderAnAccountOfItsOwnItTakesOnlyWhatItCanKeep) {
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0) << "the account must enter the root";
  importConfiguration();
  const testsupport::ReachableCopy program(CV_NETWORK_SVC_PATH);
  ASSERT_EQ(
      cvsvc({"create", "CorvaneNetworkServices", "--binpath", program.str(), "--account", "nobody"})
          .exitCode,
      0);
  isManaged_ = true;
  // The product's service: it reads its configuration below the protected key.
  cvreg({"set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\CorvaneNetworkServices",
         "ReadsProtectedKeys", "REG_DWORD", "1"});
  ASSERT_EQ(testsupport::runProgram({CVACCOUNT_PATH, "grant", "nobody"}).exitCode, 0);
  const auto output = root_.path() / "services" / "output" / "corvanenetworkservices.log";

  auto refused = cvsvc({"start", "CorvaneNetworkServices"});
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  for (const char* text :
       {"stopped before it was running", "exit status 1", "cannot keep what it would receive",
        "which is not registered to it", "services/output/corvanenetworkservices.log"}) {
    EXPECT_NE(refused.output.find(text), std::string::npos) << text << " in " << refused.output;
  }
  const auto query = cvsvc({"query", "CorvaneNetworkServices"});
  EXPECT_NE(query.output.find("Status (from the service): \"cannot keep what it would receive"),
            std::string::npos)
      << query.output;
  const std::string said = testsupport::readFile(output);
  EXPECT_NE(said.find("text log: "), std::string::npos) << said;
  EXPECT_NE(said.find("cannot keep what it would receive"), std::string::npos) << said;
  Socket refusedTcp(SOCK_STREAM);
  EXPECT_FALSE(refusedTcp.connect(port_)) << "a service that keeps nothing took a connection";

  // Its folders: it starts, and says that its records wait in the buffer files.
  for (const char* folder : {"corvane", "corvane/temp", "corvane/logs"}) {
    const auto path = root_.path() / folder;
    std::filesystem::create_directory(path);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    if (std::string_view(folder) != "corvane") {
      ASSERT_EQ(::chown(path.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    }
  }
  auto buffered = cvsvc({"start", "CorvaneNetworkServices"});
  ASSERT_EQ(buffered.exitCode, 0) << buffered.output << testsupport::readFile(output);
  EXPECT_NE(testsupport::readFile(output).find("received records wait in the buffer files"),
            std::string::npos)
      << testsupport::readFile(output);
  EXPECT_NE(testsupport::readFile(output.string() + ".1").find("cannot keep what it would"),
            std::string::npos)
      << "the refused start's output was not kept";
  ASSERT_EQ(cvsvc({"stop", "CorvaneNetworkServices"}).exitCode, 0);

  // Its event source: what it takes is stored.
  cvreg({"set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\CorvaneNetworkServices", "EventSources",
         "REG_MULTI_SZ", "Corvane Network Services"});
  auto started = cvsvc({"start", "CorvaneNetworkServices"});
  ASSERT_EQ(started.exitCode, 0) << started.output << testsupport::readFile(output);
  Socket tcp(SOCK_STREAM);
  ASSERT_TRUE(tcp.connect(port_)) << std::strerror(errno);
  tcp.send("<13>from its own account\n");
  tcp.close();
  EXPECT_TRUE(waitFor([&] { return records({500}).size() == 1; }, 30s))
      << testsupport::readFile(output);
}

// Bytes that are not UTF-8 (a Latin-1 device's letters, a byte-order mark of UTF-16, stray
// bytes) reach the record as they were sent, over UDP and TCP, beside UTF-8 text.
TEST_F(NetworkServicesSyslog, BytesThatAreNotUtf8AreStoredAsSent) {
  importConfiguration();
  auto service = start();
  ASSERT_TRUE(waitFor([&] { return records({112}).size() == 2; })) << serviceOutput();

  const std::vector<std::string> texts = {
      "bom \xff\xfe end",
      "Latin-1: caf\xe9 \xe0 la cr\xe8me, \xfc\xdf",
      "UTF-8: M\xc3\xa4rz \xe2\x82\xac",
      "cut \xc3 and overlong \xc0\xaf and surrogate \xed\xa0\x80 and \x80\xbf",
  };
  Socket udp(SOCK_DGRAM);
  for (const std::string& text : texts) udp.sendTo(port_, "<13>udp " + text);
  Socket tcp(SOCK_STREAM);
  ASSERT_TRUE(tcp.connect(port_)) << std::strerror(errno);
  for (const std::string& text : texts) tcp.send("<13>tcp " + text + "\n");
  tcp.close();
  ASSERT_TRUE(waitFor([&] { return records({500}).size() == 2 * texts.size(); }))
      << records({500}).size() << " records\n"
      << serviceOutput();

  std::multiset<std::string> stored;
  for (const el::EventRecord& r : records({500})) {
    ASSERT_EQ(r.strings.size(), 4u);
    stored.insert(r.strings[3]);
  }
  std::multiset<std::string> sent;
  for (const std::string& text : texts) {
    sent.insert("udp " + text);
    sent.insert("tcp " + text);
  }
  EXPECT_EQ(stored, sent);
  EXPECT_EQ(service->stop(), 0) << serviceOutput();
}

// The message texts of the event-500 records, by how often each was written.
std::map<std::string, int> writtenTexts() {
  std::map<std::string, int> texts;
  for (const el::EventRecord& r : testsupport::readEvents({500})) {
    if (r.strings.size() == 4) ++texts[r.strings[3]];
  }
  return texts;
}

TEST_F(NetworkServicesSyslog, AKillDuringABurstLeavesAWholeStoreAndNothingWrittenTwice) {
  setRegValue("syslog_maxmessages", "dword:ffffffff");
  importConfiguration();
  auto service = start();
  ASSERT_TRUE(waitFor([&] { return records({112}).size() == 2; })) << serviceOutput();

  // A sender that goes on until the service is gone.
  Socket connection(SOCK_STREAM, "127.0.0.1");
  ASSERT_TRUE(connection.connect(port_)) << std::strerror(errno);
  std::atomic<int> sent{0};
  std::jthread sender([&](std::stop_token stop) {
    for (int i = 0; i < 1'000'000 && !stop.stop_requested(); ++i) {
      const std::string message = "<13>burst " + std::to_string(i) + "\n";
      if (::send(connection.fd(), message.data(), message.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(message.size())) {
        break;
      }
      ++sent;
    }
  });
  ASSERT_TRUE(waitFor([&] { return records({500}).size() >= 2000; })) << serviceOutput();
  service->kill();
  sender.request_stop();
  sender.join();

  const auto check = testsupport::runProgram(
      {"/usr/bin/sqlite3", (brellix::paths::eventLogStoreFolder() / "Application.evtlog").string(),
       "PRAGMA integrity_check"});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(check.output, "ok\n");
  const std::map<std::string, int> beforeRestart = writtenTexts();
  ASSERT_GE(beforeRestart.size(), 2000u);
  for (const auto& [text, times] : beforeRestart) ASSERT_EQ(times, 1) << text;

  service = start();
  ASSERT_TRUE(waitFor([&] { return records({112}).size() == 4; })) << serviceOutput();
  Socket after(SOCK_DGRAM, "127.0.0.1");
  after.sendTo(port_, "<13>after the restart");
  ASSERT_TRUE(waitFor([&] { return writtenTexts().contains("after the restart"); }))
      << serviceOutput();
  EXPECT_EQ(service->stop(), 0) << serviceOutput();
  const std::map<std::string, int> all = writtenTexts();
  for (const auto& [text, times] : all) EXPECT_EQ(times, 1) << text;
  EXPECT_EQ(all.size(), beforeRestart.size() + 1) << "nothing of before came back";
}

// A message with none behind it is stored without waiting for more: each of a few, sent one at a
// time, becomes a record before the next is sent. How soon is bench/syslog_throughput.sh's
// "lone" section, beside rsyslogd.
TEST_F(NetworkServicesSyslog, ALoneMessageIsARecordWithoutAnotherBehindIt) {
  importConfiguration();
  auto service = start();
  ASSERT_TRUE(waitFor([&] { return records({112}).size() == 2; })) << serviceOutput();
  Socket sender(SOCK_DGRAM, "127.0.0.1");
  for (std::size_t i = 1; i <= 5; ++i) {
    sender.sendTo(port_, "<13>lone " + std::to_string(i));
    ASSERT_TRUE(waitFor([&] { return records({500}).size() == i; })) << serviceOutput();
  }
  EXPECT_EQ(service->stop(), 0) << serviceOutput();
}

TEST_F(NetworkServicesSyslog, PlantedLogLinksAreRefusedAndTheServiceStillStores) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another user";
  // An older install left the log folder to nobody, who linked the logs to a root-only file.
  const std::filesystem::path logs = root_.path() / "corvane" / "logs";
  const std::filesystem::path victim = root_.path() / "victim";
  std::filesystem::create_directories(logs);
  std::ofstream(victim) << "keep";
  std::filesystem::permissions(victim, std::filesystem::perms(0600));
  for (const char* name : {"cv_network_svc_1.log", "cv_network_svc_2.log"}) {
    std::filesystem::create_symlink(victim, logs / name);
  }
  ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
  std::filesystem::permissions(logs, std::filesystem::perms::all);
  importConfiguration();
  auto service = start();
  ASSERT_TRUE(waitFor([&] { return records({112}).size() == 2; })) << serviceOutput();
  Socket sender(SOCK_DGRAM, "127.0.0.1");
  sender.sendTo(port_, "<13>stored all the same");
  ASSERT_TRUE(waitFor([&] { return records({500}).size() == 1; })) << serviceOutput();
  EXPECT_EQ(service->stop(), 0) << serviceOutput();
  EXPECT_EQ(testsupport::readFile(victim), "keep") << "the log was written through a link";
  const std::string output = serviceOutput();
  EXPECT_NE(output.find("text log: folder " + logs.string() + " belongs to uid 65534"),
            std::string::npos)
      << output;
}

}  // namespace

namespace {

// A log that is not a database: the text log names it and the store's reason once per writer,
// not once per record, and says so again when writing works once more.
TEST_F(NetworkServicesSyslog, ADamagedLogIsNamedWithTheReasonOnceAndAgainOnceItIsWritable) {
  importConfiguration();
  const std::filesystem::path log =
      el::EventStore::logFile(brellix::paths::eventLogStoreFolder(), el::kApplicationLog);
  std::filesystem::create_directories(log.parent_path());
  std::ofstream(log, std::ios::binary) << std::string(8192, '\x5a');
  auto service = start();
  const std::string failing = "Unable to write to the event log " + log.string() + ": ";
  // The listeners' event 112 fails first.
  ASSERT_TRUE(waitFor([&] { return serviceOutput().find(failing) != std::string::npos; }))
      << serviceOutput();
  Socket sender(SOCK_DGRAM, "127.0.0.1");
  constexpr std::size_t kMessages = 20;
  for (std::size_t i = 0; i < kMessages; ++i) sender.sendTo(port_, "<13>into a damaged log");
  // The event-log worker has tried them.
  ASSERT_TRUE(waitFor([&] { return testsupport::countOf(serviceOutput(), failing) >= 2; }))
      << serviceOutput();

  std::filesystem::remove(log);
  ASSERT_TRUE(waitFor([&] { return records({500}).size() == kMessages; })) << serviceOutput();
  // The listeners' events, which the damaged log did not take, are counted as lost.
  EXPECT_EQ(service->stop(), 3) << serviceOutput();
  const std::string output = serviceOutput();
  EXPECT_NE(output.find("2 records lost (0 received, 2 of the service's own)"), std::string::npos)
      << output;
  const std::size_t failures = testsupport::countOf(output, failing);
  EXPECT_EQ(failures, 2u) << "the listeners' writer and the records' writer, once each\n" << output;
  const std::size_t line = output.find(failing);
  ASSERT_NE(line, std::string::npos);
  EXPECT_NE(output.substr(line, output.find('\n', line) - line).find("(code "), std::string::npos)
      << "the store's reason";
  EXPECT_GE(testsupport::countOf(output, "Writing to the event log " + log.string() + " again"), 1u)
      << output;
}

}  // namespace
