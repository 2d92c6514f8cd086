// The receivers against a name server that never answers: new senders must not hold up the
// receive thread, and a stop hands on everything already received.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "networkservices/snmp_manager.h"
#include "networkservices/syslog_manager.h"
#include "networkservices/tests/captured_trap.h"
#include "networkservices/tests/loopback_socket.h"
#include "servicecore/snmp_trap.h"
#include "testsupport/net_namespace.h"

namespace brellix::network {
namespace {

using namespace std::chrono_literals;

// Senders in one sendFrom round. With i from 0 to 29 the last octet runs from 10 to 39, and the
// syslog test splits a round by even and odd i into 15 datagrams and 15 connections.
constexpr int kSenders = 30;
// Far below what 30 lookups of 10 seconds each would take one after the other.
constexpr auto kDeadline = 60s;

// Only DNS, from a name server on 127.0.0.1 that reads every query and answers none; a lookup
// gives up after 5 s x 2 attempts.
testsupport::CommandResult runWithSilentNameServer(const std::string& test) {
  testsupport::NetNamespace ns;
  // With dns as the one source for host names, a lookup cannot be settled from the hosts file and
  // has to wait for the silent server.
  ns.writeEtcFile("nsswitch.conf", "hosts: dns\n");
  ns.writeEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  return ns.runSelf(test);
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// has to be the test body. The argument must be the test's own full "Suite.Name": the child runs
// that same test again and takes its isNamespaceChild() branch.
#define RUN_WITH_SILENT_NAME_SERVER(test)                           \
  do {                                                              \
    if (auto why = testsupport::namespaceSupport(); !why.empty()) { \
      GTEST_SKIP() << why;                                          \
    }                                                               \
    auto child = runWithSilentNameServer(test);                     \
    EXPECT_EQ(child.exitCode, 0) << child.output;                   \
  } while (false)

// 127.0.0.<first + i>: every one a sender the resolver has never seen.
std::string senderAddress(int group, int i) {
  return "127.0." + std::to_string(group) + "." + std::to_string(10 + i);
}

// Keeps UDP port 53 bound for as long as the object lives. Without a bound socket the kernel would
// refuse the queries, and lookups would fail at once instead of running into their timeout.
class SilentNameServer {
 public:
  SilentNameServer() : socket_(SOCK_DGRAM, "127.0.0.1", 53) {}

 private:
  testsupport::LoopbackSocket socket_;
};

// Destroys the manager and returns what went to stderr meanwhile: its lookups under way must end
// with it, none left running.
template <typename Manager>
std::string linesOfTheEnd(std::optional<Manager>& manager) {
  // The capture has to start before the reset, since the lines of interest are written while the
  // manager is being destroyed. Afterwards the optional is empty, and references taken to its
  // content are dangling.
  testing::internal::CaptureStderr();
  manager.reset();
  return testing::internal::GetCapturedStderr();
}

// Runs the manager on the calling thread in steps of 20 ms until the condition holds. The deadline
// is looked at between steps only, so a step that blocks is noticed once it returns.
template <typename Manager, typename Condition>
bool driveUntil(Manager& manager, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    manager.doEvents(20ms);
  }
  return true;
}

class CollectingSnmpManager : public snmp::SnmpManager {
 public:
  std::vector<snmp::SnmpTrap> traps;

 protected:
  bool handOverTrap(const snmp::SnmpTrap& trap) override {
    traps.push_back(trap);
    return true;
  }
};

// The outer run skips the branch and starts the child through the macro at the end. The child must
// return before that macro, or it would start a further child.
TEST(SilentNameServer, TrapsFromNewSendersAreStoredWithTheirAddressAndNoneIsLostAtAStop) {
  if (testsupport::isNamespaceChild()) {
    SilentNameServer nameServer;
    const std::string datagram = testsupport::capturedTrap();
    ASSERT_FALSE(datagram.empty());
    std::optional<CollectingSnmpManager> owner(std::in_place);
    CollectingSnmpManager& manager = *owner;
    manager.floodWindow().configure(1000, 1, 0);
    manager.setCommunities({"public"});
    ASSERT_EQ(manager.setActive(0, true), 0);
    const auto sendFrom = [&](int group) {
      for (int i = 0; i < kSenders; ++i) {
        testsupport::LoopbackSocket sender(SOCK_DGRAM, senderAddress(group, i).c_str());
        sender.sendTo(manager.boundPort(), datagram);
      }
    };

    sendFrom(1);
    ASSERT_TRUE(driveUntil(manager, [&] { return manager.traps.size() == kSenders; }))
        << manager.traps.size();
    for (int i = 0; i < kSenders; ++i) {
      // Equal fields mean that no name came in time and the address text was stored in its place.
      SCOPED_TRACE(i);
      EXPECT_EQ(manager.traps[i].senderIP, manager.traps[i].senderHostname);
    }

    // Still in the socket when the stop comes.
    sendFrom(2);
    // No doEvents() runs between the second round and this call, so the stop itself has to read
    // those 30 datagrams. The total must be exactly 60: fewer means a lost trap, more means one
    // handed over twice.
    manager.shutdown();
    EXPECT_EQ(manager.traps.size(), 2u * kSenders);
    const std::string lines = linesOfTheEnd(owner);
    EXPECT_EQ(lines.find("did not end"), std::string::npos) << lines;
    return;
  }
  RUN_WITH_SILENT_NAME_SERVER(
      "SilentNameServer.TrapsFromNewSendersAreStoredWithTheirAddressAndNoneIsLostAtAStop");
}

class CollectingSyslogManager : public syslog::SyslogManager {
 public:
  std::vector<std::string> senders;

 protected:
  bool handOverMessage(const syslog::ReceivedSyslogMessage& message) override {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns bool.
    EXPECT_EQ(message.senderHostname, message.senderIP);
    EXPECT_EQ(message.messageText, "from a new sender");
    senders.emplace_back(message.senderIP);
    return true;
  }
};

TEST(SilentNameServer, SyslogMessagesFromNewSendersAreStoredAndNoneIsLostAtAStop) {
  if (testsupport::isNamespaceChild()) {
    SilentNameServer nameServer;
    std::optional<CollectingSyslogManager> owner(std::in_place);
    CollectingSyslogManager& manager = *owner;
    manager.rateWindow().configure(1000, 1, 0);
    ASSERT_EQ(manager.setUdpListener(0, true), 0) << manager.udpLastError();
    ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
    // Holds the sockets open until the test ends; closed ones could drop out of the connection
    // count that is awaited below.
    std::vector<std::unique_ptr<testsupport::LoopbackSocket>> connections;
    const auto sendFrom = [&](int group) {
      for (int i = 0; i < kSenders; ++i) {
        const std::string address = senderAddress(group, i);
        if (i % 2 == 0) {
          testsupport::LoopbackSocket sender(SOCK_DGRAM, address.c_str());
          sender.sendTo(manager.udpBoundPort(), "<13>from a new sender");
          continue;
        }
        auto& sender = connections.emplace_back(
            std::make_unique<testsupport::LoopbackSocket>(SOCK_STREAM, address.c_str()));
        ASSERT_TRUE(sender->connect(manager.tcpBoundPort()));
        // The connection stays open after the send, so the newline is what marks the end of the
        // message. The datagram above needs none.
        sender->send("<13>from a new sender\n");
      }
    };

    sendFrom(1);
    ASSERT_TRUE(driveUntil(manager, [&] { return manager.senders.size() == kSenders; }))
        << manager.senders.size();

    // Adds 15 connections to the 15 still open from the first round, which is why the wait below
    // expects kSenders, 30, and not 15.
    sendFrom(2);
    // The new connections must be accepted before a stop can read them.
    ASSERT_TRUE(driveUntil(manager, [&] { return manager.tcpConnectionCount() == kSenders; }));
    manager.shutdown();
    EXPECT_EQ(manager.senders.size(), 2u * kSenders);
    const std::string lines = linesOfTheEnd(owner);
    EXPECT_EQ(lines.find("did not end"), std::string::npos) << lines;
    return;
  }
  RUN_WITH_SILENT_NAME_SERVER(
      "SilentNameServer.SyslogMessagesFromNewSendersAreStoredAndNoneIsLostAtAStop");
}

}  // namespace
}  // namespace brellix::network
