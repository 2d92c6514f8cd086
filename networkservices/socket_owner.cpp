#include "networkservices/socket_owner.h"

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
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/fail_point.h"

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
      portOwners_(std::move(other.portOwners_)),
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
    portOwners_ = std::move(other.portOwners_);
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
  std::vector<Answer> answers(datagrams.size());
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
  settleSharing(datagrams, devices, answers);
  if (!error.empty()) {
    for (Answer& answer : answers) {
      if (!answer.uid && answer.error.empty()) answer.error = error;
    }
  }
  return answers;
}

// A source address and port whose sockets are listed: the devices a socket there may be bound
// to (the ones that hold the address), and the accounts of the sockets found.
struct SocketOwnerQuery::Listing {
  std::array<std::uint8_t, 16> address{};  // as IPv6 (an IPv4 one v4-mapped)
  bool isIpv4 = false;
  std::uint16_t port = 0;  // network order
  const std::vector<unsigned>* devices = nullptr;
  std::optional<std::uint32_t> uid;  // of the first socket found
  bool isOfSeveral = false;          // a socket of another account was found beside it
  std::size_t found = 0;
};

namespace {

// A condition of a listing's filter: a socket whose own address is `address` (its first 4 bytes
// for AF_INET) and whose port is `port` (host order). The kernel also matches an AF_INET
// condition against an IPv6 socket's v4-mapped address.
struct Condition {
  std::uint8_t family;
  std::array<std::uint8_t, 16> address;
  int port;
};

// inet_diag's filter program for "any of `conditions`", laid out as ss lays out "a or b": each
// condition but the last is followed by a jump to the end, which a match falls into and a miss
// skips; a miss of the last jumps past the end, which is no match.
std::vector<char> anyOf(const std::vector<Condition>& conditions) {
  const auto sizeOf = [](const Condition& c) {
    return sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + (c.family == AF_INET ? 4 : 16);
  };
  std::size_t total = 0;
  for (const Condition& c : conditions) total += sizeOf(c) + sizeof(inet_diag_bc_op);
  total -= sizeof(inet_diag_bc_op);  // no jump after the last
  std::vector<char> code(total);
  std::size_t at = 0;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const Condition& c = conditions[i];
    const std::size_t size = sizeOf(c);
    const inet_diag_bc_op test{INET_DIAG_BC_S_COND, static_cast<unsigned char>(size),
                               static_cast<unsigned short>(size + sizeof(inet_diag_bc_op))};
    inet_diag_hostcond host{};
    host.family = c.family;
    host.prefix_len = c.family == AF_INET ? 32 : 128;
    host.port = c.port;
    std::memcpy(code.data() + at, &test, sizeof test);
    std::memcpy(code.data() + at + sizeof test, &host, sizeof host);
    std::memcpy(code.data() + at + sizeof test + sizeof host, c.address.data(),
                size - sizeof test - sizeof host);
    at += size;
    if (i + 1 == conditions.size()) break;
    const inet_diag_bc_op toEnd{INET_DIAG_BC_JMP, sizeof(inet_diag_bc_op),
                                static_cast<unsigned short>(total - at)};
    std::memcpy(code.data() + at, &toEnd, sizeof toEnd);
    at += sizeof toEnd;
  }
  return code;
}

// Whether a socket the kernel listed could have sent from the listing's address and port: bound
// to that port, to that address or to every address (an IPv6 socket takes an IPv4 address only
// when it is not IPv6-only), and to a device that holds the address or to none.
bool couldSendFrom(const inet_diag_msg& found, bool isIpv6Only,
                   const std::array<std::uint8_t, 16>& address, bool isIpv4, std::uint16_t port,
                   const std::vector<unsigned>& devices) {
  static const std::array<std::uint8_t, 16> kAny{};
  if (found.id.idiag_sport != port) return false;
  if (found.id.idiag_if != 0 &&
      std::find(devices.begin(), devices.end(), found.id.idiag_if) == devices.end()) {
    return false;
  }
  const std::array<std::uint8_t, 16> bound = asIpv6(found.idiag_family, found.id.idiag_src);
  if (found.idiag_family == AF_INET) return isIpv4 && (bound == address || isWildcard(bound));
  if (bound == address) return true;
  if (bound == kAny) return !isIpv4 || !isIpv6Only;
  return isIpv4 && isWildcard(bound);  // ::ffff:0.0.0.0, which binds every IPv4 address
}

}  // namespace

void SocketOwnerQuery::settleSharing(std::span<const DatagramEnds> datagrams,
                                     std::span<const std::vector<unsigned>> devices,
                                     std::span<Answer> answers) {
  constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);
  const auto now = std::chrono::steady_clock::now();
  if (portOwners_.empty()) portOwners_.resize(kPortOwnersSets * kPortOwnersWays);
  std::vector<Listing> listings;
  std::vector<std::size_t> listingOf(datagrams.size(), kNotListed);
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    Answer& answer = answers[i];
    if (!answer.uid) continue;
    const sockaddr& source = *datagrams[i].source;
    const std::array<std::uint8_t, 16> address = asIpv6(source);
    __be32 words[4] = {};
    __be16 port = 0;
    fill(source, words, port);
    const std::span<PortOwners> set = portOwnersSet(address, port);
    const auto kept = std::find_if(set.begin(), set.end(), [&](const PortOwners& owners) {
      return owners.port == port && owners.address == address && now - owners.at < kPortOwnersLife;
    });
    if (kept != set.end() && (!kept->uid || kept->uid == answer.uid)) {
      if (!kept->uid) answer.uid.reset();
      continue;
    }
    auto listed = std::find_if(listings.begin(), listings.end(), [&](const Listing& listing) {
      return listing.port == port && listing.address == address;
    });
    if (listed == listings.end()) {
      Listing listing;
      listing.address = address;
      listing.isIpv4 =
          source.sa_family == AF_INET ||
          IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(source).sin6_addr);
      listing.port = port;
      listing.devices = &devices[i];
      listed = listings.insert(listings.end(), listing);
    }
    listingOf[i] = static_cast<std::size_t>(listed - listings.begin());
  }
  if (listings.empty()) return;
  listingBudget_ = std::min<std::chrono::nanoseconds>(
      kListingBurst, listingBudget_ + (now - budgetAt_) / kListingShareDivisor);
  budgetAt_ = now;
  if (listingBudget_.count() <= 0) return;
  const std::string error = listAll(listings);
  const auto listedAt = std::chrono::steady_clock::now();
  listingBudget_ -= listedAt - now;
  budgetAt_ = listedAt;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (listingOf[i] == kNotListed) continue;
    const Listing& listing = listings[listingOf[i]];
    Answer& answer = answers[i];
    // Unlisted, the datagram counts for the socket the kernel found holding its source, as it
    // would had nothing shared the port; the failure is said with it.
    if (!error.empty()) {
      answer.error = error;
      continue;
    }
    // Several accounts at the port, or another than the one found a moment before (the port
    // changed hands between the questions): the datagram may be any of theirs.
    if (listing.isOfSeveral || (listing.uid && listing.uid != answer.uid)) answer.uid.reset();
  }
  if (!error.empty()) return;
  for (const Listing& listing : listings) {
    // None found: the socket closed after the first question; nothing to keep.
    if (listing.found == 0) continue;
    const std::span<PortOwners> set = portOwnersSet(listing.address, listing.port);
    auto slot = std::find_if(set.begin(), set.end(), [&](const PortOwners& owners) {
      return owners.port == listing.port && owners.address == listing.address;
    });
    if (slot == set.end()) {
      slot = std::min_element(set.begin(), set.end(),
                              [](const PortOwners& a, const PortOwners& b) { return a.at < b.at; });
    }
    *slot = {listing.address, listing.port, listing.isOfSeveral ? std::nullopt : listing.uid, now};
  }
}

std::span<SocketOwnerQuery::PortOwners> SocketOwnerQuery::portOwnersSet(
    const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
  static_assert((kPortOwnersSets & (kPortOwnersSets - 1)) == 0, "a set is the top bits of a hash");
  constexpr int kSetBits = std::countr_zero(kPortOwnersSets);
  std::uint64_t words[2];
  std::memcpy(words, address.data(), sizeof words);
  const std::uint64_t key = (words[0] * 0x9E3779B97F4A7C15ull + words[1]) ^ port;
  const std::size_t set = (key * 0x9E3779B97F4A7C15ull) >> (64 - kSetBits);
  return std::span(portOwners_).subspan(set * kPortOwnersWays, kPortOwnersWays);
}

std::string SocketOwnerQuery::listAll(std::span<Listing> listings) {
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (Listing& listing : listings) {
      listing.uid.reset();
      listing.isOfSeveral = false;
      listing.found = 0;
    }
    error = listFamily(AF_INET, listings);
    if (error.empty()) error = listFamily(AF_INET6, listings);
    if (error.empty()) return {};
    // A dump left unfinished would refuse the next one (EBUSY): the next starts on a new socket.
    close();
  }
  return error;
}

std::string SocketOwnerQuery::listFamily(int family, std::span<Listing> listings) {
  std::vector<Condition> conditions;
  for (const Listing& listing : listings) {
    const int port = ntohs(listing.port);
    if (listing.isIpv4) {
      Condition exact{AF_INET, {}, port};
      std::memcpy(exact.address.data(), listing.address.data() + 12, 4);
      conditions.push_back(exact);
      conditions.push_back({AF_INET, {}, port});  // 0.0.0.0, and ::ffff:0.0.0.0
      if (family == AF_INET6) conditions.push_back({AF_INET6, {}, port});  // ::
    } else if (family == AF_INET6) {
      conditions.push_back({AF_INET6, listing.address, port});
      conditions.push_back({AF_INET6, {}, port});
    }
  }
  if (conditions.empty()) return {};
  if (std::string error = open(); !error.empty()) return error;
  const std::vector<char> code = anyOf(conditions);
  std::vector<char> request(NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + code.size());
  auto& header = *reinterpret_cast<nlmsghdr*>(request.data());
  header.nlmsg_len = static_cast<std::uint32_t>(request.size());
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const std::uint32_t sequence = header.nlmsg_seq = ++sequence_;
  auto& dump = *static_cast<inet_diag_req_v2*>(NLMSG_DATA(&header));
  dump.sdiag_family = static_cast<__u8>(family);
  dump.sdiag_protocol = IPPROTO_UDP;
  dump.idiag_states = ~0u;
  dump.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  dump.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto& attribute = *reinterpret_cast<nlattr*>(request.data() + NLMSG_LENGTH(sizeof dump));
  attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + code.size());
  attribute.nla_type = INET_DIAG_REQ_BYTECODE;
  std::memcpy(request.data() + NLMSG_LENGTH(sizeof dump) + NLA_HDRLEN, code.data(), code.size());
  if (const int injected = platform::failPointHit("owner.list"); injected != 0) {
    return failure("sendto", injected);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(descriptor_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(request.size())) {
    return failure("sendto", errno);
  }
  // The kernel writes the dump's first part within sendto and each next one within the recv
  // that makes room for it, so a part always waits until the end is read.
  const std::size_t room = kQuestionsPerRequest * kAnswerBytes;
  for (;;) {
    const ssize_t received = ::recv(descriptor_, answers_.get(), room, MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EINTR) continue;
      return failure("recv", errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
    }
    int length = static_cast<int>(received);
    for (auto* part = reinterpret_cast<const nlmsghdr*>(answers_.get()); NLMSG_OK(part, length);
         part = NLMSG_NEXT(part, length)) {
      if (part->nlmsg_seq != sequence) continue;  // a late answer to an earlier question
      if (part->nlmsg_type == NLMSG_DONE) {
        const int reason = part->nlmsg_len >= NLMSG_LENGTH(sizeof(int))
                               ? -*static_cast<const int*>(NLMSG_DATA(part))
                               : 0;
        return reason > 0 ? failure("SOCK_DIAG_BY_FAMILY dump", reason) : std::string();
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
      const auto& found = *static_cast<const inet_diag_msg*>(NLMSG_DATA(part));
      // The kernel says whether an IPv6 socket is IPv6-only for one that is not connected; a
      // connected one holds an address of its own, not every address.
      bool isIpv6Only = false;
      int attributes = static_cast<int>(part->nlmsg_len - NLMSG_LENGTH(sizeof found));
      for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&found) +
                                                     NLMSG_ALIGN(sizeof found));
           RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
          isIpv6Only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
        }
      }
      for (Listing& listing : listings) {
        if (!couldSendFrom(found, isIpv6Only, listing.address, listing.isIpv4, listing.port,
                           *listing.devices)) {
          continue;
        }
        ++listing.found;
        if (!listing.uid) {
          listing.uid = found.idiag_uid;
        } else if (*listing.uid != found.idiag_uid) {
          listing.isOfSeveral = true;
        }
      }
    }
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

}  // namespace brellix::network
