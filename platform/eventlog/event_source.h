#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventlog/event_store.h"
#include "platform/status.h"

namespace platform::registry {
class Registry;
}

namespace platform::eventlog {

// Sources register below this key of the machine root, as "<log>\<source>".
inline constexpr std::string_view kRegistrationKey =
    "SYSTEM\\CurrentControlSet\\Services\\Eventlog";

// A log's maximum size, kept as Windows keeps it: the value "MaxSize" (REG_DWORD, bytes) of the
// log's key below kRegistrationKey ("...\Eventlog\Application"). A missing or unreadable value
// gives kDefaultMaximumLogSize; smaller values than kMinimumLogSize are raised to it. Writers
// read it when they open the log.
inline constexpr std::string_view kMaximumSizeValue = "MaxSize";
inline constexpr std::uint64_t kDefaultMaximumLogSize = 20 * 1024 * 1024;
inline constexpr std::uint64_t kMinimumLogSize = 64 * 1024;
std::uint64_t configuredMaximumSize(registry::Registry& registry, std::string_view logName);
// The same, from the registry of the machine root whose "eventlog" folder is `storeDirectory`.
std::uint64_t configuredMaximumSize(const std::filesystem::path& storeDirectory,
                                    std::string_view logName);

// This process's connection to the log `logName` of the store in `directory`, opened for writing
// with its configured maximum size and shared by all the process's writers of that log. The
// process keeps at most kMaximumOpenLogs open (each a connection and a checkpointer thread) and
// closes the least recently used beyond them; a log removed or replaced is opened afresh.
inline constexpr std::size_t kMaximumOpenLogs = 16;
Result<std::shared_ptr<EventStore>> openSharedLog(const std::filesystem::path& directory,
                                                  std::string_view logName);

// The log whose registration in `registry` holds `source` (names compare without regard to
// case); "Application" when no log does or the registrations cannot be read.
std::string findSourceLog(registry::Registry& registry, std::string_view source);

// Where an event source's records go: a log of the store, or a relay to a process that may
// write the store for this one. Implementations are safe to use from several threads.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Stores one record and returns its number. `isRepeat` (when given) is set when the log
  // answered it as stored already (it held its identity; see RecordIdentity).
  virtual Result<std::uint64_t> append(const NewEvent& event, bool* isRepeat) = 0;
  // Stores `events` in order and returns the number of the first. A log stores all or none; a
  // relay stores those before the first refusal. `stored` gets how many of `events`, from the
  // first, are in the log, also when the call fails: a refusal then concerns events[stored].
  // `repeats` (when given) gets the positions among those that the log answered as stored
  // already, in order.
  virtual Result<std::uint64_t> appendBatch(std::span<const NewEvent> events, std::size_t& stored,
                                            std::vector<std::size_t>* repeats) = 0;
  // Publishes the message table of `source` (see EventStore::publishMessageTable).
  virtual Status publishMessageTable(std::string_view source, const MessageTable& table) = 0;
  // Whether a write may store a record and still fail (its answer lost on the way back), so that
  // a record written again must carry the identity it had at its first write. A log's
  // transaction either stores or not.
  virtual bool canLoseAnswers() const { return false; }
};

// A writer's handle on one event source: the sink it writes into and the computer name its
// records carry. Opening on a store folder fails cleanly when the store cannot be written, and
// is cheap: the process keeps one connection per log for all its sources. A process that may
// not write the store (it belongs to root and the log readers' group) is given another sink by
// its owner (services::openEventSource picks the service manager's relay). Safe to use from
// several threads.
class EventSource {
 public:
  // Opens `source` for writing into the log `logName` of the store in `directory`.
  static Result<std::unique_ptr<EventSource>> open(const std::filesystem::path& directory,
                                                   std::string_view logName, std::string source);
  // Opens `source` for writing into `sink`, which holds the log `logName`.
  static Result<std::unique_ptr<EventSource>> open(std::shared_ptr<EventSink> sink,
                                                   std::string_view logName, std::string source);

  const std::string& source() const { return source_; }
  const std::string& logName() const { return logName_; }
  // See EventSink::canLoseAnswers: report and reportBatch then give a record without an identity
  // one (RecordIdentity::next) before its first write.
  bool canLoseAnswers() const { return sink_->canLoseAnswers(); }

  // Writes one record generated at `timeGenerated` (seconds since 1970; 0: now); returns its
  // record number. A record with an identity the log holds is not stored again (see
  // RecordIdentity): `isRepeat` (when given) is set then.
  Result<std::uint64_t> report(std::uint16_t eventType, std::uint16_t category,
                               std::uint32_t eventId, std::vector<std::string> strings,
                               std::span<const std::uint8_t> data, std::int64_t timeGenerated = 0,
                               const RecordIdentity& identity = {}, bool* isRepeat = nullptr);

  // One record of a batch.
  struct Report {
    std::uint16_t eventType = event_type::kInformation;
    std::uint16_t category = 0;
    std::uint32_t eventId = 0;
    std::vector<std::string> strings;
    std::vector<std::uint8_t> data;
    std::int64_t timeGenerated = 0;  // seconds since 1970; 0: the time of the write
    bool isKeptByWriter = false;     // see NewEvent::isKeptByWriter
    RecordIdentity identity;         // see NewEvent::identity
    // Set by reportBatch for a record the log answered as stored already (it held its identity).
    bool isAnsweredAsStored = false;
  };

  // Writes `reports` (those without a time generated stamped with the current time) through
  // EventSink::appendBatch (one transaction, all or none, for a log; one by one up to the first
  // refusal for a relay); returns the number of the first record. `stored` (when given) gets how
  // many of `reports`, from the first, are in the log, also when the call fails. An identity
  // given for the write (canLoseAnswers) stays in its report, for a caller that writes it again.
  Result<std::uint64_t> reportBatch(std::vector<Report>& reports, std::size_t* stored = nullptr);

  // Publishes the source's message table into its log (see EventStore::publishMessageTable).
  Status publishMessageTable(const MessageTable& table);

 private:
  EventSource(std::shared_ptr<EventSink> sink, std::string logName, std::string source);

  std::shared_ptr<EventSink> sink_;
  std::string logName_;
  std::string source_;
  std::string computer_;
};

}  // namespace platform::eventlog
