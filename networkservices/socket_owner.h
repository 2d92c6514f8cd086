#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct sockaddr;

namespace brellix::network {

// Asks the kernel's socket diagnostics (a NETLINK_SOCK_DIAG socket, opened at the first question
// and kept) which local account owns the other end of a TCP connection: the uid of the socket of
// this host whose local address is the connection's peer and whose peer is the connection's
// local address. Any connection may be asked about: one from another host has no such socket.
// The two ends may be of either family (an AF_INET6 socket reaches an AF_INET one through a
// v4-mapped address, and the kernel reports each end in its own family's layout), and the
// connecting socket may be bound to a device (the loopback device, or the one that holds its
// address). The kernel answers within the request, so a question never waits.
//
// Move-only; owns its netlink socket. Not thread-safe: one thread asks.
class SocketOwnerQuery {
 public:
  // `uid` when the kernel named the owner of the connecting socket. Without it, `error` names
  // the call that failed and why; empty when the other end is no socket of an account (another
  // host's, or one closed and left to the kernel), which is no failure. `isLocal` when the
  // other end is a socket of this host, its owner known or not.
  struct [[nodiscard]] Answer {
    std::optional<std::uint32_t> uid;
    bool isLocal = false;
    std::string error;
  };

  SocketOwnerQuery() = default;
  ~SocketOwnerQuery();
  SocketOwnerQuery(SocketOwnerQuery&& other) noexcept;
  SocketOwnerQuery& operator=(SocketOwnerQuery&& other) noexcept;
  SocketOwnerQuery(const SocketOwnerQuery&) = delete;
  SocketOwnerQuery& operator=(const SocketOwnerQuery&) = delete;

  // `peer` and `local`, the ends of an accepted connection, are both AF_INET or both AF_INET6
  // addresses with their ports.
  Answer ownerOf(const sockaddr& peer, const sockaddr& local);

 private:
  // Opens the netlink socket when it is not open; the failure's text, else empty.
  std::string open();
  // One question of the kernel: the socket with these ends bound to `device` (0: to none).
  Answer ask(const sockaddr& peer, const sockaddr& local, unsigned device);
  void close();

  int descriptor_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace brellix::network
