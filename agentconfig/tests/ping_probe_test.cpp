/*
 * Tests a probe that checks a host by TCP connect, or by ICMP echo when the port is 0.
 * Construction resolves the host, and each call of next() then makes one probe until the requested
 * number is used up. next() tells whether a probe was made and isOk() whether it succeeded, so a
 * refused or timed-out probe still returns true. TCP cases use a socket on loopback; name
 * resolution and silence need the ping network, where the test starts itself again as a child.
 */
#include "agentconfig/ping_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "agentconfig/icmp_echo_socket.h"
#include "agentconfig/tests/ping_network.h"

namespace brellix::windows_specific::ping {
namespace {

using Clock = std::chrono::steady_clock;

// A TCP socket on 127.0.0.1 with a port of its own; listening or not.
class LoopbackPort {
 public:
  // Uses EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in
  // a constructor.
  explicit LoopbackPort(bool listen) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays 0 in the zeroed address, so bind lets the kernel pick a free one and
    // getsockname reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    // A bound socket that does not listen answers a connect with a reset.
    if (listen) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  // The socket holds its port until here, so no other program can start listening on a port that a
  // test expects to be closed.
  ~LoopbackPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The last two rows show the fallback: a number without a text of its own, negative ones included,
// gives the general sentence.
TEST(Ping, StatusTextsEndWithAFullStop) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {0, "The status was success."},
      {11003, "The destination host was unreachable."},
      {11010, "The request timed out."},
      {11013, "The time to live (TTL) expired in transit."},
      {11050, "A general failure. This error can be returned for some malformed ICMP packets."},
      {11019, "A unknown networking/ICMP error occurred."},
      {-1, "A unknown networking/ICMP error occurred."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Ping::statusText(c.status), c.text);
  }
}

TEST(Ping, OpenPortIsReported) {
  LoopbackPort open(true);
  Ping probe("127.0.0.1", open.port(), 4, 1, false, false);
  // isOk() describes the last probe, so it has to be false before the first one even though the
  // address is already resolved.
  EXPECT_FALSE(probe.isOk()) << "nothing probed yet";
  EXPECT_TRUE(probe.isAddressValid());
  ASSERT_TRUE(probe.next()) << probe.getErrorText();
  EXPECT_TRUE(probe.isOk());
  EXPECT_EQ(probe.getResultText(), "TCP Port " + std::to_string(open.port()) + " is open");
  EXPECT_FALSE(probe.next()) << "one probe only";
}

TEST(Ping, ClosedPortGivesTheReason) {
  LoopbackPort closed(false);
  Ping probe("127.0.0.1", closed.port(), 4, 1, false, false);
  // A refused connection counts as a completed probe: next() is true, and the failure shows in
  // isOk(), the status and the text.
  ASSERT_TRUE(probe.next());
  EXPECT_FALSE(probe.isOk());
  EXPECT_EQ(probe.getStatus(), kStatusGeneralFailure);
  EXPECT_EQ(probe.getResultText(),
            "connect to 127.0.0.1:" + std::to_string(closed.port()) + ": Connection refused");
}

TEST(Ping, LaterProbesWaitTheirDelay) {
  LoopbackPort open(true);
  Ping probe("127.0.0.1", open.port(), 4, 3, false, false);
  // Three probes have two delays between them, 2 x 150 = 300 ms. The first probe must not wait,
  // which is why its time is measured separately and compared with the other two together.
  auto start = Clock::now();
  ASSERT_TRUE(probe.next());
  auto first = Clock::now();
  ASSERT_TRUE(probe.next());
  ASSERT_TRUE(probe.next());
  auto end = Clock::now();
  EXPECT_FALSE(probe.next());
  EXPECT_LT(first - start, end - first);
  EXPECT_GE(end - first, std::chrono::milliseconds(300)) << "two delays of 150 ms";
}

TEST(Ping, IcmpProbeOfLoopback) {
  // Opening an ICMP socket takes rights that a test machine may not give, so the test is skipped
  // with the socket's own reason.
  if (auto socket = network::IcmpEchoSocket::acquire(); !socket) {
    GTEST_SKIP() << socket.status().message();
  }
  Ping probe("127.0.0.1", 0, 4, 2, false, false);
  ASSERT_TRUE(probe.next()) << probe.getErrorText();
  EXPECT_TRUE(probe.isOk());
  // rfind with position 0 looks for a match at the start only, which makes this a prefix test. The
  // measured time that follows varies and is left out.
  EXPECT_EQ(probe.getResultText().rfind("Reply from 127.0.0.1: bytes=0 time=", 0), 0u)
      << probe.getResultText();
  // Sequence numbers of this class start at 0, so the second probe carries 1.
  EXPECT_NE(probe.getResultText().find(" ttl=64 seq=0"), std::string::npos)
      << probe.getResultText();
  ASSERT_TRUE(probe.next());
  EXPECT_NE(probe.getResultText().find(" seq=1"), std::string::npos) << probe.getResultText();
  EXPECT_FALSE(probe.next());
}

// Resolution runs inside a namespace with its own hosts file; the drop host is B of the ping
// network with its link down.
TEST(PingNetwork, ResolvesNamesAndTimesOutOnSilence) {
  // Only the child sees the prepared hosts file and the silent host, so the checks belong in this
  // branch.
  if (testsupport::isNamespaceChild()) {
    Ping unknown("nohost.invalid", 80, 4, 1, false, false);
    EXPECT_FALSE(unknown.isAddressValid());
    EXPECT_FALSE(unknown.next());
    EXPECT_FALSE(unknown.getErrorText().empty());

    // Not an address, so it goes to the resolver, which has no such name.
    Ping invalid("300.1.1.1", 80, 4, 1, false, false);
    EXPECT_FALSE(invalid.isAddressValid());
    EXPECT_FALSE(invalid.next());
    EXPECT_FALSE(invalid.isOk());

    // Construction resolves the name without connecting. That is why it works although B is down,
    // and why the clock for the connect starts later.
    Ping named("hostb.test", 80, 1, 1, false, false);
    EXPECT_TRUE(named.isAddressValid());
    EXPECT_EQ(named.getAddress(), network::testing::kHostB);

    // The last argument asks for the reverse lookup, which finds the name in the same hosts file.
    Ping reverse(network::testing::kHostB, 80, 1, 1, false, true);
    EXPECT_TRUE(reverse.isAddressValid());
    EXPECT_EQ(reverse.getHost(), "hostb.test") << "named from its address";

    // B drops everything: the connect gives up after its time-out.
    auto start = Clock::now();
    ASSERT_TRUE(named.next());
    auto elapsed = Clock::now() - start;
    EXPECT_FALSE(named.isOk());
    EXPECT_NE(named.getResultText().find("no answer within 1000 ms"), std::string::npos)
        << named.getResultText();
    // The lower bound shows that the probe used its full time-out, the upper one that it did not
    // try a second time.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
    return;
  }
  if (auto why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  network::testing::PingNetwork network;
  // The hosts file and the downed link have to be in place before the child starts, since it
  // resolves and connects right away.
  network.a().useOwnHostsFile("127.0.0.1 localhost\n10.200.8.2 hostb.test\n");
  network.dropAtHost();
  auto child = network.a().runSelf("PingNetwork.ResolvesNamesAndTimesOutOnSilence");
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

}  // namespace
}  // namespace brellix::windows_specific::ping
