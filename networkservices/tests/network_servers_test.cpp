#include "networkservices/network_servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "networkservices/tests/loopback_socket.h"
#include "networkservices/tests/second_net.h"
#include "networkservices/tests/system_call_count.h"
#include "platform/fail_point.h"
#include "platform/test_setting.h"
#include "testsupport/as_other_user.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::network {
namespace {

using ClientSocket = testsupport::LoopbackSocket;

using namespace std::chrono_literals;

template <typename Condition>
bool drive(EventLoop& loop, Condition condition, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    loop.doEvents(10ms);
  }
  return true;
}

TEST(UdpServer, ReceivesDatagramsWithTheirSender) {
  EventLoop loop;
  std::vector<std::pair<std::string, std::string>> received;
  UdpServer server(loop, [&](std::string_view data, const std::string& from, std::uint16_t) {
    received.emplace_back(std::string(data), from);
  });
  ASSERT_EQ(server.setLocalPort(0), 0);
  ASSERT_EQ(server.setActive(true), 0) << server.lastError();
  ASSERT_TRUE(server.isActive());
  ASSERT_NE(server.boundPort(), 0);

  ClientSocket client(SOCK_DGRAM, "127.0.0.2");
  // In batches the default socket buffer holds.
  for (int batch = 0; batch < 3; ++batch) {
    for (int i = batch * 100; i < batch * 100 + 100; ++i) {
      client.sendTo(server.boundPort(), "<13>message " + std::to_string(i));
    }
    ASSERT_TRUE(drive(loop, [&] { return received.size() == batch * 100u + 100; }))
        << received.size();
  }
  client.sendTo(server.boundPort(), std::string("with\0zero", 9));
  ASSERT_TRUE(drive(loop, [&] { return received.size() == 301; })) << received.size();
  EXPECT_EQ(received[0].first, "<13>message 0");
  EXPECT_EQ(received[0].second, "127.0.0.2");
  EXPECT_EQ(received[299].first, "<13>message 299");
  EXPECT_EQ(received[300].first, std::string("with\0zero", 9));
}

TEST(UdpServer, ReportsTheSocketErrorOfABindAndRecovers) {
  EventLoop loop;
  UdpServer first(loop, [](std::string_view, const std::string&, std::uint16_t) {});
  ASSERT_EQ(first.setActive(true), 0) << first.lastError();
  UdpServer second(loop, [](std::string_view, const std::string&, std::uint16_t) {});
  ASSERT_EQ(second.setLocalPort(first.boundPort()), 0);
  EXPECT_EQ(second.setActive(true), EADDRINUSE);
  EXPECT_FALSE(second.isActive());
  EXPECT_NE(second.lastError().find("bind 0.0.0.0:" + std::to_string(first.boundPort())),
            std::string::npos)
      << second.lastError();

  EXPECT_EQ(first.setLocalPort(1), EISCONN);  // not while active
  std::uint16_t port = first.boundPort();
  ASSERT_EQ(first.setActive(false), 0);
  EXPECT_EQ(second.setActive(true), 0) << second.lastError();
  EXPECT_EQ(second.boundPort(), port);
}

TEST(TcpServer, KeepsConnectionsApartAndReportsTheirEnd) {
  EventLoop loop;
  std::map<int, std::string> data;
  std::map<int, std::string> peers;
  std::vector<int> closed;
  TcpServer server(
      loop,
      [&](int id, const std::string& host, std::uint16_t) {
        peers[id] = host;
        return true;
      },
      [&](int id, std::string_view chunk) { data[id] += chunk; },
      [&](int id, const std::string&) { closed.push_back(id); });
  ASSERT_EQ(server.setListening(true), 0) << server.lastError();

  ClientSocket a(SOCK_STREAM, "127.0.0.1");
  ClientSocket b(SOCK_STREAM, "127.0.0.1");
  ASSERT_TRUE(a.connect(server.boundPort()));
  ASSERT_TRUE(b.connect(server.boundPort()));
  ASSERT_TRUE(drive(loop, [&] { return server.connectionCount() == 2; }));
  a.send("from a, part 1;");
  b.send("from b;");
  a.send("from a, part 2");
  a.close();
  ASSERT_TRUE(drive(loop, [&] { return closed.size() == 1; }));
  ASSERT_TRUE(drive(loop, [&] { return data.size() == 2 && data.rbegin()->second == "from b;"; }));
  EXPECT_EQ(data.begin()->second, "from a, part 1;from a, part 2");
  EXPECT_EQ(closed.front(), data.begin()->first);
  EXPECT_EQ(peers.begin()->second, "127.0.0.1");

  ASSERT_EQ(server.setListening(false), 0);
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_TRUE(drive(loop, [&] { return b.isClosedByPeer(); }));
}

TEST(TcpServer, RefusesPeersAndConnectionsBeyondTheLimit) {
  EventLoop loop;
  std::string received;
  TcpServer server(
      loop, [&](int, const std::string& host, std::uint16_t) { return host == "127.0.0.1"; },
      [&](int, std::string_view chunk) { received += chunk; }, [](int, const std::string&) {});
  ASSERT_EQ(server.config("MaxConnections=2"), 0);
  EXPECT_EQ(server.config("MaxConnections=0"), EINVAL);
  EXPECT_EQ(server.config("NoSuchSetting=1"), EINVAL);
  ASSERT_EQ(server.config("MaxLineLength=2048"), 0);
  EXPECT_EQ(server.maxLineLength(), 2048u);
  ASSERT_EQ(server.setListening(true), 0) << server.lastError();

  ClientSocket refused(SOCK_STREAM, "127.0.0.9");
  ASSERT_TRUE(refused.connect(server.boundPort()));
  refused.send("refused data");
  EXPECT_TRUE(drive(loop, [&] { return refused.isClosedByPeer(); }));

  ClientSocket first(SOCK_STREAM, "127.0.0.1");
  ClientSocket second(SOCK_STREAM, "127.0.0.1");
  ClientSocket third(SOCK_STREAM, "127.0.0.1");
  ASSERT_TRUE(first.connect(server.boundPort()));
  ASSERT_TRUE(second.connect(server.boundPort()));
  ASSERT_TRUE(drive(loop, [&] { return server.connectionCount() == 2; }));
  // Refused at the limit, but what it had sent by then is handed on first: a sender that wrote
  // and closed has no other way to learn of the refusal.
  ASSERT_TRUE(third.connect(server.boundPort()));
  third.send("over the limit;");
  EXPECT_TRUE(drive(loop, [&] { return third.isClosedByPeer(); }));
  EXPECT_EQ(received, "over the limit;");
  EXPECT_EQ(server.connectionCount(), 2u);
  EXPECT_NE(server.lastError().find("2 connections are open"), std::string::npos)
      << server.lastError();
  first.send("ok");
  EXPECT_TRUE(drive(loop, [&] { return received == "over the limit;ok"; })) << received;
  EXPECT_EQ(received.find("refused data"), std::string::npos) << "an unauthorised peer is not read";
}

// A server that keeps what it hands on and says, in a namespace of its own whose sockets start
// with 8 MiB receive buffers: a peer can queue more than a close reads before the server looks.
struct RecordingServer {
  RecordingServer() {
    std::ofstream("/proc/sys/net/ipv4/tcp_rmem") << "4096 8388608 8388608";
    server.setNoticeHandler([this](const TcpServer::Notice& n) { notices.push_back(n); });
  }

  // Sends `bytes` on `client` and waits until the receiving side has taken all of them.
  static void sendWhole(ClientSocket& client, std::size_t bytes) {
    client.send(std::string(bytes, 'x'));
    ASSERT_TRUE(testsupport::waitFor([&] {
      int unacknowledged = -1;
      return ::ioctl(client.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    }));
  }

  // The bytes a notice says a connection left unread at its close.
  static std::size_t unreadOf(const std::string& said) {
    const std::size_t at = said.find(" closed with ");
    EXPECT_NE(at, std::string::npos) << said;
    return at == std::string::npos ? 0 : std::stoul(said.substr(at + 13));
  }

  EventLoop loop;
  std::string received;
  std::vector<TcpServer::Notice> notices;
  TcpServer server{loop, [](int, const std::string&, std::uint16_t) { return true; },
                   [this](int, std::string_view chunk) { received += chunk; },
                   [](int, const std::string&) {}};
};

// A close reads what the connection holds only up to a bound, so that a peer that keeps sending
// cannot hold the loop: what is left then goes with the socket, and a refusal says how much.
TEST(TcpServer, BytesLeftUnreadAtACloseAreSaid) {
  if (!testsupport::isNamespaceChild()) return testsupport::runInSecondNet();
  RecordingServer recording;
  TcpServer& server = recording.server;
  ASSERT_EQ(server.config("MaxConnections=1"), 0);
  ASSERT_EQ(server.setListening(true), 0) << server.lastError();
  ClientSocket holder(SOCK_STREAM, "127.0.0.1");
  ASSERT_TRUE(holder.connect(server.boundPort()));
  ASSERT_TRUE(drive(recording.loop, [&] { return server.connectionCount() == 1; }));

  // Three MiB, all of it taken by the receiving side before the server looks at the connection.
  constexpr std::size_t kSent = 3 << 20;
  ClientSocket refused(SOCK_STREAM, "127.0.0.1");
  ASSERT_TRUE(refused.connect(server.boundPort()));
  ASSERT_NO_FATAL_FAILURE(RecordingServer::sendWhole(refused, kSent));
  ASSERT_TRUE(drive(recording.loop, [&] { return refused.isClosedByPeer(); }));
  const auto& notices = recording.notices;
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].isRefusal);
  EXPECT_TRUE(notices[1].isRefusal);
  const std::size_t unread = RecordingServer::unreadOf(notices[1].text);
  EXPECT_GT(unread, 0u) << notices[1].text;
  EXPECT_EQ(recording.received.size() + unread, kSent) << notices[1].text;
}

// A stop hands on what the open connections hold only as far as the receiver has room, as the
// loop reads them: the rest goes with the sockets and is said, with how much it was.
TEST(TcpServer, AStopReadsWhatConnectionsHoldOnlyAsFarAsTheReceiverHasRoom) {
  if (!testsupport::isNamespaceChild()) return testsupport::runInSecondNet();
  RecordingServer recording;
  TcpServer& server = recording.server;
  constexpr std::size_t kRoom = 256 << 10;
  server.setRoomCheck([&] { return recording.received.size() < kRoom; });
  ASSERT_EQ(server.setListening(true), 0) << server.lastError();
  ClientSocket sender(SOCK_STREAM, "127.0.0.1");
  ASSERT_TRUE(sender.connect(server.boundPort()));
  ASSERT_TRUE(drive(recording.loop, [&] { return server.connectionCount() == 1; }));

  // Three MiB, all of it taken by the receiving side before the stop.
  constexpr std::size_t kSent = 3 << 20;
  ASSERT_NO_FATAL_FAILURE(RecordingServer::sendWhole(sender, kSent));
  server.readPending();
  EXPECT_GE(recording.received.size(), kRoom);
  EXPECT_LE(recording.received.size(), kRoom + (8 << 10)) << "one read past the room at most";
  ASSERT_EQ(server.setListening(false), 0) << server.lastError();
  ASSERT_EQ(recording.notices.size(), 1u);
  const std::string said = recording.notices[0].text;
  EXPECT_NE(said.find("the receiver had no room for more"), std::string::npos) << said;
  EXPECT_EQ(recording.received.size() + RecordingServer::unreadOf(said), kSent) << said;
}

TEST(TcpServer, ReportsAPortInUse) {
  EventLoop loop;
  ClientSocket holder(SOCK_STREAM);
  sockaddr_in any = ClientSocket::endpoint("0.0.0.0", 0);
  ASSERT_EQ(::bind(holder.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(holder.fd(), 1), 0);
  socklen_t length = sizeof any;
  ASSERT_EQ(::getsockname(holder.fd(), reinterpret_cast<sockaddr*>(&any), &length), 0);

  TcpServer server(
      loop, [](int, const std::string&, std::uint16_t) { return true; },
      [](int, std::string_view) {}, [](int, const std::string&) {});
  ASSERT_EQ(server.setLocalPort(ntohs(any.sin_port)), 0);
  EXPECT_EQ(server.setListening(true), EADDRINUSE);
  EXPECT_FALSE(server.isListening());
  holder.close();
  EXPECT_EQ(server.setListening(true), 0) << server.lastError();
}

// A flood's datagrams from one socket, from 400 sockets in turn, and from a socket each that is
// closed at once: the receiver asks the kernel about the senders of a receive call in one
// request, and lists the sockets at their ports in one dump per family, at most; it binds
// nothing and makes no socket, device look-up or ioctl for them, however the flood splits its
// traffic. Each datagram counts for its sender: the account of a socket still open, "local uid
// unknown" for one closed before the question. The closed sockets' case runs in a network
// namespace of its own, where no other process's socket takes the ports they used.
TEST(UdpServer, AsksForTheSendersOfAReceiveCallAtOnceHoweverManySocketsSentThem) {
  struct Case {
    const char* form;
    int sockets;  // open ones, sent from in turn; 0: a new socket each datagram, closed at once
    int rounds;
    bool needsOwnNet;
  };
  const std::vector<Case> cases = {
      {"one socket", 1, 1200, false},
      {"400 sockets in turn", 400, 3, false},
      {"a socket per datagram, closed at once", 0, 1200, true},
  };
  const bool isInOwnNet = testsupport::isNamespaceChild();
  EventLoop loop;
  std::vector<std::string> senders;
  UdpServer* receiver = nullptr;
  UdpServer server(loop, [&](std::string_view, const std::string&, std::uint16_t) {
    senders.push_back(receiver->sender());
  });
  receiver = &server;
  server.setReceiveBufferSize(8 << 20);  // every datagram of a case waits unread
  ASSERT_EQ(server.setLocalPort(0), 0);
  ASSERT_EQ(server.setActive(true), 0) << server.lastError();
  const std::uint16_t port = server.boundPort();
  const std::string own = "local uid " + std::to_string(::geteuid());
  {
    // The query's own sockets are made at its first question.
    ClientSocket first(SOCK_DGRAM);
    first.sendTo(port, "<13>first");
    ASSERT_TRUE(drive(loop, [&] { return senders.size() == 1; }));
  }
  for (const Case& c : cases) {
    if (c.needsOwnNet != isInOwnNet) continue;
    SCOPED_TRACE(c.form);
    senders.clear();
    std::vector<std::unique_ptr<ClientSocket>> open;
    for (int i = 0; i < c.sockets; ++i) open.push_back(std::make_unique<ClientSocket>(SOCK_DGRAM));
    std::size_t sent = 0;
    for (int round = 0; round < c.rounds; ++round) {
      if (open.empty()) {
        ClientSocket once(SOCK_DGRAM);
        once.sendTo(port, "<13>once");
        ++sent;
      }
      for (const auto& socket : open) {
        socket->sendTo(port, "<13>in turn");
        ++sent;
      }
    }
    testing::CountedSystemCalls calls;
    ASSERT_TRUE(drive(loop, [&] { return senders.size() == sent; })) << senders.size();
    const testing::SystemCallCount count = calls.count();
    const std::string expected = open.empty() ? "local uid unknown" : own;
    EXPECT_EQ(static_cast<std::size_t>(std::count(senders.begin(), senders.end(), expected)), sent);
    EXPECT_LE(count.netlinkRequests, 3 * count.receiveCalls);
    EXPECT_EQ(count.binds, 0u);
    EXPECT_EQ(count.sockets, 0u);
    EXPECT_EQ(count.deviceLookups, 0u);
    EXPECT_EQ(count.ioctls, 0u);
  }
  if (!isInOwnNet) testsupport::runInOwnNet();
}

// A UDP socket on 127.0.0.1 of the account `uid` (the kernel gives a socket the file-system uid
// of the thread that makes it), with SO_REUSEADDR when asked, bound to `port` (0: any).
int accountSocket(uid_t uid, bool isShared, std::uint16_t port) {
  (void)::setfsuid(uid);  // checked by the caller through what the receiver names
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  (void)::setfsuid(0);
  const int on = 1;
  if (fd < 0 || (isShared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return fd;
  }
  const sockaddr_in at = ClientSocket::endpoint("127.0.0.1", port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A UDP server that records each datagram with the sender it counted for, and what it noticed.
struct RecordingUdpServer {
  explicit RecordingUdpServer(EventLoop& loop)
      : server(loop, [this](std::string_view data, const std::string&, std::uint16_t) {
          received.emplace_back(std::string(data), server.sender());
        }) {
    server.setNoticeHandler([this](const ServerNotice& notice) { notices.push_back(notice); });
  }
  RecordingUdpServer(const RecordingUdpServer&) = delete;
  RecordingUdpServer& operator=(const RecordingUdpServer&) = delete;

  // Binds a free port and starts; whether it did (a failure is added to the test).
  bool start() {
    if (server.setLocalPort(0) == 0 && server.setActive(true) == 0) return true;
    ADD_FAILURE() << server.lastError();
    return false;
  }

  std::vector<std::pair<std::string, std::string>> received;  // what, and its sender
  std::vector<ServerNotice> notices;
  UdpServer server;
};

void sendFrom(int fd, std::uint16_t port, const std::string& data) {
  const sockaddr_in to = ClientSocket::endpoint("127.0.0.1", port);
  ASSERT_EQ(
      ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(data.size()))
      << std::strerror(errno);
}

// Root's syslog sender holds its port with SO_REUSEADDR on a socket connected to the receiver;
// nobody binds the same port soon after root's first datagram (while the receiver may still
// know that port as root's alone) and sends 400 datagrams from it, stays open, and root keeps
// sending. None of nobody's datagrams counts for root, whatever else floods the receiver, and
// root's datagrams from a port it holds alone count for root. Without SO_REUSEADDR nobody cannot
// join, and every datagram counts for its own account.
TEST(UdpServer, NeverCountsADatagramFromAPortAnotherAccountSharesForOneAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  struct Case {
    const char* form;
    bool isSharing;
    int floodSockets;  // other sockets of nobody's, each sending beside
  };
  const std::vector<Case> cases = {
      {"a sharer joins after root's first datagram and stays", true, 0},
      {"a sharer beside a flood from 800 sockets", true, 800},
      {"no sharer: without SO_REUSEADDR nobody sends from a port of its own", false, 0},
  };
  const std::string root = "local uid 0";
  const std::string nobody = "local uid " + std::to_string(testsupport::kNobodyUid);
  // Listed within the receive call (cheap listings, as here), and beside it (the tests' setting).
  for (const bool isBeside : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.form);
      SCOPED_TRACE(isBeside ? "listed beside the receive thread"
                            : "listed within the receive call");
      std::optional<testsupport::ScopedEnv> beside;
      if (isBeside) beside.emplace("CORVANE_LISTINGS_BESIDE", "1");
      EventLoop loop;
      RecordingUdpServer recording(loop);
      UdpServer& server = recording.server;
      auto& received = recording.received;
      auto& notices = recording.notices;
      server.setReceiveBufferSize(8 << 20);
      ASSERT_EQ(server.setLocalPort(0), 0);
      ASSERT_EQ(server.setActive(true), 0) << server.lastError();
      const std::uint16_t port = server.boundPort();

      const int roots = accountSocket(0, true, 0);
      ASSERT_GE(roots, 0) << std::strerror(errno);
      const sockaddr_in to = ClientSocket::endpoint("127.0.0.1", port);
      ASSERT_EQ(::connect(roots, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
      ClientSocket rootsAlone(SOCK_DGRAM, "127.0.0.1");
      ASSERT_EQ(::send(roots, "root first", 10, 0), 10);
      ASSERT_TRUE(drive(loop, [&] { return received.size() == 1; }));
      EXPECT_EQ(received[0].second, root);

      sockaddr_in rootsAddress{};
      socklen_t length = sizeof rootsAddress;
      ASSERT_EQ(::getsockname(roots, reinterpret_cast<sockaddr*>(&rootsAddress), &length), 0);
      int nobodys =
          accountSocket(testsupport::kNobodyUid, c.isSharing, ntohs(rootsAddress.sin_port));
      if (!c.isSharing) {
        ASSERT_EQ(nobodys, -1);
        EXPECT_EQ(errno, EADDRINUSE);
        nobodys = accountSocket(testsupport::kNobodyUid, false, 0);
      }
      ASSERT_GE(nobodys, 0) << std::strerror(errno);
      std::vector<int> flood;
      for (int i = 0; i < c.floodSockets; ++i) {
        flood.push_back(accountSocket(testsupport::kNobodyUid, false, 0));
        ASSERT_GE(flood.back(), 0) << std::strerror(errno);
      }
      std::size_t sent = 1;
      for (int i = 0; i < 400; ++i) {
        sendFrom(nobodys, port, "nobody " + std::to_string(i));
        ++sent;
        if (i % 20 == 0) {
          ASSERT_EQ(::send(roots, "root", 4, 0), 4);
          rootsAlone.sendTo(port, "root alone");
          sent += 2;
        }
        for (std::size_t f = static_cast<std::size_t>(i) * flood.size() / 400;
             f < static_cast<std::size_t>(i + 1) * flood.size() / 400; ++f) {
          sendFrom(flood[f], port, "flood");
          ++sent;
        }
        // Read while sending, as a receiver beside a sender does.
        (void)loop.doEvents(0ms);
      }
      ASSERT_TRUE(drive(loop, [&] { return received.size() == sent; })) << received.size();
      std::map<std::string, std::map<std::string, int>> counted;  // what -> sender -> count
      for (const auto& [data, sender] : received) {
        ++counted[data.starts_with("nobody ") ? "nobody" : data][sender];
      }
      EXPECT_EQ(counted["nobody"][root], 0);
      EXPECT_EQ(counted["flood"][root], 0);
      EXPECT_EQ(counted["root alone"][root], 20);
      if (c.isSharing) {
        EXPECT_EQ(counted["nobody"]["local uid unknown"], 400);
        EXPECT_EQ(counted["root"][nobody], 0);
      } else {
        EXPECT_EQ(counted["nobody"][nobody], 400);
        EXPECT_EQ(counted["root"][root], 20);
      }
      EXPECT_EQ(counted["flood"][nobody], c.floodSockets);
      for (const ServerNotice& notice : notices) ADD_FAILURE() << notice.text;
      for (const int fd : flood) ::close(fd);
      ::close(nobodys);
      ::close(roots);
    }
  }
}

// Datagrams of a local account's socket wait for the listing of their port, a bounded number:
// with a bound of 4 (the tests' setting), 12 datagrams read in one receive call leave the 8
// oldest to go on unlisted. Those count for "local uid unknown", never for the account whose
// socket the kernel found at their port, and each is said; the 4 held ones count for that
// account once listed. None overtakes another.
TEST(UdpServer, DatagramsPastTheHoldsBoundCountForNoAccount) {
  if (!platform::testSettingsBuilt()) GTEST_SKIP() << "needs the tests' build (a hold bound)";
  const testsupport::ScopedEnv bound("CORVANE_DATAGRAM_HOLD_LIMIT", "4");
  const testsupport::ScopedEnv beside("CORVANE_LISTINGS_BESIDE", "1");
  EventLoop loop;
  RecordingUdpServer recording(loop);
  UdpServer& server = recording.server;
  auto& received = recording.received;
  auto& notices = recording.notices;
  ASSERT_EQ(server.setLocalPort(0), 0);
  ASSERT_EQ(server.setActive(true), 0) << server.lastError();
  const std::uint16_t port = server.boundPort();

  ClientSocket sender(SOCK_DGRAM, "127.0.0.1");
  constexpr int kSent = 12;
  for (int i = 0; i < kSent; ++i) sender.sendTo(port, "datagram " + std::to_string(i));
  ASSERT_TRUE(drive(loop, [&] { return received.size() == kSent; })) << received.size();

  const std::string account = "local uid " + std::to_string(::geteuid());
  for (int i = 0; i < kSent; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].first, "datagram " + std::to_string(i));
    EXPECT_EQ(received[i].second, i < kSent - 4 ? "local uid unknown" : account);
  }
  ASSERT_EQ(notices.size(), static_cast<std::size_t>(kSent - 4));
  const std::string source = "127.0.0.1:" + std::to_string(sender.localPort());
  for (const ServerNotice& notice : notices) {
    EXPECT_EQ(notice.sender, "local uid unknown");
    EXPECT_EQ(notice.text, "the sockets at the source port of the datagram from " + source +
                               " to port " + std::to_string(port) +
                               " were not listed (the datagrams waiting for their listings "
                               "reached their bound of 4 datagrams or 8 MiB); it counts as the "
                               "sender local uid unknown");
  }
}

// Another account's flood past the hold's bound gives up its own datagrams, never root's: with
// a bound of 4 (the tests' setting), root's 2 datagrams and then nobody's 10 from one kept
// socket, read at once, leave nobody's 8 oldest to go on unlisted, said as such, though root's
// are older; root's 2 keep their places and count for root once listed, as do nobody's 2 newest
// for nobody. Each source's datagrams go on in the order they were sent.
TEST(UdpServer, AFloodPastTheHoldsBoundGivesUpItsOwnDatagrams) {
  if (!platform::testSettingsBuilt()) GTEST_SKIP() << "needs the tests' build (a hold bound)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  const testsupport::ScopedEnv bound("CORVANE_DATAGRAM_HOLD_LIMIT", "4");
  const testsupport::ScopedEnv beside("CORVANE_LISTINGS_BESIDE", "1");
  EventLoop loop;
  RecordingUdpServer recording(loop);
  ASSERT_TRUE(recording.start());
  const std::uint16_t port = recording.server.boundPort();
  const int nobodys = accountSocket(testsupport::kNobodyUid, false, 0);
  ASSERT_GE(nobodys, 0) << std::strerror(errno);
  ClientSocket roots(SOCK_DGRAM, "127.0.0.1");
  constexpr int kFlood = 10;
  for (int i = 0; i < 2; ++i) roots.sendTo(port, "root " + std::to_string(i));
  for (int i = 0; i < kFlood; ++i) {
    sendFrom(nobodys, port, "nobody " + std::to_string(i) + std::string(1000, '.'));
  }
  ASSERT_TRUE(drive(loop, [&] { return recording.received.size() == kFlood + 2; }))
      << recording.received.size();
  const std::string nobody = "local uid " + std::to_string(testsupport::kNobodyUid);
  std::vector<std::pair<std::string, std::string>> ofRoot;
  std::vector<std::pair<std::string, std::string>> ofNobody;
  for (const auto& [data, sender] : recording.received) {
    if (data.starts_with("root ")) {
      ofRoot.emplace_back(data, sender);
    } else {
      ofNobody.emplace_back(data.substr(0, data.find('.')), sender);
    }
  }
  const std::vector<std::pair<std::string, std::string>> rootsExpected = {
      {"root 0", "local uid 0"}, {"root 1", "local uid 0"}};
  EXPECT_EQ(ofRoot, rootsExpected);
  ASSERT_EQ(ofNobody.size(), static_cast<std::size_t>(kFlood));
  for (int i = 0; i < kFlood; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ofNobody[i].first, "nobody " + std::to_string(i));
    EXPECT_EQ(ofNobody[i].second, i < kFlood - 2 ? "local uid unknown" : nobody);
  }
  ASSERT_EQ(recording.notices.size(), static_cast<std::size_t>(kFlood - 2));
  for (const ServerNotice& notice : recording.notices) {
    EXPECT_NE(notice.text.find("reached their bound of 4 datagrams"), std::string::npos)
        << notice.text;
  }
  ::close(nobodys);
}

// A stop reads what the socket still holds and waits for its ports' listings no longer than a
// second from its start, whatever a listing takes: the walk of the host's sockets runs beside
// the receive thread, never on it. Here every listing holds (the fail point "owner.list=hold",
// armed in a child run of this program), so each datagram read at the stop counts for "local uid
// unknown" and is said, as one past the hold's bound is; the same for a source the receiver
// wants no sender of, which its handler asks for alone.
TEST(UdpServer, AStopNeverWaitsForAListingBeyondItsBound) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  const auto ran = testsupport::ChildProcess::run(
      {testsupport::selfExecutable(), "--gtest_filter=UdpServerChild.*"},
      {"CORVANE_FAIL_POINTS=owner.list=hold", "CORVANE_TEST_CHILD_LISTINGS_HELD=1"});
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos) << ran.out << ran.err;
}

TEST(UdpServerChild, StopsWhileListingsHold) {
  if (std::getenv("CORVANE_TEST_CHILD_LISTINGS_HELD") == nullptr) {
    GTEST_SKIP() << "runs only as a child of AStopNeverWaitsForAListingBeyondItsBound";
  }
  {
    // Past the bound of 4, the 8 oldest of 12 go on unlisted, said as such, in order; the 4
    // left count for no account at the stop.
    SCOPED_TRACE("past the hold's bound");
    const testsupport::ScopedEnv bound("CORVANE_DATAGRAM_HOLD_LIMIT", "4");
    EventLoop loop;
    RecordingUdpServer recording(loop);
    ASSERT_TRUE(recording.start());
    UdpServer& server = recording.server;
    ClientSocket sender(SOCK_DGRAM, "127.0.0.1");
    constexpr int kSent = 12;
    for (int i = 0; i < kSent; ++i) {
      sender.sendTo(server.boundPort(), "datagram " + std::to_string(i));
    }
    ASSERT_TRUE(drive(loop, [&] { return recording.received.size() == kSent - 4; }))
        << recording.received.size();
    EXPECT_EQ(server.finishPending(100), 0u);
    ASSERT_EQ(recording.received.size(), static_cast<std::size_t>(kSent));
    ASSERT_EQ(recording.notices.size(), static_cast<std::size_t>(kSent));
    for (int i = 0; i < kSent; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(recording.received[i].first, "datagram " + std::to_string(i));
      EXPECT_EQ(recording.received[i].second, "local uid unknown");
      EXPECT_NE(recording.notices[i].text.find(i < kSent - 4 ? "reached their bound of 4"
                                                             : "the receiver closes its socket"),
                std::string::npos)
          << recording.notices[i].text;
    }
    EXPECT_EQ(server.setActive(false), 0) << server.lastError();
  }
  for (const bool isWanted : {true, false}) {
    SCOPED_TRACE(isWanted ? "its sender asked with the receive call" : "its sender asked alone");
    EventLoop loop;
    RecordingUdpServer recording(loop);
    UdpServer& server = recording.server;
    if (!isWanted) server.setSenderWanted([](const std::string&) { return false; });
    ASSERT_EQ(server.setLocalPort(0), 0);
    ASSERT_EQ(server.setActive(true), 0) << server.lastError();
    const std::uint16_t port = server.boundPort();
    ClientSocket sender(SOCK_DGRAM, "127.0.0.1");
    constexpr int kSent = 5;
    for (int i = 0; i < kSent; ++i) sender.sendTo(port, "at the stop " + std::to_string(i));
    // Left in the socket: the stop reads them.
    EXPECT_EQ(server.finishPending(100), 0u);
    ASSERT_EQ(recording.received.size(), static_cast<std::size_t>(kSent));
    for (int i = 0; i < kSent; ++i) {
      EXPECT_EQ(recording.received[i].first, "at the stop " + std::to_string(i));
      EXPECT_EQ(recording.received[i].second, "local uid unknown");
    }
    ASSERT_FALSE(recording.notices.empty());
    for (const ServerNotice& notice : recording.notices) {
      EXPECT_NE(notice.text.find("were not listed (the receiver closes its socket)"),
                std::string::npos)
          << notice.text;
    }
    EXPECT_EQ(server.setActive(false), 0) << server.lastError();
  }
}

TEST(SenderOf, ASenderIsTheRangeOfAddressesItCanPick) {
  struct Case {
    const char* address;
    const char* sender;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.255.3.9", "127.255.3.9"},
      {"::ffff:127.0.0.5", "127.0.0.5"},
      {"::1", "::1"},
      {"10.1.2.3", "10.1.2.3"},
      {"10.1.2.4", "10.1.2.4"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"other senders", "other senders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(senderOf(c.address), c.sender);
  }
}

// Every place is taken by one local account over the loopback net (one sender, however many
// of its addresses it uses); each new sender takes a connection from the sender that holds the
// most, until no sender holds more than one beyond another's share.
TEST(TcpServer, AFullTableGivesEachNewSenderAFairShare) {
  if (!testsupport::isNamespaceChild()) return testsupport::runInSecondNet();
  EventLoop loop;
  std::map<int, std::string> peers;
  std::string received;
  std::vector<std::string> notices;
  TcpServer server(
      loop,
      [&](int id, const std::string& host, std::uint16_t) {
        peers[id] = host;
        return true;
      },
      [&](int, std::string_view chunk) { received += chunk; },
      [&](int id, const std::string&) { peers.erase(id); });
  server.setNoticeHandler([&](const TcpServer::Notice& n) { notices.push_back(n.text); });
  ASSERT_EQ(server.config("MaxConnections=8"), 0);
  ASSERT_EQ(server.config("MaxConnectionsPerAddress=8"), 0);
  ASSERT_EQ(server.setListening(true), 0) << server.lastError();

  std::vector<std::unique_ptr<ClientSocket>> local;
  for (int i = 2; i <= 9; ++i) {
    local.push_back(
        std::make_unique<ClientSocket>(SOCK_STREAM, ("127.0.0." + std::to_string(i)).c_str()));
    ASSERT_TRUE(local.back()->connect(server.boundPort()));
    local.back()->send("L" + std::to_string(i) + ";");
  }
  ASSERT_TRUE(drive(loop, [&] { return server.connectionCount() == 8 && received.size() == 24; }))
      << received;

  // Three senders; the first of them comes back until it holds as many as the loopback net.
  std::vector<std::unique_ptr<ClientSocket>> others;
  const auto countOf = [&](const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& [id, peer] : peers) n += peer.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  };
  for (int host : {1, 2, 3, 1, 1, 1}) {
    SCOPED_TRACE("a connection from " + testsupport::secondNetAddress(host));
    others.push_back(
        std::make_unique<ClientSocket>(SOCK_STREAM, testsupport::secondNetAddress(host).c_str()));
    ASSERT_TRUE(others.back()->connect(server.boundPort()));
    const std::size_t before = others.size() - 1;
    ASSERT_TRUE(drive(loop, [&] {
      return countOf("10.9.0.") == others.size() || others.back()->isClosedByPeer();
    }));
    if (others.size() < 6) {
      EXPECT_EQ(countOf("10.9.0."), before + 1) << "the new sender was locked out";
    }
  }
  // The sixth found the loopback net and its own sender holding three each: refused.
  EXPECT_TRUE(drive(loop, [&] { return others.back()->isClosedByPeer(); }));
  EXPECT_EQ(countOf("127.0.0."), 3u);
  EXPECT_EQ(countOf("10.9.0.1"), 3u);
  EXPECT_EQ(countOf("10.9.0.2"), 1u);
  EXPECT_EQ(countOf("10.9.0.3"), 1u);
  EXPECT_EQ(server.connectionCount(), 8u);
  for (int i = 2; i <= 9; ++i) {
    EXPECT_NE(received.find("L" + std::to_string(i) + ";"), std::string::npos) << received;
  }
  ASSERT_FALSE(notices.empty());
  EXPECT_NE(notices.front().find("its sender local uid " + std::to_string(::geteuid()) +
                                 " holds the most connections, 8"),
            std::string::npos)
      << notices.front();
}

}  // namespace
}  // namespace brellix::network
