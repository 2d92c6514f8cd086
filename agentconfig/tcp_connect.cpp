/*
 * Tests whether a TCP port accepts by starting a non-blocking connect and waiting for its outcome
 * with poll. The address is parsed first, so a bad one fails before a socket exists. A connect
 * still in progress enters the wait loop, which ends in success, an error or a time-out, and
 * SocketFd closes the descriptor on return.
 */
#include "agentconfig/tcp_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brellix::network {
namespace {

// Sole owner of a descriptor; copying is deleted because two owners would close the same number
// twice.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

platform::Status probeTcpPort(const std::string& address, std::uint16_t port,
                              std::chrono::milliseconds timeout) {
  const std::string target = address + ":" + std::to_string(port);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    return platform::Status::error(platform::win32::kInvalidAddress,
                                   "connect to " + target + ": not an IPv4 address");
  }
  SocketFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (socket.get() < 0) return platform::Status::fromErrno(errno, "socket for " + target);
  auto fail = [&](int err) {
    return platform::Status::error(platform::win32FromErrno(err),
                                   "connect to " + target + ": " + std::strerror(err));
  };
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
    return platform::Status::ok();
  }
  if (errno != EINPROGRESS) return fail(errno);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounding up keeps a remainder such as 0.4 ms at 1, so poll does not spin with a zero wait
    // before the deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return platform::Status::error(
          platform::win32::kTimeout,
          "connect to " + target + ": no answer within " + std::to_string(timeout.count()) + " ms");
    }
    pollfd wait{socket.get(), POLLOUT, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    // A signal restarts the wait with the time left to the fixed deadline, so interruptions do not
    // extend it.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(errno);
    if (ready == 0) continue;  // the deadline check above reports it
    int error = 0;
    socklen_t size = sizeof error;
    // The socket also turns writable when the connect fails; SO_ERROR tells the two outcomes
    // apart.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(errno);
    return error == 0 ? platform::Status::ok() : fail(error);
  }
}

}  // namespace brellix::network
