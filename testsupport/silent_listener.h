#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {

// A server that accepts every connection and never answers: a TCP socket listening on
// 127.0.0.1 at a port of its own. The kernel completes each client's handshake into the backlog;
// nothing is ever read or sent, so a client waits for a greeting that does not come.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(fd_, 64) != 0) fail("listen");
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("getsockname");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  [[noreturn]] void fail(const char* call) {
    const std::string text = std::string(call) + " 127.0.0.1:0: " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(text);
  }

  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
