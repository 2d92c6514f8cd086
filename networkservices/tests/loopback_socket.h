#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "networkservices/tests/second_net.h"
#include "testsupport/tcp_ports.h"

namespace testsupport {

// A UDP or TCP socket of a test, optionally bound to a local address and port, that talks to
// 127.0.0.1; bound to an address of the second net (second_net.h), it is another host's socket
// and talks to the test's host there. Close-on-exec, so a program the test starts never
// inherits (and holds) it. Closed on destruction.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int type, const char* bindAddress = nullptr, std::uint16_t bindPort = 0)
      : fd_(isSecondNetAddress(bindAddress) ? secondNetSocket(type)
                                            : ::socket(AF_INET, type | SOCK_CLOEXEC, 0)),
        target_(isSecondNetAddress(bindAddress) ? kSecondNetHost : "127.0.0.1") {
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (bindAddress == nullptr) return;
    int on = 1;
    sockaddr_in local = endpoint(bindAddress, bindPort);
    if ((type == SOCK_STREAM && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::string error = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("bind " + std::string(bindAddress) + ":" + std::to_string(bindPort) +
                               ": " + error);
    }
  }
  ~LoopbackSocket() { close(); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  static sockaddr_in endpoint(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
  }

  std::uint16_t localPort() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
  void listen() { ASSERT_EQ(::listen(fd_, 4), 0) << std::strerror(errno); }
  void sendTo(std::uint16_t port, const std::string& data) {
    sockaddr_in to = endpoint(target_, port);
    ASSERT_EQ(
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
  }
  bool connect(std::uint16_t port) {
    sockaddr_in to = endpoint(target_, port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  void send(const std::string& data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
  }
  // True once the peer has closed the connection (a read gives 0 or an error).
  bool isClosedByPeer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  const char* target_;
};

// A row of /proc/net/udp or /proc/net/tcp: the socket's remote end ("address:port", hex), its
// state (hex, "05": FIN_WAIT2) and its queues ("tx:rx", hex).
struct SocketRow {
  std::string remote;
  std::string state;
  std::string queues;
};

// The rows of `table` (/proc/net/udp or /proc/net/tcp) for the sockets of this host on local
// `port`.
inline std::vector<SocketRow> rowsOn(const char* table, std::uint16_t port) {
  std::ifstream rows(table);
  std::string line;
  std::getline(rows, line);  // the heading
  char local[16];
  std::snprintf(local, sizeof local, ":%04X ", port);
  std::vector<SocketRow> found;
  while (std::getline(rows, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress;
    SocketRow row;
    fields >> slot >> localAddress >> row.remote >> row.state >> row.queues;
    if ((localAddress + " ").find(local) == std::string::npos) continue;
    found.push_back(std::move(row));
  }
  return found;
}

// What the sockets of this host on local `port` hold unread, by `table` (/proc/net/udp or
// /proc/net/tcp): bytes, and for a listening TCP socket the connections not yet accepted.
inline std::size_t queuedOn(const char* table, std::uint16_t port) {
  std::size_t queued = 0;
  for (const SocketRow& row : rowsOn(table, port)) {
    queued += std::stoul(row.queues.substr(row.queues.find(':') + 1), nullptr, 16);
  }
  return queued;
}

// The bytes a UDP socket of this host holds unread on local `port`.
inline std::size_t udpQueued(std::uint16_t port) { return queuedOn("/proc/net/udp", port); }

// The connections to local `port` not yet accepted and the bytes the accepted ones hold unread.
inline std::size_t tcpQueued(std::uint16_t port) { return queuedOn("/proc/net/tcp", port); }

}  // namespace testsupport
