#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/services/unix_socket.h"

namespace testsupport {

namespace detail {

// True when a socket of `type` can be bound to `port` on every local address right now.
inline bool isBindable(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the kernel hands out to sockets that bind no port of their own.
inline int firstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 32768;
}

// Claims `port` for this process until it exits, through a name in the abstract socket namespace
// that every test process shares: a port found free is otherwise free for another test too, which
// may bind it in the moments before this test's server does, or while that server restarts.
// False when another process (or this one) has claimed the port already.
inline bool reserveForProcess(int port) {
  const auto address =
      platform::services::UnixAddress::parse("@corvane-test-port-" + std::to_string(port));
  if (!address) return false;
  platform::FileDescriptor claim(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!claim || ::bind(claim.get(), address->sockaddr(), address->length()) != 0) return false;
  (void)claim.release();  // kept open: the kernel lets the name go when the process ends
  return true;
}

}  // namespace detail

// A port that is free for TCP and UDP on every address right now and that no other test process
// has been handed. It lies below the kernel's ephemeral range, so the client sockets of other
// tests cannot take it while a server of this test is restarted on it.
inline int freePort() {
  static std::mt19937 random(std::random_device{}());
  static std::mutex mutex;
  const int high = detail::firstEphemeralPort() - 1;
  const int low = high > 11024 ? high - 10000 : 1024;
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 500; ++attempt) {
    int port;
    {
      std::scoped_lock lock(mutex);
      port = pick(random);
    }
    if (detail::isBindable(SOCK_STREAM, port) && detail::isBindable(SOCK_DGRAM, port) &&
        detail::reserveForProcess(port)) {
      return port;
    }
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

// True when something accepts connections on `host` (an IPv4 address) at `port`.
inline bool acceptsTcp(int port, const char* host = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    ::close(fd);
    return false;
  }
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testsupport
