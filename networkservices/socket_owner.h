#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
// The same is asked of a datagram: which local account owns the socket that holds its source
// address and port, the one that sent it while that one lives (a datagram carries no owner, so
// one whose socket has closed has none, unless another socket took its port since).
//
// Whether an address is this host's is judged from a list of the host's addresses, read once and
// again only after the kernel announced a change of an address or a device (an RTNETLINK
// subscription), so a question costs no address-list dump, whatever net.ipv4.ip_nonlocal_bind
// says.
//
// What a question costs does not depend on how a sender splits its traffic: one question names
// the socket whether or not it is bound to a device (it is asked on the device that holds the
// address), the loopback device's index and the host's addresses are kept, the senders of many
// datagrams are asked in one request, and the sockets sharing their ports are listed in one dump
// per family for every port not listed in the last second (kept by address and port). A dump
// walks the kernel's whole table of UDP sockets, so the listings have a share of the time of
// their own (see kListingShareDivisor).
//
// Nothing here binds or connects to another socket's address: what the kernel says of its
// sockets is all that is asked, so no datagram meant for another program is ever taken.
//
// Move-only; owns its netlink sockets. Not thread-safe: one thread asks.
class SocketOwnerQuery {
 public:
  // `uid` when the kernel named the owner of the connecting socket. Without it, `error` names
  // the call that failed and why; empty when the other end is no socket of an account (another
  // host's, or one closed and left to the kernel), which is no failure. With it, `error` names
  // a listing of the sockets sharing a datagram's port that failed: the account is then the one
  // of the socket the kernel found at the source. `isLocal` when the other end is a socket of
  // this host, its owner known or not. A question whose answer was lost (a full buffer, a failed
  // send) is asked once more before it is answered with its failure.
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
  // host's address and port it was sent to), both AF_INET or both AF_INET6: the account of the
  // socket that holds the source's address and port when asked. `isLocal` when the source is an
  // address of this host (isOfThisHost); another host's source is not asked about (the kernel
  // would answer for it with whichever local socket is bound to every address at that port), and
  // its answer has neither uid nor isLocal. No uid when the sockets that could have sent from
  // the source (bound to its address or to every address, on its device or none) are of more than
  // one account, as sockets that share a port with SO_REUSEADDR may be, or when the one listed
  // there is of another account than the one the kernel found a moment before.
  Answer ownerOfDatagram(const sockaddr& source, const sockaddr& destination);

  // The same for the datagrams of one receive call, in one request to the kernel and one read
  // of its answers, and one listing per family of the ports not listed in the last second,
  // whatever the number of sources; the host's addresses are read at most once for the call.
  struct DatagramEnds {
    const sockaddr* source;
    const sockaddr* destination;
  };
  std::vector<Answer> ownersOfDatagrams(std::span<const DatagramEnds> datagrams);

  // Whether `address` is a loopback address or one of the host's own: only a socket of this
  // host can send from it. `error` names a failed reading of the host's addresses (the answer
  // is then from the list read before).
  bool isOfThisHost(const sockaddr& address, std::string& error);

 private:
  struct HostAddresses;
  struct Question;
  struct Listing;

  // Opens the netlink socket when it is not open; the failure's text, else empty.
  std::string open();
  // Asks the kernel every question at once, each about the socket with its ends bound to its
  // device (0: to none), and fills in each one's answer; those that failed are asked once more.
  void askAll(std::span<Question> questions);
  void askOnce(std::span<Question> questions);
  void readAnswers(std::span<Question> part);
  // The answer a question found, from the kernel's message about a socket.
  Answer answerOf(const Question& question, const inet_diag_msg& found) const;
  Answer datagramSender(const inet_diag_msg& found, const sockaddr& source) const;
  // The account the kernel names for a socket it found.
  Answer ownerNamed(const inet_diag_msg& found) const;
  // Takes the account from each answer whose source's port is held by sockets of more than one
  // account, from the kept listing of that address and port or a new one.
  void settleSharing(std::span<const DatagramEnds> datagrams,
                     std::span<const std::vector<unsigned>> devices, std::span<Answer> answers);
  // Lists the sockets at each listing's address and port, in one dump per family (once more
  // when one fails); the failure's text, else empty.
  std::string listAll(std::span<Listing> listings);
  std::string listFamily(int family, std::span<Listing> listings);
  // Asks on each device the socket at `peer` may be bound to, in turn until one finds it.
  Answer askOnEveryDevice(int protocol, const sockaddr& peer, const sockaddr& local);
  // The devices to ask on about a socket with the address `peer`: the loopback device for a
  // loopback address, else each device that holds the address; none for another host's
  // address (asked without a device). A question on a device finds both the sockets bound to
  // it and those bound to none.
  std::vector<unsigned> devicesFor(const sockaddr& peer, std::string& error);
  // Whether the kernel still names the account that made a connecting socket its process has
  // closed, while the socket is whole (older kernels report uid 0 for every such socket; every
  // kernel reports 0 for what is left once the close is acknowledged). Learned once, from a
  // loopback connection whose client socket is made for another account than root's (this
  // thread's file-system uid is another's for that one socket() call).
  bool keepsCreatorOfClosedSockets();
  void close();

  // What the last listing of a source's address and port found: the one account of the sockets
  // there, or none when they were of several. Kept for a second; only an answer whose socket is
  // of that account (or any, while several share the port) is settled by it.
  struct PortOwners {
    std::array<std::uint8_t, 16> address{};  // as IPv6 (an IPv4 one v4-mapped)
    std::uint16_t port = 0;                  // network order; 0 in a slot never filled
    std::optional<std::uint32_t> uid;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr std::chrono::seconds kPortOwnersLife{1};
  // Sets of slots by a hash of address and port; a new listing takes a free or the oldest slot
  // of its set, so senders' ports that share a hash do not list each other out.
  static constexpr std::size_t kPortOwnersSets = 512;
  static constexpr std::size_t kPortOwnersWays = 8;
  std::span<PortOwners> portOwnersSet(const std::array<std::uint8_t, 16>& address,
                                      std::uint16_t port);
  // A dump walks the kernel's whole table of UDP sockets, which another account can fill: the
  // listings take at most a twentieth of the time, in bursts of kListingBurst at most. Beyond
  // it, a source is named by the socket the kernel found there, as without a sharer.
  static constexpr std::chrono::milliseconds kListingBurst{50};
  static constexpr int kListingShareDivisor = 20;

  int descriptor_ = -1;
  std::uint32_t sequence_ = 0;
  std::unique_ptr<HostAddresses> addresses_;
  unsigned loopbackDevice_ = 0;  // 0 until read
  std::optional<bool> keepsCreator_;
  // The latest listings (kPortOwnersSets sets of kPortOwnersWays); made at the first listing.
  std::vector<PortOwners> portOwners_;
  // What the listings may still take, as of budgetAt_.
  std::chrono::nanoseconds listingBudget_{kListingBurst};
  std::chrono::steady_clock::time_point budgetAt_;
  // Where the kernel's answers are read, made at the first question.
  std::unique_ptr<char[]> answers_;
};

}  // namespace brellix::network
