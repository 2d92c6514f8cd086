#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform::eventlog {

// The event store: one SQLite file per log ("Application") in a directory that the caller
// resolves. A log holds numbered records and the message tables that sources publish, so a
// reader renders a record's text without the program that wrote it.
//
// An EventStore is one connection to one log. It is safe to use from several threads (calls
// are serialised on the object) and several processes may open the same log at once: the file
// runs in WAL mode and every change is one transaction. Nobody else may replace, remove or
// truncate a log's files while an EventStore has them open: what is written after that is lost
// or corrupt, so a caller that keeps stores open checks hasMoved().
//
// A reader (a member of the readers' group may open the -shm file and lock its bytes, or keep a
// read transaction open) can delay a writer, never block it or swell its files:
// - A writer waits at most kLockWait (1 s) for a lock another connection holds; past it the
//   write fails with error 170 ("... a lock on the log is held by another connection ...") and
//   stores nothing. A write, emptying the write-ahead log included, so ends within about three
//   times kLockWait.
// - The write-ahead log's file stays within its bound, four times the log's maximum but at
//   least kSmallestWalBoundBytes (16 MiB) and at most kWalBoundBytes (64 MiB; also for a log
//   without a maximum) and at most a quarter of its disk, plus one write: on a small disk, moving
//   it into the log file never needs more room than the rest of the disk. Past the bound the
//   writer first empties it whole, which waits for the readers up to kLockWait; while a reader
//   keeps it from that, writes fail with error 170 ("... write-ahead log ... held by a reader
//   ...") and store nothing.
// The caller keeps what it could not store and writes it again later; the first write after
// the reader let go goes in.
//
// A writing connection does not checkpoint inside its commits: once the write-ahead log holds
// kCheckpointPages pages, a thread of the store's own moves it into the log file beside the
// writes; once at most kWriterCheckpointPages are left, the writer moves them between two of its
// commits, which lets the log start again from its beginning, and should that thread fall
// behind, the writer checkpoints at kWalLimitPages itself, after the thread's pass when one runs.
// While a reader holds it, the writer leaves it to the thread and looks again each
// kCheckpointPages pages; after a hold past kWalLimitPages, until the log starts again, the
// writer waits for the thread only at kWalHeldLimitPages. A small log's bound lowers the marks
// to fit within it. When the log starts again, a file that a hold let grow past the writer's
// limit is cut back to it. After a failed write (a full disk) the next write checkpoints first,
// which lets it start the log again within the space its files already have (a log file that
// must still grow towards its maximum waits for space as any write does). A write the full disk
// refuses (112) says what the disk has and what the log's files take of it.
//
// A writer that opens a log no other process has open rebuilds the write-ahead log's index,
// which needs its write lock: while another process holds that lock the open waits kLockWait
// and fails with 170, as a write does.

inline constexpr std::string_view kApplicationLog = "Application";
inline constexpr std::size_t kMaxInsertionStrings = 32;

// Record types.
namespace event_type {
inline constexpr std::uint16_t kError = 1;
inline constexpr std::uint16_t kWarning = 2;
inline constexpr std::uint16_t kInformation = 4;
inline constexpr std::uint16_t kAuditSuccess = 8;
inline constexpr std::uint16_t kAuditFailure = 16;
}  // namespace event_type

// "Error", "Warning", "Information", "Audit Success", "Audit Failure"; empty for other numbers.
std::string_view eventTypeName(std::uint16_t type);

// Languages of message tables.
namespace language {
inline constexpr std::uint16_t kEnglish = 1033;
inline constexpr std::uint16_t kGerman = 1031;
}  // namespace language

// What tells a record in custody from every other: given when a record is first kept outside the
// log (a buffer file, a journal, a relayed write) and kept through every later copy of it. While
// the log holds a record with an identity, it stores no second record with the same identity for
// the same account: a record written again after a kill, a lost answer or a copy put back is
// answered as stored and not stored again. The log forgets an identity with its record (removed
// to keep the log within its size, or cleared): written after that, the record is stored again.
// All zero: none (a record that never waited is written once anyway).
//
// The log keeps identities apart by the account a record is written for (NewEvent::account),
// which no identity can name: whatever identity one account sends, it never makes the log take
// another account's record (root's included) for a repeat. So an identity need not be secret;
// the first 8 bytes are a stem drawn at random for each file or writer, the last 8 a sequence
// number within it, so that identities are unique without coordination.
struct RecordIdentity {
  std::array<std::uint8_t, 16> bytes{};

  bool isSet() const;
  // The 32 lower-case hex digits; empty for none.
  std::string text() const;
  // The identity of `text` (32 hex digits); nullopt for anything else.
  static std::optional<RecordIdentity> fromText(std::string_view text);
  // `stem`'s identity number `sequence`.
  static RecordIdentity of(std::uint64_t stem, std::uint64_t sequence);
  // The two halves.
  std::uint64_t stem() const;
  std::uint64_t sequence() const;
  // A stem drawn at random (never 0).
  static std::uint64_t randomStem();
  // A new identity for a record this process keeps first: the next number of a stem the process
  // draws at its first call (and a child again after a fork, so that the two never share one).
  // Any thread.
  static RecordIdentity next();

  bool operator==(const RecordIdentity&) const = default;
};

struct EventRecord {
  std::uint64_t recordNumber = 0;
  std::int64_t timeGenerated = 0;  // seconds since 1970, UTC
  std::int64_t timeWritten = 0;    // seconds since 1970, UTC
  std::string source;
  std::string computer;
  std::uint32_t eventId = 0;
  std::uint16_t eventType = 0;
  std::uint16_t category = 0;
  std::vector<std::string> strings;  // insertion strings, "%1" first: UTF-8, kept byte for byte
  std::vector<std::uint8_t> data;    // raw data
};

// What a writer hands in; the store adds the record number and the time written.
struct NewEvent {
  std::int64_t timeGenerated = 0;
  std::string source;
  std::string computer;
  std::uint32_t eventId = 0;
  std::uint16_t eventType = event_type::kInformation;
  std::uint16_t category = 0;
  std::vector<std::string> strings;
  std::span<const std::uint8_t> data;
  // The writer holds the record in a file of its own until a write returns, and writes it again
  // from there: a relay whose writer went need not keep it. A log ignores it.
  bool isKeptByWriter = false;
  // Set for a record that waited outside the log (see RecordIdentity).
  RecordIdentity identity;
  // The account whose records the identity is kept among: the service manager sets the sending
  // account's for what it relays; a writer of the log's own (root) leaves 0.
  std::uint32_t account = 0;
};

// Which records `read` returns. Empty lists match everything; times are inclusive and apply
// to the time generated.
struct ReadFilter {
  std::vector<std::string> sources;  // compared without regard to ASCII case
  std::vector<std::uint32_t> eventIds;
  std::vector<std::uint16_t> eventTypes;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::uint64_t afterRecord = 0;          // only records with a greater number
  std::optional<std::uint64_t> record;    // only this record
  std::optional<std::size_t> newestOnly;  // only the newest N matching records
};

// Which way a listing read in batches goes.
enum class ReadOrder { kOldestFirst, kNewestFirst };

// Where a listing read in batches (EventStore::readBatch) stands: the records numbered after
// `after` and up to `upTo` are still to be read. Each batch moves the end it starts from past
// what it read, so that a listing neither repeats nor skips a record while writers add records
// and the log drops its oldest; `upTo` left at its maximum reads on as far as the log goes (a
// follower).
struct ReadCursor {
  ReadOrder order = ReadOrder::kOldestFirst;
  std::uint64_t after = 0;
  std::uint64_t upTo = UINT64_MAX;

  bool isDone() const { return after >= upTo; }
};

// What one batch of a listing read.
struct ReadBatch {
  // The records of the cursor's range, matching or not, that the log no longer held when the
  // batch reached them (it dropped its oldest to keep within its size, or was cleared): the
  // `removed` records from `removedFirst` on. They come before `records` in the listing.
  std::uint64_t removed = 0;
  std::uint64_t removedFirst = 0;
  std::vector<EventRecord> records;  // the matching records, in the cursor's order
};

// The numbers of the oldest and the newest record a log holds; both 0 when it holds none.
struct RecordNumbers {
  std::uint64_t oldest = 0;
  std::uint64_t newest = 0;
};

// A source's message texts by language and message id. Category names are messages too (their
// ids are the category numbers). Texts are UTF-8; "%1".."%99" are insertion strings, "%n" a line
// break, "%%" a percent sign.
using MessageTable = std::map<std::uint16_t, std::map<std::uint32_t, std::string>>;

enum class Access { kReadOnly, kReadWrite };

class EventStore {
 public:
  // Opens the log `logName` in `directory`. kReadWrite creates the directory and the file when
  // they are missing and fails with error 5 when the store cannot be written; kReadOnly fails
  // with error 2 when the log does not exist or has no schema yet. A new log file appears only
  // once its schema is committed.
  static Result<std::unique_ptr<EventStore>> open(const std::filesystem::path& directory,
                                                  std::string_view logName, Access access);

  // The file that holds `logName` in `directory`.
  static std::filesystem::path logFile(const std::filesystem::path& directory,
                                       std::string_view logName);

  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  static constexpr std::size_t kCheckpointPages = 1000;
  // What the writer moves itself once the checkpointer has moved the rest.
  static constexpr std::size_t kWriterCheckpointPages = 256;
  static constexpr std::size_t kWalLimitPages = 4000;
  // The limit while the log catches up after a reader held it.
  static constexpr std::size_t kWalHeldLimitPages = 4 * kWalLimitPages;
  static constexpr std::uint64_t kWalBoundBytes = 64 << 20;
  static constexpr std::uint64_t kSmallestWalBoundBytes = 16 << 20;
  static constexpr std::chrono::milliseconds kLockWait{1000};
  // The most the write-ahead log of a log on a disk of `diskBytes` ever takes, whatever the
  // log's maximum: kWalBoundBytes, within a quarter of the disk (but at least 256 KiB). A
  // writer that shares the disk leaves it this much, so that the log can always move it into
  // the log file.
  static std::uint64_t writeAheadLogRoomOn(std::uint64_t diskBytes);

  const std::string& logName() const;
  const std::filesystem::path& path() const;
  // Whether the file this connection has open is no longer the one at path() (removed or
  // replaced); true when it cannot tell.
  bool hasMoved() const;
  // Checkpoints the store's own thread has completed, and those the writer ran itself (tests).
  std::uint64_t checkpoints() const;
  std::uint64_t writerCheckpoints() const;

  // Appends one record and returns its number. Fails with error 87 for more than 32 strings or
  // a type other than 1, 2, 4, 8 and 16. A record whose identity the log holds for its account is
  // not stored again: its number is that of the copy the log holds, and `isRepeat` (when given)
  // is set.
  Result<std::uint64_t> append(const NewEvent& event, bool* isRepeat = nullptr);

  // Appends `events` in one transaction, all or none, and returns the number events[0] has in
  // the log; the others follow it without gaps, unless the batch holds a record whose identity
  // the log holds (stored earlier, or earlier in the batch), which is not stored again. `repeats`
  // (when given) gets the positions of those, in order, once the write committed. An empty batch
  // writes nothing and returns 0. Fails as append does, naming the position of the record that
  // could not be stored.
  Result<std::uint64_t> appendBatch(std::span<const NewEvent> events,
                                    std::vector<std::size_t>* repeats = nullptr);

  // How many records of this connection's writes were answered as stored because the log held
  // their identity already.
  std::uint64_t repeatsAnswered() const;

  // Keeps the log within `bytes` (0: no limit) from the next write on: once it is nearly full,
  // each write first removes the oldest records in batches (see the .cpp for the marks), never
  // its own, so the file stays within the maximum plus one write, and the records keep at least
  // half of the maximum whatever the message tables take (a larger write keeps all of its own). The
  // write-ahead log is checkpointed within the maximum and cut back to it when it starts again.
  // Record numbers go on rising, so a reader that follows by record number misses none of the
  // records written after it started.
  void setMaximumSize(std::uint64_t bytes);

  // What a clear did: how many records it removed, and whether the space was then given back. A
  // failed compaction keeps the records removed; a later clear gives the space back.
  struct Cleared {
    std::uint64_t records = 0;
    Status compacted;
  };
  // Removes every record (the message tables stay) and gives the space back. Record numbers go on
  // from where they were. An error: nothing was removed.
  Result<Cleared> clear();

  // Matching records, oldest first.
  Result<std::vector<EventRecord>> read(const ReadFilter& filter) const;
  // The same, and in `removed` how many records numbered after `filter.afterRecord` the log no
  // longer held at this read (dropped to keep it within its size, or cleared), whether they
  // matched or not: a follower that fell behind says what it could not show.
  Result<std::vector<EventRecord>> read(const ReadFilter& filter, std::uint64_t& removed) const;

  // The next batch of `cursor`'s listing: the records of at most `blocks` (at least one) of the
  // log's blocks of records, and of no more once it read kBatchBytes of them, that `filter` matches
  // (its range and newestOnly aside: the cursor holds the range, and the caller counts), in one
  // short read, so that a listing of any length holds neither a snapshot of the log (which would
  // keep the writer's write-ahead log from starting again) nor more than a batch in memory. Each
  // batch is a consistent view of the log. Moves the cursor past what it read; a batch that meets
  // records the log no longer holds says so first and ends before any record read after them.
  Result<ReadBatch> readBatch(const ReadFilter& filter, ReadCursor& cursor,
                              std::size_t blocks) const;
  // The blocks a listing's batch reads: about 1 MiB of records (see kRecordBlockBytes).
  static constexpr std::size_t kBatchBlocks = 32;
  static constexpr std::size_t kBatchBytes = 1 << 20;

  // Number of the newest record, 0 for an empty log.
  Result<std::uint64_t> newestRecordNumber() const;
  // The oldest and the newest record's numbers, in one read.
  Result<RecordNumbers> recordNumbers() const;

  // Replaces the message table of `source` with `table` in one transaction. Unchanged tables
  // are left alone, so a program may publish at every start. A `publisher` named (a writer the
  // store's owner writes for) may replace only a table it published itself, and fails with
  // error 5 for another's; without one the table is the owner's.
  Status publishMessageTable(std::string_view source, const MessageTable& table,
                             std::string_view publisher = {});

  // The text of message `id` of `source` in `language`, falling back to English and then to the
  // lowest language that has it; nullopt when the source has no such message.
  Result<std::optional<std::string>> findMessage(std::string_view source, std::uint32_t id,
                                                 std::uint16_t language) const;

  // Whether `source` has published a message table.
  Result<bool> hasMessageTable(std::string_view source) const;

 private:
  struct Impl;
  explicit EventStore(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

// Fills "%1".."%99" with `strings` (a missing string leaves its reference as it is), "%n" with a
// line break and "%%" with a percent sign. Inserted strings are never expanded again. A message
// grows no larger than its text and its strings together, or kMinMessageBound when that is more:
// a text that names a string again and again (a service publishes the tables of its sources) is
// cut there and ends in a note that says so, rather than costing its reader without bound.
inline constexpr std::size_t kMinMessageBound = 64 * 1024;
std::string formatMessage(std::string_view text, const std::vector<std::string>& strings);

// The local computer's name as records carry it.
std::string localComputerName();

}  // namespace platform::eventlog
