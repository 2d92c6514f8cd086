#include "networkservices/socket_owner.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/fail_point.h"
#include "platform/test_setting.h"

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

// One question of a request: the socket with these ends bound to `device` (0: to none), and
// what the kernel said of it.
struct SocketOwnerQuery::Question {
  int protocol = IPPROTO_UDP;
  const sockaddr* peer = nullptr;
  const sockaddr* local = nullptr;
  unsigned device = 0;
  std::uint32_t sequence = 0;
  inet_diag_req_v2 request{};
  bool isAnswered = false;
  Answer answer;
};

namespace {

// The timer inet_diag reports for a timewait socket (and for no whole socket).
constexpr std::uint8_t kTimewaitTimer = 3;

// Questions sent in one request: their answers fit the socket's receive buffer many times over.
constexpr std::size_t kQuestionsPerRequest = 32;
// Room for one answer: a socket's message and its attributes take a few hundred bytes.
constexpr std::size_t kAnswerBytes = 4096;

}  // namespace

SocketOwnerQuery::SocketOwnerQuery() : addresses_(std::make_unique<HostAddresses>()) {}

SocketOwnerQuery::~SocketOwnerQuery() { close(); }

SocketOwnerQuery::SocketOwnerQuery(SocketOwnerQuery&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      sequence_(other.sequence_),
      addresses_(std::exchange(other.addresses_, std::make_unique<HostAddresses>())),
      loopbackDevice_(other.loopbackDevice_),
      keepsCreator_(other.keepsCreator_),
      listing_(std::move(other.listing_)),
      listingBudget_(other.listingBudget_),
      budgetAt_(other.budgetAt_),
      answers_(std::move(other.answers_)) {}

SocketOwnerQuery& SocketOwnerQuery::operator=(SocketOwnerQuery&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    sequence_ = other.sequence_;
    std::swap(addresses_, other.addresses_);
    loopbackDevice_ = other.loopbackDevice_;
    keepsCreator_ = other.keepsCreator_;
    listing_ = std::move(other.listing_);
    listingBudget_ = other.listingBudget_;
    budgetAt_ = other.budgetAt_;
    answers_ = std::move(other.answers_);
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
  if (descriptor_ < 0) return failure("socket", errno);
  // The answers of a full request wait in the receive buffer together; the default holds them
  // with room to spare, so a smaller grant only leaves less spare.
  const int bytes = static_cast<int>(kQuestionsPerRequest * kAnswerBytes);
  (void)::setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  answers_.reset(new char[kQuestionsPerRequest * kAnswerBytes]);
  return {};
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
    if (loopbackDevice_ == 0) {
      const unsigned loopback = ::if_nametoindex("lo");
      loopbackDevice_ = loopback != 0 ? loopback : 1;  // lo is device 1 in every namespace
    }
    return {loopbackDevice_};
  }
  error = addresses_->refresh();
  return addresses_->devicesOf(asIpv6(peer));
}

SocketOwnerQuery::Answer SocketOwnerQuery::ownerOf(const sockaddr& peer, const sockaddr& local) {
  (void)keepsCreatorOfClosedSockets();  // learned before the question, which reads its answer
  return askOnEveryDevice(IPPROTO_TCP, peer, local);
}

SocketOwnerQuery::Answer SocketOwnerQuery::ownerOfDatagram(const sockaddr& source,
                                                           const sockaddr& destination) {
  const DatagramEnds ends{&source, &destination};
  return ownersOfDatagrams(std::span(&ends, 1)).front();
}

std::vector<SocketOwnerQuery::Answer> SocketOwnerQuery::ownersOfDatagrams(
    std::span<const DatagramEnds> datagrams) {
  Lookups lookups = lookUpDatagrams(datagrams);
  std::vector<Answer>& answers = lookups.answers;
  const bool isAnyToList = std::any_of(lookups.ports.begin(), lookups.ports.end(),
                                       [](const SharedPort& port) { return port.port != 0; });
  if (!isAnyToList) return answers;
  // The listing's share of the caller's time: beyond it, a datagram names no account.
  const auto now = std::chrono::steady_clock::now();
  listingBudget_ = std::min<std::chrono::nanoseconds>(
      kListingBurst, listingBudget_ + (now - budgetAt_) / kListingShareDivisor);
  budgetAt_ = now;
  std::vector<PortSockets> found(lookups.ports.size());
  std::string error;
  if (listingBudget_.count() <= 0) {
    error = "not listed: the listings have taken their share of the time";
  } else {
    if (!listing_) listing_ = std::make_unique<UdpSocketListing>();
    error = listing_->list(lookups.ports, found);
    const auto listedAt = std::chrono::steady_clock::now();
    listingBudget_ -= listedAt - now;
    budgetAt_ = listedAt;
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (lookups.ports[i].port != 0) answers[i] = settle(answers[i], found[i], error);
  }
  return answers;
}

SocketOwnerQuery::Lookups SocketOwnerQuery::lookUpDatagrams(
    std::span<const DatagramEnds> datagrams) {
  Lookups lookups;
  std::vector<Answer>& answers = lookups.answers;
  answers.resize(datagrams.size());
  // The devices each source's socket may be bound to, found once; the host's addresses are read
  // at most once, and only for a source that is no loopback address.
  std::vector<std::vector<unsigned>> devices(datagrams.size());
  std::string error;
  bool isListRead = false;
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const sockaddr& source = *datagrams[i].source;
    if (source.sa_family != datagrams[i].destination->sa_family ||
        (source.sa_family != AF_INET && source.sa_family != AF_INET6)) {
      answers[i].error = failure("ownerOfDatagram", EAFNOSUPPORT);
      continue;
    }
    if (isLoopbackAddress(source)) {
      std::string unused;  // a loopback address needs no address list
      devices[i] = devicesFor(source, unused);
    } else {
      if (!isListRead) {
        error = addresses_->refresh();
        isListRead = true;
      }
      devices[i] = addresses_->devicesOf(asIpv6(source));
    }
    left.push_back(i);
  }
  // Each round asks every source not found yet on the next device its socket may be bound to;
  // nearly every address is on one device, so one round answers all.
  std::vector<Question> questions;
  for (std::size_t round = 0; !left.empty(); ++round) {
    questions.clear();
    std::vector<std::size_t> asked;
    for (const std::size_t i : left) {
      // Another host's source, or one asked on every device.
      if (round >= devices[i].size()) continue;
      const sockaddr& source = *datagrams[i].source;
      const unsigned device = devices[i][round];
      Question question;
      question.protocol = IPPROTO_UDP;
      question.peer = &source;
      question.local = datagrams[i].destination;
      question.device = device;
      questions.push_back(question);
      asked.push_back(i);
    }
    if (questions.empty()) break;
    askAll(questions);
    left.clear();
    for (std::size_t q = 0; q < questions.size(); ++q) {
      Answer& answer = answers[asked[q]];
      answer = std::move(questions[q].answer);
      answer.isLocal = true;
      if (!answer.uid && answer.error.empty()) left.push_back(asked[q]);
    }
  }
  if (!error.empty()) {
    for (Answer& answer : answers) {
      if (!answer.uid && answer.error.empty()) answer.error = error;
    }
  }
  // The port of each source a socket of an account holds, once per address and port.
  lookups.ports.resize(datagrams.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (!answers[i].uid) continue;
    const sockaddr& source = *datagrams[i].source;
    SharedPort& port = lookups.ports[i];
    __be32 words[4] = {};
    fill(source, words, port.port);
    port.address = asIpv6(source);
    port.isIpv4 = source.sa_family == AF_INET ||
                  IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(source).sin6_addr);
    port.devices = std::move(devices[i]);
  }
  return lookups;
}

namespace {

// A condition of a listing's filter: a socket whose own port is `port` (host order).
constexpr std::size_t kPortConditionBytes = sizeof(inet_diag_bc_op) * 2;

// inet_diag's filter program for "the socket's own port is any of `ports`" (host order), laid out
// as ss lays out "a or b": each condition but the last is followed by a jump to the end, which a
// match falls into and a miss skips; a miss of the last jumps past the end, which is no match.
// The address and device are matched here (couldSendFrom), on the few sockets the filter passes.
std::vector<char> anyPortOf(const std::vector<std::uint16_t>& ports) {
  const std::size_t total =
      ports.size() * (kPortConditionBytes + sizeof(inet_diag_bc_op)) - sizeof(inet_diag_bc_op);
  std::vector<char> code(total);
  std::size_t at = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // INET_DIAG_BC_S_EQ takes its port from the `no` field of the op that follows it.
    const inet_diag_bc_op test{
        INET_DIAG_BC_S_EQ, static_cast<unsigned char>(kPortConditionBytes),
        static_cast<unsigned short>(kPortConditionBytes + sizeof(inet_diag_bc_op))};
    const inet_diag_bc_op port{0, 0, ports[i]};
    std::memcpy(code.data() + at, &test, sizeof test);
    std::memcpy(code.data() + at + sizeof test, &port, sizeof port);
    at += kPortConditionBytes;
    if (i + 1 == ports.size()) break;
    const inet_diag_bc_op toEnd{INET_DIAG_BC_JMP, sizeof(inet_diag_bc_op),
                                static_cast<unsigned short>(total - at)};
    std::memcpy(code.data() + at, &toEnd, sizeof toEnd);
    at += sizeof toEnd;
  }
  return code;
}

// Whether a socket the kernel listed could have sent from the port's address and port: bound
// to that port, to that address or to every address (an IPv6 socket takes an IPv4 address only
// when it is not IPv6-only), and to a device that holds the address or to none.
bool couldSendFrom(const inet_diag_msg& found, bool isIpv6Only, const SharedPort& port) {
  static const std::array<std::uint8_t, 16> kAny{};
  if (found.id.idiag_sport != port.port) return false;
  if (found.id.idiag_if != 0 && std::find(port.devices.begin(), port.devices.end(),
                                          found.id.idiag_if) == port.devices.end()) {
    return false;
  }
  const std::array<std::uint8_t, 16> bound = asIpv6(found.idiag_family, found.id.idiag_src);
  if (found.idiag_family == AF_INET)
    return port.isIpv4 && (bound == port.address || isWildcard(bound));
  if (bound == port.address) return true;
  if (bound == kAny) return !port.isIpv4 || !isIpv6Only;
  return port.isIpv4 && isWildcard(bound);  // ::ffff:0.0.0.0, which binds every IPv4 address
}

// Whether an IPv6 socket the kernel listed is IPv6-only. The kernel says it for one that is not
// connected; a connected one holds an address of its own, not every address.
bool isIpv6OnlySocket(const nlmsghdr& part, const inet_diag_msg& found) {
  bool isIpv6Only = false;
  int attributes = static_cast<int>(part.nlmsg_len - NLMSG_LENGTH(sizeof found));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&found) +
                                                 NLMSG_ALIGN(sizeof found));
       RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
    if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
      isIpv6Only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
    }
  }
  return isIpv6Only;
}

// Room for the parts of a dump read in one recvmmsg: the kernel makes a part of at most 64 KiB.
constexpr std::size_t kDumpParts = 2;
constexpr std::size_t kDumpPartBytes = 64 * 1024;
constexpr std::size_t kDumpBytes = kDumpParts * kDumpPartBytes;

// A dump part shorter than this cannot have ended for want of room: the kernel makes a part of
// at least NLMSG_GOODSIZE (about 3.7 KiB with 4 KiB pages) and a socket's message takes well
// under 1 KiB.
constexpr std::size_t kSurelyNotFull = 2048;

// The number of the kernel's UDP hash slots, a power of two: sockets at two ports share a slot
// when the ports are equal modulo it. 128, the least the kernel makes, where it does not say.
std::uint32_t udpHashSlots() {
  static const std::uint32_t slots = [] {
    constexpr std::uint32_t kLeast = 128;
    char text[32] = {};
    const int fd = ::open("/proc/sys/net/ipv4/udp_hash_entries", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kLeast;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return kLeast;
    // Negative where the namespace shares the first namespace's table.
    const long entries = std::labs(std::strtol(text, nullptr, 10));
    if (entries < kLeast || entries > (1L << 24) || (entries & (entries - 1)) != 0) return kLeast;
    return static_cast<std::uint32_t>(entries);
  }();
  return slots;
}

}  // namespace

// The ports of one listing by port number, so that each socket the dump shows is matched against
// the ports it may be at, not against all of them.
struct UdpSocketListing::Match {
  explicit Match(std::span<const SharedPort> ports) : ports(ports) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (ports[i].port != 0) byPort.emplace_back(ports[i].port, i);
    }
    std::sort(byPort.begin(), byPort.end());
  }

  bool hasFamily(int family) const {
    return std::any_of(byPort.begin(), byPort.end(), [&](const auto& entry) {
      return family == AF_INET6 || ports[entry.second].isIpv4;
    });
  }

  // The port numbers for the kernel's filter (host order), while few enough to filter on.
  std::vector<std::uint16_t> filterPorts() const {
    std::vector<std::uint16_t> numbers;
    for (const auto& entry : byPort) {
      const std::uint16_t number = ntohs(entry.first);
      if (numbers.empty() || numbers.back() != number) numbers.push_back(number);
    }
    if (numbers.size() > kFilteredPorts) numbers.clear();
    return numbers;
  }

  void count(const nlmsghdr& part, const inet_diag_msg& found,
             std::span<PortSockets> sockets) const {
    const auto first =
        std::lower_bound(byPort.begin(), byPort.end(),
                         std::pair<std::uint16_t, std::size_t>(found.id.idiag_sport, 0));
    std::optional<bool> isIpv6Only;  // read once, for the first port that needs it
    for (auto it = first; it != byPort.end() && it->first == found.id.idiag_sport; ++it) {
      if (!isIpv6Only) isIpv6Only = isIpv6OnlySocket(part, found);
      if (!couldSendFrom(found, *isIpv6Only, ports[it->second])) continue;
      PortSockets& at = sockets[it->second];
      ++at.found;
      if (!at.uid) {
        at.uid = found.idiag_uid;
      } else if (*at.uid != found.idiag_uid) {
        at.isOfSeveral = true;
      }
    }
  }

  std::span<const SharedPort> ports;
  std::vector<std::pair<std::uint16_t, std::size_t>> byPort;  // network-order port, index
};

UdpSocketListing::~UdpSocketListing() { close(); }

UdpSocketListing::UdpSocketListing(UdpSocketListing&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      sequence_(other.sequence_),
      buffer_(std::move(other.buffer_)) {}

UdpSocketListing& UdpSocketListing::operator=(UdpSocketListing&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    sequence_ = other.sequence_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void UdpSocketListing::close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

std::string UdpSocketListing::open() {
  if (descriptor_ >= 0) return {};
  descriptor_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (descriptor_ < 0) return failure("socket", errno);
  if (!buffer_) buffer_.reset(new char[kDumpBytes]);
  return {};
}

void PortSockets::add(const PortSockets& other) {
  isSplit = isSplit || other.isSplit;
  if (other.found == 0) return;
  found += other.found;
  isOfSeveral = isOfSeveral || other.isOfSeveral || (uid && other.uid && *uid != *other.uid);
  if (!uid) uid = other.uid;
}

std::string UdpSocketListing::list(std::span<const SharedPort> ports, std::span<PortSockets> found,
                                   int onlyFamily) {
  if (std::string error = listOnce(ports, found, onlyFamily); !error.empty()) return error;
  // The ports a part that may have been full could have left a socket of out, listed again on
  // their own (after the first, so still after every datagram it answers): a dump of a few
  // ports' sockets fits one part.
  std::vector<SharedPort> again;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (found[i].isSplit) {
      again.push_back(ports[i]);
      at.push_back(i);
    }
  }
  if (again.empty()) return {};
  std::vector<PortSockets> foundAgain(again.size());
  if (std::string error = listOnce(again, foundAgain, onlyFamily); !error.empty()) return error;
  for (std::size_t k = 0; k < at.size(); ++k) found[at[k]] = foundAgain[k];
  return {};
}

std::string UdpSocketListing::listOnce(std::span<const SharedPort> ports,
                                       std::span<PortSockets> found, int onlyFamily) {
  const Match match(ports);
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::fill(found.begin(), found.end(), PortSockets{});
    if (onlyFamily != AF_INET6) error = listFamily(AF_INET, match, found);
    if (error.empty() && onlyFamily != AF_INET) error = listFamily(AF_INET6, match, found);
    if (error.empty()) return {};
    // A dump left unfinished would refuse the next one (EBUSY): the next starts on a new socket.
    close();
  }
  return error;
}

std::string UdpSocketListing::listFamily(int family, const Match& match,
                                         std::span<PortSockets> found) {
  if (!match.hasFamily(family)) return {};
  if (std::string error = open(); !error.empty()) return error;
  const std::vector<std::uint16_t> ports = match.filterPorts();
  const std::uint32_t sequence = ++sequence_;
  // One port is asked for in the request itself, which the kernel compares before it reads
  // anything else of a socket; several by a filter program.
  const bool isOnePort = ports.size() == 1;
  if (std::string error =
          sendDump(family, ports.size() > 1 ? anyPortOf(ports) : std::vector<char>(),
                   isOnePort ? htons(ports.front()) : 0, sequence);
      !error.empty()) {
    return error;
  }
  return readDump(sequence, match, found);
}

// Asks for every UDP socket of `family` at `port` (network order; 0: at any) that passes `filter`
// (none: every one).
std::string UdpSocketListing::sendDump(int family, const std::vector<char>& filter,
                                       std::uint16_t port, std::uint32_t sequence) {
  const std::size_t filterBytes = filter.empty() ? 0 : NLA_HDRLEN + filter.size();
  std::vector<char> request(NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + filterBytes);
  auto& header = *reinterpret_cast<nlmsghdr*>(request.data());
  header.nlmsg_len = static_cast<std::uint32_t>(request.size());
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = sequence;
  auto& dump = *static_cast<inet_diag_req_v2*>(NLMSG_DATA(&header));
  dump.sdiag_family = static_cast<__u8>(family);
  dump.sdiag_protocol = IPPROTO_UDP;
  dump.idiag_states = ~0u;
  dump.id.idiag_sport = port;
  dump.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  dump.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!filter.empty()) {
    auto& attribute = *reinterpret_cast<nlattr*>(request.data() + NLMSG_LENGTH(sizeof dump));
    attribute.nla_len = static_cast<std::uint16_t>(filterBytes);
    attribute.nla_type = INET_DIAG_REQ_BYTECODE;
    std::memcpy(request.data() + NLMSG_LENGTH(sizeof dump) + NLA_HDRLEN, filter.data(),
                filter.size());
  }
  if (const int injected = platform::failPointHit("owner.list"); injected != 0) {
    return failure("sendto", injected);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(descriptor_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(request.size())) {
    return failure("sendto", errno);
  }
  return {};
}

// Reads the dump to its end, counting each socket at the ports it may be at; marks the ports a
// part that may have been full could have left a socket of out (PortSockets::isSplit).
std::string UdpSocketListing::readDump(std::uint32_t sequence, const Match& match,
                                       std::span<PortSockets> found) {
  // The kernel writes the dump's first part within sendto and each next one within the read
  // that makes room for it, so a part always waits until the end is read; one recvmmsg takes a
  // part and the next it made room for (a short dump's end), in parts of at most 64 KiB.
  std::array<iovec, kDumpParts> vectors{};
  std::array<mmsghdr, kDumpParts> headers{};
  std::vector<std::size_t> shownBefore(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) shownBefore[i] = found[i].found;
  // The ports of the sockets at the end of a part that may have been full and at the start of
  // the part after it (network order).
  std::vector<std::uint16_t> nearEnds;
  bool isAfterFullPart = false;
  bool isAnyFull = false;
  for (;;) {
    for (std::size_t i = 0; i < kDumpParts; ++i) {
      vectors[i] = {buffer_.get() + i * kDumpPartBytes, kDumpPartBytes};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int received = ::recvmmsg(descriptor_, headers.data(), kDumpParts, MSG_DONTWAIT, nullptr);
    if (received < 0) {
      if (errno == EINTR) continue;
      return failure("recv", errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
    }
    for (int m = 0; m < received; ++m) {
      if ((headers[m].msg_hdr.msg_flags & MSG_TRUNC) != 0) return failure("recv", EMSGSIZE);
      int length = static_cast<int>(headers[m].msg_len);
      const bool mayBeFull = headers[m].msg_len >= kSurelyNotFull;
      std::optional<std::uint16_t> last;
      for (auto* part = reinterpret_cast<const nlmsghdr*>(buffer_.get() + m * kDumpPartBytes);
           NLMSG_OK(part, length); part = NLMSG_NEXT(part, length)) {
        if (part->nlmsg_seq != sequence) continue;  // a late answer to an earlier question
        if (part->nlmsg_type == NLMSG_DONE) {
          const int reason = part->nlmsg_len >= NLMSG_LENGTH(sizeof(int))
                                 ? -*static_cast<const int*>(NLMSG_DATA(part))
                                 : 0;
          if (reason > 0) return failure("SOCK_DIAG_BY_FAMILY dump", reason);
          if (mayBeFull && last) {
            nearEnds.push_back(*last);
            isAnyFull = true;
          }
          markSplit(match, nearEnds, isAnyFull, shownBefore, found);
          return {};
        }
        if (part->nlmsg_type == NLMSG_ERROR) {
          const int reason = part->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))
                                 ? -static_cast<const nlmsgerr*>(NLMSG_DATA(part))->error
                                 : EPROTO;
          return failure("SOCK_DIAG_BY_FAMILY dump", reason);
        }
        if (part->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            part->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return failure("SOCK_DIAG_BY_FAMILY dump", EPROTO);
        }
        const auto& socket = *static_cast<const inet_diag_msg*>(NLMSG_DATA(part));
        if (isAfterFullPart) {
          nearEnds.push_back(socket.id.idiag_sport);
          isAfterFullPart = false;
        }
        last = socket.id.idiag_sport;
        match.count(*part, socket, found);
      }
      if (mayBeFull && last) {
        nearEnds.push_back(*last);
        isAfterFullPart = true;
        isAnyFull = true;
      }
    }
  }
}

void UdpSocketListing::markSplit(const Match& match, const std::vector<std::uint16_t>& nearEnds,
                                 bool isAnyFull, const std::vector<std::size_t>& shownBefore,
                                 std::span<PortSockets> found) {
  if (!isAnyFull) return;
  const std::uint32_t slots = udpHashSlots();
  for (const auto& [port, index] : match.byPort) {
    PortSockets& at = found[index];
    // None shown: its sockets may all have been passed over.
    bool isSplit = at.found == shownBefore[index];
    for (const std::uint16_t near : nearEnds) {
      isSplit = isSplit || ((std::uint32_t{ntohs(port)} - ntohs(near)) & (slots - 1)) == 0;
    }
    at.isSplit = at.isSplit || isSplit;
  }
}

SocketOwnerQuery::Answer SocketOwnerQuery::settle(const Answer& lookedUp, const PortSockets& listed,
                                                  const std::string& error) {
  if (!lookedUp.uid) return lookedUp;
  if (!error.empty()) return {std::nullopt, true, error, true};
  if (listed.isSplit) {
    return {std::nullopt, true,
            "the dump that listed its port came in parts, which may leave a socket out", true};
  }
  // None listed: the socket found closed before the listing, and no other was there since.
  if (listed.found == 0) return lookedUp;
  // Several accounts at the port, or another than the one found a moment before (the port
  // changed hands between the two): the datagram may be any of theirs.
  if (listed.isOfSeveral || listed.uid != lookedUp.uid) return {std::nullopt, true, {}};
  return lookedUp;
}

// ---------------------------------------------------------------------------------------------

PortLister::PortLister(std::function<void()> onDone) : onDone_(std::move(onDone)) {}

PortLister::~PortLister() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::uint64_t PortLister::request(std::vector<SharedPort> ports) {
  std::uint64_t ticket = 0;
  {
    std::scoped_lock lock(mutex_);
    ticket = nextTicket_++;
    requests_.emplace_back(ticket, std::move(ports));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  wake_.notify_one();
  return ticket;
}

std::vector<PortLister::Result> PortLister::takeResults() {
  std::scoped_lock lock(mutex_);
  return std::exchange(results_, {});
}

bool PortLister::waitForResults(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t last = nextTicket_ - 1;
  return roundDone_.wait_until(lock, deadline, [&] { return answeredTicket_ >= last; });
}

namespace {

std::chrono::nanoseconds threadCpuTime() {
  timespec at{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
  return std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
}

}  // namespace

void PortLister::run(std::stop_token stop) {
  UdpSocketListing listing;
  UdpSocketListing ofIpv6;  // the other family's, for a round on two threads
  std::chrono::nanoseconds lastTook{0};
  auto pauseUntil = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::pair<std::uint64_t, std::vector<SharedPort>>> round;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return !requests_.empty(); })) return;
      // The pause that keeps listing to half of a core; a stop ends it at once.
      (void)wake_.wait_until(lock, stop, pauseUntil, [] { return false; });  // waits it out
      if (stop.stop_requested()) return;
      if (platform::failPointHolds("owner.list")) {
        // A test's: a listing that takes longer than anyone waits; it ends with the lister.
        (void)wake_.wait(lock, stop, [] { return false; });
        return;
      }
      round.swap(requests_);
    }
    // One listing for every request of the round, each port once.
    std::vector<SharedPort> ports;
    std::map<std::pair<std::array<std::uint8_t, 16>, std::uint16_t>, std::size_t> known;
    std::vector<std::vector<std::size_t>> indexOf(round.size());
    for (std::size_t r = 0; r < round.size(); ++r) {
      for (SharedPort& port : round[r].second) {
        if (port.port == 0) {
          indexOf[r].push_back(static_cast<std::size_t>(-1));
          continue;
        }
        const auto [at, isNew] = known.try_emplace({port.address, port.port}, ports.size());
        // The devices of an address change only with the host's addresses: one listed with
        // others is listed apart.
        if (!isNew && ports[at->second].devices != port.devices) {
          indexOf[r].push_back(ports.size());
          ports.push_back(std::move(port));
          continue;
        }
        if (isNew) ports.push_back(std::move(port));
        indexOf[r].push_back(at->second);
      }
    }
    const std::chrono::nanoseconds cpuBefore = threadCpuTime();
    std::vector<PortSockets> found(ports.size());
    std::string error;
    std::chrono::nanoseconds cpu{0};
    if (!ports.empty() && lastTook <= kTwoThreadsAbove) {
      error = listing.list(ports, found);
    } else if (!ports.empty()) {
      // Each dump walks the whole table within the kernel: the two walk at once.
      std::vector<PortSockets> found6(ports.size());
      std::string error6;
      std::chrono::nanoseconds cpu6{0};
      {
        const std::jthread other([&] {
          const std::chrono::nanoseconds before = threadCpuTime();
          error6 = ofIpv6.list(ports, found6, AF_INET6);
          cpu6 = threadCpuTime() - before;
        });
        error = listing.list(ports, found, AF_INET);
      }
      if (error.empty()) error = std::move(error6);
      for (std::size_t i = 0; i < found.size(); ++i) found[i].add(found6[i]);
      cpu += cpu6;
    }
    const auto ended = std::chrono::steady_clock::now();
    cpu += threadCpuTime() - cpuBefore;
    lastTook = cpu;
    pauseUntil = ended + std::max<std::chrono::nanoseconds>(kMinPause, cpu);
    {
      std::scoped_lock lock(mutex_);
      for (std::size_t r = 0; r < round.size(); ++r) {
        answeredTicket_ = std::max(answeredTicket_, round[r].first);
        Result result;
        result.ticket = round[r].first;
        result.error = error;
        result.took = cpu;
        for (const std::size_t i : indexOf[r]) {
          result.found.push_back(i < found.size() ? found[i] : PortSockets{});
        }
        results_.push_back(std::move(result));
      }
    }
    roundDone_.notify_all();
    onDone_();
  }
}

bool SocketOwnerQuery::keepsCreatorOfClosedSockets() {
  if (keepsCreator_) return *keepsCreator_;
  keepsCreator_ = false;  // until shown; so also when the test cannot be made
  // A connecting socket made for an account other than root's (the file-system uid, which the
  // kernel gives a new socket, for that call alone), connected over loopback and closed: the
  // kernel keeps the creator when it still names that account.
  constexpr uid_t kOtherUid = 65534;
  const uid_t creator = ::geteuid() == 0 ? kOtherUid : ::geteuid();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  int client = -1;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
    const int previous = ::setfsuid(creator);
    if (static_cast<uid_t>(::setfsuid(creator)) == creator) {
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    (void)::setfsuid(previous);  // back to what it was, whatever the calls above did
  }
  sockaddr_in from{};
  length = sizeof from;
  const int accepted =
      client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
              ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &length) == 0
          ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
          : -1;
  if (client >= 0) {
    // A closed socket whose close the other end acknowledged becomes a timewait socket, which
    // names no account on any kernel; a FIN_WAIT2 time beyond TIME_WAIT's keeps it whole.
    const int seconds = 120;
    (void)::setsockopt(client, IPPROTO_TCP, TCP_LINGER2, &seconds, sizeof seconds);
    ::close(client);
  }
  if (accepted >= 0) {
    const Answer answer = askOnEveryDevice(IPPROTO_TCP, reinterpret_cast<const sockaddr&>(from),
                                           reinterpret_cast<const sockaddr&>(at));
    keepsCreator_ = answer.uid == creator;
    // A reset ends the closed end at once rather than leaving it to wait out TIME_WAIT.
    const linger reset{1, 0};
    (void)::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(accepted);
  }
  ::close(listener);
  return *keepsCreator_;
}

SocketOwnerQuery::Answer SocketOwnerQuery::askOnEveryDevice(int protocol, const sockaddr& peer,
                                                            const sockaddr& local) {
  if (peer.sa_family != local.sa_family ||
      (peer.sa_family != AF_INET && peer.sa_family != AF_INET6)) {
    return {std::nullopt, false, failure("ownerOf", EAFNOSUPPORT)};
  }
  // The kernel finds a socket bound to a device (SO_BINDTODEVICE, which every user may set) only
  // when the question names that device, and a question on a device finds the sockets bound to
  // none as well: so a question on the device that holds the peer's address finds its socket
  // either way. Another host's address is asked about without a device.
  std::string error;
  std::vector<unsigned> devices = devicesFor(peer, error);
  if (devices.empty()) devices.push_back(0);
  Answer answer;
  for (const unsigned device : devices) {
    Question question;
    question.protocol = protocol;
    question.peer = &peer;
    question.local = &local;
    question.device = device;
    askAll(std::span(&question, 1));
    answer = std::move(question.answer);
    if (answer.uid || answer.isLocal || !answer.error.empty()) return answer;
  }
  if (!error.empty()) answer.error = std::move(error);
  return answer;
}

void SocketOwnerQuery::askAll(std::span<Question> questions) {
  askOnce(questions);
  // An answer lost on the way (the receive buffer was full, a send failed) says nothing of the
  // socket: asked again, the kernel answers at once.
  std::vector<std::size_t> failed;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (!questions[i].answer.error.empty()) failed.push_back(i);
  }
  if (failed.empty()) return;
  std::vector<Question> again;
  for (const std::size_t i : failed) again.push_back(questions[i]);
  askOnce(again);
  for (std::size_t k = 0; k < failed.size(); ++k) {
    questions[failed[k]].answer = std::move(again[k].answer);
  }
}

void SocketOwnerQuery::askOnce(std::span<Question> questions) {
  if (std::string error = open(); !error.empty()) {
    for (Question& question : questions) question.answer = {std::nullopt, false, error};
    return;
  }
  for (std::size_t first = 0; first < questions.size(); first += kQuestionsPerRequest) {
    const std::span<Question> part =
        questions.subspan(first, std::min(kQuestionsPerRequest, questions.size() - first));
    std::array<Request, kQuestionsPerRequest> requests{};
    for (std::size_t i = 0; i < part.size(); ++i) {
      Question& question = part[i];
      Request& request = requests[i];
      request.header.nlmsg_len = sizeof request;
      request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
      request.header.nlmsg_flags = NLM_F_REQUEST;
      request.header.nlmsg_seq = question.sequence = ++sequence_;
      request.request.sdiag_family = static_cast<__u8>(question.peer->sa_family);
      request.request.sdiag_protocol = static_cast<__u8>(question.protocol);
      request.request.idiag_states = ~0u;
      // The socket at the other end has the peer as its own address. The kernel's TCP lookup
      // takes the socket's own address as the source; its UDP lookup finds the socket that
      // would receive a datagram from the source to the destination, so the ends are the other
      // way round.
      const bool isDatagram = question.protocol == IPPROTO_UDP;
      inet_diag_sockid& id = request.request.id;
      fill(isDatagram ? *question.local : *question.peer, id.idiag_src, id.idiag_sport);
      fill(isDatagram ? *question.peer : *question.local, id.idiag_dst, id.idiag_dport);
      id.idiag_if = question.device;
      id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
      id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
      question.request = request.request;
      question.isAnswered = false;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const std::size_t bytes = part.size() * sizeof(Request);
    // The tests' build fails a request here on demand, as a lost answer would fail it.
    if (const int injected = platform::failPointHit("owner.ask"); injected != 0) {
      const std::string error = failure("sendto", injected);
      for (Question& question : part) question.answer = {std::nullopt, false, error};
      continue;
    }
    if (::sendto(descriptor_, requests.data(), bytes, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(bytes)) {
      const std::string error = failure("sendto", errno);
      for (Question& question : part) question.answer = {std::nullopt, false, error};
      continue;
    }
    readAnswers(part);
  }
}

void SocketOwnerQuery::readAnswers(std::span<Question> part) {
  // The kernel answers every question of a request within sendto, each in a datagram of its
  // own; an answer to an earlier question that timed out is skipped.
  const std::uint32_t firstSequence = part.front().sequence;
  std::size_t unanswered = part.size();
  std::array<mmsghdr, kQuestionsPerRequest> headers{};
  std::array<iovec, kQuestionsPerRequest> vectors{};
  std::string error;
  while (unanswered > 0) {
    for (std::size_t i = 0; i < unanswered; ++i) {
      vectors[i] = {answers_.get() + i * kAnswerBytes, kAnswerBytes};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int received = ::recvmmsg(descriptor_, headers.data(), static_cast<unsigned>(unanswered),
                                    MSG_DONTWAIT, nullptr);
    if (received < 0 && errno == EINTR) continue;
    // Answers the receive buffer had no room for are lost; the kernel says so once (ENOBUFS),
    // before the answers it did queue, which are read on.
    if (received < 0 && errno == ENOBUFS) {
      error = failure("recv", ENOBUFS);
      continue;
    }
    if (received <= 0) {
      // EAGAIN: the kernel queued no more answers; each question left says so.
      if (received < 0 && errno != EAGAIN) error = failure("recv", errno);
      break;
    }
    for (int m = 0; m < received; ++m) {
      if ((headers[m].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        error = failure("recv", EMSGSIZE);
        continue;
      }
      int length = static_cast<int>(headers[m].msg_len);
      for (auto* header = reinterpret_cast<const nlmsghdr*>(answers_.get() + m * kAnswerBytes);
           NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
        const std::uint32_t index = header->nlmsg_seq - firstSequence;
        if (index >= part.size() || part[index].isAnswered) continue;
        Question& question = part[index];
        question.isAnswered = true;
        --unanswered;
        if (header->nlmsg_type == NLMSG_ERROR &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          const int reason = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
          question.answer = reason == ENOENT ? Answer{}
                                             : Answer{std::nullopt, false,
                                                      failure("SOCK_DIAG_BY_FAMILY", reason)};
        } else if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                   header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          question.answer = {std::nullopt, false, failure("SOCK_DIAG_BY_FAMILY", EPROTO)};
        } else {
          question.answer =
              answerOf(question, *static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
        }
      }
    }
  }
  if (error.empty()) error = failure("recv", ETIMEDOUT);
  for (Question& question : part) {
    if (!question.isAnswered) question.answer = {std::nullopt, false, error};
  }
}

SocketOwnerQuery::Answer SocketOwnerQuery::answerOf(const Question& question,
                                                    const inet_diag_msg& found) const {
  if (question.protocol == IPPROTO_UDP) return datagramSender(found, *question.peer);
  // The lookup falls back to a listener on the peer's address when no connection has these
  // ends: that one is no end of this connection.
  if (!isSameEnds(found.idiag_family, found.id, question.request.sdiag_family,
                  question.request.id)) {
    return {};
  }
  // What is left of a connecting socket once its close was acknowledged (a timewait socket, in
  // TIME_WAIT or FIN_WAIT2, which the kernel reports with timer 3 and uid 0) belongs to no
  // account, whatever the kernel keeps of whole sockets.
  if (found.idiag_state == TCP_TIME_WAIT || found.idiag_timer == kTimewaitTimer) {
    return {std::nullopt, true, {}};
  }
  if (!isConnectingEnd(found.idiag_state)) return {};
  return ownerNamed(found);
}

// A socket its process has closed has no inode. Kernels that keep the creator's uid on the
// socket report it then; older ones report 0 for every such socket, so 0 speaks for no account
// there, and any other uid is the creator's.
SocketOwnerQuery::Answer SocketOwnerQuery::ownerNamed(const inet_diag_msg& found) const {
  if (found.idiag_inode == 0 && found.idiag_uid == 0 && !keepsCreator_.value_or(false)) {
    return {std::nullopt, true, {}};
  }
  return {found.idiag_uid, true, {}};
}

// The socket the kernel's UDP lookup found for a datagram's source: a socket bound to the source's
// port and to its address or to every address (a sender that did not bind).
SocketOwnerQuery::Answer SocketOwnerQuery::datagramSender(const inet_diag_msg& found,
                                                          const sockaddr& source) const {
  __be32 words[4] = {};
  __be16 port = 0;
  fill(source, words, port);
  const std::array<std::uint8_t, 16> bound = asIpv6(found.idiag_family, found.id.idiag_src);
  if (found.id.idiag_sport != port || (bound != asIpv6(source) && !isWildcard(bound))) return {};
  return ownerNamed(found);
}

// ---------------------------------------------------------------------------------------------

DatagramHold::Limits DatagramHold::limitsOfThisBuild() {
  Limits limits;
  if (const std::optional<std::string> text =
          platform::testSetting("CORVANE_DATAGRAM_HOLD_LIMIT")) {
    char* end = nullptr;
    const unsigned long count = std::strtoul(text->c_str(), &end, 10);
    if (end != text->c_str() && *end == '\0' && count > 0) limits.datagrams = count;
  }
  if (platform::testSetting("CORVANE_LISTINGS_BESIDE")) limits.cheapListing = {};
  return limits;
}

DatagramHold::DatagramHold(std::function<void()> onListed, HandOn handOn, Limits limits)
    : onListed_(std::move(onListed)), handOn_(std::move(handOn)), limits_(limits) {}

std::uint64_t DatagramHold::request(std::vector<SharedPort> ports) {
  if (!lister_) lister_ = std::make_unique<PortLister>(onListed_);
  return lister_->request(std::move(ports));
}

DatagramHold::Listing DatagramHold::list(std::vector<SharedPort> ports) {
  takeResults();  // what the lister's last listing took
  const auto now = Clock::now();
  listingBudget_ =
      std::min<std::chrono::nanoseconds>(kListingBurst, listingBudget_ + (now - budgetAt_) / 2);
  budgetAt_ = now;
  // A listing a test holds is never made here.
  if (limits_.cheapListing.count() == 0 || lastListing_ > limits_.cheapListing ||
      listingBudget_.count() <= 0 || platform::failPointHolds("owner.list")) {
    return {request(std::move(ports)), {}};
  }
  Listing listing;
  listing.result.found.resize(ports.size());
  const std::chrono::nanoseconds cpuBefore = threadCpuTime();
  listing.result.error = listing_.list(ports, listing.result.found);
  listing.result.took = threadCpuTime() - cpuBefore;
  lastListing_ = listing.result.took;
  listingBudget_ -= listing.result.took;
  budgetAt_ = Clock::now();
  return listing;
}

bool DatagramHold::isHolding(const sockaddr_in& from) const {
  return ofSource_.contains(sourceKey(from));
}

bool DatagramHold::isOverBound(std::size_t incomingBytes) const {
  return count_ > 0 && (count_ >= limits_.datagrams || heldBytes_ + incomingBytes > limits_.bytes);
}

void DatagramHold::hold(Datagram datagram, const std::function<bool()>& isOpen) {
  const std::size_t bytes = datagram.data.size();
  // A listing done meanwhile speaks for the datagrams of earlier reads before any goes on
  // without one. One asked for with this read does not: the read's datagrams meet the bound as
  // they come, whenever it ends.
  const std::uint64_t ofThisRead = datagram.ticket != 0 ? datagram.ticket : UINT64_MAX;
  if (isOverBound(bytes)) {
    takeResults();
    while (isOverBound(bytes) && count_ > 0) {
      const Datagram& head = held_.front().datagram;
      if (head.ticket >= ofThisRead || (head.ticket != 0 && !listed_.contains(head.ticket))) {
        break;
      }
      handOnHead(answerOf(head, {}));
      if (!isOpen()) return;
    }
  }
  const std::string why = "the datagrams waiting for their listings reached their bound of " +
                          std::to_string(limits_.datagrams) + " datagrams or " +
                          std::to_string(limits_.bytes >> 20) + " MiB";
  const std::uint64_t holder = holderKey(datagram);
  while (isOverBound(bytes)) {
    const std::optional<std::uint64_t> place = placeToGiveUp(holder, bytes);
    if (!place) {
      // Its holder holds nothing, nor does its source: it overtakes none of its own.
      handOn_(datagram, answerOf(datagram, why, ofThisRead));
      return;
    }
    handOnAt(*place, why, ofThisRead);
    if (!isOpen()) return;
  }
  const std::uint64_t place = firstPlace_ + held_.size();
  ofSource_[sourceKey(datagram.from)].push_back(place);
  Holder& of = holders_[holder];
  unrank(holder, of);
  of.places.push_back(place);
  of.bytes += bytes;
  rank(holder, of);
  heldBytes_ += bytes;
  ++count_;
  held_.push_back({std::move(datagram), false});
}

std::optional<std::uint64_t> DatagramHold::placeToGiveUp(std::uint64_t holder,
                                                         std::size_t bytes) const {
  // Measured in what the bound is reached by.
  const bool isByBytes = heldBytes_ + bytes > limits_.bytes;
  const auto measure = [&](const Holder& of) { return isByBytes ? of.bytes : of.places.size(); };
  const auto own = holders_.find(holder);
  const std::size_t ownWith =
      (own != holders_.end() ? measure(own->second) : 0) + (isByBytes ? bytes : 1);
  // The holder of the most but the newcomer's own, from the ranking: holders may be many (an
  // account given subordinate uids makes sockets under each), and none is walked.
  const std::set<std::pair<std::size_t, std::uint64_t>>& ranked = isByBytes ? byBytes_ : byCount_;
  auto most = ranked.rbegin();
  if (most != ranked.rend() && most->second == holder) ++most;
  if (most != ranked.rend() && most->first > ownWith) {
    return holders_.at(most->second).places.front();
  }
  if (own != holders_.end()) return own->second.places.front();
  return std::nullopt;
}

void DatagramHold::rank(std::uint64_t key, const Holder& of) {
  byCount_.emplace(of.places.size(), key);
  byBytes_.emplace(of.bytes, key);
}

void DatagramHold::unrank(std::uint64_t key, const Holder& of) {
  byCount_.erase({of.places.size(), key});
  byBytes_.erase({of.bytes, key});
}

void DatagramHold::handOnAt(std::uint64_t place, const std::string& why, std::uint64_t ofThisRead) {
  if (place == firstPlace_) {
    handOnHead(answerOf(held_.front().datagram, why, ofThisRead));
    return;
  }
  // Older datagrams of its source go first, so that none of a source overtakes another.
  const std::uint64_t source = sourceKey(held_[place - firstPlace_].datagram.from);
  for (;;) {
    const auto of = ofSource_.find(source);
    if (of == ofSource_.end()) return;
    const std::uint64_t oldest = of->second.front();
    const Datagram datagram = takeOut(oldest);
    handOn_(datagram, answerOf(datagram, why, ofThisRead));
    if (oldest == place) return;
  }
}

DatagramHold::Datagram DatagramHold::takeOut(std::uint64_t place) {
  Held& entry = held_[place - firstPlace_];
  Datagram datagram = std::move(entry.datagram);
  entry.isGone = true;
  const auto forget = [place](std::deque<std::uint64_t>& places) {
    // Nearly always the oldest; a source whose port changed hands while held may differ.
    if (places.front() == place) {
      places.pop_front();
    } else if (const auto at = std::find(places.begin(), places.end(), place); at != places.end()) {
      places.erase(at);
    }
  };
  if (const auto of = ofSource_.find(sourceKey(datagram.from)); of != ofSource_.end()) {
    forget(of->second);
    if (of->second.empty()) ofSource_.erase(of);
  }
  if (const auto of = holders_.find(holderKey(datagram)); of != holders_.end()) {
    unrank(of->first, of->second);
    forget(of->second.places);
    of->second.bytes -= datagram.data.size();
    if (of->second.places.empty()) {
      holders_.erase(of);
    } else {
      rank(of->first, of->second);
    }
  }
  heldBytes_ -= datagram.data.size();
  --count_;
  while (!held_.empty() && held_.front().isGone) {
    held_.pop_front();
    ++firstPlace_;
  }
  return datagram;
}

void DatagramHold::takeResults() {
  if (!lister_) return;
  for (PortLister::Result& result : lister_->takeResults()) {
    const std::uint64_t ticket = result.ticket;
    lastListing_ = result.took;
    listed_.emplace(ticket, std::move(result));
  }
}

bool DatagramHold::releaseListed(const std::function<bool()>& canGoOn,
                                 const std::function<void()>& beforeFirst, std::size_t maxHanded) {
  takeResults();
  bool isLeft = false;
  for (std::size_t handed = 0; count_ > 0 && canGoOn(); ++handed) {
    const Datagram& head = held_.front().datagram;
    if (head.ticket != 0 && !listed_.contains(head.ticket)) break;
    if (handed == maxHanded) {
      isLeft = true;
      break;
    }
    if (handed == 0 && beforeFirst) {
      beforeFirst();
      if (count_ == 0 || !canGoOn()) break;  // the batch handler may close the receiver
    }
    handOnHead(answerOf(held_.front().datagram, {}));
  }
  // Results no held datagram waits for any more: tickets are handed out in the order of
  // reading, so none older than the head's is waited for.
  const std::uint64_t oldest = count_ == 0 ? UINT64_MAX : held_.front().datagram.ticket;
  std::erase_if(listed_, [&](const auto& entry) { return entry.first < oldest; });
  return isLeft;
}

void DatagramHold::releaseAll(const std::string& why, const std::function<bool()>& canGoOn,
                              Clock::time_point deadline) {
  // The listings under way are awaited until the stop's deadline: a close hands on what it can
  // as it should, and never waits on a walk of the host's sockets beyond it.
  if (lister_ && count_ > 0) (void)lister_->waitForResults(deadline);
  releaseListed(canGoOn);
  while (count_ > 0 && canGoOn()) {
    takeResults();
    handOnHead(answerOf(held_.front().datagram, why));
  }
}

SocketOwnerQuery::Answer DatagramHold::listBefore(const SocketOwnerQuery::Answer& lookedUp,
                                                  SharedPort port, Clock::time_point deadline,
                                                  const std::string& why) {
  std::vector<SharedPort> ports;
  ports.push_back(std::move(port));
  const std::uint64_t ticket = request(std::move(ports));
  (void)lister_->waitForResults(deadline);
  takeResults();
  const auto result = listed_.find(ticket);
  if (result == listed_.end()) return SocketOwnerQuery::settle(lookedUp, {}, why);
  SocketOwnerQuery::Answer answer =
      SocketOwnerQuery::settle(lookedUp, result->second.found.front(), result->second.error);
  listed_.erase(result);
  return answer;
}

void DatagramHold::clear() {
  held_.clear();
  firstPlace_ = 0;
  count_ = 0;
  heldBytes_ = 0;
  ofSource_.clear();
  holders_.clear();
  byCount_.clear();
  byBytes_.clear();
  listed_.clear();
  lister_.reset();  // stopped and joined while what it wakes lives
}

SocketOwnerQuery::Answer DatagramHold::answerOf(const Datagram& datagram, const std::string& why,
                                                std::uint64_t listedBefore) const {
  if (datagram.ticket == 0) return datagram.lookedUp;
  const auto result =
      datagram.ticket < listedBefore ? listed_.find(datagram.ticket) : listed_.end();
  return result != listed_.end()
             ? SocketOwnerQuery::settle(datagram.lookedUp, result->second.found[datagram.index],
                                        result->second.error)
             : SocketOwnerQuery::settle(datagram.lookedUp, {}, why);
}

void DatagramHold::handOnHead(const SocketOwnerQuery::Answer& answer) {
  const Datagram head = takeOut(firstPlace_);
  handOn_(head, answer);
}

}  // namespace brellix::network
