#include "networkservices/socket_owner.h"

#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace brellix::network {
namespace {

std::string failure(const char* call, int error) {
  return std::string(call) + " NETLINK_SOCK_DIAG: " + std::strerror(error) + " (errno " +
         std::to_string(error) + ")";
}

// The address and port of an AF_INET or AF_INET6 socket address, as sock_diag spells them
// (network order, an IPv4 address in the first word).
void fill(const sockaddr& address, __be32 (&bytes)[4], __be16& port) {
  if (address.sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(bytes, &v6.sin6_addr, sizeof v6.sin6_addr);
    port = v6.sin6_port;
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    bytes[0] = v4.sin_addr.s_addr;
    port = v4.sin_port;
  }
}

// An address of a sock_diag socket id as an IPv6 address: an IPv4 address as its v4-mapped
// form, so that the two layouts of one connection's ends compare equal.
std::array<std::uint8_t, 16> asIpv6(std::uint8_t family, const __be32 (&words)[4]) {
  std::array<std::uint8_t, 16> bytes{};
  if (family == AF_INET6) {
    std::memcpy(bytes.data(), words, bytes.size());
  } else {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &words[0], 4);
  }
  return bytes;
}

bool isSameEnds(std::uint8_t familyA, const inet_diag_sockid& a, std::uint8_t familyB,
                const inet_diag_sockid& b) {
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         asIpv6(familyA, a.idiag_src) == asIpv6(familyB, b.idiag_src) &&
         asIpv6(familyA, a.idiag_dst) == asIpv6(familyB, b.idiag_dst);
}

// The states the connecting end of an accepted connection can be in while its socket lives: it
// left SYN_SENT when the handshake ended, before the connection could be accepted. A socket in
// another state with the same ends (one in SYN_SENT, bound with IP_FREEBIND to the address of
// another host) is not that end.
bool isConnectingEnd(std::uint8_t state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
      return true;
    default:
      return false;
  }
}

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

bool isLoopbackAddress(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  }
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// The address as an IPv6 address (an IPv4 one v4-mapped), to compare addresses of either family.
std::array<std::uint8_t, 16> asIpv6(const sockaddr& address) {
  __be32 words[4] = {};
  __be16 port = 0;
  fill(address, words, port);
  return asIpv6(static_cast<std::uint8_t>(address.sa_family), words);
}

// The address a socket bound to every address reports, in either layout.
bool isWildcard(const std::array<std::uint8_t, 16>& address) {
  static const std::array<std::uint8_t, 16> kAny{};
  static const std::array<std::uint8_t, 16> kMappedAny{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return address == kAny || address == kMappedAny;
}

}  // namespace

// The host's addresses and the devices that hold them. The list is read again only after the
// kernel announced a change of an address or a device on the subscription socket, which is
// read before the list: a change after that read is announced there for the next question,
// and an address can send only once it is added, after its announcement. A subscription
// that overflowed counts as a change; without one (the socket could not be made) the list is
// read at every question, as the only sound answer.
struct SocketOwnerQuery::HostAddresses {
  struct Entry {
    std::array<std::uint8_t, 16> address;
    unsigned device;
  };

  ~HostAddresses() {
    if (events >= 0) ::close(events);
  }

  // Makes the list current; the failure's text, else empty.
  std::string refresh() {
    if (!isSubscriptionTried) {
      isSubscriptionTried = true;
      subscribe();
    }
    if (events >= 0) {
      alignas(nlmsghdr) char buffer[8192];
      for (;;) {
        const ssize_t n = ::recv(events, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0) {
          isStale = true;
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) isStale = true;  // ENOBUFS: lost some
        if (errno != ENOBUFS) break;
      }
    }
    if (!isStale && events >= 0) return {};
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      const int reason = errno;
      return "getifaddrs: " + std::string(std::strerror(reason)) + " (errno " +
             std::to_string(reason) + ")";
    }
    entries.clear();
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      const sockaddr* address = entry->ifa_addr;
      if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
        continue;
      }
      const unsigned device = ::if_nametoindex(entry->ifa_name);
      if (device != 0) entries.push_back({asIpv6(*address), device});
    }
    ::freeifaddrs(list);
    isStale = false;
    ++reads;
    return {};
  }

  void subscribe() {
    events = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (events < 0) return;
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (::bind(events, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
      ::close(events);
      events = -1;
    }
  }

  std::vector<unsigned> devicesOf(const std::array<std::uint8_t, 16>& address) const {
    std::vector<unsigned> devices;
    for (const Entry& entry : entries) {
      if (entry.address == address &&
          std::find(devices.begin(), devices.end(), entry.device) == devices.end()) {
        devices.push_back(entry.device);
      }
    }
    return devices;
  }

  int events = -1;  // NETLINK_ROUTE, subscribed to changes of addresses and devices
  bool isSubscriptionTried = false;
  bool isStale = true;
  std::uint64_t reads = 0;
  std::vector<Entry> entries;
};

SocketOwnerQuery::SocketOwnerQuery() : addresses_(std::make_unique<HostAddresses>()) {}

SocketOwnerQuery::~SocketOwnerQuery() { close(); }

SocketOwnerQuery::SocketOwnerQuery(SocketOwnerQuery&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      sequence_(other.sequence_),
      addresses_(std::exchange(other.addresses_, std::make_unique<HostAddresses>())) {}

SocketOwnerQuery& SocketOwnerQuery::operator=(SocketOwnerQuery&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    sequence_ = other.sequence_;
    std::swap(addresses_, other.addresses_);
  }
  return *this;
}

void SocketOwnerQuery::close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

std::string SocketOwnerQuery::open() {
  if (descriptor_ >= 0) return {};
  descriptor_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  return descriptor_ < 0 ? failure("socket", errno) : std::string();
}

bool SocketOwnerQuery::isOfThisHost(const sockaddr& address, std::string& error) {
  if (isLoopbackAddress(address)) return true;
  error = addresses_->refresh();
  return !addresses_->devicesOf(asIpv6(address)).empty();
}

std::vector<unsigned> SocketOwnerQuery::devicesFor(const sockaddr& peer, std::string& error) {
  // One bound to the loopback device reaches only loopback addresses, one bound to another
  // device only the addresses of that device (the kernel routes to a local address through the
  // device that holds it).
  if (isLoopbackAddress(peer)) {
    const unsigned loopback = ::if_nametoindex("lo");
    return {loopback != 0 ? loopback : 1};  // lo is device 1 in every namespace
  }
  error = addresses_->refresh();
  return addresses_->devicesOf(asIpv6(peer));
}

SocketOwnerQuery::Answer SocketOwnerQuery::ownerOf(const sockaddr& peer, const sockaddr& local) {
  return askOnEveryDevice(IPPROTO_TCP, peer, local);
}

SocketOwnerQuery::Answer SocketOwnerQuery::ownerOfDatagram(const sockaddr& source,
                                                           const sockaddr& destination) {
  foundCookie_ = 0;
  Answer answer = askOnEveryDevice(IPPROTO_UDP, source, destination);
  // A socket that lets others bind its port (SO_REUSEADDR on UDP, which needs no account of its
  // own) may share it with a socket of another account that sent and closed before the
  // question: the kernel then names the one that stayed. Such a datagram is any sharer's.
  if (answer.uid && isShareableCached(source)) answer.uid.reset();
  return answer;
}

bool SocketOwnerQuery::isShareableCached(const sockaddr& source) {
  // The test costs a socket of its own; what it found for the socket the kernel named (known by
  // its cookie, never reused) holds until that socket's owner changes its options, so it is
  // kept for a second.
  const auto now = std::chrono::steady_clock::now();
  for (const ShareTest& test : shareTests_) {
    if (test.cookie == foundCookie_ && foundCookie_ != 0 && now - test.at < kShareTestLife) {
      return test.isShareable;
    }
  }
  const bool isShared = isShareable(source);
  shareTests_[nextShareTest_] = {foundCookie_, isShared, now};
  nextShareTest_ = (nextShareTest_ + 1) % shareTests_.size();
  return isShared;
}

bool SocketOwnerQuery::isShareable(const sockaddr& source) {
  // The kernel's own test: a bind with SO_REUSEADDR succeeds only where every socket holding
  // the address and port allows it. The probe holds them for the moment of the test alone.
  const int probe = ::socket(source.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: no account is named
  const int on = 1;
  const socklen_t length =
      source.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const bool isBound = ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                       ::bind(probe, &source, length) == 0;
  // EACCES: a port below 1024, which no other account can have bound (a service under its own
  // account may not bind it either).
  const bool isShared = isBound || (errno != EADDRINUSE && errno != EACCES);
  ::close(probe);
  return isShared;
}

SocketOwnerQuery::Answer SocketOwnerQuery::askOnEveryDevice(int protocol, const sockaddr& peer,
                                                            const sockaddr& local) {
  if (peer.sa_family != local.sa_family ||
      (peer.sa_family != AF_INET && peer.sa_family != AF_INET6)) {
    return {std::nullopt, false, failure("ownerOf", EAFNOSUPPORT)};
  }
  if (std::string error = open(); !error.empty()) return {std::nullopt, false, std::move(error)};
  Answer answer = ask(protocol, peer, local, 0);
  if (answer.uid || answer.isLocal || !answer.error.empty()) return answer;
  // The kernel finds a socket bound to a device (SO_BINDTODEVICE, which every user may set)
  // only when the question names that device; a question without one finds only unbound
  // sockets. So a peer no unbound socket has is asked about again on each device its socket
  // can be bound to.
  std::string error;
  for (const unsigned device : devicesFor(peer, error)) {
    answer = ask(protocol, peer, local, device);
    if (answer.uid || answer.isLocal || !answer.error.empty()) return answer;
  }
  if (!error.empty()) answer.error = std::move(error);
  return answer;
}

SocketOwnerQuery::Answer SocketOwnerQuery::ask(int protocol, const sockaddr& peer,
                                               const sockaddr& local, unsigned device) {
  const bool isDatagram = protocol == IPPROTO_UDP;
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence_;
  request.request.sdiag_family = static_cast<__u8>(peer.sa_family);
  request.request.sdiag_protocol = static_cast<__u8>(protocol);
  request.request.idiag_states = ~0u;
  // The socket at the other end has the peer as its own address. The kernel's TCP lookup takes
  // the socket's own address as the source; its UDP lookup finds the socket that would receive
  // a datagram from the source to the destination, so the ends are the other way round.
  inet_diag_sockid& id = request.request.id;
  fill(isDatagram ? local : peer, id.idiag_src, id.idiag_sport);
  fill(isDatagram ? peer : local, id.idiag_dst, id.idiag_dport);
  request.request.id.idiag_if = device;
  request.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(descriptor_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return {std::nullopt, false, failure("sendto", errno)};
  }

  // The kernel answers within sendto; an answer to an earlier question that timed out is skipped.
  alignas(nlmsghdr) char buffer[8192];
  for (int datagram = 0; datagram < 16; ++datagram) {
    const ssize_t received = ::recv(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0) return {std::nullopt, false, failure("recv", errno)};
    if (static_cast<std::size_t>(received) > sizeof buffer) {
      return {std::nullopt, false, failure("recv", EMSGSIZE)};
    }
    int length = static_cast<int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != sequence_) continue;
      if (header->nlmsg_type == NLMSG_ERROR &&
          header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
        if (error == ENOENT) return {};
        return {std::nullopt, false, failure("SOCK_DIAG_BY_FAMILY", error)};
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return {std::nullopt, false, failure("SOCK_DIAG_BY_FAMILY", EPROTO)};
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (isDatagram) {
        foundCookie_ = static_cast<std::uint64_t>(found->id.idiag_cookie[0]) |
                       static_cast<std::uint64_t>(found->id.idiag_cookie[1]) << 32;
        return datagramSender(*found, peer);
      }
      // The lookup falls back to a listener on the peer's address when no connection has these
      // ends: that one is no end of this connection.
      if (!isSameEnds(found->idiag_family, found->id, request.request.sdiag_family,
                      request.request.id)) {
        return {};
      }
      // What is left of a connecting socket after its close (TIME_WAIT) belongs to no account.
      if (found->idiag_state == TCP_TIME_WAIT) return {std::nullopt, true, {}};
      if (!isConnectingEnd(found->idiag_state)) return {};
      // A socket its process has closed has no inode. Kernels that keep the creator's uid on the
      // socket report it then; older ones report 0 for every such socket, so 0 speaks for no
      // account there, and any other uid is the creator's.
      if (found->idiag_inode == 0 && found->idiag_uid == 0) return {std::nullopt, true, {}};
      return {found->idiag_uid, true, {}};
    }
  }
  return {std::nullopt, false, failure("recv", ETIMEDOUT)};
}

// The socket the kernel's UDP lookup found for a datagram's source: a socket bound to the source's
// port and to its address or to every address (a sender that did not bind).
SocketOwnerQuery::Answer SocketOwnerQuery::datagramSender(const inet_diag_msg& found,
                                                          const sockaddr& source) {
  __be32 words[4] = {};
  __be16 port = 0;
  fill(source, words, port);
  const std::array<std::uint8_t, 16> bound = asIpv6(found.idiag_family, found.id.idiag_src);
  if (found.id.idiag_sport != port || (bound != asIpv6(source) && !isWildcard(bound))) return {};
  // As for a connection: a socket without a file reported as uid 0 speaks for no account.
  if (found.idiag_inode == 0 && found.idiag_uid == 0) return {std::nullopt, true, {}};
  return {found.idiag_uid, true, {}};
}

}  // namespace brellix::network
