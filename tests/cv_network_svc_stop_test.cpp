// A stop of cv_network_svc while records wait for their senders' names: in a network namespace
// whose name server never answers, what the service received just before SIGTERM is in the
// event log after the stop, with the senders' addresses and the time it arrived.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/tests/captured_trap.h"
#include "networkservices/tests/loopback_socket.h"
#include "platform/eventlog/event_store.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/net_namespace.h"
#include "testsupport/run_program.h"
#include "testsupport/service_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

namespace el = platform::eventlog;
using namespace std::chrono_literals;
using Socket = testsupport::LoopbackSocket;

constexpr int kSendersPerKind = 10;

void cvreg(std::vector<std::string> args) {
  args.insert(args.begin(), CVREG_PATH);
  const auto result = testsupport::runProgram(args);
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

void setDword(const std::string& key, const std::string& name, int value) {
  cvreg(
      {"set", "HKLM\\Software\\brellix\\Corvane" + key, name, "REG_DWORD", std::to_string(value)});
}

// 127.0.<group>.<10 + i>: a sender the resolver has never seen.
std::string senderAddress(int group, int i) {
  return "127.0." + std::to_string(group) + "." + std::to_string(10 + i);
}

// The bytes the receiving end of the TCP connection from local port `from` to local port `to`
// holds unread (/proc/net/tcp); -1 when no such connection is listed.
long unreadOfConnection(std::uint16_t from, std::uint16_t to) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[16];
  char remote[16];
  std::snprintf(local, sizeof local, ":%04X", to);
  std::snprintf(remote, sizeof remote, ":%04X", from);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues;
    fields >> slot >> localAddress >> remoteAddress >> state >> queues;
    if (!localAddress.ends_with(local) || !remoteAddress.ends_with(remote)) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// The namespace child's machine: a name server on 127.0.0.1 that reads every query and answers
// none, and a root of its own.
struct SilentMachine {
  SilentMachine() { brellix::paths::resetCorvaneRoot(); }
  Socket nameServer{SOCK_DGRAM, "127.0.0.1", 53};
  testsupport::TempRoot root;
};

// The demo configuration of the syslog receiver, and of the trap receiver with `withSnmp`.
void importDemo(bool withSnmp) {
  const std::string demo = std::string(CORVANE_SOURCE_DIR) + "/networkservices/demo/";
  ASSERT_NO_FATAL_FAILURE(cvreg({"import", demo + "cv_network_svc_demo.reg"}));
  if (withSnmp) {
    ASSERT_NO_FATAL_FAILURE(cvreg({"import", demo + "cv_network_svc_snmp_demo.reg"}));
  }
}

// Runs `test` again in a namespace whose name server never answers and whose hosts file names
// this machine, so that only the senders' names ask the silent name server.
void runWithSilentNameServer(const std::string& test, const std::string& namespaceName) {
  if (auto why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  testsupport::NetNamespace ns(namespaceName + std::to_string(::getpid()));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  ns.writeEtcFile("hosts", "127.0.0.1 localhost " + std::string(host) + "\n");
  ns.writeEtcFile("nsswitch.conf", "hosts: files dns\n");
  ns.writeEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  const testsupport::CommandResult child = ns.runSelf("NetworkServicesStop." + test);
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

TEST(NetworkServicesStop, RecordsWaitingForANameAreStoredAtAStopWithTheirArrivalTime) {
  if (testsupport::isNamespaceChild()) {
    SilentMachine machine;
    ASSERT_NO_FATAL_FAILURE(importDemo(true));
    const std::uint16_t syslogPort = testsupport::freePort();
    const std::uint16_t snmpPort = testsupport::freePort();
    // Each of the first receptions of a kind in a minute is a line.
    ASSERT_NO_FATAL_FAILURE(setDword("", "debuglevel_ns", 4));
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "daemon_udp", 1));
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "daemon_tcp", 1));
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "port_udp", syslogPort));
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "port_tcp", syslogPort));
    ASSERT_NO_FATAL_FAILURE(setDword("\\snmp", "snmp_port", snmpPort));
    const std::string trap = testsupport::capturedTrap();
    ASSERT_FALSE(trap.empty());

    const auto output = machine.root.path() / "service.out";
    testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
    const auto console = [&] { return testsupport::readFile(output); };
    ASSERT_TRUE(
        testsupport::waitFor([] { return testsupport::readEvents({112}).size() == 3; }, 60s))
        << console();

    const std::int64_t sendingFrom = std::time(nullptr);
    std::vector<std::unique_ptr<Socket>> connections;
    for (int i = 0; i < kSendersPerKind; ++i) {
      Socket(SOCK_DGRAM, senderAddress(1, i).c_str()).sendTo(syslogPort, "<13>over UDP");
      Socket(SOCK_DGRAM, senderAddress(3, i).c_str()).sendTo(snmpPort, trap);
      auto& sender = connections.emplace_back(
          std::make_unique<Socket>(SOCK_STREAM, senderAddress(2, i).c_str()));
      ASSERT_TRUE(sender->connect(syslogPort));
      sender->send("<13>over TCP\n");
    }
    // Received (and waiting for the names), not only in the sockets.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          const std::string text = console();
          return testsupport::countOf(text, "UDP syslog ok") == kSendersPerKind &&
                 testsupport::countOf(text, "TCP syslog ok") == kSendersPerKind &&
                 testsupport::countOf(text, "Incoming trap is from trusted IP source") ==
                     kSendersPerKind;
        },
        60s))
        << console();
    const std::int64_t receivedBy = std::time(nullptr);
    ASSERT_EQ(service.stop(), 0) << console();

    const std::vector<el::EventRecord> messages = testsupport::readEvents({500});
    const std::vector<el::EventRecord> traps = testsupport::readEvents({600});
    ASSERT_EQ(messages.size(), 2u * kSendersPerKind) << console();
    ASSERT_EQ(traps.size(), static_cast<std::size_t>(kSendersPerKind)) << console();
    for (const el::EventRecord& record : messages) {
      SCOPED_TRACE(record.strings[0]);
      EXPECT_EQ(record.strings[0].rfind("127.0.", 0), 0u) << "the sender's address";
      EXPECT_GE(record.timeGenerated, sendingFrom);
      EXPECT_LE(record.timeGenerated, receivedBy) << "the time it arrived";
    }
    for (const el::EventRecord& record : traps) {
      SCOPED_TRACE(record.strings[2]);
      EXPECT_EQ(record.strings[2].rfind("127.0.3.", 0), 0u) << "the sender's address";
      EXPECT_GE(record.timeGenerated, sendingFrom);
      EXPECT_LE(record.timeGenerated, receivedBy) << "the time it arrived";
    }
    EXPECT_EQ(console().find("within 0 s"), std::string::npos) << console();
    const auto temp = brellix::paths::productTempFolder();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
      EXPECT_EQ(entry.path().filename().string().rfind("cv_networkservices_backup_", 0),
                std::string::npos)
          << "left to a buffer file: " << entry.path();
    }
    return;
  }
  runWithSilentNameServer("RecordsWaitingForANameAreStoredAtAStopWithTheirArrivalTime", "e-netsvc");
}

// Numbered messages "<13>message N" for N in [first, first + count), as one stream.
std::string numberedMessages(int first, int count) {
  std::string stream;
  for (int n = first; n < first + count; ++n) stream += "<13>message " + std::to_string(n) + "\n";
  return stream;
}

// What the event log holds of the numbered messages: how often each number is stored, and with
// which sender.
std::map<int, std::vector<std::string>> storedMessages() {
  std::map<int, std::vector<std::string>> stored;
  for (const el::EventRecord& record : testsupport::readEvents({500})) {
    if (record.strings.size() < 4 || record.strings[3].rfind("message ", 0) != 0) continue;
    stored[std::stoi(record.strings[3].substr(8))].push_back(record.strings[0]);
  }
  return stored;
}

// The numbers in [first, first + count) not stored exactly once with `sender`, as a text.
std::string notStoredOnce(const std::map<int, std::vector<std::string>>& stored, int first,
                          int count, const std::string& sender) {
  std::string wrong;
  for (int n = first; n < first + count; ++n) {
    auto found = stored.find(n);
    if (found == stored.end() || found->second != std::vector<std::string>{sender}) {
      wrong += " " + std::to_string(n);
    }
  }
  return wrong;
}

// One TCP sender that the silent name server cannot name, with more in flight than the service
// holds while it waits for the name: while it runs, every message is stored once its wait ends;
// at a stop, every message it had received is stored, also what it had read but not yet handed
// on; the lookups under way end with the service.
TEST(NetworkServicesStop, ASendersMessagesWaitingForItsNameAreAllStoredRunningAndStopped) {
  if (testsupport::isNamespaceChild()) {
    SilentMachine machine;
    ASSERT_NO_FATAL_FAILURE(importDemo(false));
    const std::uint16_t syslogPort = testsupport::freePort();
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "port_udp", syslogPort));
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "port_tcp", syslogPort));
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "syslog_maxmessages", 1'000'000));
    const auto output = machine.root.path() / "service.out";
    testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
    const auto console = [&] { return testsupport::readFile(output); };
    ASSERT_TRUE(
        testsupport::waitFor([] { return testsupport::readEvents({112}).size() == 2; }, 60s))
        << console();

    // Each burst is several reads long: the service holds the first read's messages for the
    // name and reads no further meanwhile.
    constexpr int kBurst = 1500;
    const std::string running = senderAddress(4, 0);
    Socket first(SOCK_STREAM, running.c_str());
    ASSERT_TRUE(first.connect(syslogPort));
    first.send(numberedMessages(0, kBurst));
    std::map<int, std::vector<std::string>> stored;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          stored = storedMessages();
          return stored.size() >= static_cast<std::size_t>(kBurst);
        },
        60s))
        << "stored " << stored.size() << " of " << kBurst << "\n"
        << console();
    EXPECT_EQ(notStoredOnce(stored, 0, kBurst, running), "") << "while running";

    // A sender the service has not named yet, stopped while it waits for the name.
    const std::string stopped = senderAddress(4, 1);
    Socket second(SOCK_STREAM, stopped.c_str());
    ASSERT_TRUE(second.connect(syslogPort));
    const std::string burst = numberedMessages(kBurst, kBurst);
    second.send(burst);
    // All of it reached the service's socket, and the service has read some of it.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          int unacknowledged = -1;
          const long unread = unreadOfConnection(second.localPort(), syslogPort);
          return ::ioctl(second.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
                 unread >= 0 && unread < static_cast<long>(burst.size());
        },
        60s))
        << console();
    ASSERT_EQ(service.stop(), 0) << console();
    stored = storedMessages();
    EXPECT_EQ(notStoredOnce(stored, kBurst, kBurst, stopped), "") << "at the stop";
    EXPECT_EQ(stored.size(), 2u * kBurst);
    EXPECT_EQ(console().find("did not end"), std::string::npos) << console();
    return;
  }
  runWithSilentNameServer("ASendersMessagesWaitingForItsNameAreAllStoredRunningAndStopped",
                          "e-netnam");
}

// Under a name server that never answers and a hosts file without this machine's name, the
// service listens and stops about as promptly as with a name server that answers, also when the
// stop comes during its start.
TEST(NetworkServicesStop, ASilentNameServerDelaysNeitherTheStartNorTheStop) {
  if (testsupport::isNamespaceChild()) {
    SilentMachine machine;
    ASSERT_NO_FATAL_FAILURE(importDemo(true));
    const std::uint16_t syslogPort = testsupport::freePort();
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "daemon_udp", 1));
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "daemon_tcp", 1));
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "port_udp", syslogPort));
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "port_tcp", syslogPort));
    ASSERT_NO_FATAL_FAILURE(setDword("\\snmp", "snmp_port", testsupport::freePort()));
    const auto output = machine.root.path() / "service.out";
    const auto console = [&] { return testsupport::readFile(output); };
    {
      // Each lookup of the machine's name waits 10 s for this name server.
      const auto started = std::chrono::steady_clock::now();
      testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
      ASSERT_TRUE(
          testsupport::waitFor([] { return testsupport::readEvents({112}).size() == 3; }, 60s))
          << console();
      EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << console();
      Socket sender(SOCK_STREAM, "127.0.0.1");
      ASSERT_TRUE(sender.connect(syslogPort)) << "listening";
      const auto stopping = std::chrono::steady_clock::now();
      ASSERT_EQ(service.stop(), 0) << console();
      EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s) << console();
    }
    // A stop at once, in the middle of the start.
    testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
    ASSERT_TRUE(testsupport::waitFor([&] { return !console().empty(); }, 30s));
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_EQ(service.stop(), 0) << console();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s) << console();
    return;
  }
  if (auto why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  testsupport::NetNamespace ns("e-netdns" + std::to_string(::getpid()));
  ns.writeEtcFile("hosts", "127.0.0.1 localhost\n");
  ns.writeEtcFile("nsswitch.conf", "hosts: files dns\n");
  ns.writeEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  const testsupport::CommandResult child =
      ns.runSelf("NetworkServicesStop.ASilentNameServerDelaysNeitherTheStartNorTheStop");
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

}  // namespace
