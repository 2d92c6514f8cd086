#include "platform/name_lookup.h"

#include <netdb.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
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
  explicit Lookup(NameLookupRequest request) : request(std::move(request)) {}
  const NameLookupRequest request;
  std::mutex mutex;
  std::condition_variable_any answered;
  bool isDone = false;  // guarded by mutex
  NameLookupResult result;
};

using RequestKey = std::tuple<std::string, std::string, int, int, int, int>;

RequestKey keyOf(const NameLookupRequest& r) {
  return {r.host, r.service, r.family, r.socketType, r.protocol, r.flags};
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

// Starts the lookup on a thread of its own once fewer than kMaxLookupsInFlight run; null when
// none ended before `deadline` or `stop`, or no thread can be started.
std::shared_ptr<Lookup> start(const NameLookupRequest& request, Clock::time_point deadline,
                              std::stop_token stop, std::string& why) {
  const RequestKey key = keyOf(request);
  auto lookup = std::make_shared<Lookup>(request);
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
    // Detached: getaddrinfo cannot be interrupted, and no caller may wait for it longer than
    // its own deadline. The thread holds what it writes to.
    std::thread([lookup, key] {
      NameLookupResult result = resolve(lookup->request);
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

}  // namespace

NameLookupResult lookUpName(const NameLookupRequest& request, Clock::time_point deadline,
                            std::stop_token stop) {
  // An address in text needs no name server: no thread and no wait.
  NameLookupRequest numeric = request;
  numeric.flags |= AI_NUMERICHOST;
  if (NameLookupResult parsed = resolve(numeric); parsed.code != EAI_NONAME) return parsed;
  const auto startedAt = Clock::now();
  std::string why;
  std::shared_ptr<Lookup> lookup = start(request, deadline, stop, why);
  if (!lookup) return failure(EAI_AGAIN, why);
  std::unique_lock lock(lookup->mutex);
  lookup->answered.wait_until(lock, stop, deadline, [&] { return lookup->isDone; });
  if (lookup->isDone) return std::move(lookup->result);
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
