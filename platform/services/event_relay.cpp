/*
 * Carries event records and message tables to the service manager when the calling process may not
 * write the store itself. Opening a source tries the store first and falls back to a cached relay,
 * whose calls turn into named text fields, go over one connection and come back as a status or a
 * record number. The same field layout is written and read here, so both directions must change
 * together. A relay whose exchange fails leaves the cache, and the status tests sort the resulting
 * codes into those worth another try and those that are final. The folders for records that wait
 * lie beside the store and are opened through checked parents.
 */
#include "platform/services/event_relay.h"

#include <unistd.h>

#include <charconv>
#include <map>
#include <utility>

#include "platform/fail_point.h"
#include "platform/per_user_folder.h"
#include "platform/services/manager_paths.h"

namespace platform::services {
namespace {

// The name of the store folder below a machine root, where the manager writes what it relays.
constexpr std::string_view kStoreFolderName = "eventlog";
// Beside it, the accounts' folders of kept records.
constexpr char kKeptFolderName[] = "eventlog-kept";

// The folder above the accounts' folders, root's; root moves aside one another account made.
Result<PrivateFolder> openKeptParent(const std::filesystem::path& storeDirectory) {
  auto root = PrivateFolder::open(storeDirectory.parent_path(), 0755);
  if (!root) return root.status();
  auto parent = root->folder(kKeptFolderName, 0755);
  // Only an access refusal met by root leads to moving the entry aside, and the folder is then
  // opened just once more; whatever that gives is the result.
  if (!parent && parent.status().code() == win32::kAccessDenied && ::geteuid() == 0) {
    if (Status moved = movePlantedAside(root->fd(), root->path(), kKeptFolderName); !moved) {
      return moved;
    }
    parent = root->folder(kKeptFolderName, 0755);
  }
  return parent;
}

// Names the fields of a list's items: index 2 of "s" is "s2".
std::string indexed(std::string_view name, std::size_t index) {
  return std::string(name) + std::to_string(index);
}

// The whole text must be a number that fits T: for a 16-bit T, "70000" is out of range and "12x"
// stops before its end. In the second case `out` already holds 12, so it counts only when the
// result is true.
template <typename T>
bool parseNumber(const std::optional<std::string>& text, T& out) {
  if (!text || text->empty()) return false;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, out);
  return ec == std::errc() && ptr == end;
}

Status incomplete(std::string_view what) {
  return Status::error(win32::kInvalidData, "relayed event request: " + std::string(what));
}

// Relays to the service manager for a process that may not write the store (a service under an
// account of its own), one per log file, kept while they work.
class RelayCache {
 public:
  // The lock is held while connecting, so two threads that want the same log share one relay
  // instead of making two. A failed connect is not remembered, and the next call tries again.
  Result<std::shared_ptr<EventRelay>> acquire(const std::filesystem::path& directory,
                                              std::string_view logName) {
    const std::string path = eventlog::EventStore::logFile(directory, logName).string();
    std::scoped_lock lock(mutex_);
    auto it = relays_.find(path);
    if (it != relays_.end()) return it->second;
    auto relay = EventRelay::connect(directory, logName);
    if (!relay) return relay.status();
    relays_[path] = relay.value();
    return relay;
  }

  // Matches the object and not the path, so a late call for a failed relay cannot drop the newer
  // one that has taken its place. Only the cache's reference goes; a source that still shares the
  // relay keeps it alive.
  void forget(const EventRelay* relay) {
    std::scoped_lock lock(mutex_);
    std::erase_if(relays_, [&](const auto& entry) { return entry.second.get() == relay; });
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<EventRelay>> relays_;  // by log file path
};

RelayCache& relayCache() {
  // Sources may outlive the static objects at exit, and a failed exchange must still find a valid
  // cache then.
  static auto* cache = new RelayCache();  // never destroyed, as the event store's cache
  return *cache;
}

}  // namespace

Result<std::unique_ptr<eventlog::EventSource>> openEventSource(
    const std::filesystem::path& directory, std::string_view logName, std::string source) {
  auto opened = eventlog::EventSource::open(directory, logName, source);
  // Only an access refusal to a process that is not root goes on to the relay; other failures are
  // returned as the store gave them.
  if (opened || opened.status().code() != win32::kAccessDenied || ::geteuid() == 0) return opened;
  // The store is root's: a service the service manager runs writes through the manager.
  auto relay = relayCache().acquire(directory, logName);
  if (!relay) {
    const std::uint32_t code = relay.status().code();
    // These codes mean that there was no manager to talk to. They become kPipeNotConnected, which
    // isRefusedForNow accepts, so a writer can tell this from a lack of rights. Other connect
    // failures return the store's own refusal below.
    if (code == win32::kFileNotFound || code == win32::kPathNotFound ||
        code == win32::kConnectionRefused) {
      return Status::error(win32::kPipeNotConnected,
                           opened.status().message() + "; no service manager runs to write for " +
                               "this account (" + relay.status().message() + ")");
    }
    return opened;
  }
  // The first open was given a copy of `source`, so the name is still whole here and can be moved.
  return eventlog::EventSource::open(std::move(relay).value(), logName, std::move(source));
}

bool isRelayUnreachable(const Status& status) {
  return status.code() == win32::kBrokenPipe || status.code() == win32::kPipeNotConnected;
}

// `exchange` turns connection failures it does not recognise into this code too, so it also covers
// cases where nobody knows how far the request got.
bool isAnswerLost(const Status& status) { return status.code() == win32::kBrokenPipe; }

bool isLogBusy(const Status& status) {
  return status.code() == win32::kBusy || status.code() == win32::kDiskFull;
}

bool isRefusedForRights(const Status& status) { return status.code() == win32::kAccessDenied; }

bool isRefusedForNow(const Status& status) {
  return isLogBusy(status) || isRelayUnreachable(status);
}

// The codes tested here, in isRefusedForNow and in isRefusedForRights do not overlap. A code that
// none of them knows gets false from all three, so a caller needs a branch for that.
bool isRefusedForGood(const Status& status) {
  return status.code() == win32::kInvalidParameter || status.code() == win32::kInvalidData;
}

// Only computes the path: a store of /srv/m/eventlog and uid 1001 give /srv/m/eventlog-kept/1001.
// Nothing is made or checked.
std::filesystem::path keptRecordsFolder(const std::filesystem::path& storeDirectory, uid_t uid) {
  return storeDirectory.parent_path() / kKeptFolderName / std::to_string(uid);
}

Status prepareKeptRecordsFolder(const std::filesystem::path& storeDirectory, uid_t uid) {
  auto parent = openKeptParent(storeDirectory);
  if (!parent) return parent.status();
  // Inside a chain checked up to "/", whose folders no other account may change.
  return preparePerUserFolder(parent->path(), uid);
}

Result<PrivateFolder> openKeptRecordsFolder(const std::filesystem::path& storeDirectory) {
  const uid_t self = ::geteuid();
  // Root makes its own folder before opening it; for another account the open below has to succeed
  // by itself.
  if (self == 0) {
    if (Status made = prepareKeptRecordsFolder(storeDirectory, self); !made) return made;
  }
  auto parent = openKeptParent(storeDirectory);
  // A failure of the parent is carried into `own`, so the test below handles both levels alike.
  auto own =
      parent ? parent->folder(std::to_string(self), 0700) : Result<PrivateFolder>(parent.status());
  const std::filesystem::path path = keptRecordsFolder(storeDirectory, self);
  std::error_code error;
  // The text about a missing folder is used only when nothing stands at the path. symlink_status
  // does not follow links, so even a dangling link counts as present and the original error is
  // returned. The error_code overload keeps the check from throwing.
  if (!own && !std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    return Status::error(win32::kAccessDenied,
                         "the folder " + path.string() +
                             " for event records that wait is missing, and only root makes it "
                             "(cvaccount grant ACCOUNT): " +
                             own.status().message());
  }
  return own;
}

Result<std::shared_ptr<EventRelay>> EventRelay::connect(const std::filesystem::path& storeDirectory,
                                                        std::string_view logName) {
  // Normalising works on the text alone: /srv/m/x/../eventlog becomes /srv/m/eventlog before its
  // last part is compared. The path must end in the folder's name, without a trailing slash.
  const std::filesystem::path directory = storeDirectory.lexically_normal();
  if (directory.filename() != kStoreFolderName) {
    return Status::error(win32::kAccessDenied, storeDirectory.string() +
                                                   " is not the event store folder of a machine "
                                                   "root, so no service manager writes to it");
  }
  ClientOptions options;
  // The manager is looked up by the machine root, which is the store folder's parent.
  options.root = directory.parent_path();
  options.startManager = false;  // a manager started by a service's account could not write
  auto client = ServiceManagerClient::connect(options);
  if (!client) return client.status();
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<EventRelay>(
      new EventRelay(std::move(client).value(), std::string(logName)));
}

// One round trip for one record. `isRepeat` may be null and is written only on success, so a
// caller must not read it after a failure.
Result<std::uint64_t> EventRelay::append(const eventlog::NewEvent& event, bool* isRepeat) {
  const wire::Message request = wire::eventRequest(logName_, event);
  Result<wire::Message> reply = exchange(request);
  if (!reply) return reply.status();
  std::uint64_t number = 0;
  if (!parseNumber(reply->get("record"), number)) {
    return Status::error(win32::kInvalidData, "the service manager did not name the new record");
  }
  if (isRepeat != nullptr) *isRepeat = reply->getOr(wire::kRepeatField) == "1";
  return number;
}

// Sends the events in order and returns the number of the first. `stored` is the loop counter
// itself, so it is right at every exit: if the third of three events is refused, it is 2 and the
// refusal is returned. `repeats` receives indexes into `events`, not record numbers. An empty
// batch sends nothing and returns 0. The connection's lock is released between events, so another
// thread's record may go in between, and the numbers need not be consecutive.
Result<std::uint64_t> EventRelay::appendBatch(std::span<const eventlog::NewEvent> events,
                                              std::size_t& stored,
                                              std::vector<std::size_t>* repeats) {
  if (repeats != nullptr) repeats->clear();
  std::uint64_t first = 0;
  for (stored = 0; stored < events.size(); ++stored) {
    bool isRepeat = false;
    auto number = append(events[stored], &isRepeat);
    if (!number) return number.status();
    if (isRepeat && repeats != nullptr) repeats->push_back(stored);
    if (stored == 0) first = *number;
  }
  return first;
}

Status EventRelay::publishMessageTable(std::string_view source,
                                       const eventlog::MessageTable& table) {
  // The limit applies to the texts of all languages together: two languages with three texts each
  // count as 6. Checking before the request is built keeps a table the reader would refuse from
  // being sent.
  std::size_t count = 0;
  for (const auto& [language, texts] : table) count += texts.size();
  if (count > wire::kMaxTableMessages) {
    return Status::error(win32::kInvalidParameter,
                         "the message table of \"" + std::string(source) + "\" holds " +
                             std::to_string(count) +
                             " messages; the service manager takes at most " +
                             std::to_string(wire::kMaxTableMessages));
  }
  const wire::Message request = wire::messageTableRequest(logName_, source, table);
  Result<wire::Message> reply = exchange(request);
  return reply ? Status::ok() : reply.status();
}

Result<wire::Message> EventRelay::exchange(const wire::Message& request) {
  // The lambda limits the lock to the call itself, so it is released before `forget` takes the
  // cache's lock.
  Result<wire::Message> reply = [&]() -> Result<wire::Message> {
    // The fail point comes before the lock and the call, so a simulated error sends nothing but
    // takes the same path as a real connection failure.
    if (const int error = failPointHit("relay.send"); error != 0) {
      return Status::fromErrno(error, "send a record to the service manager");
    }
    std::scoped_lock lock(mutex_);
    return client_.call(request);
  }();
  if (!reply) {
    // The next source connects afresh; the cache's lock is not taken under ours.
    relayCache().forget(this);
    // Codes that already say the manager is unreachable pass unchanged. Any other becomes
    // kBrokenPipe, so that isAnswerLost holds and the writer treats the record as possibly stored.
    if (isRelayUnreachable(reply.status())) return reply;
    return Status::error(win32::kBrokenPipe, "the connection to the service manager failed: " +
                                                 reply.status().toString());
  }
  // A refusal the manager answered is no connection failure: the relay stays in the cache and the
  // manager's code reaches the caller as it is.
  if (Status answered = wire::statusOf(*reply); !answered) return answered;
  return reply;
}

namespace wire {

Message eventRequest(std::string_view logName, const eventlog::NewEvent& event) {
  Message message;
  message.set("op", std::string(kOpReportEvent));
  message.set("log", std::string(logName));
  message.set("time", std::to_string(event.timeGenerated));
  message.set("source", event.source);
  message.set("computer", event.computer);
  message.setNumber("id", event.eventId);
  message.setNumber("type", event.eventType);
  message.setNumber("category", event.category);
  // The reader relies on this count to find the strings: two of them travel as "strings" = 2, "s0"
  // and "s1".
  message.setNumber("strings", event.strings.size());
  for (std::size_t i = 0; i < event.strings.size(); ++i) {
    message.set(indexed("s", i), event.strings[i]);
  }
  // The bytes are copied by length, so zero bytes within the data are kept.
  message.set("data", std::string(event.data.begin(), event.data.end()));
  // The two optional fields are left out when they do not apply; the reader takes their absence as
  // false and as no identity.
  if (event.isKeptByWriter) message.set("kept", "1");
  if (event.identity.isSet()) message.set("identity", event.identity.text());
  return message;
}

// Checks the fields before it fills most of `out`, but the time is parsed straight into it and the
// strings are added one by one, so after a failure `out` may be half filled and must not be used.
// With the store's limit of 32 strings, a count of 33 still passes and is left to the store, while
// 34 fails here.
Status readEventRequest(const Message& request, RelayedEvent& out) {
  auto logName = request.get("log");
  auto source = request.get("source");
  auto computer = request.get("computer");
  auto data = request.get("data");
  // The widths of these locals are part of the check: a type or category above 65535 fails to
  // parse instead of being cut off.
  std::uint32_t id = 0;
  std::uint16_t type = 0;
  std::uint16_t category = 0;
  std::size_t count = 0;
  if (!logName || !source || !computer || !data ||
      !parseNumber(request.get("time"), out.event.timeGenerated) ||
      !parseNumber(request.get("id"), id) || !parseNumber(request.get("type"), type) ||
      !parseNumber(request.get("category"), category) ||
      !parseNumber(request.get("strings"), count)) {
    return incomplete("a field is missing or not a number");
  }
  // The store refuses more than 32; this bound only keeps a hostile count from costing time.
  if (count > eventlog::kMaxInsertionStrings + 1) return incomplete("too many strings");
  out.logName = std::move(*logName);
  out.event.source = std::move(*source);
  out.event.computer = std::move(*computer);
  out.event.eventId = id;
  out.event.eventType = type;
  out.event.category = category;
  out.event.strings.clear();
  for (std::size_t i = 0; i < count; ++i) {
    auto text = request.get(indexed("s", i));
    if (!text) return incomplete("string " + std::to_string(i) + " is missing");
    out.event.strings.push_back(std::move(*text));
  }
  // The copy must come first: `event.data` refers to the bytes of `out.data`, and a later
  // assignment could move them.
  out.data.assign(data->begin(), data->end());
  out.event.data = out.data;
  out.event.isKeptByWriter = request.getOr("kept") == "1";
  // Reset first, so that an `out` used before does not lend its old identity to a record without
  // one.
  out.event.identity = {};
  if (auto identity = request.get("identity")) {
    auto read = eventlog::RecordIdentity::fromText(*identity);
    if (!read) return incomplete("the identity is not 32 hex digits, not all zero");
    out.event.identity = *read;
  }
  return Status::ok();
}

// Flattens the table into three parallel fields per text, with one index running on across the
// languages. If language 1033 has two texts and 1031 has one, the fields go from l0, m0, t0 to l2,
// m2, t2 and "messages" is 3.
Message messageTableRequest(std::string_view logName, std::string_view source,
                            const eventlog::MessageTable& table) {
  Message message;
  message.set("op", std::string(kOpPublishMessages));
  message.set("log", std::string(logName));
  message.set("source", std::string(source));
  std::size_t count = 0;
  for (const auto& [language, texts] : table) {
    for (const auto& [id, text] : texts) {
      message.setNumber(indexed("l", count), language);
      message.setNumber(indexed("m", count), id);
      message.set(indexed("t", count), text);
      ++count;
    }
  }
  message.setNumber("messages", count);
  return message;
}

// `logName` and `source` are set only once everything has been read, but `table` is emptied and
// filled on the way, so after a failure it may hold part of the messages.
Status readMessageTableRequest(const Message& request, std::string& logName, std::string& source,
                               eventlog::MessageTable& table) {
  auto log = request.get("log");
  auto name = request.get("source");
  std::size_t count = 0;
  if (!log || !name || !parseNumber(request.get("messages"), count)) {
    return incomplete("a field is missing or not a number");
  }
  // Checked before the loop, so the sender's count cannot make it run longer than the limit.
  if (count > kMaxTableMessages) return incomplete("too many messages");
  table.clear();
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t language = 0;
    std::uint32_t id = 0;
    auto text = request.get(indexed("t", i));
    if (!text || !parseNumber(request.get(indexed("l", i)), language) ||
        !parseNumber(request.get(indexed("m", i)), id)) {
      return incomplete("message " + std::to_string(i) + " is incomplete");
    }
    // A language and id that appear twice keep the later text, so the table can end up with fewer
    // texts than the count.
    table[language][id] = std::move(*text);
  }
  logName = std::move(*log);
  source = std::move(*name);
  return Status::ok();
}

}  // namespace wire
}  // namespace platform::services
