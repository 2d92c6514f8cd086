#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct sockaddr;

namespace brellix::network {

// Asks the kernel's socket diagnostics (a NETLINK_SOCK_DIAG socket, opened at the first question
// and kept) which local account owns the other end of a TCP connection made on this host: the
// uid of the socket whose local address is the connection's peer and whose peer is the
// connection's local address. The kernel answers within the request, so a question never waits.
//
// Move-only; owns its netlink socket. Not thread-safe: one thread asks.
class SocketOwnerQuery {
 public:
  // `uid` when the kernel named a live socket's owner. Without it, `error` names the call that
  // failed and why; empty when the other end is gone (closed, or left to the kernel), which is
  // no failure.
  struct [[nodiscard]] Answer {
    std::optional<std::uint32_t> uid;
    std::string error;
  };

  SocketOwnerQuery() = default;
  ~SocketOwnerQuery();
  SocketOwnerQuery(SocketOwnerQuery&& other) noexcept;
  SocketOwnerQuery& operator=(SocketOwnerQuery&& other) noexcept;
  SocketOwnerQuery(const SocketOwnerQuery&) = delete;
  SocketOwnerQuery& operator=(const SocketOwnerQuery&) = delete;

  // `peer` and `local` are both AF_INET or both AF_INET6 addresses with their ports.
  Answer ownerOf(const sockaddr& peer, const sockaddr& local);

 private:
  // Opens the netlink socket when it is not open; the failure's text, else empty.
  std::string open();
  void close();

  int descriptor_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace brellix::network
