/*
 * Translates host names to IPv4 addresses and back, and caches the results of the reverse
 * direction. getNameByAddress joins the two classes: it asks DnsNameCache first, does the lookup
 * on a miss and hands the outcome to remember, failures included. The cache answers broadcast
 * addresses itself, so that path never looks them up. Its methods take no lock, so a cache shared
 * between threads needs one around it.
 */
#include "agentconfig/dns_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <utility>

#include "agentconfig/adapter_table.h"
#include "platform/name_lookup.h"
#include "platform/visible_text.h"

namespace brellix::network {
namespace {

constexpr std::size_t kMaxNameInput = 255;
constexpr std::size_t kMaxDnsName = 253;
constexpr const char* kLimitedBroadcast = "255.255.255.255";

// A name fit to be shown, logged and stored: host-name characters only, DNS length.
bool isPlausibleHostName(const std::string& name) {
  if (name.empty() || name.size() > kMaxDnsName) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> readLocalBroadcasts() {
  std::vector<std::string> texts;
  auto table = readAdapterTable();
  if (!table) return texts;  // then only 255.255.255.255 counts as a broadcast
  for (const auto& record : *table) {
    for (const auto& address : record.addresses) {
      if (address.broadcast == 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      in_addr value{};
      value.s_addr = address.broadcast;
      if (::inet_ntop(AF_INET, &value, text, sizeof text) != nullptr) texts.push_back(text);
    }
  }
  return texts;
}

}  // namespace

DnsResolver::DnsResolver(bool skipKitInitialisation)
    : skipKitInitialisation_(skipKitInitialisation) {}

std::string DnsResolver::getAddressByName(const std::string& name, std::stop_token stop) {
  platform::NameLookupRequest request;
  request.host = platform::utf8Prefix(name, kMaxNameInput);
  request.service = "0";
  request.socketType = SOCK_STREAM;
  request.protocol = IPPROTO_TCP;
  const platform::NameLookupResult found = platform::lookUpName(
      request, std::chrono::steady_clock::now() + platform::kNameLookupTime, std::move(stop));
  if (!found.ok()) {
    errorText_ = found.error;
    return {};
  }
  for (const platform::NameLookupAddress& entry : found.addresses) {
    // The family test guards the cast below, which is valid for IPv4 entries only. The first IPv4
    // address in the list is the one returned.
    if (entry.family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry.address());
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) return text;
  }
  return {};
}

std::string DnsResolver::lookupNameByAddress(const std::string& address, std::stop_token stop) {
  in_addr parsed{};
  // Whatever goes wrong from here on, the address itself comes back, so callers recognise a
  // failure by a result equal to their input. Text that is not an IPv4 address is returned without
  // a lookup.
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return address;
  const platform::NameLookupResult found = platform::lookUpAddressName(
      address, std::chrono::steady_clock::time_point::max(), std::move(stop));
  if (!found.ok() || found.hostName == kLimitedBroadcast || !isPlausibleHostName(found.hostName)) {
    return address;
  }
  return found.hostName;
}

std::string DnsResolver::getNameByAddress(DnsNameCache& cache, const std::string& address) {
  if (address.empty()) return {};
  if (std::optional<std::string> cached = cache.cachedName(address)) return *cached;
  std::string name = DnsResolver().lookupNameByAddress(address);
  cache.remember(address, name);
  return name.empty() ? address : name;
}

std::optional<std::string> DnsNameCache::cachedName(const std::string& address) {
  if (address.empty()) return std::nullopt;
  // Tested before the stored names, so a name kept from earlier cannot hide that the address is a
  // broadcast now.
  if (isBroadcast(address)) return address;
  if (const std::string* cached = find(address)) return *cached;
  return std::nullopt;
}

void DnsNameCache::remember(const std::string& address, const std::string& name) {
  ++lookupCount_;
  // A name equal to the address is how lookupNameByAddress reports failure. Such entries get their
  // own time to live.
  const bool isFailure = name.empty() || name == address;
  store(address, isFailure ? address : name, isFailure);
}

DnsNameCache::DnsNameCache(bool /*skipKitInitialisation: no process-wide set-up here*/)
    : DnsNameCache(Options{}) {}

DnsNameCache::DnsNameCache(Options options) : options_(std::move(options)) {
  if (!options_.localBroadcasts) options_.localBroadcasts = readLocalBroadcasts;
  // With a limit of 0 the loop in store would go on after the cache is empty and call front() on
  // an empty list.
  if (options_.maxEntries == 0) options_.maxEntries = 1;
}

DnsNameCache::Clock::time_point DnsNameCache::now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

bool DnsNameCache::isBroadcast(const std::string& address) {
  if (address == kLimitedBroadcast) return true;
  // A last octet of 255 is an ordinary host in networks wider than /24: only the broadcast
  // addresses of the networks this machine is on are known to be broadcasts.
  Clock::time_point current = now();
  // hasBroadcasts_ marks the first read, so an empty result also counts as read and is kept until
  // the refresh time has passed.
  if (!hasBroadcasts_ || current - broadcastsRead_ >= options_.broadcastRefresh) {
    auto texts = options_.localBroadcasts();
    broadcasts_ = std::set<std::string>(texts.begin(), texts.end());
    broadcastsRead_ = current;
    hasBroadcasts_ = true;
  }
  return broadcasts_.count(address) != 0;
}

const std::string* DnsNameCache::find(const std::string& address) {
  auto it = entries_.find(address);
  if (it == entries_.end()) return nullptr;
  // An entry has expired at the very moment of its expiry time. It leaves both containers
  // together, as each must hold exactly the same addresses.
  if (now() >= it->second.expires) {
    byAge_.erase(it->second.age);
    entries_.erase(it);
    return nullptr;
  }
  return &it->second.name;
}

void DnsNameCache::store(const std::string& address, const std::string& name, bool isFailure) {
  if (address.empty()) return;
  // Dropping the old entry first keeps each address in byAge_ once and lets a renewal in a full
  // cache push out no other address.
  auto existing = entries_.find(address);
  if (existing != entries_.end()) {
    byAge_.erase(existing->second.age);
    entries_.erase(existing);
  }
  // The entry stored longest ago goes first; reading does not renew it. With a limit of 2 and A
  // and B stored, adding C drops A even if A was just used.
  while (entries_.size() >= options_.maxEntries) {
    entries_.erase(byAge_.front());
    byAge_.pop_front();
  }
  Clock::time_point expires =
      now() + (isFailure ? options_.failureTimeToLive : options_.timeToLive);
  byAge_.push_back(address);
  // The entry remembers its place in byAge_ so that it can be erased without a search. This relies
  // on iterators that stay valid while other elements come and go, as those of a linked list do.
  entries_.emplace(address, Entry{name, expires, std::prev(byAge_.end())});
}

}  // namespace brellix::network
