#include "networkservices/socket_owner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "networkservices/tests/loopback_socket.h"
#include "testsupport/as_other_user.h"

namespace brellix::network {
namespace {

sockaddr_in localOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0)
      << std::strerror(errno);
  return address;
}

const sockaddr& asSockaddr(const sockaddr_in& address) {
  return reinterpret_cast<const sockaddr&>(address);
}

// A socket of nobody's: the kernel gives a socket the file-system uid of the thread that made it.
std::unique_ptr<testsupport::LoopbackSocket> nobodysSocket(const char* address,
                                                           std::uint16_t port = 0) {
  (void)::setfsuid(testsupport::kNobodyUid);  // checked by the caller through the answer
  auto socket = std::make_unique<testsupport::LoopbackSocket>(SOCK_STREAM, address, port);
  (void)::setfsuid(0);
  return socket;
}

// The kernel names the account of a live connecting socket; what is left of one that has gone
// (TIME_WAIT, shown with uid 0) and a listener on its address speak for nobody.
TEST(SocketOwnerQuery, NamesTheAccountOfALiveConnectingSocketOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  testsupport::LoopbackSocket listener(SOCK_STREAM, "127.0.0.1");
  listener.listen();
  const sockaddr_in server = localOf(listener.fd());
  SocketOwnerQuery owners;

  auto client = nobodysSocket("127.0.0.2");
  ASSERT_TRUE(client->connect(ntohs(server.sin_port))) << std::strerror(errno);
  const int accepted = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0) << std::strerror(errno);
  const sockaddr_in peer = localOf(client->fd());
  const sockaddr_in local = localOf(accepted);
  SocketOwnerQuery::Answer live = owners.ownerOf(asSockaddr(peer), asSockaddr(local));
  ASSERT_TRUE(live.uid) << live.error;
  EXPECT_EQ(*live.uid, testsupport::kNobodyUid);

  // The client closes first, so its end waits in TIME_WAIT.
  client->close();
  char byte;
  EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0);
  ::close(accepted);
  SocketOwnerQuery::Answer gone = owners.ownerOf(asSockaddr(peer), asSockaddr(local));
  EXPECT_FALSE(gone.uid) << *gone.uid;
  EXPECT_EQ(gone.error, "");

  auto listening = nobodysSocket("127.0.0.3");
  listening->listen();
  const sockaddr_in listenerAddress = localOf(listening->fd());
  SocketOwnerQuery::Answer onlyListener =
      owners.ownerOf(asSockaddr(listenerAddress), asSockaddr(local));
  EXPECT_FALSE(onlyListener.uid) << *onlyListener.uid;
  EXPECT_EQ(onlyListener.error, "");
}

}  // namespace
}  // namespace brellix::network
