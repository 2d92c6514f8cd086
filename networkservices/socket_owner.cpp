#include "networkservices/socket_owner.h"

#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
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

// Whether `address` is one of this host's: only then may a socket of this host have it. A bind
// answers without a dump of the host's addresses.
bool isOwnAddress(const sockaddr& address) {
  const int probe = ::socket(address.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: the caller asks the longer way
  sockaddr_storage at{};
  const socklen_t length =
      address.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(&at, &address, length);
  reinterpret_cast<sockaddr_in&>(at).sin_port = 0;  // same offset in both families
  const bool isOwn = ::bind(probe, reinterpret_cast<const sockaddr*>(&at), length) == 0;
  ::close(probe);
  return isOwn;
}

// The devices a socket with the address `peer` may be bound to and still reach this host's
// own sockets: one bound to the loopback device reaches only loopback addresses, one bound to
// another device only the addresses of that device (the kernel routes to a local address
// through the device that holds it). `error` names the call that failed, else stays empty.
std::vector<unsigned> devicesFor(const sockaddr& peer, std::string& error) {
  std::vector<unsigned> devices;
  if (isLoopbackAddress(peer)) {
    const unsigned loopback = ::if_nametoindex("lo");
    devices.push_back(loopback != 0 ? loopback : 1);  // lo is device 1 in every namespace
    return devices;
  }
  if (!isOwnAddress(peer)) return devices;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const int reason = errno;
    error = "getifaddrs: " + std::string(std::strerror(reason)) + " (errno " +
            std::to_string(reason) + ")";
    return devices;
  }
  const std::array<std::uint8_t, 16> wanted = asIpv6(peer);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6) ||
        asIpv6(*address) != wanted) {
      continue;
    }
    const unsigned device = ::if_nametoindex(entry->ifa_name);
    if (device != 0 && std::find(devices.begin(), devices.end(), device) == devices.end()) {
      devices.push_back(device);
    }
  }
  ::freeifaddrs(list);
  return devices;
}

}  // namespace

SocketOwnerQuery::~SocketOwnerQuery() { close(); }

SocketOwnerQuery::SocketOwnerQuery(SocketOwnerQuery&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), sequence_(other.sequence_) {}

SocketOwnerQuery& SocketOwnerQuery::operator=(SocketOwnerQuery&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    sequence_ = other.sequence_;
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

SocketOwnerQuery::Answer SocketOwnerQuery::ownerOf(const sockaddr& peer, const sockaddr& local) {
  if (peer.sa_family != local.sa_family ||
      (peer.sa_family != AF_INET && peer.sa_family != AF_INET6)) {
    return {std::nullopt, false, failure("ownerOf", EAFNOSUPPORT)};
  }
  if (std::string error = open(); !error.empty()) return {std::nullopt, false, std::move(error)};
  Answer answer = ask(peer, local, 0);
  if (answer.uid || answer.isLocal || !answer.error.empty()) return answer;
  // The kernel finds a socket bound to a device (SO_BINDTODEVICE, which every user may set)
  // only when the question names that device; a question without one finds only unbound
  // sockets. So a connection no unbound socket has is asked about again on each device its
  // other end can be bound to.
  std::string error;
  for (const unsigned device : devicesFor(peer, error)) {
    answer = ask(peer, local, device);
    if (answer.uid || answer.isLocal || !answer.error.empty()) return answer;
  }
  if (!error.empty()) answer.error = std::move(error);
  return answer;
}

SocketOwnerQuery::Answer SocketOwnerQuery::ask(const sockaddr& peer, const sockaddr& local,
                                               unsigned device) {
  // The socket at the other end has the connection's peer as its own address.
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence_;
  request.request.sdiag_family = static_cast<__u8>(peer.sa_family);
  request.request.sdiag_protocol = IPPROTO_TCP;
  request.request.idiag_states = ~0u;
  fill(peer, request.request.id.idiag_src, request.request.id.idiag_sport);
  fill(local, request.request.id.idiag_dst, request.request.id.idiag_dport);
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

}  // namespace brellix::network
