#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;
struct inet_diag_msg;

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
// The same is asked of a datagram: which local account owns the socket that sent it, while that
// socket lives (a datagram carries no owner, so one whose socket has closed has none).
//
// Whether an address is this host's is judged from a list of the host's addresses, read once and
// again only after the kernel announced a change of an address or a device (an RTNETLINK
// subscription), so a question costs no address-list dump, whatever net.ipv4.ip_nonlocal_bind
// says.
//
// Move-only; owns its netlink sockets. Not thread-safe: one thread asks.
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

  SocketOwnerQuery();
  ~SocketOwnerQuery();
  SocketOwnerQuery(SocketOwnerQuery&& other) noexcept;
  SocketOwnerQuery& operator=(SocketOwnerQuery&& other) noexcept;
  SocketOwnerQuery(const SocketOwnerQuery&) = delete;
  SocketOwnerQuery& operator=(const SocketOwnerQuery&) = delete;

  // `peer` and `local`, the ends of an accepted connection, are both AF_INET or both AF_INET6
  // addresses with their ports.
  Answer ownerOf(const sockaddr& peer, const sockaddr& local);

  // The owner of the UDP socket that sent a datagram from `source` to `destination` (this
  // host's address and port it was sent to), both AF_INET or both AF_INET6. Asked only of a
  // source of this host (isOfThisHost): the kernel would answer for another host's address
  // with whichever local socket is bound to every address at that port. No uid when the socket
  // lets others bind its port (SO_REUSEADDR), since the datagram may then be another sharer's.
  Answer ownerOfDatagram(const sockaddr& source, const sockaddr& destination);

  // Whether `address` is a loopback address or one of the host's own: only a socket of this
  // host can send from it. `error` names a failed reading of the host's addresses (the answer
  // is then from the list read before).
  bool isOfThisHost(const sockaddr& address, std::string& error);

 private:
  struct HostAddresses;

  // Opens the netlink socket when it is not open; the failure's text, else empty.
  std::string open();
  // One question of the kernel: the socket with these ends bound to `device` (0: to none).
  Answer ask(int protocol, const sockaddr& peer, const sockaddr& local, unsigned device);
  static Answer datagramSender(const inet_diag_msg& found, const sockaddr& source);
  // Whether a socket of another account could hold the datagram source's address and port
  // beside the one that holds them now; the cached form asks for the socket last found.
  static bool isShareable(const sockaddr& source);
  bool isShareableCached(const sockaddr& source);
  // Asks without a device, then on each device the socket at `peer` may be bound to.
  Answer askOnEveryDevice(int protocol, const sockaddr& peer, const sockaddr& local);
  // The devices a socket with the address `peer` may be bound to and still reach this host's
  // own sockets.
  std::vector<unsigned> devicesFor(const sockaddr& peer, std::string& error);
  void close();

  struct ShareTest {
    std::uint64_t cookie = 0;
    bool isShareable = true;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr std::chrono::seconds kShareTestLife{1};

  int descriptor_ = -1;
  std::uint32_t sequence_ = 0;
  std::unique_ptr<HostAddresses> addresses_;
  // The kernel's cookie of the socket the last datagram question found (0: none).
  std::uint64_t foundCookie_ = 0;
  // The latest tests of sharing, by the socket tested.
  std::array<ShareTest, 16> shareTests_{};
  std::size_t nextShareTest_ = 0;
};

}  // namespace brellix::network
