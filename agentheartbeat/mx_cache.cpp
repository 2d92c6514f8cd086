/*
 * Finds the mail servers of a domain through DNS MX queries and keeps the answers until they
 * expire. resolve() reduces an address to its domain, serves a fresh entry or calls query(), and
 * returns the records by rising preference. One mutex covers the cache and the last error text,
 * and it stays locked during a query.
 */
#include "agentheartbeat/mx_cache.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "foundation/string_helpers.h"
#include "foundation/unix_time.h"

namespace brellix::corvane::heartbeat {

namespace {

constexpr int kQueryTimeoutSeconds = 20;

// A resolver state of our own, closed with the object.
class ResolverState {
 public:
  ResolverState() { isOpen_ = res_ninit(&state_) == 0; }
  ~ResolverState() {
    // Only a state that res_ninit set up may be closed.
    if (isOpen_) res_nclose(&state_);
  }
  ResolverState(const ResolverState&) = delete;
  ResolverState& operator=(const ResolverState&) = delete;
  bool isOpen() const { return isOpen_; }
  res_state get() { return &state_; }

 private:
  struct __res_state state_ {};
  bool isOpen_ = false;
};

}  // namespace

MxCache::MxCache() : MxCache(Options{}) {}

MxCache::MxCache(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &brellix::secondsSince1970;
}

std::string MxCache::lastError() const {
  std::scoped_lock lock(mutex_);
  return lastError_;
}

// The caller must hold mutex_, since failures are written to lastError_. An empty result means a
// failure or an answer without usable MX records.
std::vector<MxRecord> MxCache::query(const std::string& domain, std::int64_t now) {
  std::vector<MxRecord> records;
  ResolverState resolver;
  if (!resolver.isOpen()) {
    lastError_ = "res_ninit failed";
    return records;
  }
  res_state state = resolver.get();
  // Together with the single try below, this bounds how long a silent name server can hold up the
  // caller.
  state->retrans = kQueryTimeoutSeconds;
  state->retry = 1;
  if (!options_.nameserver.empty()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.nameserverPort);
    if (::inet_pton(AF_INET, options_.nameserver.c_str(), &address.sin_addr) != 1) {
      lastError_ = "not an IPv4 name server: " + options_.nameserver;
      return records;
    }
    // Overwrites the first configured server and sets the count to 1, so the system's other
    // servers are not asked.
    state->nsaddr_list[0] = address;
    state->nscount = 1;
  }
  unsigned char answer[NS_PACKETSZ * 4];
  const int length = res_nquery(state, domain.c_str(), ns_c_in, ns_t_mx, answer, sizeof(answer));
  if (length < 0) {
    lastError_ =
        "MX query for " + domain + " failed, resolver error " + std::to_string(state->res_h_errno);
    return records;
  }
  ns_msg message;
  if (ns_initparse(answer, length, &message) != 0) {
    lastError_ = "MX answer for " + domain + " cannot be parsed";
    return records;
  }
  const int count = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr record;
    // An answer may also carry other types, such as CNAME. Three bytes are the least that can hold
    // the two of the preference and a name.
    if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_mx ||
        ns_rr_rdlen(record) < 3) {
      continue;
    }
    const unsigned char* data = ns_rr_rdata(record);
    // The preference is in network byte order: the bytes 1 and 44 give 256 + 44 = 300.
    const std::int32_t preference = (data[0] << 8) | data[1];
    char name[NS_MAXDNAME] = {};
    // The name may be compressed with pointers to earlier parts of the message, so the whole
    // message is passed along. A record that fails is skipped and the others still count.
    if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), data + 2, name,
                           sizeof(name)) < 0 ||
        name[0] == '\0') {
      continue;
    }
    records.push_back({name, preference, now});
  }
  return records;
}

std::vector<MxRecord> MxCache::resolve(const std::string& addressOrDomain) {
  const std::size_t at = addressOrDomain.find('@');
  const std::string domain = brellix::toLowerCopy(
      at == std::string::npos ? addressOrDomain : addressOrDomain.substr(at + 1));
  // Held across the query, so a second caller for the same domain waits and then finds the answer
  // stored.
  std::scoped_lock lock(mutex_);
  const std::int64_t now = options_.clock();
  // With now at 10000 and an expiry of 600 seconds, a record from 9401 is fresh and one from 9400
  // is queried again.
  const std::int64_t oldest = now - options_.expirySeconds;
  auto found = domains_.find(domain);
  const bool isFresh = found != domains_.end() &&
                       std::any_of(found->second.begin(), found->second.end(),
                                   [&](const MxRecord& r) { return r.resolvedAt > oldest; });
  if (!isFresh) {
    if (found != domains_.end()) domains_.erase(found);
    std::vector<MxRecord> fresh = query(domain, now);
    // An empty result is not stored, so the next call asks again. The expired entry is gone by
    // then, and a failed query returns nothing instead of old servers.
    if (!fresh.empty()) domains_[domain] = std::move(fresh);
  }
  std::vector<MxRecord> out;
  // Searched again, because the erase and the insertion above leave the earlier iterator unusable.
  found = domains_.find(domain);
  if (found == domains_.end()) return out;
  // Stable, so servers of equal preference stay in the order of the answer.
  std::stable_sort(
      found->second.begin(), found->second.end(),
      [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
  for (const MxRecord& record : found->second) {
    if (record.resolvedAt < oldest) break;
    out.push_back(record);
  }
  return out;
}

std::vector<std::string> MxCache::resolveHosts(const std::string& addressOrDomain) {
  std::vector<std::string> hosts;
  for (const MxRecord& record : resolve(addressOrDomain)) hosts.push_back(record.host);
  return hosts;
}

}  // namespace brellix::corvane::heartbeat
