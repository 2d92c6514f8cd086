#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// What a lookup thread and the callers waiting for it share; the last of them frees it.
struct Lookup {
  explicit Lookup(std::function<NameLookupResult()> resolve) : resolve(std::move(resolve)) {}
  const std::function<NameLookupResult()> resolve;
  std::mutex mutex;
  std::condition_variable_any answered;
  bool isDone = false;  // guarded by mutex
  NameLookupResult result;
};

// What is asked (a name with its request, or an address for its name), so that a question still
// being asked is not asked again.
enum class Question { Name, AddressName };
using RequestKey = std::tuple<Question, std::string, std::string, int, int, int, int>;

RequestKey keyOf(const NameLookupRequest& r) {
  return {Question::Name, r.host, r.service, r.family, r.socketType, r.protocol, r.flags};
}

// The lookup threads running now. Never destroyed: detached threads use it to the end.
struct Slots {
  std::mutex mutex;
  std::condition_variable_any freed;
  // guarded by mutex
  int inFlight = 0;
  std::map<RequestKey, std::weak_ptr<Lookup>> running;
};

Slots& slots() {
  static Slots* const all = new Slots();
  return *all;
}

void releaseSlot(const RequestKey& key) {
  Slots& all = slots();
  std::scoped_lock lock(all.mutex);
  --all.inFlight;
  all.running.erase(key);
  all.freed.notify_all();
}

NameLookupResult resolve(const NameLookupRequest& request) {
  addrinfo hints{};
  hints.ai_family = request.family;
  hints.ai_socktype = request.socketType;
  hints.ai_protocol = request.protocol;
  hints.ai_flags = request.flags;
  addrinfo* list = nullptr;
  NameLookupResult result;
  result.code =
      ::getaddrinfo(request.host.c_str(),
                    request.service.empty() ? nullptr : request.service.c_str(), &hints, &list);
  const int savedErrno = errno;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, ::freeaddrinfo);
  if (result.code != 0) {
    result.error =
        result.code == EAI_SYSTEM ? std::strerror(savedErrno) : ::gai_strerror(result.code);
    return result;
  }
  if (list != nullptr && list->ai_canonname != nullptr) result.canonicalName = list->ai_canonname;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    NameLookupAddress address;
    address.family = entry->ai_family;
    address.socketType = entry->ai_socktype;
    address.protocol = entry->ai_protocol;
    address.length = entry->ai_addrlen;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    result.addresses.push_back(address);
  }
  return result;
}

NameLookupResult failure(int code, std::string error) {
  NameLookupResult result;
  result.code = code;
  result.error = std::move(error);
  return result;
}

// The address in text as a socket address; false when it is no IPv4 or IPv6 address.
bool parseAddress(const std::string& text, sockaddr_storage& storage, socklen_t& length) {
  storage = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

NameLookupResult resolveAddress(const sockaddr_storage& storage, socklen_t length) {
  char host[NI_MAXHOST] = {};
  NameLookupResult result;
  result.code = ::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host,
                              sizeof host, nullptr, 0, NI_NAMEREQD);
  const int savedErrno = errno;
  if (result.code != 0) {
    result.error =
        result.code == EAI_SYSTEM ? std::strerror(savedErrno) : ::gai_strerror(result.code);
    return result;
  }
  result.hostName.assign(host, ::strnlen(host, sizeof host));
  return result;
}

// Starts the lookup on a thread of its own once fewer than kMaxLookupsInFlight run; null when
// none ended before `deadline` or `stop`, or no thread can be started.
std::shared_ptr<Lookup> start(const RequestKey& key, std::function<NameLookupResult()> resolve,
                              Clock::time_point deadline, std::stop_token stop, std::string& why) {
  auto lookup = std::make_shared<Lookup>(std::move(resolve));
  {
    Slots& all = slots();
    std::unique_lock lock(all.mutex);
    // A name still being asked is waited for, not asked again: under a silent name server every
    // check of a host would otherwise leave a thread of its own and soon take every slot.
    if (auto found = all.running.find(key); found != all.running.end()) {
      if (auto running = found->second.lock()) return running;
    }
    if (!all.freed.wait_until(lock, stop, deadline,
                              [&] { return all.inFlight < kMaxLookupsInFlight; })) {
      why = stop.stop_requested() ? "the lookup was stopped"
                                  : std::to_string(kMaxLookupsInFlight) +
                                        " name lookups are still waiting for the name server";
      return nullptr;
    }
    ++all.inFlight;
    all.running[key] = lookup;
  }
  try {
    // Detached: the resolver cannot be interrupted, and no caller may wait for it longer than
    // its own deadline. The thread holds what it writes to.
    std::thread([lookup, key] {
      NameLookupResult result = lookup->resolve();
      {
        std::scoped_lock lock(lookup->mutex);
        lookup->result = std::move(result);
        lookup->isDone = true;
      }
      lookup->answered.notify_all();
      releaseSlot(key);
    }).detach();
  } catch (const std::system_error& e) {
    releaseSlot(key);
    why = std::string("cannot start a lookup thread: ") + e.what();
    return nullptr;
  }
  return lookup;
}

std::string plainHostName() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) return {};
  return host.data();
}

// Waits for the answer of `lookup`, asked at `startedAt`, until `deadline` or `stop`.
NameLookupResult answerOf(const std::shared_ptr<Lookup>& lookup, Clock::time_point startedAt,
                          Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(lookup->mutex);
  lookup->answered.wait_until(lock, stop, deadline, [&] { return lookup->isDone; });
  if (lookup->isDone) return lookup->result;
  if (stop.stop_requested()) return failure(EAI_AGAIN, "the lookup was stopped");
  // The wait asked for, not the one measured: the text goes into events and must not change
  // from one check to the next.
  const auto asked = std::chrono::round<std::chrono::milliseconds>(deadline - startedAt);
  const std::string wait =
      asked >= std::chrono::seconds(1)
          ? std::to_string(std::chrono::round<std::chrono::seconds>(asked).count()) + " s"
          : std::to_string(asked.count()) + " ms";
  return failure(EAI_AGAIN, "no answer from the name server within " + wait);
}

}  // namespace

NameLookupResult lookUpName(const NameLookupRequest& request, Clock::time_point deadline,
                            std::stop_token stop) {
  // An address in text needs no name server: no thread and no wait.
  NameLookupRequest numeric = request;
  numeric.flags |= AI_NUMERICHOST;
  if (NameLookupResult parsed = resolve(numeric); parsed.code != EAI_NONAME) return parsed;
  const auto startedAt = Clock::now();
  std::string why;
  std::shared_ptr<Lookup> lookup = start(
      keyOf(request), [request] { return resolve(request); }, deadline, stop, why);
  if (!lookup) return failure(EAI_AGAIN, why);
  return answerOf(lookup, startedAt, deadline, std::move(stop));
}

NameLookupResult lookUpAddressName(const std::string& address, Clock::time_point deadline,
                                   std::stop_token stop) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (!parseAddress(address, storage, length)) {
    return failure(EAI_NONAME, "not an IPv4 or IPv6 address: " + address);
  }
  // Nothing can end the wait early: the caller's own thread asks.
  if (deadline == Clock::time_point::max() && !stop.stop_possible()) {
    return resolveAddress(storage, length);
  }
  const auto startedAt = Clock::now();
  std::string why;
  std::shared_ptr<Lookup> lookup = start(
      {Question::AddressName, address, {}, 0, 0, 0, 0},
      [storage, length] { return resolveAddress(storage, length); }, deadline, stop, why);
  if (!lookup) return failure(EAI_AGAIN, why);
  return answerOf(lookup, startedAt, deadline, std::move(stop));
}

std::string ownCanonicalName() {
  struct OwnName {
    std::mutex mutex;
    std::condition_variable answered;
    bool isDone = false;  // guarded by mutex
    std::string canonical;
    Clock::time_point waitEnd;
  };
  // Never destroyed: the lookup thread may outlive every caller and the process's statics, and a
  // log may ask for the name while they go.
  static OwnName* const own = [] {
    auto* state = new OwnName();
    state->waitEnd = Clock::now() + kOwnNameWait;
    const std::string host = plainHostName();
    if (host.empty()) {
      state->isDone = true;
      return state;
    }
    try {
      std::thread([state, host] {
        NameLookupRequest request;
        request.host = host;
        request.flags = AI_CANONNAME;
        NameLookupResult result = resolve(request);
        std::scoped_lock lock(state->mutex);
        if (result.ok()) state->canonical = result.canonicalName;
        state->isDone = true;
        state->answered.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      state->isDone = true;  // then the host name serves, as for a name the resolver lacks
    }
    return state;
  }();
  std::unique_lock lock(own->mutex);
  own->answered.wait_until(lock, own->waitEnd, [&] { return own->isDone; });
  if (own->isDone && !own->canonical.empty()) return own->canonical;
  return plainHostName();
}

}  // namespace platform
