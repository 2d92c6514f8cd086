#pragma once

#include <sys/socket.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

// Name lookups through the system resolver (getaddrinfo and getnameinfo: /etc/hosts, DNS,
// whatever nsswitch.conf says) that a caller waits for only until its deadline or its stop. The
// resolver itself cannot be interrupted: each lookup runs on a thread of its own, which a caller
// that gives up leaves to finish on its own (a silent name server holds it for the resolver's own
// time-outs, about 10 s per server). At most kMaxLookupsInFlight such threads exist at once, for
// both kinds together; beyond that a lookup waits, within its deadline, for one of them to end. A
// lookup of a name or an address that is still being asked waits for that thread instead of
// starting one. An address in text is taken as it is, without a thread.
//
// Threads: every function may be called from any thread.
namespace platform {

// How long a host name may take to resolve before a check gives up on it.
inline constexpr std::chrono::seconds kNameLookupTime{5};
inline constexpr int kMaxLookupsInFlight = 64;

struct NameLookupAddress {
  int family = 0;
  int socketType = 0;
  int protocol = 0;
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct NameLookupResult {
  // 0, or getaddrinfo's code (EAI_AGAIN also when no answer came in time or the wait stopped).
  int code = 0;
  // Why the lookup failed, empty when it did not.
  std::string error;
  std::string canonicalName;  // with AI_CANONNAME only
  std::string hostName;       // lookUpAddressName only
  std::vector<NameLookupAddress> addresses;

  bool ok() const { return code == 0; }
};

struct NameLookupRequest {
  std::string host;
  std::string service;  // empty for none
  int family = AF_UNSPEC;
  int socketType = 0;
  int protocol = 0;
  int flags = 0;  // getaddrinfo's AI_* flags
};

// The answer to `request` when it comes before `deadline` and before `stop` is requested.
[[nodiscard]] NameLookupResult lookUpName(const NameLookupRequest& request,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::stop_token stop = {});

// The name registered for an IPv4 or IPv6 address in text (getnameinfo with NI_NAMEREQD), in
// `hostName`, when it comes before `deadline` and before `stop` is requested: EAI_NONAME when the
// address has no name or is no address, EAI_AGAIN as for lookUpName. The name is as the resolver
// gives it: a caller that shows or stores it checks it first. With no deadline
// (time_point::max()) and no stop that can be requested, the calling thread asks the resolver.
[[nodiscard]] NameLookupResult lookUpAddressName(const std::string& address,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::stop_token stop = {});

// This machine's fully qualified name as the resolver knows it, else its host name as
// gethostname gives it (empty when even that fails). Looked up once per process, starting at
// the first call; callers wait for that one lookup at most kOwnNameWait after its start in all,
// and take the host name while it is still unanswered.
inline constexpr std::chrono::milliseconds kOwnNameWait{1000};
[[nodiscard]] std::string ownCanonicalName();

}  // namespace platform
