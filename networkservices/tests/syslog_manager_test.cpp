#include "networkservices/syslog_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "networkservices/tests/drop_lines.h"
#include "networkservices/tests/loopback_socket.h"
#include "networkservices/tests/second_net.h"
#include "testsupport/as_other_user.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::syslog {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::string senderIP;
  std::string senderHostname;
  int severity;
  std::string severityName;
  std::string facility;
  std::string text;
  std::int64_t timestamp;
};

class RecordingManager : public SyslogManager {
 public:
  // A window that lets every message of a test through; tests of the window set their own.
  explicit RecordingManager(Options options = {})
      : SyslogManager(withNoLookups(std::move(options))) {
    rateWindow().configure(1'000'000, 1, 2);
  }
  std::vector<Received> received;

  template <typename Condition>
  bool driveUntil(Condition condition, std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return condition();
      doEvents(10ms);
    }
    return true;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Received& r : received) out.push_back(r.text);
    return out;
  }
  // The messages received whose text starts with `prefix`.
  std::size_t countStartingWith(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(received.begin(), received.end(),
                      [&](const Received& r) { return r.text.starts_with(prefix); }));
  }

 protected:
  bool handOverMessage(const ReceivedSyslogMessage& m) override {
    received.push_back({std::string(m.senderIP), std::string(m.senderHostname), m.severityNumber,
                        std::string(m.severityName), std::string(m.facilityName),
                        std::string(m.messageText), m.timestamp});
    return true;
  }

 private:
  // Loopback senders need no resolver; the hostile-name test runs one of its own.
  static Options withNoLookups(Options options) {
    options.resolver.cache.localBroadcasts = [] { return std::vector<std::string>{}; };
    return options;
  }
};

// Loopback clients that must connect or fail the test.
class Client : public testsupport::LoopbackSocket {
 public:
  Client(int type, const char* from) : LoopbackSocket(type, from) {}
  void connect(std::uint16_t port) {
    ASSERT_TRUE(LoopbackSocket::connect(port)) << std::strerror(errno);
  }
};

TEST(SyslogManager, ReceivesLoggerMessagesOverUdpAndTcp) {
  RecordingManager manager;
  ASSERT_EQ(manager.setUdpListener(0, true), 0) << manager.udpLastError();
  ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
  // Unchanged settings change nothing.
  EXPECT_EQ(manager.setUdpListener(0, true), -1);
  EXPECT_EQ(manager.setTcpListener(0, true), -1);

  const std::string udpPort = std::to_string(manager.udpBoundPort());
  const std::string tcpPort = std::to_string(manager.tcpBoundPort());
  struct Send {
    std::vector<std::string> argv;
    std::string facility;
    std::string severity;
    std::string textEnd;
  };
  const std::vector<Send> sends = {
      {{"logger", "--rfc3164", "-n", "127.0.0.1", "-P", udpPort, "-d", "-p", "auth.crit", "-t", "t",
        "udp 3164"},
       "auth/security",
       "crit",
       "t: udp 3164"},
      {{"logger", "-n", "127.0.0.1", "-P", udpPort, "-d", "-p", "local3.info", "udp 5424"},
       "local3",
       "info",
       "udp 5424"},
      {{"logger", "--rfc3164", "-n", "127.0.0.1", "-P", tcpPort, "-T", "-p", "mail.err", "-t", "t",
        "tcp trailer"},
       "mail",
       "error",
       "t: tcp trailer"},
      {{"logger", "--octet-count", "-n", "127.0.0.1", "-P", tcpPort, "-T", "-p", "user.debug",
        "tcp octets"},
       "kern/user",
       "debug",
       "tcp octets"},
  };
  for (const Send& send : sends) {
    SCOPED_TRACE(send.argv.back());
    std::size_t before = manager.received.size();
    testsupport::ChildProcess logger(send.argv);
    ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() > before; }));
    auto outcome = logger.wait();
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    const Received& r = manager.received.back();
    EXPECT_EQ(r.facility, send.facility);
    EXPECT_EQ(r.severityName, send.severity);
    EXPECT_EQ(r.senderIP, "127.0.0.1");
    ASSERT_GE(r.text.size(), send.textEnd.size());
    EXPECT_EQ(r.text.substr(r.text.size() - send.textEnd.size()), send.textEnd) << r.text;
  }
  EXPECT_EQ(manager.received.size(), sends.size());
}

TEST(SyslogManager, TakesTenThousandLoggerMessagesPerProtocol) {
  testsupport::TempDir dir;
  RecordingManager manager;
  ASSERT_EQ(manager.setUdpListener(0, true), 0) << manager.udpLastError();
  ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
  const int kCount = 10000;
  for (const std::string proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    auto file = dir.path() / (proto + ".txt");
    {
      std::ofstream out(file);
      for (int i = 0; i < kCount; ++i) out << proto << " message " << i << "\n";
    }
    manager.received.clear();
    const std::uint16_t port = proto == "udp" ? manager.udpBoundPort() : manager.tcpBoundPort();
    // The receiver's socket buffer takes the whole burst, so the sender need not be paced.
    testsupport::ChildProcess logger({"logger", "--rfc3164", "-n", "127.0.0.1", "-P",
                                      std::to_string(port), proto == "udp" ? "-d" : "-T", "-p",
                                      "local3.notice", "-t", "bulk", "-f", file.string()});
    EXPECT_TRUE(manager.driveUntil([&] { return manager.received.size() >= kCount; }, 120s))
        << manager.received.size();
    auto outcome = logger.wait();
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    std::set<std::string> texts;
    for (const Received& r : manager.received) {
      EXPECT_EQ(r.facility, "local3");
      EXPECT_EQ(r.severityName, "notice");
      texts.insert(r.text.substr(r.text.find("bulk: ") + 6));
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(texts.count(proto + " message 0"), 1u);
    EXPECT_EQ(texts.count(proto + " message 9999"), 1u);
  }
}

TEST(SyslogManager, FramesEachTcpConnectionOnItsOwn) {
  RecordingManager manager;
  ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
  std::uint16_t port = manager.tcpBoundPort();
  Client a(SOCK_STREAM, "127.0.0.1");
  Client b(SOCK_STREAM, "127.0.0.1");
  a.connect(port);
  b.connect(port);
  ASSERT_TRUE(manager.driveUntil([&] { return manager.tcpConnectionCount() == 2; }));

  // The server reads between two sends, so the segments usually arrive one by one (the framer's
  // own test covers every cut).
  auto step = [&](Client& client, const std::string& data) {
    client.send(data);
    manager.doEvents(20ms);
  };
  step(a, "<13>a1 begins");
  step(b, "<14>b1 whole\n");
  step(a, " and ends\n");  // the rest of a1, after b's message
  step(b, "<15>b2 split ");
  step(a, "\n<16>a2");  // a chunk that begins with the trailer
  step(b, "over segments\n<17>b3 without line end");
  step(a, "\n");
  b.close();  // b3 arrives with the close
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 5; }))
      << ::testing::PrintToString(manager.texts());
  std::vector<std::string> fromA;
  std::vector<std::string> fromB;
  for (const Received& r : manager.received) {
    (r.severity == 5 || r.severity == 0 ? fromA : fromB).push_back(r.text);
  }
  EXPECT_EQ(fromA, (std::vector<std::string>{"a1 begins and ends", "a2"}));
  EXPECT_EQ(fromB, (std::vector<std::string>{"b1 whole", "b2 split over segments",
                                             "b3 without line end"}));
}

TEST(SyslogManager, AcceptsOnlyAuthorisedSendersAndFollowsChanges) {
  RecordingManager manager;
  ASSERT_TRUE(manager.addressFilter().addInclude("127.0.0.2", 32).isOk());
  manager.rateWindow().configure(1000, 1, 2);
  ASSERT_EQ(manager.setUdpListener(0, true), 0);
  ASSERT_EQ(manager.setTcpListener(0, true), 0);
  Client two(SOCK_DGRAM, "127.0.0.2");
  Client three(SOCK_DGRAM, "127.0.0.3");
  three.sendTo(manager.udpBoundPort(), "<13>from three");
  two.sendTo(manager.udpBoundPort(), "<13>from two");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 1; }));
  Client tcpThree(SOCK_STREAM, "127.0.0.3");
  tcpThree.connect(manager.tcpBoundPort());
  EXPECT_TRUE(manager.driveUntil([&] { return tcpThree.isClosedByPeer(); }));
  Client tcpTwo(SOCK_STREAM, "127.0.0.2");
  tcpTwo.connect(manager.tcpBoundPort());
  ASSERT_TRUE(manager.driveUntil([&] { return manager.tcpConnectionCount() == 1; }));

  // The configuration now authorises only .3: .2 is refused, its open connection closed.
  manager.addressFilter().clear();
  ASSERT_TRUE(manager.addressFilter().addInclude("127.0.0.3", 32).isOk());
  two.sendTo(manager.udpBoundPort(), "<13>from two again");
  tcpTwo.send("<13>tcp from two\n");
  EXPECT_TRUE(manager.driveUntil([&] { return tcpTwo.isClosedByPeer(); }));
  three.sendTo(manager.udpBoundPort(), "<13>from three again");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 2; }));
  manager.doEvents(50ms);
  ASSERT_EQ(manager.received.size(), 2u);
  EXPECT_EQ(manager.received[0].senderIP, "127.0.0.2");
  EXPECT_EQ(manager.received[0].text, "from two");
  EXPECT_EQ(manager.received[1].senderIP, "127.0.0.3");
  EXPECT_EQ(manager.received[1].text, "from three again");
}

TEST(SyslogManager, CountsMessagesNotSegmentsInTheWindow) {
  std::int64_t now = 1'700'000'000;
  SyslogManager::Options options;
  options.clock = [&now] { return now; };
  RecordingManager manager(options);
  manager.rateWindow().configure(2, 2, 2);
  ASSERT_EQ(manager.setTcpListener(0, true), 0);
  Client client(SOCK_STREAM, "127.0.0.1");
  client.connect(manager.tcpBoundPort());
  client.send("<13>1\n<13>2\n<13>3\n");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 2; }));
  now += 3;
  client.send("<13>4\n<13>5\n<13>6\n");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 4; }));
  manager.doEvents(50ms);
  EXPECT_EQ(manager.texts(), (std::vector<std::string>{"1", "2", "4", "5"}));
}

TEST(SyslogManager, EachMessageCarriesTheSecondItsReadArrivedIn) {
  std::int64_t now = 1'700'000'000;
  SyslogManager::Options options;
  options.clock = [&now] { return now; };
  RecordingManager manager(options);
  ASSERT_EQ(manager.setUdpListener(0, true), 0);
  ASSERT_EQ(manager.setTcpListener(0, true), 0);
  Client tcp(SOCK_STREAM, "127.0.0.1");
  tcp.connect(manager.tcpBoundPort());
  Client udp(SOCK_DGRAM, "127.0.0.1");
  tcp.send("<13>a\n<13>b\n");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 2; }));
  now += 1;
  tcp.send("<13>c\n");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 3; }));
  now += 1;
  udp.sendTo(manager.udpBoundPort(), "<13>d");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 4; }));
  now += 1;
  udp.sendTo(manager.udpBoundPort(), "<13>e");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 5; }));
  std::vector<std::int64_t> seconds;
  for (const Received& r : manager.received) seconds.push_back(r.timestamp - 1'700'000'000);
  EXPECT_EQ(manager.texts(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{0, 0, 1, 2, 3}));
}

// Senders 127.0.0.2 and 127.0.0.3 have names of their own; the lookup of .3 answers only once
// the test opens its gate (or the lookup is stopped).
class GatedNames {
 public:
  ~GatedNames() { open(); }
  std::function<std::string(const std::string&, std::stop_token)> lookup() {
    return [gate = gate_](const std::string& address, std::stop_token stop) {
      if (address == "127.0.0.3") {
        std::unique_lock lock(gate->mutex);
        if (!gate->opened.wait(lock, stop, [&] { return gate->isOpen; })) return address;
      }
      return address == "127.0.0.2" ? std::string("two.example") : std::string("three.example");
    };
  }
  void open() {
    std::scoped_lock lock(gate_->mutex);
    gate_->isOpen = true;
    gate_->opened.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable_any opened;
    bool isOpen = false;  // guarded by mutex
  };
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST(SyslogManager, MessagesOfOneReadCarryTheirOwnSendersNameAndSecond) {
  GatedNames names;
  std::int64_t now = 1'700'000'000;
  SyslogManager::Options options;
  options.clock = [&now] { return now; };
  options.resolver.lookup = names.lookup();
  options.resolver.maxWait = 120s;  // the gate, not the wait, releases the held messages
  RecordingManager manager(options);
  ASSERT_EQ(manager.setUdpListener(0, true), 0);
  Client two(SOCK_DGRAM, "127.0.0.2");
  Client three(SOCK_DGRAM, "127.0.0.3");
  two.sendTo(manager.udpBoundPort(), "<13>two first");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 1; }));

  // Loopback datagrams are queued as they are sent, so the four are read together: .2's name is
  // known, .3's is not; .3's messages wait, .2's go on.
  two.sendTo(manager.udpBoundPort(), "<13>two a");
  three.sendTo(manager.udpBoundPort(), "<13>three a");
  two.sendTo(manager.udpBoundPort(), "<13>two b");
  three.sendTo(manager.udpBoundPort(), "<13>three b");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 3; }));
  now += 5;
  names.open();
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 5; }))
      << ::testing::PrintToString(manager.texts());
  now += 1;
  three.sendTo(manager.udpBoundPort(), "<13>three c");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 6; }));

  EXPECT_EQ(manager.texts(), (std::vector<std::string>{"two first", "two a", "two b", "three a",
                                                       "three b", "three c"}));
  const std::vector<std::string> expectedNames = {"two.example",   "two.example",
                                                  "two.example",   "three.example",
                                                  "three.example", "three.example"};
  for (std::size_t i = 0; i < manager.received.size(); ++i) {
    SCOPED_TRACE(manager.received[i].text);
    EXPECT_EQ(manager.received[i].senderHostname, expectedNames[i]);
    EXPECT_EQ(manager.received[i].timestamp - 1'700'000'000, i < 5 ? 0 : 6)
        << "a message keeps the second it was received in, however long it waited";
  }
}

// A stop while a sender's messages wait for its name and the receiver has read more of its
// stream than it has handed on: every message is handed on once, in order, with the address.
TEST(SyslogManager, AStopHandsOnEveryMessageWaitingForANameAndEveryByteRead) {
  GatedNames names;
  SyslogManager::Options options;
  options.resolver.lookup = names.lookup();
  options.resolver.maxWait = 120s;
  RecordingManager manager(options);
  ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
  Client client(SOCK_STREAM, "127.0.0.3");
  client.connect(manager.tcpBoundPort());
  // Several reads' worth, all in the receiver's socket before it reads.
  constexpr int kCount = 1500;
  std::string stream;
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    expected.push_back("message " + std::to_string(10000 + i));
    stream += "<13>" + expected.back() + "\n";
  }
  client.send(stream);
  // Reading pauses once enough messages wait for the name.
  ASSERT_TRUE(manager.driveUntil([&] { return manager.heldMessageCount() >= 128; }));
  EXPECT_TRUE(manager.received.empty());

  manager.shutdown();
  const std::vector<std::string> texts = manager.texts();
  const auto [got, wanted] =
      std::mismatch(texts.begin(), texts.end(), expected.begin(), expected.end());
  EXPECT_TRUE(got == texts.end() && wanted == expected.end())
      << texts.size() << " of " << kCount
      << " handed on; the first difference: " << (got == texts.end() ? "(none)" : *got) << " for "
      << (wanted == expected.end() ? "(none)" : *wanted);
  for (const Received& r : manager.received) {
    ASSERT_EQ(r.senderHostname, "127.0.0.3") << r.text;
  }
}

TEST(SyslogManager, ReportsAPortInUseAndStopsCleanly) {
  RecordingManager holder;
  ASSERT_EQ(holder.setUdpListener(0, true), 0);
  ASSERT_EQ(holder.setTcpListener(0, true), 0);
  RecordingManager manager;
  EXPECT_EQ(manager.setUdpListener(holder.udpBoundPort(), true), EADDRINUSE);
  EXPECT_EQ(manager.setTcpListener(holder.tcpBoundPort(), true), EADDRINUSE);
  EXPECT_TRUE(manager.isUdpActive());  // kept as asked, tried again at the next change
  holder.shutdown();
  EXPECT_TRUE(holder.isShuttingDown());
  EXPECT_FALSE(holder.isUdpActive());
  EXPECT_EQ(holder.udpBoundPort(), 0);
}

TEST(SyslogManager, PiecesOfALongMessageKeepItsPriorityAndSender) {
  RecordingManager manager;
  ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
  // 2,048 bytes per piece: the first holds "<11>" and 2,044 bytes of text.
  const std::string text(2044 + 2048 + 100, 'x');
  struct Case {
    const char* name;
    std::string stream;
  };
  const std::vector<Case> cases = {
      {"line feed", "<11>" + text + "\n<13>next\n"},
      {"octet count", std::to_string(text.size() + 4) + " <11>" + text + "8 <13>next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager.received.clear();
    Client client(SOCK_STREAM, "127.0.0.1");
    client.connect(manager.tcpBoundPort());
    client.send(c.stream);
    ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 4; }))
        << ::testing::PrintToString(manager.texts());
    std::string whole;
    for (std::size_t i = 0; i < 3; ++i) {
      const Received& r = manager.received[i];
      SCOPED_TRACE("piece " + std::to_string(i));
      EXPECT_EQ(r.facility, "kern/user");
      EXPECT_EQ(r.severityName, "error");
      EXPECT_EQ(r.severity, 3);
      EXPECT_EQ(r.senderIP, "127.0.0.1");
      whole += r.text;
    }
    EXPECT_EQ(whole, text) << "the pieces hold the whole text, without the priority";
    EXPECT_EQ(manager.received[3].text, "next");
    EXPECT_EQ(manager.received[3].severityName, "notice") << "the next message has its own";
  }
}

TEST(SyslogManager, DataTheSystemHoldsAtAStopIsHandedOver) {
  RecordingManager manager;
  ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
  Client client(SOCK_STREAM, "127.0.0.1");
  client.connect(manager.tcpBoundPort());
  ASSERT_TRUE(manager.driveUntil([&] { return manager.tcpConnectionCount() == 1; }));
  client.send("<13>last words\n<13>and a last line without its end");
  // Acknowledged by the receiving side: the data waits in the server's socket, unread.
  ASSERT_TRUE(testsupport::waitFor([&] {
    int unacknowledged = -1;
    return ::ioctl(client.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  }));
  manager.shutdown();
  EXPECT_EQ(manager.texts(),
            (std::vector<std::string>{"last words", "and a last line without its end"}));
}

// 256 connections, the most the server keeps open, from 16 senders of the second net (one
// sender may hold only a share of them).
std::vector<std::unique_ptr<Client>> fillConnections(RecordingManager& manager) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < network::TcpServer::kDefaultMaxConnections; ++i) {
    const std::string from = testsupport::secondNetAddress(1 + i % 16);
    clients.push_back(std::make_unique<Client>(SOCK_STREAM, from.c_str()));
    clients.back()->connect(manager.tcpBoundPort());
  }
  EXPECT_TRUE(manager.driveUntil([&] {
    return manager.tcpConnectionCount() ==
           static_cast<std::size_t>(network::TcpServer::kDefaultMaxConnections);
  }));
  return clients;
}

TEST(SyslogManager, AtTheConnectionLimitTheIdlestGivesWayOrTheNewcomerIsRefused) {
  if (!testsupport::isNamespaceChild()) return testsupport::runInSecondNet();
  for (const bool isIdleEnough : {true, false}) {
    SCOPED_TRACE(isIdleEnough ? "an idle connection gives way" : "the newcomer is refused");
    SyslogManager::Options options;
    options.minIdleForTakeover = isIdleEnough ? 0ms : std::chrono::milliseconds(1h);
    RecordingManager manager(options);
    std::vector<std::string> lines;
    manager.setLog({{}, [&](std::int32_t, const std::string& text) { lines.push_back(text); }});
    ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
    auto clients = fillConnections(manager);
    // Every connection but the first has sent something since.
    for (std::size_t i = 1; i < clients.size(); ++i) clients[i]->send("<13>busy\n");
    ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == clients.size() - 1; }));

    // Of a sender that holds its fair share already: only an idle connection makes room.
    Client newcomer(SOCK_STREAM, testsupport::secondNetAddress(1).c_str());
    newcomer.connect(manager.tcpBoundPort());
    if (isIdleEnough) {
      newcomer.send("<13>from the newcomer\n");
      ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == clients.size(); }));
      EXPECT_EQ(manager.received.back().text, "from the newcomer");
      EXPECT_TRUE(manager.driveUntil([&] { return clients.front()->isClosedByPeer(); }))
          << "the idlest connection made room";
      EXPECT_EQ(manager.tcpConnectionCount(), clients.size());
    } else {
      EXPECT_TRUE(manager.driveUntil([&] { return newcomer.isClosedByPeer(); }))
          << "refused at once, not left looking open";
      EXPECT_FALSE(clients.front()->isClosedByPeer());
    }
    const std::string expected = isIdleEnough ? "to make room for a connection from 10.9.0.1"
                                              : "none has been idle for 3600000 ms";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(expected) != std::string::npos;
    })) << ::testing::PrintToString(lines);
  }
}

// A manager on a clock the test moves, and the lines it logs.
struct LoggedManager {
  LoggedManager() : manager(withClock(clock)) {
    manager.setLog({{}, [this](std::int32_t, const std::string& text) { lines.push_back(text); }});
  }
  static SyslogManager::Options withClock(std::int64_t& clock) {
    SyslogManager::Options options;
    options.clock = [&clock] { return clock; };
    return options;
  }
  std::int64_t clock = 1'700'000'000;
  std::vector<std::string> lines;
  RecordingManager manager;
};

// A connection refused for its address is said as such and counted for no sender, also when its
// socket was closed before the connection was accepted; an authorised one whose socket is gone
// counts for its account where the kernel still names it, else for the unknown local account,
// and says so.
TEST(SyslogManager, AConnectionRefusedForItsAddressCountsForNoSender) {
  LoggedManager logged;
  RecordingManager& manager = logged.manager;
  const std::vector<std::string>& lines = logged.lines;
  ASSERT_TRUE(manager.addressFilter().addInclude("127.0.0.2", 32).isOk());
  ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
  for (const char* from : {"127.0.0.3", "127.0.0.2"}) {
    Client client(SOCK_STREAM, from);
    client.connect(manager.tcpBoundPort());
    client.send("<13>written and closed\n");
  }  // both closed before the manager accepts them
  ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 1; }))
      << ::testing::PrintToString(lines);
  ASSERT_TRUE(manager.driveUntil([&] {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("TCP connection refused: 127.0.0.3:");
    });
  })) << ::testing::PrintToString(lines);
  std::size_t counted = 0;
  for (const std::string& line : lines) {
    if (line.find("counts as the sender") == std::string::npos) continue;
    ++counted;
    EXPECT_NE(line.find("from 127.0.0.2 is not known"), std::string::npos) << line;
  }
  EXPECT_LE(counted, 1u) << ::testing::PrintToString(lines);
}

// One sender keeps 300 connections open with a byte now and then, never idle: it holds only its
// share, the others' messages still get in, and its refusals take two log lines, not 268.
TEST(SyslogManager, OneSendersTricklingConnectionsLeaveRoomForTheOthers) {
  if (!testsupport::isNamespaceChild()) return testsupport::runInSecondNet();
  LoggedManager logged;
  RecordingManager& manager = logged.manager;
  const std::vector<std::string>& lines = logged.lines;
  ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
  std::vector<std::unique_ptr<Client>> greedy;
  for (int i = 0; i < 300; ++i) {
    greedy.push_back(
        std::make_unique<Client>(SOCK_STREAM, testsupport::secondNetAddress(66).c_str()));
    greedy.back()->connect(manager.tcpBoundPort());
    greedy.back()->send("<");
  }
  const auto closedCount = [&] {
    return std::count_if(greedy.begin(), greedy.end(),
                         [](const auto& c) { return c->isClosedByPeer(); });
  };
  const std::size_t share = network::TcpServer::kDefaultMaxConnectionsPerAddress;
  ASSERT_TRUE(manager.driveUntil([&] {
    return closedCount() == static_cast<long>(greedy.size() - share);
  })) << closedCount();
  EXPECT_EQ(manager.tcpConnectionCount(), share);

  std::vector<std::unique_ptr<Client>> others;
  for (const std::string& from : {std::string("127.0.0.1"), testsupport::secondNetAddress(2),
                                  testsupport::secondNetAddress(3)}) {
    others.push_back(std::make_unique<Client>(SOCK_STREAM, from.c_str()));
    others.back()->connect(manager.tcpBoundPort());
    others.back()->send("<13>from " + from + "\n");
  }
  ASSERT_TRUE(manager.driveUntil([&] { return manager.countStartingWith("from ") == 3; }))
      << manager.received.size();
  // What each refused connection had sent by then was read.
  EXPECT_EQ(manager.countStartingWith("<"), greedy.size() - share);
  for (const auto& c : greedy) {
    if (!c->isClosedByPeer()) c->send("13>a trickle\n");
  }
  ASSERT_TRUE(manager.driveUntil([&] { return manager.countStartingWith("a trickle") == share; }));

  logged.clock += 61;
  manager.doEvents(0ms);
  std::vector<std::string> aboutGreedy;
  for (const std::string& line : lines) {
    if (line.find("10.9.0.66") != std::string::npos) aboutGreedy.push_back(line);
  }
  const std::string summary = "Refused " + std::to_string(greedy.size() - share - 1) +
                              " more connections from 10.9.0.66 in the last 60 seconds";
  ASSERT_EQ(aboutGreedy.size(), 2u) << ::testing::PrintToString(aboutGreedy);
  EXPECT_NE(aboutGreedy[0].find("32 connections from 10.9.0.66 are open"), std::string::npos)
      << aboutGreedy[0];
  EXPECT_NE(aboutGreedy[1].find(summary), std::string::npos) << aboutGreedy[1];
}

// A burst beyond the socket's receive buffer: every datagram is either received or counted in
// the drop line, and the drops of one burst are one line.
TEST(SyslogManager, DatagramsTheSocketDroppedAreCountedInOneLine) {
  SyslogManager::Options options;
  options.udpReceiveBufferBytes = 2048;
  RecordingManager manager(options);
  std::vector<std::string> lines;
  manager.setLog({{}, [&](std::int32_t, const std::string& text) { lines.push_back(text); }});
  ASSERT_EQ(manager.setUdpListener(0, true), 0) << manager.udpLastError();
  constexpr std::size_t kSent = 300;
  testsupport::LoopbackSocket sender(SOCK_DGRAM);
  // Nothing is read meanwhile: the socket keeps what its buffer holds.
  for (std::size_t i = 0; i < kSent; ++i) {
    sender.sendTo(manager.udpBoundPort(), "<13>burst " + std::to_string(i));
  }
  const auto droppedInLines = [&] {
    return testsupport::dropLines(lines, "syslog datagrams").dropped;
  };
  manager.driveUntil([&] { return manager.received.size() + droppedInLines() >= kSent; }, 10s);
  EXPECT_GT(droppedInLines(), 0u) << ::testing::PrintToString(lines);
  EXPECT_EQ(manager.received.size() + droppedInLines(), kSent) << ::testing::PrintToString(lines);
  EXPECT_EQ(testsupport::dropLines(lines, "syslog datagrams").count, 1u)
      << ::testing::PrintToString(lines);
}

// What the UDP socket holds when the listener stops is read and handed over, not dropped with
// the socket unseen.
TEST(SyslogManager, AStopReadsWhatTheUdpSocketHolds) {
  RecordingManager manager;
  ASSERT_EQ(manager.setUdpListener(0, true), 0) << manager.udpLastError();
  constexpr std::size_t kSent = 50;
  testsupport::LoopbackSocket sender(SOCK_DGRAM);
  // A loopback datagram is in the receiver's socket when sendto returns.
  for (std::size_t i = 0; i < kSent; ++i) {
    sender.sendTo(manager.udpBoundPort(), "<13>held " + std::to_string(i));
  }
  manager.shutdown();
  ASSERT_EQ(manager.received.size(), kSent);
  EXPECT_EQ(manager.received.back().text, "held " + std::to_string(kSent - 1));
}

// A local user may send from every address of 127.0.0.0/8: one account's connections from
// 127.0.0.2-9 fill no more than one sender's share, and another sender's messages are stored;
// the refusals of the account are one sender's in the log.
TEST(SyslogManager, OneLocalAccountIsOneSenderAcrossTheLoopbackNetAndLocksNoOtherOut) {
  if (!testsupport::isNamespaceChild()) return testsupport::runInSecondNet();
  LoggedManager logged;
  RecordingManager& manager = logged.manager;
  const std::vector<std::string>& lines = logged.lines;
  ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
  std::vector<std::unique_ptr<Client>> local;
  for (int i = 0; i < network::TcpServer::kDefaultMaxConnections; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 8);
    local.push_back(std::make_unique<Client>(SOCK_STREAM, from.c_str()));
    local.back()->connect(manager.tcpBoundPort());
    local.back()->send("<");
  }
  const std::size_t share = network::TcpServer::kDefaultMaxConnectionsPerAddress;
  const auto closedCount = [&] {
    return static_cast<std::size_t>(std::count_if(
        local.begin(), local.end(), [](const auto& c) { return c->isClosedByPeer(); }));
  };
  ASSERT_TRUE(manager.driveUntil([&] { return closedCount() == local.size() - share; }))
      << closedCount() << " of the loopback net's connections closed";

  Client other(SOCK_STREAM, testsupport::secondNetAddress(5).c_str());
  other.connect(manager.tcpBoundPort());
  other.send("<13>from another sender\n");
  ASSERT_TRUE(manager.driveUntil([&] { return manager.countStartingWith("from ") == 1; }))
      << ::testing::PrintToString(lines);
  const auto fromOther =
      std::find_if(manager.received.begin(), manager.received.end(),
                   [](const Received& r) { return r.text == "from another sender"; });
  ASSERT_NE(fromOther, manager.received.end());
  EXPECT_EQ(fromOther->senderIP, "10.9.0.5");

  logged.clock += 61;
  manager.doEvents(0ms);
  const std::string account = "local uid " + std::to_string(::geteuid());
  std::size_t aboutAccount = 0;
  for (const std::string& line : lines) {
    if (line.find(account) != std::string::npos) ++aboutAccount;
  }
  EXPECT_EQ(aboutAccount, 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("Refused " + std::to_string(local.size() - share - 1) +
                     " more connections from " + account) != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

// An address of either family with its port ("127.0.0.1", "::ffff:127.0.0.1").
sockaddr_storage endpointOf(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  if (address.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr), 1) << address;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &v4.sin_addr), 1) << address;
  }
  return storage;
}

socklen_t lengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Connections of another local account, made by a child process running as nobody to `to`, from
// the addresses `from` in turn (from what the system picks when there are none), bound to
// `device` when one is named (SO_BINDTODEVICE, open to every user), each with a byte of a
// message: open until the object ends.
class NobodysConnections : public testsupport::HoldingChild {
 public:
  NobodysConnections(const sockaddr_storage& to, const std::vector<sockaddr_storage>& from,
                     int count, const char* device = nullptr)
      : HoldingChild(testsupport::kNobodyUid, testsupport::kNogroupGid, [&] {
          bool isMade = true;
          for (int i = 0; i < count; ++i) {
            const int fd = ::socket(to.ss_family, SOCK_STREAM, 0);
            const sockaddr_storage* source = from.empty() ? nullptr : &from[i % from.size()];
            if (fd < 0 ||
                (device != nullptr &&
                 ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device,
                              static_cast<socklen_t>(std::strlen(device))) != 0) ||
                (source != nullptr &&
                 ::bind(fd, reinterpret_cast<const sockaddr*>(source), lengthOf(*source)) != 0) ||
                ::connect(fd, reinterpret_cast<const sockaddr*>(&to), lengthOf(to)) != 0 ||
                ::send(fd, "<", 1, MSG_NOSIGNAL) != 1) {
              isMade = false;
            }
          }
          return isMade;
        }) {}
};

// Another local account holds more connections than its share, in each form a local connection
// can take: from many loopback addresses, from an IPv6 socket through v4-mapped addresses, to
// the host's second address in a subnet (which comes from its first), and with its sockets bound
// to the loopback device or to the device of the host's addresses. Root's senders then use the
// same address: one long connection that goes on sending once it is accepted, `logger -T`
// (connect, write, close: its socket is gone when the receiver asks who owns it) and `logger -T`
// to the v4-mapped form of the address. Every message of root's is stored, no refusal names a
// sender that any of root's connections counts for, and the other account is held to its own
// share.
TEST(SyslogManager, NoLocalAccountTakesAnothersShareWhateverAddressFormItUses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  if (!testsupport::isNamespaceChild()) return testsupport::runOnTwoAddressHost();
  struct Holder {
    const char* form;
    std::string target;  // the receiver's address that nobody and root connect to
    std::vector<std::string> from;
    const char* device = nullptr;  // nobody's sockets are bound to it
  };
  const std::string second = testsupport::kSecondHostAddress;
  std::vector<Holder> holders = {
      {"IPv4 from 127.0.0.2-9", "127.0.0.1", {}},
      {"IPv6 through v4-mapped addresses", "::ffff:127.0.0.1", {}},
      {"IPv4 to the host's second address", second, {}},
      {"IPv4 bound to the loopback device", "127.0.0.1", {}, "lo"},
      {"IPv6 bound to the loopback device, through a v4-mapped address",
       "::ffff:127.0.0.1",
       {},
       "lo"},
      {"IPv4 bound to the device of the host's addresses", second, {}, "cvfirst"},
  };
  for (int i = 2; i <= 9; ++i) {
    holders[0].from.push_back("127.0.0." + std::to_string(i));
    holders[1].from.push_back("::ffff:127.0.0." + std::to_string(i));
  }
  constexpr int kPerSender = 30;
  const std::size_t share = network::TcpServer::kDefaultMaxConnectionsPerAddress;
  const std::string nobodysSender = "local uid " + std::to_string(testsupport::kNobodyUid);
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.form);
    LoggedManager logged;
    RecordingManager& manager = logged.manager;
    const std::vector<std::string>& lines = logged.lines;
    ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
    const std::uint16_t port = manager.tcpBoundPort();
    std::vector<sockaddr_storage> from;
    for (const std::string& address : holder.from) from.push_back(endpointOf(address, 0));
    NobodysConnections nobody(endpointOf(holder.target, port), from, static_cast<int>(share) + 8,
                              holder.device);
    ASSERT_TRUE(manager.driveUntil([&] { return nobody.state() != 0; }));
    ASSERT_EQ(nobody.state(), 'y') << "nobody's connections failed";
    ASSERT_TRUE(manager.driveUntil([&] { return manager.tcpConnectionCount() == share; }))
        << manager.tcpConnectionCount() << "\n"
        << ::testing::PrintToString(lines);

    // Root's long connection is accepted (a refused one would have its first message read and
    // be closed) and sends the rest afterwards, beside the loggers.
    const std::string v4 =
        holder.target.starts_with("::ffff:") ? holder.target.substr(7) : holder.target;
    Client longConnection(SOCK_STREAM, nullptr);
    const sockaddr_storage to = endpointOf(v4, port);
    ASSERT_EQ(::connect(longConnection.fd(), reinterpret_cast<const sockaddr*>(&to), lengthOf(to)),
              0)
        << std::strerror(errno);
    longConnection.send("<13>long 0\n");
    ASSERT_TRUE(manager.driveUntil([&] { return manager.countStartingWith("long 0") == 1; }))
        << ::testing::PrintToString(lines);
    ASSERT_EQ(manager.tcpConnectionCount(), share + 1) << "root's long connection was refused\n"
                                                       << ::testing::PrintToString(lines);
    static const std::regex kNumbered("(long|closed|mapped) ([0-9]+)$");
    std::set<std::string> stored;
    const auto storedAtLeast = [&](std::size_t count) {
      stored.clear();
      std::smatch match;
      for (const Received& r : manager.received) {
        if (std::regex_search(r.text, match, kNumbered)) stored.insert(match[0].str());
      }
      return stored.size() >= count;
    };
    // In waves of a few loggers: root's closed sockets, whose account the kernel no longer
    // names, share one sender's places among themselves.
    constexpr int kWave = 5;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> loggers;
    for (int i = 0; i < kPerSender; ++i) {
      if (i > 0) longConnection.send("<13>long " + std::to_string(i) + "\n");
      for (const auto& [kind, address] :
           {std::pair<std::string, std::string>{"closed", v4}, {"mapped", "::ffff:" + v4}}) {
        loggers.push_back(std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"logger", "-T", "-n", address, "-P", std::to_string(port),
                                     "-t", "root", kind + " " + std::to_string(i)}));
      }
      if ((i + 1) % kWave != 0) continue;
      const std::size_t expected = 3u * static_cast<std::size_t>(i + 1);
      ASSERT_TRUE(manager.driveUntil([&] { return storedAtLeast(expected); }))
          << stored.size() << " of " << expected << " stored\n"
          << ::testing::PrintToString(lines);
    }
    for (auto& logger : loggers) {
      const auto outcome = logger->wait();
      EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    }
    EXPECT_FALSE(longConnection.isClosedByPeer());

    // The minute's counts are written too: every refusal, first line or count, is nobody's.
    logged.clock += 61;
    manager.doEvents(0ms);
    static const std::regex kRefusedSender(
        "connections from (.+) are open|Refused [0-9]+ more connections? from (.+) in the last");
    std::size_t nobodysRefusals = 0;
    for (const std::string& line : lines) {
      std::smatch match;
      if (!std::regex_search(line, match, kRefusedSender)) continue;
      const std::string sender = match[1].matched ? match[1].str() : match[2].str();
      EXPECT_EQ(sender, nobodysSender) << line;
      ++nobodysRefusals;
    }
    EXPECT_GE(nobodysRefusals, 1u) << ::testing::PrintToString(lines);
    const std::string nobodyIsFull =
        std::to_string(share) + " connections from " + nobodysSender + " are open";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(nobodyIsFull) != std::string::npos;
    })) << ::testing::PrintToString(lines);
  }
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(SyslogManager, LeavesNoDescriptorBehind) {
  const std::size_t before = openDescriptors();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RecordingManager manager;
    ASSERT_EQ(manager.setUdpListener(0, true), 0);
    ASSERT_EQ(manager.setTcpListener(0, true), 0);
    Client a(SOCK_STREAM, "127.0.0.1");
    Client b(SOCK_STREAM, "127.0.0.1");
    a.connect(manager.tcpBoundPort());
    b.connect(manager.tcpBoundPort());
    a.send("<13>first\n<13>pending without line end");
    ASSERT_TRUE(manager.driveUntil([&] { return manager.received.size() == 1; }));
    ASSERT_TRUE(manager.driveUntil([&] { return manager.tcpConnectionCount() == 2; }));
    if (round % 2 == 0) {
      manager.shutdown();  // the pending text is handed on, the connections closed
      EXPECT_EQ(manager.texts(), (std::vector<std::string>{"first", "pending without line end"}));
      EXPECT_TRUE(manager.driveUntil([&] { return b.isClosedByPeer(); }));
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace brellix::syslog
