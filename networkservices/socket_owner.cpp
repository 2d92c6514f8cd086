#include "networkservices/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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

bool isSameEnds(const inet_diag_sockid& a, const inet_diag_sockid& b) {
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         std::memcmp(a.idiag_src, b.idiag_src, sizeof a.idiag_src) == 0 &&
         std::memcmp(a.idiag_dst, b.idiag_dst, sizeof a.idiag_dst) == 0;
}

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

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
    return {std::nullopt, failure("ownerOf", EAFNOSUPPORT)};
  }
  if (std::string error = open(); !error.empty()) return {std::nullopt, std::move(error)};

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
  request.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(descriptor_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return {std::nullopt, failure("sendto", errno)};
  }

  // The kernel answers within sendto; an answer to an earlier question that timed out is skipped.
  alignas(nlmsghdr) char buffer[8192];
  for (int datagram = 0; datagram < 16; ++datagram) {
    const ssize_t received = ::recv(descriptor_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0) return {std::nullopt, failure("recv", errno)};
    if (static_cast<std::size_t>(received) > sizeof buffer) {
      return {std::nullopt, failure("recv", EMSGSIZE)};
    }
    int length = static_cast<int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != sequence_) continue;
      if (header->nlmsg_type == NLMSG_ERROR &&
          header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
        if (error == ENOENT) return {};
        return {std::nullopt, failure("SOCK_DIAG_BY_FAMILY", error)};
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return {std::nullopt, failure("SOCK_DIAG_BY_FAMILY", EPROTO)};
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // A socket in TIME_WAIT or given up by its process has no inode and is shown as uid 0; a
      // listener on the peer's port is found when the connecting socket is gone. Neither
      // speaks for the account that connected.
      if (found->idiag_inode == 0 || found->idiag_state == TCP_LISTEN ||
          !isSameEnds(found->id, request.request.id)) {
        return {};
      }
      return {found->idiag_uid, {}};
    }
  }
  return {std::nullopt, failure("recv", ETIMEDOUT)};
}

}  // namespace brellix::network
