/*
 * Builds the list of network interfaces by asking the kernel over one rtnetlink socket, in two
 * passes that share a map keyed by interface index. The first dump creates a record per link
 * through readLink, the second hangs the IPv4 addresses on those records through readAddress, so
 * the passes cannot change places. NetlinkSocket::dump drives both: it sends a request, walks the
 * answer and calls the reader for each data message. A failure to open, send or receive ends the
 * read with a status instead of a partial table.
 */
#include "agentconfig/adapter_table.h"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace brellix::network {
namespace {

// An rtnetlink socket, closed on destruction.
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is barred because two objects holding the same descriptor would both close it.
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  int fd() const { return fd_; }

  // Sends one dump request and hands every answer message to `onMessage`.
  template <typename OnMessage>
  platform::Status dump(std::uint16_t type, std::uint8_t family, OnMessage onMessage) {
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Each dump takes a new number, so its answers can be told from those of an earlier dump on
    // the same socket: the link dump runs as 1, the address dump as 2.
    request.header.nlmsg_seq = ++sequence_;
    request.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return platform::Status::fromErrno(errno, "send rtnetlink dump request");
    }
    // A netlink datagram larger than the buffer would be cut off, hence the generous size.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::Status::fromErrno(errno, "read rtnetlink dump");
      // One datagram can carry several messages and one dump can span several datagrams, so the
      // walk inside a buffer sits in a receive loop that ends at the done message or an error.
      auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
      int remaining = static_cast<int>(n);
      for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_seq != sequence_) continue;
        if (header->nlmsg_type == NLMSG_DONE) return platform::Status::ok();
        if (header->nlmsg_type == NLMSG_ERROR) {
          auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
          // The kernel reports the error as a negative errno, so the sign is turned for fromErrno.
          return platform::Status::fromErrno(-error->error, "rtnetlink dump");
        }
        onMessage(header);
      }
    }
  }

 private:
  int fd_;
  std::uint32_t sequence_ = 0;
};

void readLink(nlmsghdr* header, std::map<std::uint32_t, AdapterRecord>* table) {
  auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
  AdapterRecord& record = (*table)[static_cast<std::uint32_t>(info->ifi_index)];
  record.index = static_cast<std::uint32_t>(info->ifi_index);
  record.isLoopback = info->ifi_type == ARPHRD_LOOPBACK || (info->ifi_flags & IFF_LOOPBACK);
  record.isUp = info->ifi_flags & IFF_UP;
  record.hasCarrier = info->ifi_flags & IFF_LOWER_UP;
  int length = static_cast<int>(IFLA_PAYLOAD(header));
  for (auto* attr = IFLA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    auto* data = static_cast<const std::uint8_t*>(RTA_DATA(attr));
    std::size_t size = RTA_PAYLOAD(attr);
    if (attr->rta_type == IFLA_IFNAME) {
      // strnlen stops at the terminator but never reads past the attribute's payload.
      record.name.assign(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
    } else if (attr->rta_type == IFLA_ADDRESS) {
      record.hardwareAddress.assign(data, data + size);
    }
  }
}

void readAddress(nlmsghdr* header, std::map<std::uint32_t, AdapterRecord>* table) {
  auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
  if (info->ifa_family != AF_INET) return;
  auto it = table->find(info->ifa_index);
  // Addresses are dropped here rather than given a record that would have no name or flags.
  if (it == table->end()) return;  // the link appeared after the link dump
  AdapterAddress address;
  address.prefixLength = info->ifa_prefixlen;
  std::uint32_t flags = info->ifa_flags;
  bool hasLocal = false;
  int length = static_cast<int>(IFA_PAYLOAD(header));
  for (auto* attr = IFA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    // Skipping payloads under 4 bytes keeps the copy below inside the attribute. The copy goes
    // through memcpy, so alignment does not matter.
    if (RTA_PAYLOAD(attr) < sizeof(std::uint32_t)) continue;
    std::uint32_t value = 0;
    std::memcpy(&value, RTA_DATA(attr), sizeof value);
    switch (attr->rta_type) {
      case IFA_LOCAL:
        address.address = value;
        hasLocal = true;
        break;
      case IFA_ADDRESS:  // the peer on point-to-point links, else the local address again
        // IFA_LOCAL wins whichever of the two attributes comes first: it overwrites an earlier
        // IFA_ADDRESS, and hasLocal stops a later one.
        if (!hasLocal) address.address = value;
        break;
      case IFA_BROADCAST:
        address.broadcast = value;
        break;
      case IFA_FLAGS:  // the full 32-bit flags; ifa_flags holds only the low 8
        flags = value;
        break;
      default:
        break;
    }
  }
  // Evaluated after the loop, since IFA_FLAGS may replace the short flags at any point in it.
  address.isPermanent = flags & IFA_F_PERMANENT;
  it->second.addresses.push_back(address);
}

}  // namespace

platform::Result<std::vector<AdapterRecord>> readAdapterTable() {
  NetlinkSocket socket;
  if (socket.fd() < 0) return platform::Status::fromErrno(errno, "open rtnetlink socket");
  std::map<std::uint32_t, AdapterRecord> table;
  if (auto status =
          socket.dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* header) { readLink(header, &table); });
      !status) {
    return status;
  }
  if (auto status =
          socket.dump(RTM_GETADDR, AF_INET, [&](nlmsghdr* header) { readAddress(header, &table); });
      !status) {
    return status;
  }
  std::vector<AdapterRecord> records;
  // The map iterates by ascending key, which gives the order by index that the header promises.
  for (auto& [index, record] : table) records.push_back(std::move(record));
  return records;
}

}  // namespace brellix::network
