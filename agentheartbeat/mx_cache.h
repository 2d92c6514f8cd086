#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brellix::corvane::heartbeat {

// One mail exchanger of a domain.
struct MxRecord {
  std::string host;
  std::int32_t preference = 0;
  std::int64_t resolvedAt = 0;
};

// The mail exchangers of the domains the alert mail went to, looked up with the system's
// resolver (MX query, 20-s time-out) and kept for a day whatever the answer's time to live.
// Domains are compared without regard to letter case. Threads: one lock held for a whole
// look-up, so a domain is never queried twice at once.
class MxCache {
 public:
  struct Options {
    std::function<std::int64_t()> clock;
    std::int64_t expirySeconds = 86'400;
    // For tests: the one name server to ask ("127.0.0.1") and its port; empty for the system's.
    std::string nameserver;
    std::uint16_t nameserverPort = 53;
  };

  MxCache();
  explicit MxCache(Options options);

  // The fresh records of the address's domain (the text after the first "@", or the whole
  // text), lowest preference first.
  std::vector<MxRecord> resolve(const std::string& addressOrDomain);
  std::vector<std::string> resolveHosts(const std::string& addressOrDomain);
  std::string lastError() const;

 private:
  std::vector<MxRecord> query(const std::string& domain, std::int64_t now);

  Options options_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, std::vector<MxRecord>> domains_;
  std::string lastError_;
};

}  // namespace brellix::corvane::heartbeat
