#include "platform/eventlog/event_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <utility>

#include "platform/registry/encoding.h"
#include "platform/registry/registry.h"

namespace platform::eventlog {
namespace {

// Open connections to the logs this process writes, so that opening a source for every record
// stays cheap: closing the last connection to a log checkpoints and removes its write-ahead log,
// and the next open rebuilds it. A connection is used again only while the file it has open is
// still the one at its path and the store may be written, so a log that was removed or replaced
// is opened afresh and a store that became read-only fails as a fresh open would. At most
// kMaximumOpenLogs stay open (each holds a connection and a checkpointer thread); the least
// recently used goes first.
class StoreCache {
 public:
  Result<std::shared_ptr<EventStore>> acquire(const std::filesystem::path& directory,
                                              std::string_view logName) {
    const std::string path = EventStore::logFile(directory, logName).string();
    std::scoped_lock lock(mutex_);
    // Logs whose file was removed (a test's temporary root) or replaced are let go.
    std::erase_if(stores_, [](const Entry& entry) { return entry.store->hasMoved(); });
    auto it = std::find_if(stores_.begin(), stores_.end(),
                           [&](const Entry& entry) { return entry.path == path; });
    if (it != stores_.end()) {
      if (::access(directory.c_str(), W_OK) != 0) {
        stores_.erase(it);
      } else {
        stores_.splice(stores_.begin(), stores_, it);
        return it->store;
      }
    }
    auto store = EventStore::open(directory, logName, Access::kReadWrite);
    // A log replaced while it was being opened: the new file is the one to write.
    for (int attempt = 0; store && (*store)->hasMoved() && attempt < kReopenAttempts; ++attempt) {
      store = EventStore::open(directory, logName, Access::kReadWrite);
    }
    if (!store) return store.status();
    if ((*store)->hasMoved()) {
      return Status::error(win32::kSharingViolation,
                           "open event log " + path + ": the file is being replaced");
    }
    (*store)->setMaximumSize(configuredMaximumSize(directory, logName));
    stores_.push_front({path, std::shared_ptr<EventStore>(std::move(store).value())});
    if (stores_.size() > kMaximumOpenLogs) stores_.pop_back();
    return stores_.front().store;
  }

 private:
  static constexpr int kReopenAttempts = 3;
  struct Entry {
    std::string path;
    std::shared_ptr<EventStore> store;
  };

  std::mutex mutex_;
  std::list<Entry> stores_;  // the most recently used first
};

StoreCache& storeCache() {
  // Never destroyed, so that a writer running during the process's exit still finds it.
  static auto* cache = new StoreCache();
  return *cache;
}

// A log of the store as a sink.
class StoreSink : public EventSink {
 public:
  explicit StoreSink(std::shared_ptr<EventStore> store) : store_(std::move(store)) {}
  Result<std::uint64_t> append(const NewEvent& event, bool* isRepeat) override {
    return store_->append(event, isRepeat);
  }
  Result<std::uint64_t> appendBatch(std::span<const NewEvent> events, std::size_t& stored,
                                    std::vector<std::size_t>* repeats) override {
    auto first = store_->appendBatch(events, repeats);
    stored = first ? events.size() : 0;  // one transaction
    return first;
  }
  Status publishMessageTable(std::string_view source, const MessageTable& table) override {
    return store_->publishMessageTable(source, table);
  }

 private:
  std::shared_ptr<EventStore> store_;
};

}  // namespace

Result<std::shared_ptr<EventStore>> openSharedLog(const std::filesystem::path& directory,
                                                  std::string_view logName) {
  return storeCache().acquire(directory, logName);
}

std::uint64_t configuredMaximumSize(registry::Registry& registry, std::string_view logName) {
  auto key = registry.openKey(registry::Root::LocalMachine,
                              std::string(kRegistrationKey) + "\\" + std::string(logName),
                              registry::Access::Read);
  if (!key) return kDefaultMaximumLogSize;
  auto value = key->getValue(kMaximumSizeValue);
  if (!value || value->type != registry::kTypeDword) return kDefaultMaximumLogSize;
  const auto bytes = registry::decodeDword(value->data);
  if (!bytes) return kDefaultMaximumLogSize;
  return std::max<std::uint64_t>(*bytes, kMinimumLogSize);
}

std::uint64_t configuredMaximumSize(const std::filesystem::path& storeDirectory,
                                    std::string_view logName) {
  registry::Registry registry(storeDirectory.parent_path() / "registry");
  return configuredMaximumSize(registry, logName);
}

std::string findSourceLog(registry::Registry& registry, std::string_view source) {
  // A name with a separator would name a key further down, not a source.
  if (source.empty() || source.find('\\') != std::string_view::npos) {
    return std::string(kApplicationLog);
  }
  auto logs =
      registry.openKey(registry::Root::LocalMachine, kRegistrationKey, registry::Access::Read);
  if (!logs) return std::string(kApplicationLog);
  auto names = logs->subkeyNames();
  if (!names) return std::string(kApplicationLog);
  for (const auto& log : *names) {
    std::string path = log + "\\" + std::string(source);
    if (logs->openSubkey(path, registry::Access::Read)) return log;
  }
  return std::string(kApplicationLog);
}

Result<std::unique_ptr<EventSource>> EventSource::open(const std::filesystem::path& directory,
                                                       std::string_view logName,
                                                       std::string source) {
  if (source.empty()) {
    return Status::error(win32::kInvalidParameter, "open event source: no source name");
  }
  auto store = openSharedLog(directory, logName);
  if (!store) {
    return Status::error(store.status().code(),
                         "open event source \"" + source + "\": " + store.status().message());
  }
  return open(std::make_shared<StoreSink>(std::move(store).value()), logName, std::move(source));
}

Result<std::unique_ptr<EventSource>> EventSource::open(std::shared_ptr<EventSink> sink,
                                                       std::string_view logName,
                                                       std::string source) {
  if (source.empty()) {
    return Status::error(win32::kInvalidParameter, "open event source: no source name");
  }
  return std::unique_ptr<EventSource>(
      new EventSource(std::move(sink), std::string(logName), std::move(source)));
}

EventSource::EventSource(std::shared_ptr<EventSink> sink, std::string logName, std::string source)
    : sink_(std::move(sink)),
      logName_(std::move(logName)),
      source_(std::move(source)),
      computer_(localComputerName()) {}

Result<std::uint64_t> EventSource::report(std::uint16_t eventType, std::uint16_t category,
                                          std::uint32_t eventId, std::vector<std::string> strings,
                                          std::span<const std::uint8_t> data,
                                          std::int64_t timeGenerated,
                                          const RecordIdentity& identity, bool* isRepeat) {
  NewEvent event;
  event.timeGenerated = timeGenerated != 0
                            ? timeGenerated
                            : std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  event.source = source_;
  event.computer = computer_;
  event.eventId = eventId;
  event.eventType = eventType;
  event.category = category;
  event.strings = std::move(strings);
  event.data = data;
  event.identity = identity;
  if (!event.identity.isSet() && sink_->canLoseAnswers()) event.identity = RecordIdentity::next();
  if (isRepeat != nullptr) *isRepeat = false;
  return sink_->append(event, isRepeat);
}

Result<std::uint64_t> EventSource::reportBatch(std::vector<Report>& reports, std::size_t* stored) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Kept per thread from batch to batch: the texts assigned below then reuse their buffers.
  thread_local std::vector<NewEvent> events;
  events.resize(reports.size());
  const bool isIdentified = sink_->canLoseAnswers();
  for (std::size_t i = 0; i < reports.size(); ++i) {
    Report& report = reports[i];
    if (isIdentified && !report.identity.isSet()) report.identity = RecordIdentity::next();
    NewEvent& event = events[i];
    event.timeGenerated = report.timeGenerated != 0 ? report.timeGenerated : now;
    event.source = source_;
    event.computer = computer_;
    event.eventId = report.eventId;
    event.eventType = report.eventType;
    event.category = report.category;
    event.strings.swap(report.strings);
    event.data = report.data;
    event.isKeptByWriter = report.isKeptByWriter;
    event.identity = report.identity;
    report.isAnsweredAsStored = false;
  }
  std::size_t storedCount = 0;
  thread_local std::vector<std::size_t> repeats;
  repeats.clear();
  Result<std::uint64_t> first = sink_->appendBatch(events, storedCount, &repeats);
  if (stored != nullptr) *stored = storedCount;
  for (const std::size_t at : repeats) {
    if (at < storedCount) reports[at].isAnsweredAsStored = true;
  }
  // The strings go back to their reports, so a caller may write them again one by one.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    reports[i].strings.swap(events[i].strings);
    events[i].data = {};
  }
  return first;
}

Status EventSource::publishMessageTable(const MessageTable& table) {
  return sink_->publishMessageTable(source_, table);
}

}  // namespace platform::eventlog
