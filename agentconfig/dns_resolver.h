#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

// Host names to dotted IPv4 addresses and back, through the system resolver (getaddrinfo,
// getnameinfo: /etc/hosts, DNS, whatever nsswitch.conf says).
namespace brellix::network {

class DnsNameCache;

// One resolver serves one lookup or one probe; each object is used by one thread, and any
// number of them may live on different threads. Nothing throws.
class DnsResolver {
 public:
  // No process-wide set-up is needed for the system resolver, so the flag only records what
  // the caller asked for.
  explicit DnsResolver(bool skipKitInitialisation = false);

  // The first IPv4 address of `name` (at most 255 characters are used) as dotted text, or an
  // empty text: a failed lookup leaves its reason in the error text, a name with only IPv6
  // addresses leaves the error text as it was. Waits for the name server at most
  // platform::kNameLookupTime, and not past a request of `stop`.
  std::string getAddressByName(const std::string& name, std::stop_token stop = {});

  // The host name registered for a dotted IPv4 address, or the address text itself when there
  // is none. Names come from outside (DNS answers, hosts files): one that is longer than a DNS
  // name may be or holds anything but letters, digits, "-", "_" and "." counts as no name. Waits
  // for the resolver as long as it takes, or, with a `stop` that can be requested, until that
  // request: the address itself then, and the lookup goes on without the caller (see
  // platform::lookUpAddressName).
  std::string lookupNameByAddress(const std::string& address, std::stop_token stop = {});

  std::string getErrorText() const { return errorText_; }
  bool getSkipKitInitialisation() const { return skipKitInitialisation_; }

  // The reverse lookup through `cache`: broadcast addresses of this machine's networks and
  // 255.255.255.255 are returned unchanged without a lookup; every other address is looked up
  // once per time-to-live and the answer (the name, or the address itself when there is none)
  // kept. The cache has no lock: one thread at a time per cache.
  static std::string getNameByAddress(DnsNameCache& cache, const std::string& address);

 private:
  std::string errorText_;
  bool skipKitInitialisation_;
};

// The reverse-lookup cache a listener keeps for the senders it names. Answers expire (failed
// lookups sooner than names), and the oldest entries make room when the cache is full, so a
// flood of distinct senders costs bounded memory and a name that appears later is found.
class DnsNameCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::seconds timeToLive{3600};
    std::chrono::seconds failureTimeToLive{300};
    std::size_t maxEntries = 4096;
    // How often the broadcast addresses of the local networks are read again.
    std::chrono::seconds broadcastRefresh{60};
    // Replaces the clock and the reading of the local broadcast addresses (dotted texts).
    std::function<Clock::time_point()> clock;
    std::function<std::vector<std::string>()> localBroadcasts;
  };

  explicit DnsNameCache(bool skipKitInitialisation = false);
  explicit DnsNameCache(Options options);

  // The answer kept for `address` (the address itself for a broadcast, nothing for an empty
  // address), or nothing when it has to be looked up.
  std::optional<std::string> cachedName(const std::string& address);
  // Keeps the answer of a lookup made outside the cache: the name, or the address itself (or
  // an empty text) when there is none, which expires sooner.
  void remember(const std::string& address, const std::string& name);

  std::size_t size() const { return entries_.size(); }
  // Reverse lookups made for this cache so far.
  std::uint64_t lookupCount() const { return lookupCount_; }

 private:
  friend class DnsResolver;

  struct Entry {
    std::string name;
    Clock::time_point expires;
    std::list<std::string>::iterator age;
  };

  Clock::time_point now() const;
  bool isBroadcast(const std::string& address);
  const std::string* find(const std::string& address);
  void store(const std::string& address, const std::string& name, bool isFailure);

  Options options_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> byAge_;  // oldest first
  std::set<std::string> broadcasts_;
  Clock::time_point broadcastsRead_{};
  bool hasBroadcasts_ = false;
  std::uint64_t lookupCount_ = 0;
};

}  // namespace brellix::network
