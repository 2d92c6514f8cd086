#include "networkservices/socket_owner.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "networkservices/tests/loopback_socket.h"
#include "networkservices/tests/second_net.h"
#include "networkservices/tests/system_call_count.h"
#include "testsupport/as_other_user.h"
#include "testsupport/child_process.h"
#include "testsupport/file_text.h"
#include "testsupport/wait_for.h"

namespace brellix::network {
namespace {

// How often this test program read the host's address list: the owner lookup's only way to it
// is getifaddrs, which this definition stands in front of.
std::atomic<int> addressListReads{0};

}  // namespace
}  // namespace brellix::network

extern "C" int getifaddrs(ifaddrs** list) {
  ++brellix::network::addressListReads;
  using Real = int (*)(ifaddrs**);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getifaddrs"));
  return real(list);
}

namespace brellix::network {
namespace {

// A TCP (or UDP) socket of either family, closed on destruction.
class Socket {
 public:
  explicit Socket(int family, int type = SOCK_STREAM)
      : family_(family), fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_, 0) << std::strerror(errno);
  }
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // `address` in the socket's family ("127.0.0.1", "::1", "::ffff:127.0.0.1", "::").
  sockaddr_storage endpoint(const char* address, std::uint16_t port) const {
    sockaddr_storage storage{};
    if (family_ == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      EXPECT_EQ(::inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      EXPECT_EQ(::inet_pton(AF_INET, address, &v4.sin_addr), 1) << address;
    }
    return storage;
  }
  socklen_t length() const {
    return family_ == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  }
  void bind(const char* address) {
    const sockaddr_storage at = endpoint(address, 0);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length()), 0)
        << address << ": " << std::strerror(errno);
  }
  void listen() { ASSERT_EQ(::listen(fd_, 4), 0) << std::strerror(errno); }
  // SO_BINDTODEVICE, which every user may set since Linux 5.7.
  void bindToDevice(const char* device) {
    ASSERT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, device,
                           static_cast<socklen_t>(std::strlen(device))),
              0)
        << device << ": " << std::strerror(errno);
  }
  void connect(const char* address, std::uint16_t port) {
    const sockaddr_storage to = endpoint(address, port);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&to), length()), 0)
        << address << ": " << std::strerror(errno);
  }
  std::uint16_t port() const {
    const sockaddr_storage local = localAddress(fd_);
    return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);  // same offset in both
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  static sockaddr_storage localAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0)
        << std::strerror(errno);
    return address;
  }
  static sockaddr_storage peerAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length), 0)
        << std::strerror(errno);
    return address;
  }

 private:
  int family_;
  int fd_;
};

const sockaddr& asSockaddr(const sockaddr_storage& address) {
  return reinterpret_cast<const sockaddr&>(address);
}

// The state /proc/net/tcp shows for the connection from local port `port` to remote port
// `remotePort` ("05": FIN_WAIT2); empty when there is none. Both ends: a socket of an earlier
// connection (one in TIME_WAIT, say) may still hold the same local port towards another peer.
std::string tcpStateOf(std::uint16_t port, std::uint16_t remotePort) {
  char remote[8];
  std::snprintf(remote, sizeof remote, ":%04X", remotePort);
  for (const testsupport::SocketRow& row : testsupport::rowsOn("/proc/net/tcp", port)) {
    if (row.remote.ends_with(remote)) return row.state;
  }
  return {};
}

// A socket of nobody's: the kernel gives a socket the file-system uid of the thread that made it.
std::unique_ptr<Socket> nobodysSocket(int family, int type = SOCK_STREAM) {
  (void)::setfsuid(testsupport::kNobodyUid);  // checked by the caller through the answer
  auto socket = std::make_unique<Socket>(family, type);
  (void)::setfsuid(0);
  return socket;
}

// The owner of a datagram's sender asked as the receivers ask: the lookup, then a listing of its
// port made after it (here on this thread) for as long as the walk of the host's sockets takes,
// whatever other runs and namespaces hold, with no share of time to run out of.
SocketOwnerQuery::Answer askAsTheReceiver(SocketOwnerQuery& owners,
                                          const std::pair<sockaddr_in, sockaddr_in>& ends) {
  const SocketOwnerQuery::DatagramEnds asked{reinterpret_cast<const sockaddr*>(&ends.first),
                                             reinterpret_cast<const sockaddr*>(&ends.second)};
  SocketOwnerQuery::Lookups lookups = owners.lookUpDatagrams(std::span(&asked, 1));
  if (lookups.ports.front().port == 0) return lookups.answers.front();
  UdpSocketListing listing;
  std::vector<PortSockets> found(1);
  const std::string error = listing.list(lookups.ports, found);
  return SocketOwnerQuery::settle(lookups.answers.front(), found.front(), error);
}

// A UDP receiver on 0.0.0.0 that reads one datagram with the address it was sent to
// (IP_PKTINFO), as the syslog receiver does.
class DatagramReceiver {
 public:
  DatagramReceiver() : socket_(AF_INET, SOCK_DGRAM) {
    const int on = 1;
    EXPECT_EQ(::setsockopt(socket_.fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
    socket_.bind("0.0.0.0");
  }
  std::uint16_t port() const { return socket_.port(); }
  // The source and destination of the next datagram.
  std::pair<sockaddr_in, sockaddr_in> receive() {
    char data[64];
    iovec vector{data, sizeof data};
    sockaddr_in source{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr header{};
    header.msg_name = &source;
    header.msg_namelen = sizeof source;
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    EXPECT_GE(::recvmsg(socket_.fd(), &header, 0), 0) << std::strerror(errno);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port());
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        destination.sin_addr = info.ipi_addr;
      }
    }
    return {source, destination};
  }

 private:
  Socket socket_;
};

// The server's end of a connection that nobody makes to a listener, in every form a connection
// made on this host can take: the kernel names nobody, whatever the families of the two ends
// and however it reports the addresses.
TEST(SocketOwnerQuery, NamesTheAccountInEveryAddressFormOfALocalConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  struct Case {
    const char* form;
    int listenerFamily;
    const char* listenerAddress;
    int clientFamily;
    const char* clientAddress;  // bound to, when given
    const char* target;
  };
  const std::vector<Case> cases = {
      {"IPv4 from another loopback address", AF_INET, "127.0.0.1", AF_INET, "127.0.0.2",
       "127.0.0.1"},
      {"an IPv6 socket to a v4-mapped address", AF_INET, "127.0.0.1", AF_INET6, nullptr,
       "::ffff:127.0.0.1"},
      {"IPv6 loopback", AF_INET6, "::1", AF_INET6, nullptr, "::1"},
      {"IPv4 to a dual-stack listener", AF_INET6, "::", AF_INET, nullptr, "127.0.0.1"},
  };
  SocketOwnerQuery owners;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Socket listener(c.listenerFamily);
    listener.bind(c.listenerAddress);
    listener.listen();
    auto client = nobodysSocket(c.clientFamily);
    if (c.clientAddress != nullptr) client->bind(c.clientAddress);
    client->connect(c.target, listener.port());
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0) << std::strerror(errno);
    const SocketOwnerQuery::Answer answer = owners.ownerOf(
        asSockaddr(Socket::peerAddress(accepted)), asSockaddr(Socket::localAddress(accepted)));
    ::close(accepted);
    ASSERT_TRUE(answer.uid) << answer.error;
    EXPECT_EQ(*answer.uid, testsupport::kNobodyUid);
    EXPECT_TRUE(answer.isLocal);
  }
}

// A connecting socket bound to a device is named like any other: to the loopback device when it
// connects to a loopback address of either family, or to the device that holds the host's
// address it connects from. Runs on a host with two addresses on one device.
TEST(SocketOwnerQuery, NamesTheAccountOfASocketBoundToADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  if (!testsupport::isNamespaceChild()) return testsupport::runOnTwoAddressHost();
  struct Case {
    const char* form;
    int listenerFamily;
    const char* listenerAddress;
    int clientFamily;
    const char* device;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"IPv4 on the loopback device", AF_INET, "127.0.0.1", AF_INET, "lo", "127.0.0.1"},
      {"IPv6 loopback on the loopback device", AF_INET6, "::1", AF_INET6, "lo", "::1"},
      {"a v4-mapped address on the loopback device", AF_INET, "127.0.0.1", AF_INET6, "lo",
       "::ffff:127.0.0.1"},
      {"the host's second address on the device that holds it", AF_INET, "0.0.0.0", AF_INET,
       "cvfirst", testsupport::kSecondHostAddress},
  };
  SocketOwnerQuery owners;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Socket listener(c.listenerFamily);
    listener.bind(c.listenerAddress);
    listener.listen();
    auto client = nobodysSocket(c.clientFamily);
    client->bindToDevice(c.device);
    client->connect(c.target, listener.port());
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0) << std::strerror(errno);
    const SocketOwnerQuery::Answer answer = owners.ownerOf(
        asSockaddr(Socket::peerAddress(accepted)), asSockaddr(Socket::localAddress(accepted)));
    ::close(accepted);
    ASSERT_TRUE(answer.uid) << answer.error;
    EXPECT_EQ(*answer.uid, testsupport::kNobodyUid);
    EXPECT_TRUE(answer.isLocal);
  }
}

// What is left of a connecting socket once its process closed it, and a listener on its
// address, never speak for another account: at most for the account that made the socket.
TEST(SocketOwnerQuery, NamesNoOtherAccountForASocketThatHasGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  Socket listener(AF_INET);
  listener.bind("127.0.0.1");
  listener.listen();
  SocketOwnerQuery owners;

  // Closed by nobody before the question: connect, write, close.
  auto closedEarly = nobodysSocket(AF_INET);
  closedEarly->connect("127.0.0.1", listener.port());
  ASSERT_EQ(::send(closedEarly->fd(), "x", 1, MSG_NOSIGNAL), 1) << std::strerror(errno);
  closedEarly->close();
  const int early = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(early, 0) << std::strerror(errno);
  const sockaddr_storage earlyPeer = Socket::peerAddress(early);
  const sockaddr_storage local = Socket::localAddress(early);
  const SocketOwnerQuery::Answer orphan = owners.ownerOf(asSockaddr(earlyPeer), asSockaddr(local));
  EXPECT_EQ(orphan.error, "");
  EXPECT_TRUE(orphan.isLocal);
  if (orphan.uid) {
    EXPECT_EQ(*orphan.uid, testsupport::kNobodyUid) << "the kernel kept its creator";
  }

  // Once the server closed too, the client's end waits in TIME_WAIT, shown with uid 0.
  char byte;
  EXPECT_EQ(::recv(early, &byte, 1, 0), 1);
  EXPECT_EQ(::recv(early, &byte, 1, 0), 0);
  ::close(early);
  const SocketOwnerQuery::Answer gone = owners.ownerOf(asSockaddr(earlyPeer), asSockaddr(local));
  EXPECT_FALSE(gone.uid) << *gone.uid;
  EXPECT_EQ(gone.error, "");

  auto listening = nobodysSocket(AF_INET);
  listening->bind("127.0.0.3");
  listening->listen();
  const SocketOwnerQuery::Answer onlyListener =
      owners.ownerOf(asSockaddr(Socket::localAddress(listening->fd())), asSockaddr(local));
  EXPECT_FALSE(onlyListener.uid) << *onlyListener.uid;
  EXPECT_FALSE(onlyListener.isLocal);
  EXPECT_EQ(onlyListener.error, "");
}

// A connecting socket that wrote and was closed before the connection was accepted (as
// `logger -T` does) is named for its account wherever the kernel still names the creator of a
// closed socket: root's too, though older kernels report uid 0 for every closed socket.
TEST(SocketOwnerQuery, NamesTheAccountOfAConnectingSocketClosedBeforeTheQuestion) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  Socket listener(AF_INET);
  listener.bind("127.0.0.1");
  listener.listen();
  SocketOwnerQuery owners;
  const auto closedEarly = [&](std::unique_ptr<Socket> client) {
    client->connect("127.0.0.1", listener.port());
    EXPECT_EQ(::send(client->fd(), "x", 1, MSG_NOSIGNAL), 1) << std::strerror(errno);
    client->close();
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    EXPECT_GE(accepted, 0) << std::strerror(errno);
    const SocketOwnerQuery::Answer answer = owners.ownerOf(
        asSockaddr(Socket::peerAddress(accepted)), asSockaddr(Socket::localAddress(accepted)));
    ::close(accepted);
    return answer;
  };
  const SocketOwnerQuery::Answer nobodys = closedEarly(nobodysSocket(AF_INET));
  EXPECT_EQ(nobodys.error, "");
  if (!nobodys.uid) GTEST_SKIP() << "this kernel names no account for a closed socket";
  EXPECT_EQ(*nobodys.uid, testsupport::kNobodyUid);
  const SocketOwnerQuery::Answer roots = closedEarly(std::make_unique<Socket>(AF_INET));
  ASSERT_TRUE(roots.uid) << "root's closed socket counts for no account " << roots.error;
  EXPECT_EQ(*roots.uid, 0u);
  EXPECT_TRUE(roots.isLocal);
}

// Once the close of a connecting socket was acknowledged, what is left of it (a timewait socket
// in FIN_WAIT2, reported with uid 0) names no account, neither nobody's nor root's.
TEST(SocketOwnerQuery, NamesNoAccountForAClosedSocketWhoseCloseWasAcknowledged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  Socket listener(AF_INET);
  listener.bind("127.0.0.1");
  listener.listen();
  SocketOwnerQuery owners;
  struct Case {
    const char* whose;
    bool isNobodys;
  };
  for (const Case& c : {Case{"nobody's", true}, Case{"root's", false}}) {
    SCOPED_TRACE(c.whose);
    auto client = c.isNobodys ? nobodysSocket(AF_INET) : std::make_unique<Socket>(AF_INET);
    client->connect("127.0.0.1", listener.port());
    const std::uint16_t port = client->port();
    client->close();
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0) << std::strerror(errno);
    // The close's acknowledgement waits for a delayed ACK; a quick ACK sends it now.
    const int on = 1;
    ASSERT_EQ(::setsockopt(accepted, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return tcpStateOf(port, listener.port()) == "05"; },
                                     std::chrono::seconds(30)))
        << "the closed socket did not reach FIN_WAIT2: " << tcpStateOf(port, listener.port());
    const SocketOwnerQuery::Answer answer = owners.ownerOf(
        asSockaddr(Socket::peerAddress(accepted)), asSockaddr(Socket::localAddress(accepted)));
    ::close(accepted);
    EXPECT_FALSE(answer.uid) << *answer.uid;
    EXPECT_TRUE(answer.isLocal);
    EXPECT_EQ(answer.error, "");
  }
}

// The sender of a datagram is named in every form a local socket can send it: from any loopback
// address, connected or not, from an IPv6 socket through a v4-mapped address, bound to the
// loopback device. A sender that closed its socket before the question is named by no one.
TEST(SocketOwnerQuery, NamesTheAccountThatSentADatagram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  struct Case {
    const char* form;
    int family;
    const char* bound;   // the address it binds to, when given
    const char* device;  // the device it binds to, when given
    bool isConnected;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"unconnected, unbound", AF_INET, nullptr, nullptr, false, "127.0.0.1"},
      {"connected", AF_INET, nullptr, nullptr, true, "127.0.0.1"},
      {"from another loopback address to another", AF_INET, "127.0.0.7", nullptr, true,
       "127.0.0.9"},
      {"an IPv6 socket to a v4-mapped address", AF_INET6, nullptr, nullptr, true,
       "::ffff:127.0.0.1"},
      {"an unconnected IPv6 socket to a v4-mapped address", AF_INET6, nullptr, nullptr, false,
       "::ffff:127.0.0.1"},
      {"bound to the loopback device", AF_INET, nullptr, "lo", true, "127.0.0.1"},
      {"an IPv6 socket on the loopback device", AF_INET6, nullptr, "lo", false, "::ffff:127.0.0.1"},
  };
  DatagramReceiver receiver;
  SocketOwnerQuery owners;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    auto sender = nobodysSocket(c.family, SOCK_DGRAM);
    if (c.device != nullptr) sender->bindToDevice(c.device);
    if (c.bound != nullptr) sender->bind(c.bound);
    const sockaddr_storage to = sender->endpoint(c.target, receiver.port());
    if (c.isConnected) {
      sender->connect(c.target, receiver.port());
      ASSERT_EQ(::send(sender->fd(), "x", 1, 0), 1) << std::strerror(errno);
    } else {
      ASSERT_EQ(::sendto(sender->fd(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to),
                         sender->length()),
                1)
          << std::strerror(errno);
    }
    const std::pair<sockaddr_in, sockaddr_in> ends = receiver.receive();
    std::string error;
    ASSERT_TRUE(owners.isOfThisHost(reinterpret_cast<const sockaddr&>(ends.first), error)) << error;
    const SocketOwnerQuery::Answer answer = askAsTheReceiver(owners, ends);
    ASSERT_TRUE(answer.uid) << answer.error;
    EXPECT_EQ(*answer.uid, testsupport::kNobodyUid);

    sender->close();
    const SocketOwnerQuery::Answer gone = askAsTheReceiver(owners, ends);
    EXPECT_FALSE(gone.uid) << *gone.uid;
    EXPECT_EQ(gone.error, "");
  }
}

// A port that sockets of two accounts share with SO_REUSEADDR (which lets a socket of any account
// bind it too) speaks for neither while both hold it: nobody binds a root socket's port beside
// it and sends. Once nobody closed, the datagram counts for the socket that holds the port, as
// for any port another socket took before the read: root's, at the next listing. A port held
// alone names its account.
TEST(SocketOwnerQuery, NamesNoAccountForADatagramFromAPortSeveralAccountsShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  DatagramReceiver receiver;
  SocketOwnerQuery owners;
  const int on = 1;
  Socket roots(AF_INET, SOCK_DGRAM);
  ASSERT_EQ(::setsockopt(roots.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  roots.bind("0.0.0.0");
  auto nobodys = nobodysSocket(AF_INET, SOCK_DGRAM);
  ASSERT_EQ(::setsockopt(nobodys->fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  const sockaddr_storage at = nobodys->endpoint("127.0.0.1", roots.port());
  ASSERT_EQ(::bind(nobodys->fd(), reinterpret_cast<const sockaddr*>(&at), nobodys->length()), 0)
      << std::strerror(errno);
  const sockaddr_storage to = nobodys->endpoint("127.0.0.1", receiver.port());
  ASSERT_EQ(
      ::sendto(nobodys->fd(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), nobodys->length()),
      1)
      << std::strerror(errno);
  const std::pair<sockaddr_in, sockaddr_in> ends = receiver.receive();
  const auto ask = [&] { return askAsTheReceiver(owners, ends); };
  const SocketOwnerQuery::Answer whileShared = ask();
  EXPECT_FALSE(whileShared.uid) << *whileShared.uid;
  EXPECT_TRUE(whileShared.isLocal);
  EXPECT_EQ(whileShared.error, "");
  nobodys->close();
  SocketOwnerQuery::Answer afterClose;
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        afterClose = ask();
        return afterClose.uid.has_value();
      },
      std::chrono::seconds(30)))
      << afterClose.error;
  EXPECT_EQ(afterClose.uid.value_or(1), 0u);

  // Root's socket without SO_REUSEADDR holds its port alone: its datagrams are root's.
  Socket alone(AF_INET, SOCK_DGRAM);
  alone.bind("127.0.0.1");
  ASSERT_EQ(::sendto(alone.fd(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), alone.length()),
            1)
      << std::strerror(errno);
  const SocketOwnerQuery::Answer held = askAsTheReceiver(owners, receiver.receive());
  ASSERT_TRUE(held.uid) << held.error;
  EXPECT_EQ(*held.uid, 0u);
}

// Learning who sent a datagram binds nothing, so a sender's port is never taken: every datagram
// another socket sends to a sender that lets others share its port (SO_REUSEADDR) reaches that
// port's sockets while the receiver asks about the sender's datagrams. Root's senders share
// their ports; beside every other one a socket of nobody's holds the same address and port:
// those name no account, the others root.
TEST(SocketOwnerQuery, TakesNoDatagramSentToASenderThatSharesItsPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  constexpr std::size_t kSenders = 32;
  constexpr std::size_t kToEach = 50;  // well within a socket's default receive buffer
  const int on = 1;
  struct Sender {
    std::unique_ptr<Socket> roots;
    std::unique_ptr<Socket> nobodys;  // on the same address and port, for every other sender
  };
  std::vector<Sender> senders;
  for (std::size_t i = 0; i < kSenders; ++i) {
    Sender sender{std::make_unique<Socket>(AF_INET, SOCK_DGRAM), nullptr};
    ASSERT_EQ(::setsockopt(sender.roots->fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sender.roots->bind("127.0.0.1");
    if (i % 2 == 1) {
      sender.nobodys = nobodysSocket(AF_INET, SOCK_DGRAM);
      ASSERT_EQ(::setsockopt(sender.nobodys->fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
      const sockaddr_storage at = sender.nobodys->endpoint("127.0.0.1", sender.roots->port());
      ASSERT_EQ(::bind(sender.nobodys->fd(), reinterpret_cast<const sockaddr*>(&at),
                       sender.nobodys->length()),
                0)
          << std::strerror(errno);
    }
    senders.push_back(std::move(sender));
  }
  DatagramReceiver receiver;
  std::vector<std::pair<sockaddr_in, sockaddr_in>> received;
  for (const Sender& sender : senders) {
    const sockaddr_storage to = sender.roots->endpoint("127.0.0.1", receiver.port());
    ASSERT_EQ(::sendto(sender.roots->fd(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to),
                       sender.roots->length()),
              1)
        << std::strerror(errno);
    received.push_back(receiver.receive());
  }
  std::vector<SocketOwnerQuery::DatagramEnds> ends;
  for (const auto& [source, destination] : received) {
    ends.push_back({reinterpret_cast<const sockaddr*>(&source),
                    reinterpret_cast<const sockaddr*>(&destination)});
  }

  std::atomic<bool> isSending{true};
  std::thread other([&] {
    Socket socket(AF_INET, SOCK_DGRAM);
    for (std::size_t k = 0; k < kToEach; ++k) {
      for (const Sender& sender : senders) {
        const sockaddr_storage to = socket.endpoint("127.0.0.1", sender.roots->port());
        EXPECT_EQ(::sendto(socket.fd(), "y", 1, 0, reinterpret_cast<const sockaddr*>(&to),
                           socket.length()),
                  1)
            << std::strerror(errno);
      }
    }
    isSending = false;
  });
  SocketOwnerQuery owners;
  // The first answers, before the listings may have taken their share of the time; a shared
  // port names no account in any.
  std::vector<SocketOwnerQuery::Answer> answers;
  testing::CountedSystemCalls calls;
  do {
    std::vector<SocketOwnerQuery::Answer> now = owners.ownersOfDatagrams(ends);
    for (std::size_t i = 0; i < kSenders; ++i) {
      if (senders[i].nobodys != nullptr) {
        EXPECT_FALSE(now[i].uid) << "sender " << i;
      }
    }
    if (answers.empty()) answers = std::move(now);
  } while (isSending);
  EXPECT_EQ(calls.count().binds, 0u);
  other.join();

  for (std::size_t i = 0; i < kSenders; ++i) {
    SCOPED_TRACE("sender " + std::to_string(i));
    const SocketOwnerQuery::Answer& answer = answers[i];
    EXPECT_TRUE(answer.isLocal);
    EXPECT_EQ(answer.error, "");
    if (senders[i].nobodys != nullptr) {
      EXPECT_FALSE(answer.uid) << *answer.uid;
    } else {
      ASSERT_TRUE(answer.uid);
      EXPECT_EQ(*answer.uid, 0u);
    }
  }
  std::size_t reached = 0;
  for (const Sender& sender : senders) {
    for (const Socket* socket : {sender.roots.get(), sender.nobodys.get()}) {
      char byte;
      while (socket != nullptr && ::recv(socket->fd(), &byte, 1, MSG_DONTWAIT) == 1) ++reached;
    }
  }
  EXPECT_EQ(reached, kSenders * kToEach);
}

// Root's sender holds its port with SO_REUSEADDR on a socket connected to the receiver, as some
// forwarders do; the kernel's lookup names root's connected socket for every datagram from that
// port, whoever sent it. A socket of nobody's that joins the port after root's first datagram
// was asked about (and its port listed) never counts for root, nor does root's own datagram
// while the two share the port; without SO_REUSEADDR nobody cannot join, and each datagram
// names its own account. Once the listings have taken their share of the time, a datagram
// names no account rather than the socket the kernel found.
TEST(SocketOwnerQuery, NamesNoAccountForADatagramFromAPortAnotherAccountJoined) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  struct Case {
    const char* form;
    bool isSharing;       // nobody binds root's port with SO_REUSEADDR
    bool isSpendingTime;  // asked until the listings' share of time is spent
  };
  const std::vector<Case> cases = {
      {"a sharer that joins after the listing and stays", true, false},
      {"a sharer beside questions that spend the listing time", true, true},
      {"no sharer: nobody cannot bind the port without SO_REUSEADDR", false, false},
  };
  const int on = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    DatagramReceiver receiver;
    SocketOwnerQuery owners;
    Socket roots(AF_INET, SOCK_DGRAM);
    ASSERT_EQ(::setsockopt(roots.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    roots.bind("127.0.0.1");
    roots.connect("127.0.0.1", receiver.port());
    const auto ask = [&](const std::pair<sockaddr_in, sockaddr_in>& ends) {
      return askAsTheReceiver(owners, ends);
    };
    const auto expectNamed = [](const SocketOwnerQuery::Answer& answer, std::uint32_t uid) {
      ASSERT_TRUE(answer.uid) << answer.error;
      EXPECT_EQ(*answer.uid, uid);
    };
    ASSERT_EQ(::send(roots.fd(), "r", 1, 0), 1) << std::strerror(errno);
    expectNamed(ask(receiver.receive()), 0);

    auto nobodys = nobodysSocket(AF_INET, SOCK_DGRAM);
    if (c.isSharing) {
      ASSERT_EQ(::setsockopt(nobodys->fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    }
    const sockaddr_storage at = nobodys->endpoint("127.0.0.1", roots.port());
    const int bound =
        ::bind(nobodys->fd(), reinterpret_cast<const sockaddr*>(&at), nobodys->length());
    if (!c.isSharing) {
      ASSERT_EQ(bound, -1);
      ASSERT_EQ(errno, EADDRINUSE);
      nobodys->bind("127.0.0.1");
    } else {
      ASSERT_EQ(bound, 0) << std::strerror(errno);
    }
    const sockaddr_storage to = nobodys->endpoint("127.0.0.1", receiver.port());
    const auto sendNobodys = [&] {
      ASSERT_EQ(::sendto(nobodys->fd(), "n", 1, 0, reinterpret_cast<const sockaddr*>(&to),
                         nobodys->length()),
                1)
          << std::strerror(errno);
    };
    sendNobodys();
    const std::pair<sockaddr_in, sockaddr_in> nobodysEnds = receiver.receive();
    ASSERT_EQ(::send(roots.fd(), "r", 1, 0), 1) << std::strerror(errno);
    const std::pair<sockaddr_in, sockaddr_in> rootsEnds = receiver.receive();
    const SocketOwnerQuery::Answer ofNobody = ask(nobodysEnds);
    const SocketOwnerQuery::Answer ofRoot = ask(rootsEnds);
    if (c.isSharing) {
      EXPECT_FALSE(ofNobody.uid) << *ofNobody.uid;
      EXPECT_FALSE(ofRoot.uid) << *ofRoot.uid;
    } else {
      expectNamed(ofNobody, testsupport::kNobodyUid);
      expectNamed(ofRoot, 0);
    }
    if (!c.isSpendingTime) continue;
    // Each question lists the port again; the listings' share runs out within a few thousand.
    SocketOwnerQuery::Answer last;
    std::size_t asked = 0;
    const auto askWithinTheShare = [&](const std::pair<sockaddr_in, sockaddr_in>& ends) {
      return owners.ownerOfDatagram(reinterpret_cast<const sockaddr&>(ends.first),
                                    reinterpret_cast<const sockaddr&>(ends.second));
    };
    do {
      last = askWithinTheShare(nobodysEnds);
      ++asked;
      ASSERT_FALSE(last.uid) << "question " << asked << ": " << *last.uid;
    } while (!last.isUnlisted && asked < 1'000'000);
    EXPECT_TRUE(last.isUnlisted);
    EXPECT_TRUE(last.isLocal);
    EXPECT_NE(last.error.find("share of the time"), std::string::npos) << last.error;
    // Root's own datagrams too name no account then: the port was not listed.
    const SocketOwnerQuery::Answer rootsUnlisted = askWithinTheShare(rootsEnds);
    EXPECT_FALSE(rootsUnlisted.uid) << *rootsUnlisted.uid;
  }
}

// A listing made on two threads, one dump per family, adds what each found: a port is of
// several accounts when either family's sockets are, or when the two families' sockets are of
// different accounts (root's IPv4 socket, nobody's dual-stack IPv6 one), and of none found when
// neither found any.
TEST(PortSockets, TheTwoFamiliesListingsAddUp) {
  using Found = PortSockets;
  struct Case {
    const char* form;
    Found ipv4;
    Found ipv6;
    Found added;
  };
  const std::vector<Case> cases = {
      {"none in either", {}, {}, {}},
      {"root's IPv4 alone", {0, false, 1}, {}, {0, false, 1}},
      {"root's IPv6 alone", {}, {0, false, 2}, {0, false, 2}},
      {"root's in both", {0, false, 1}, {0, false, 1}, {0, false, 2}},
      {"root's IPv4, nobody's IPv6", {0, false, 1}, {65534, false, 1}, {0, true, 2}},
      {"nobody's IPv4, root's IPv6", {65534, false, 1}, {0, false, 1}, {65534, true, 2}},
      {"several in IPv4 alone", {0, true, 2}, {}, {0, true, 2}},
      {"several in IPv6, root's IPv4", {0, false, 1}, {0, true, 3}, {0, true, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Found added = c.ipv4;
    added.add(c.ipv6);
    EXPECT_EQ(added.uid, c.added.uid);
    EXPECT_EQ(added.isOfSeveral, c.added.isOfSeveral);
    EXPECT_EQ(added.found, c.added.found);
    // What the receiver counts it for: the account alone, else none.
    const SocketOwnerQuery::Answer root{0, true, {}};
    EXPECT_EQ(SocketOwnerQuery::settle(root, added, {}).uid.has_value(),
              added.found == 0 || (!added.isOfSeveral && added.uid == 0u));
  }
}

// The kernel resumes a dump after a full part by a count within a hash slot, so a socket closed
// in that slot meanwhile can leave the next one unshown (another account's beside root's): a
// port that a part which may have been full ended or began at, or that such a dump showed no
// socket at, names no account. A port whose few sockets fit one part names theirs.
TEST(UdpSocketListing, NamesNoAccountForAPortAFullDumpPartMayHaveLeftASocketOf) {
  struct Case {
    const char* form;
    std::size_t sockets;  // at the port, all of this test's account
    bool isSplit;         // for that port, and for a port with no socket listed beside it
  };
  const std::vector<Case> cases = {
      {"a few sockets", 3, false},
      {"more sockets than a part holds", 600, true},
  };
  const uid_t me = ::geteuid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    std::vector<std::unique_ptr<Socket>> sockets;
    std::uint16_t port = 0;
    for (std::size_t i = 0; i < c.sockets; ++i) {
      auto socket = std::make_unique<Socket>(AF_INET, SOCK_DGRAM);
      const int on = 1;
      ASSERT_EQ(::setsockopt(socket->fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
      const sockaddr_storage at = socket->endpoint("127.0.0.1", port);
      ASSERT_EQ(::bind(socket->fd(), reinterpret_cast<const sockaddr*>(&at), socket->length()), 0)
          << std::strerror(errno);
      port = socket->port();
      sockets.push_back(std::move(socket));
    }
    Socket gone(AF_INET, SOCK_DGRAM);
    gone.bind("127.0.0.1");
    const std::uint16_t emptyPort = gone.port();
    gone.close();
    std::vector<SharedPort> ports(2);
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const sockaddr_storage at = sockets.front()->endpoint("127.0.0.1", i == 0 ? port : emptyPort);
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(at);
      ports[i].address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      std::memcpy(ports[i].address.data() + 12, &v4.sin_addr, 4);
      ports[i].isIpv4 = true;
      ports[i].port = v4.sin_port;
      ports[i].devices = {1};  // lo
    }
    UdpSocketListing listing;
    std::vector<PortSockets> found(ports.size());
    ASSERT_EQ(listing.list(ports, found), "");
    EXPECT_EQ(found[0].found, c.sockets);
    EXPECT_EQ(found[0].uid, std::optional<std::uint32_t>(me));
    EXPECT_FALSE(found[0].isOfSeveral);
    EXPECT_EQ(found[0].isSplit, c.isSplit);
    EXPECT_EQ(found[1].isSplit, c.isSplit);
    const SocketOwnerQuery::Answer lookedUp{me, true, {}};
    for (const PortSockets& at : found) {
      const SocketOwnerQuery::Answer settled = SocketOwnerQuery::settle(lookedUp, at, {});
      EXPECT_EQ(settled.uid.has_value(), !c.isSplit);
      EXPECT_EQ(settled.isUnlisted, c.isSplit);
    }
  }
}

// A hold's datagram of `bytes` bytes from the source 127.0.0.1:`port` that the kernel found
// `uid`'s socket at, waiting for listing `ticket`; named `name` at its start.
DatagramHold::Datagram heldDatagram(const std::string& name, std::uint16_t port,
                                    std::optional<std::uint32_t> uid, std::uint64_t ticket,
                                    std::size_t bytes = 10) {
  DatagramHold::Datagram datagram;
  datagram.data = name + std::string(bytes > name.size() ? bytes - name.size() : 0, ' ');
  datagram.from.sin_family = AF_INET;
  datagram.from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  datagram.from.sin_port = htons(port);
  datagram.destination = datagram.from;
  datagram.lookedUp = {uid, true, {}};
  datagram.ticket = ticket;
  return datagram;
}

// What a hold handed on: the name of each datagram and what it counted for.
struct HandedOn {
  std::string name;
  SocketOwnerQuery::Answer answer;
};

std::string nameOf(const DatagramHold::Datagram& datagram) {
  return datagram.data.substr(0, datagram.data.find(' '));
}

// A full hold makes room from the account that holds the most, never from one that holds less
// than the newcomer's would, however that account splits its datagrams (many sockets, big
// datagrams); an account alone gives up its own oldest first; a source's datagrams go on in the
// order they were read, even when its port changed hands while they waited. No listing is done
// here (the tickets are never asked for), so what goes on to make room counts for no account,
// and the rest go on at a stop, in the order they were read.
TEST(DatagramHold, AFullHoldMakesRoomFromTheAccountThatHoldsTheMost) {
  constexpr std::uint32_t kRoot = 0;
  constexpr std::uint32_t kNobody = 65534;
  struct Send {
    std::string name;
    std::uint16_t port;
    std::optional<std::uint32_t> uid;
    std::size_t bytes;
  };
  struct Case {
    const char* form;
    DatagramHold::Limits limits;
    std::vector<Send> sends;
    std::vector<std::string> madeRoom;  // in order
  };
  // `count` datagrams named PREFIX0, PREFIX1, ... from one port or from one port each.
  const auto many = [](const std::string& prefix, std::uint16_t firstPort, std::size_t count,
                       std::optional<std::uint32_t> uid, std::size_t bytes, bool isOnePort) {
    std::vector<Send> sends;
    for (std::size_t i = 0; i < count; ++i) {
      sends.push_back({prefix + std::to_string(i),
                       static_cast<std::uint16_t>(firstPort + (isOnePort ? 0 : i)), uid, bytes});
    }
    return sends;
  };
  const auto join = [](std::vector<std::vector<Send>> parts) {
    std::vector<Send> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"one account alone gives up its oldest",
       {4, 1 << 20},
       many("r", 4000, 6, kRoot, 10, true),
       {"r0", "r1"}},
      {"a flood from many sockets of another account gives up its own",
       {4, 1 << 20},
       join({many("r", 4000, 2, kRoot, 10, true), many("n", 5000, 6, kNobody, 10, false)}),
       {"n0", "n1", "n2", "n3"}},
      {"a flood that came first makes room for root's newcomers",
       {4, 1 << 20},
       join({many("n", 5000, 4, kNobody, 10, false), many("r", 4000, 2, kRoot, 10, true)}),
       {"n0", "n1"}},
      {"big datagrams of another account give up their own bytes, also for root's",
       {100, 1000},
       join({many("r", 4000, 3, kRoot, 10, true), many("n", 5000, 4, kNobody, 400, true),
             many("s", 4000, 2, kRoot, 200, true)}),
       {"n0", "n1", "n2"}},
      {"two accounts holding alike: the newcomer's own oldest goes",
       {4, 1 << 20},
       join({many("r", 4000, 2, kRoot, 10, true), many("n", 5000, 2, kNobody, 10, true),
             many("m", 5000, 1, kNobody, 10, true), many("s", 4000, 1, kRoot, 10, true)}),
       {"n0", "r0"}},
      {"a newcomer whose account holds nothing, beside one that holds no more, goes itself",
       {1, 1 << 20},
       join({many("r", 4000, 1, kRoot, 10, true), many("n", 5000, 1, kNobody, 10, true)}),
       {"n0"}},
      {"a port that changed hands keeps its source's order",
       {2, 1 << 20},
       join({many("a", 4000, 1, kRoot, 10, true), many("b", 4000, 1, kNobody, 10, true),
             many("n", 5000, 1, kNobody, 10, true)}),
       {"a0", "b0"}},
      {"datagrams of no account are one holder",
       {2, 1 << 20},
       join({many("r", 4000, 1, kRoot, 10, true), many("u", 6000, 3, std::nullopt, 10, false)}),
       {"u0", "u1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    std::vector<HandedOn> handedOn;
    DatagramHold hold(
        [] {},
        [&](const DatagramHold::Datagram& datagram, const SocketOwnerQuery::Answer& answer) {
          handedOn.push_back({nameOf(datagram), answer});
        },
        c.limits);
    for (const Send& send : c.sends) {
      hold.hold(heldDatagram(send.name, send.port, send.uid, 1, send.bytes), [] { return true; });
    }
    std::vector<std::string> madeRoom;
    for (const HandedOn& handed : handedOn) {
      madeRoom.push_back(handed.name);
      EXPECT_FALSE(handed.answer.uid) << handed.name;
      // One the kernel found no account for counts for none, listed or not.
      if (handed.name.starts_with("u")) continue;
      EXPECT_TRUE(handed.answer.isUnlisted) << handed.name;
      EXPECT_NE(handed.answer.error.find("reached their bound"), std::string::npos)
          << handed.answer.error;
    }
    EXPECT_EQ(madeRoom, c.madeRoom);
    EXPECT_EQ(hold.size(), c.sends.size() - c.madeRoom.size());
    handedOn.clear();
    hold.releaseAll(
        "the receiver closed", [] { return true; }, DatagramHold::Clock::now());
    EXPECT_EQ(hold.size(), 0u);
    std::vector<std::string> expected;
    for (const Send& send : c.sends) {
      if (std::find(c.madeRoom.begin(), c.madeRoom.end(), send.name) == c.madeRoom.end()) {
        expected.push_back(send.name);
      }
    }
    std::vector<std::string> atStop;
    for (const HandedOn& handed : handedOn) atStop.push_back(handed.name);
    EXPECT_EQ(atStop, expected);
  }
}

// A listing done before the hold is full speaks for the datagrams of earlier reads: the bound
// hands on first those whose listings are done, with what their listings say, before any goes
// unlisted.
TEST(DatagramHold, AFinishedListingIsTakenBeforeTheBoundHandsOnADatagram) {
  std::mutex mutex;
  std::condition_variable listedSignal;
  bool isListed = false;
  std::vector<HandedOn> handedOn;
  DatagramHold hold(
      [&] {
        std::scoped_lock lock(mutex);
        isListed = true;
        listedSignal.notify_all();
      },
      [&](const DatagramHold::Datagram& datagram, const SocketOwnerQuery::Answer& answer) {
        handedOn.push_back({nameOf(datagram), answer});
      },
      {2, 1 << 20});
  // A port of 0 needs no walk: its round ends at once, finding no socket, which leaves the
  // account the lookup found.
  const std::uint64_t ticket = hold.request(std::vector<SharedPort>(2));
  hold.hold(heldDatagram("listed0", 4000, 0u, ticket), [] { return true; });
  hold.hold(heldDatagram("listed1", 4001, 0u, ticket), [] { return true; });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(listedSignal.wait_for(lock, std::chrono::seconds(60), [&] { return isListed; }));
  }
  // A later read's, never asked for: these wait.
  hold.hold(heldDatagram("later0", 4002, 0u, ticket + 1000), [] { return true; });
  hold.hold(heldDatagram("later1", 4003, 0u, ticket + 1000), [] { return true; });
  ASSERT_EQ(handedOn.size(), 2u);
  for (const HandedOn& handed : handedOn) {
    SCOPED_TRACE(handed.name);
    EXPECT_TRUE(handed.name.starts_with("listed"));
    EXPECT_FALSE(handed.answer.isUnlisted) << handed.answer.error;
    ASSERT_TRUE(handed.answer.uid);
    EXPECT_EQ(*handed.answer.uid, 0u);
  }
  EXPECT_EQ(hold.size(), 2u);
  hold.clear();
}

// With net.ipv4.ip_nonlocal_bind=1 a bind of any address succeeds, so a bind cannot tell the
// host's addresses from another host's: questions about another host's connections read the
// host's address list once, not once each. A new address is announced by the kernel, read
// once, and a connection from it bound to its device is named.
TEST(SocketOwnerQuery, ReadsTheHostsAddressesOnlyWhenTheyChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  if (!testsupport::isNamespaceChild()) return testsupport::runInSecondNet();
  std::ofstream("/proc/sys/net/ipv4/ip_nonlocal_bind") << "1\n";
  ASSERT_EQ(testsupport::readFile("/proc/sys/net/ipv4/ip_nonlocal_bind"), "1\n");
  Socket listener(AF_INET);
  listener.bind("0.0.0.0");
  listener.listen();
  SocketOwnerQuery owners;
  const auto ask = [&](int fd) {
    const SocketOwnerQuery::Answer answer =
        owners.ownerOf(asSockaddr(Socket::peerAddress(fd)), asSockaddr(Socket::localAddress(fd)));
    return answer;
  };
  const int before = addressListReads.load();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    testsupport::LoopbackSocket other(SOCK_STREAM, testsupport::secondNetAddress(5).c_str());
    ASSERT_TRUE(other.connect(listener.port())) << std::strerror(errno);
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0) << std::strerror(errno);
    const SocketOwnerQuery::Answer answer = ask(accepted);
    ::close(accepted);
    EXPECT_FALSE(answer.uid);
    EXPECT_FALSE(answer.isLocal);
    EXPECT_EQ(answer.error, "");
  }
  EXPECT_LE(addressListReads.load() - before, 1);

  const int beforeChange = addressListReads.load();
  const auto added =
      testsupport::ChildProcess::run({"ip", "addr", "add", "10.9.1.7/24", "dev", "cvhost"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  auto nobodys = nobodysSocket(AF_INET);
  nobodys->bindToDevice("cvhost");
  nobodys->bind("10.9.1.7");
  nobodys->connect(testsupport::kSecondNetHost, listener.port());
  const int accepted = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0) << std::strerror(errno);
  const SocketOwnerQuery::Answer answer = ask(accepted);
  ::close(accepted);
  ASSERT_TRUE(answer.uid) << answer.error;
  EXPECT_EQ(*answer.uid, testsupport::kNobodyUid);
  EXPECT_EQ(addressListReads.load() - beforeChange, 1);
}

}  // namespace
}  // namespace brellix::network
