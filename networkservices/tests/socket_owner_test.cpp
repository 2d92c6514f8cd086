#include "networkservices/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "networkservices/tests/second_net.h"
#include "testsupport/as_other_user.h"

namespace brellix::network {
namespace {

// A TCP socket of either family, closed on destruction.
class Socket {
 public:
  explicit Socket(int family)
      : family_(family), fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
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

// A socket of nobody's: the kernel gives a socket the file-system uid of the thread that made it.
std::unique_ptr<Socket> nobodysSocket(int family) {
  (void)::setfsuid(testsupport::kNobodyUid);  // checked by the caller through the answer
  auto socket = std::make_unique<Socket>(family);
  (void)::setfsuid(0);
  return socket;
}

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

}  // namespace
}  // namespace brellix::network
