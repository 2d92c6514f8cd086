#include "platform/eventlog/event_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/eventlog/log_folder.h"
#include "platform/eventlog/record_block.h"
#include "platform/eventlog/wal_control.h"
#include "platform/eventlog/write_buffer_vfs.h"
#include "platform/fail_point.h"
#include "platform/file_descriptor.h"
#include "platform/sqlite_statement.h"
#include "platform/text_case.h"
#include "platform/visible_text.h"

namespace platform::eventlog {
namespace {

// 2 added the publishers of message tables; 3 keeps records in blocks (record_block.h); 4 keeps
// the identities of records that waited outside the log; 5 keeps them by account, in runs. A
// writer brings an older log up to it.
constexpr int kSchemaVersion = 5;
// Readers need nothing of 4's or 5's.
constexpr int kOldestReadableVersion = 3;

// Writers hold the file only for one short transaction; a waiting reader gives up after this.
// Writers wait EventStore::kLockWait: a reader may hold the locks they need.
constexpr int kBusyTimeoutMs = 10000;

// A block holds the records first_record .. first_record + record_count - 1, written at
// time_written. record_numbers holds the number the next record takes, so that numbers go on
// rising after the oldest or all records were removed.
// A run of identity_runs holds the identities of `account` whose first half is `stem` and whose
// second runs from first_sequence to last_sequence (both halves as SQLite's signed integers; a run
// never wraps from the largest to the smallest), kept by the records first_record onwards in the
// same order: the records of one file or writer, stored one after another, cost one row. A log of
// version 4 keeps its identities as record_identities(identity, record), with another account's
// identity mixed with a mask of the account; they are looked up, and forgotten with their records,
// as they are.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS record_blocks(
  first_record INTEGER PRIMARY KEY,
  record_count INTEGER NOT NULL,
  time_written INTEGER NOT NULL,
  records BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS record_numbers(next_record INTEGER NOT NULL);
INSERT INTO record_numbers SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM record_numbers);
CREATE TABLE IF NOT EXISTS messages(
  source TEXT NOT NULL COLLATE NOCASE,
  language INTEGER NOT NULL,
  message_id INTEGER NOT NULL,
  text TEXT NOT NULL,
  PRIMARY KEY(source, language, message_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS message_publishers(
  source TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,
  publisher TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS identity_runs(
  account INTEGER NOT NULL,
  stem INTEGER NOT NULL,
  first_sequence INTEGER NOT NULL,
  last_sequence INTEGER NOT NULL,
  first_record INTEGER NOT NULL,
  PRIMARY KEY(account, stem, first_sequence)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS identity_runs_by_record ON identity_runs(first_record);
)sql";
constexpr const char* kInsertBlock =
    "INSERT INTO record_blocks(first_record, record_count, time_written, records) VALUES(?,?,?,?)";

constexpr sqlite::ErrorCodes kErrorCodes{win32::kEventlogFileCorrupt, win32::kInternalError,
                                         win32::kWriteFault};

Status sqliteError(sqlite3* db, int rc, std::string_view what) {
  return sqlite::sqliteError(db, rc, what, kErrorCodes);
}

using sqlite::Statement;

bool isKnownType(std::uint16_t type) {
  return type == event_type::kError || type == event_type::kWarning ||
         type == event_type::kInformation || type == event_type::kAuditSuccess ||
         type == event_type::kAuditFailure;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isValidLogName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; });
}

// Why a reader finds a log file without a schema. Writers create a log whole under another name
// and link it into place, so only a writer that sets up an empty file in place leaves one, for
// the time of its first transaction, which waits no longer than the busy time-out for its lock.
// A file (and write-ahead log) unchanged for longer than that is empty or damaged.
Status missingSchema(const std::filesystem::path& path) {
  struct stat file {};
  struct stat wal {};
  if (::stat(path.c_str(), &file) != 0) return Status::fromErrno(errno, "stat " + path.string());
  std::time_t changed = file.st_mtime;
  if (::stat((path.string() + "-wal").c_str(), &wal) == 0) {
    changed = std::max(changed, wal.st_mtime);
  }
  const std::time_t unchanged = std::time(nullptr) - changed;
  // A time ahead of the clock (a copied file, a clock set back) shows no writer at work; the
  // second of slack covers the file system's coarser clock.
  if (unchanged >= -1 && unchanged * 1000 <= kBusyTimeoutMs) {
    return Status::error(win32::kFileNotFound,
                         "open event log " + path.string() + ": the log is still being created");
  }
  const std::string age = unchanged >= 0 ? "unchanged for " + std::to_string(unchanged) + " s"
                                         : "last changed " + std::to_string(-unchanged) +
                                               " s ahead of this machine's clock";
  return Status::error(win32::kEventlogFileCorrupt, "open event log " + path.string() +
                                                        ": the file is empty or damaged (" +
                                                        std::to_string(file.st_size) +
                                                        " bytes, no event log in it, " + age + ")");
}

// Creates the log at `path` complete (schema and version) under a temporary name and links it
// into place, so that a reader never finds a log file without its schema. A writer that loses
// the race to another one simply opens the other's file.
Status createLogFile(const std::filesystem::path& path) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".new-XXXXXX"));
  FileDescriptor made(::mkstemp(temp.data()));
  if (!made) return Status::fromErrno(errno, "create event log " + temp);
  if (Status applied = applyLogFileAccess(made.get(), temp); !applied) {
    (void)::unlink(temp.c_str());  // the access failure is the one to report
    return applied;
  }
  made.reset();
  struct Unlink {
    ~Unlink() { (void)::unlink(path.c_str()); }  // the temporary name only; nothing to report
    const std::string& path;
  } removeTemp{temp};

  sqlite3* db = nullptr;
  int rc = sqlite::openConnection(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                  nullptr);
  Status status;
  if (rc == SQLITE_OK) {
    const std::string sql = std::string("BEGIN;") + kSchema +
                            "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) status = sqliteError(db, rc, "create event log " + path.string());
  sqlite3_close_v2(db);
  if (!status) return status;
  if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return Status::fromErrno(errno, "create event log " + path.string());
  }
  return Status::ok();
}

}  // namespace

std::string_view eventTypeName(std::uint16_t type) {
  switch (type) {
    case event_type::kError:
      return "Error";
    case event_type::kWarning:
      return "Warning";
    case event_type::kInformation:
      return "Information";
    case event_type::kAuditSuccess:
      return "Audit Success";
    case event_type::kAuditFailure:
      return "Audit Failure";
    default:
      return {};
  }
}

namespace {

// The size of the file system that holds `file`; 0 when it cannot be read.
std::uint64_t diskBytes(const std::filesystem::path& file) {
  struct statvfs disk {};
  if (::statvfs(file.parent_path().c_str(), &disk) != 0) return 0;
  return static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize;
}

std::uint64_t sizeOf(const std::string& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// What holds a write the disk of the log `file` refused for room: what the disk has and what the
// log's files take of it, and whether the log of `maximumBytes` (0: none) with its write-ahead
// log of at most `walBoundBytes` can fit that disk at all.
std::string whatHoldsTheRoom(const std::filesystem::path& file, std::uint64_t maximumBytes,
                             std::uint64_t walBoundBytes) {
  struct statvfs disk {};
  if (::statvfs(file.parent_path().c_str(), &disk) != 0) return {};
  const std::uint64_t total = static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize;
  const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  std::string text = "; its disk has " + std::to_string(free) + " of " + std::to_string(total) +
                     " bytes free, and the log takes " + std::to_string(sizeOf(file.string())) +
                     " bytes and its write-ahead log " +
                     std::to_string(sizeOf(file.string() + "-wal")) +
                     "; it writes again once room comes back";
  if (maximumBytes == 0 || maximumBytes + walBoundBytes > total) {
    text += ", but the log (" +
            (maximumBytes == 0 ? std::string("without a maximum size")
                               : "of at most " + std::to_string(maximumBytes) + " bytes") +
            ") and its write-ahead log (of at most " + std::to_string(walBoundBytes) +
            " bytes) do not fit that disk: lower the log's \"MaxSize\" or give it a larger disk";
  }
  return text;
}

// The records of one write, encoded into blocks before the store's lock is taken.
struct EncodedRecords {
  struct Block {
    std::size_t offset = 0;
    std::size_t bytes = 0;
    std::size_t records = 0;
  };
  std::vector<std::uint8_t> bytes;
  std::vector<Block> blocks;

  void encode(std::span<const NewEvent> events, std::size_t blockBytes) {
    clear();
    for (const auto& event : events) add(event, blockBytes);
  }
  void add(const NewEvent& event, std::size_t blockBytes = kRecordBlockBytes) {
    if (blocks.empty() || blocks.back().bytes >= blockBytes) {
      blocks.push_back({bytes.size(), 0, 0});
    }
    const std::size_t before = bytes.size();
    appendRecord(event, bytes);
    blocks.back().bytes += bytes.size() - before;
    ++blocks.back().records;
  }
  void clear() {
    bytes.clear();
    blocks.clear();
  }
  // About the bytes of the pages the blocks take in the log.
  std::uint64_t storedBytes() const {
    return bytes.size() + bytes.size() / 64 + 64 * blocks.size();
  }

  // The scratch space of the calling thread, kept for its next write unless it grew large.
  static EncodedRecords& scratch() {
    thread_local EncodedRecords records;
    return records;
  }
  void release() {
    constexpr std::size_t kKeptBytes = 1 << 20;
    if (bytes.capacity() > kKeptBytes) std::vector<std::uint8_t>().swap(bytes);
  }
};

// An identity as the log keys it: the account it is kept for, then its halves as SQLite's
// signed integers.
struct IdentityKey {
  std::int64_t account = 0;
  std::int64_t stem = 0;
  std::int64_t sequence = 0;
  bool operator==(const IdentityKey&) const = default;
};

IdentityKey keyOf(const NewEvent& event) {
  return {static_cast<std::int64_t>(event.account),
          static_cast<std::int64_t>(event.identity.stem()),
          static_cast<std::int64_t>(event.identity.sequence())};
}

struct IdentityKeyHash {
  std::size_t operator()(const IdentityKey& key) const {
    std::uint64_t h = static_cast<std::uint64_t>(key.stem) * 0x9e3779b97f4a7c15ULL;
    h ^= static_cast<std::uint64_t>(key.sequence) + 0xbf58476d1ce4e5b9ULL + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(key.account) + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

// Whether `after` is the sequence right after `before` in one run (which never wraps).
bool follows(std::int64_t before, std::int64_t after) {
  return before != INT64_MAX && after == before + 1;
}

// How a log of version 4 kept an identity of another account than root's: mixed with a mask of
// the account.
RecordIdentity legacyIdentity(const RecordIdentity& identity, std::uint32_t account) {
  if (account == 0) return identity;
  RecordIdentity mixed = identity;
  std::uint64_t z = account;
  for (int half = 0; half < 2; ++half) {
    z += 0x9e3779b97f4a7c15ULL;
    std::uint64_t mix = z;
    mix = (mix ^ (mix >> 30)) * 0xbf58476d1ce4e5b9ULL;
    mix = (mix ^ (mix >> 27)) * 0x94d049bb133111ebULL;
    mix ^= mix >> 31;
    for (int i = 0; i < 8; ++i) {
      mixed.bytes[8 * half + i] ^= static_cast<std::uint8_t>(mix >> (8 * i));
    }
  }
  return mixed;
}

// A run of identities as the log holds it (see kSchema).
struct StoredRun {
  std::int64_t firstSequence = 0;
  std::int64_t lastSequence = 0;
  std::int64_t firstRecord = 0;
};

// The identities of one write, looked up and noted in its transaction. The records with one
// form runs (same account and stem, each sequence right after the one before, in the batch's
// order), each looked up with one query.
struct IdentityPlan {
  struct Run {
    IdentityKey first;
    std::int64_t lastSequence = 0;
    std::size_t begin = 0;  // its first position in `order`
    // The run the log holds right before this one's first identity, if any.
    std::optional<StoredRun> before;
  };
  // The positions of the records with an identity, in order.
  std::vector<std::size_t> order;
  std::vector<Run> runs;
  // Per record: 0 to be stored, the number of the record the log holds under its identity, or
  // ~position of the same identity earlier in the batch.
  std::vector<std::uint64_t> numbers;
  // Which run begins at a position (runs.size(): none).
  std::vector<std::size_t> runAt;

  void clear() {
    order.clear();
    runs.clear();
    numbers.clear();
    runAt.clear();
  }
};

}  // namespace

struct EventStore::Impl {
  ~Impl() {
    checkpointer.reset();
    for (auto* statement :
         {&begin,         &commit,          &rollback,      &pageCount,  &freePageCount,
          &pageSizeQuery, &readDataVersion, &measureOther,  &nextRecord, &insertBlock,
          &setNextRecord, &recordRange,     &removeOldest,  &findRuns,   &insertRun,
          &extendRun,     &splitRun,        &removeOldRuns, &findLegacy, &removeOldLegacy,
          &countLegacy}) {
      statement->reset();
    }
    sqlite3_close_v2(db);
  }

  // The write-ahead-log hook of a writing connection, run after each of its commits with the
  // log's length in pages. It replaces SQLite's automatic checkpoint inside COMMIT.
  static int onCommit(void* self, sqlite3* db, const char* name, int pages) {
    auto* impl = static_cast<Impl*>(self);
    WalHold& hold = impl->walHold;
    hold.noteCommit(pages);
    const WalPages& marks = hold.pages();
    if (pages < marks.checkpoint) return SQLITE_OK;
    // A checkpoint overtaken by a commit leaves the log to grow: only one that runs between two
    // commits lets the next commit start the log from its beginning. So once the checkpointer
    // has moved all but a little, the writer moves the rest here (little to copy and sync); and
    // at the limit, with the checkpointer behind, all of it.
    // A checkpoint that fails (another process's runs) is tried again after the next commit.
    const auto checkpoint = [&] {
      int logPages = 0;
      int movedPages = 0;
      if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &logPages, &movedPages) ==
              SQLITE_OK &&
          logPages >= 0) {
        hold.noteCheckpoint(pages, movedPages == logPages);
      }
      ++impl->writerCheckpoints;
    };
    const int moved = impl->checkpointer->takeMovedPages();
    if (hold.isHeld(pages)) {
      impl->checkpointer->wake();
    } else if (pages >= hold.limit()) {
      // A writer faster than the file takes the pages waits here for the thread's pass.
      impl->checkpointer->runAlone(checkpoint);
    } else if (moved > 0 && pages - moved <= marks.writerCheckpoint) {
      checkpoint();
    } else {
      impl->checkpointer->wake();
    }
    return SQLITE_OK;
  }

  // A writer's busy handler: it looks again each millisecond, up to kLockWait. SQLite's own
  // backs off to 100 ms, which loses the lock to a writer process that writes back to back,
  // for longer than kLockWait.
  static int onBusy(void* self, int count) {
    auto* impl = static_cast<Impl*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) impl->busySince = now;
    if (now - impl->busySince >= kLockWait) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  }

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back when it fails; first does what
  // `gate` asks.
  template <typename Body>
  Status inWriteTransaction(std::string_view what, Body&& body) {
    if (Status begun = beginWrite(what); !begun) return begun;
    Status status = body();
    if (status.isOk()) {
      const int rc = run(commit, "COMMIT");
      if (rc == SQLITE_OK) return status;
      status = sqliteError(db, rc, std::string(what) + " on " + path.string());
    }
    // The rollback result adds nothing to the failure already reported.
    (void)run(rollback, "ROLLBACK");
    gate.noteFailedWrite();
    return status;
  }
  // Runs the statement `sql` without a result, prepared in `slot` at its first use: a writer
  // runs its transaction's statements at every write.
  int run(std::unique_ptr<Statement>& slot, std::string_view sql) {
    auto prepared = preparedOnce(slot, sql, "prepare a statement");
    if (!prepared) return sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr);
    Statement& statement = **prepared;
    const int rc = statement.step();
    statement.reset();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  // The first column of the one row of `sql`, prepared in `slot` at its first use.
  Result<std::int64_t> readValue(std::unique_ptr<Statement>& slot, std::string_view sql,
                                 std::string_view what) {
    auto prepared = preparedOnce(slot, sql, what);
    if (!prepared) return prepared.status();
    Statement& statement = **prepared;
    const int rc = statement.step();
    const std::int64_t value = statement.columnInt(0);
    statement.reset();
    if (rc != SQLITE_ROW) return fail(rc, what);
    return value;
  }
  // BEGIN IMMEDIATE, after the checkpoint a failed write asks for, and with the write-ahead log
  // within its bound.
  Status beginWrite(std::string_view what);
  // Empties the write-ahead log whole, waiting up to kLockWait for the readers that hold it.
  Status emptyWriteAheadLog(std::string_view what);
  // The size of the write-ahead log's file; 0 when it is missing.
  std::uint64_t writeAheadLogBytes() const;
  // SQLite's `rc` of a lock wait past kLockWait, or another failure, as the write's error.
  Status lockFailure(int rc, std::string_view what) const;

  // Stores `records` as the records that follow the newest, written at `timeWritten`, and
  // returns the number of the first. Needs `mutex` and a write transaction.
  Result<std::uint64_t> appendBlocks(const EncodedRecords& records, std::int64_t timeWritten);
  // Fills identityPlan for `events`: which of them the log holds already (see
  // IdentityPlan::numbers). Needs `mutex` and a write transaction.
  Status findRepeats(std::span<const NewEvent> events);
  // Notes the identities of the records of `events` that identityPlan stores, numbered from
  // `first` in their order. Needs `mutex` and a write transaction.
  Status noteIdentities(std::span<const NewEvent> events, std::uint64_t first);
  // Looks the records of `events` up among the identities a log of version 4 kept.
  Status findLegacyRepeats(std::span<const NewEvent> events);
  // Whether the log still holds identities as a log of version 4 kept them; once it holds none,
  // it never does again. Needs `mutex` and a transaction.
  Result<bool> hasLegacyIdentities();
  // Forgets the identities of the records before `record`. Needs `mutex` and a write transaction.
  Status forgetIdentitiesBefore(std::int64_t record);
  // Inserts the blocks of `records` with `insert` (kInsertBlock), numbered from `first`, and
  // returns the number after the last.
  Result<std::int64_t> insertBlocks(Statement& insert, const EncodedRecords& records,
                                    std::int64_t first, std::int64_t timeWritten,
                                    std::string_view what);
  // Sets up a writing connection: WAL, the checkpointer, the schema.
  Status setUpWriter();
  // Creates the schema of a new log or brings an older one up to kSchemaVersion. Needs a write
  // transaction.
  Status bringSchemaUpToDate();
  // Brings the records of a log of version 1 or 2 into blocks. Needs a write transaction.
  Status moveRecordsIntoBlocks();
  // Fails unless the log has the schema this program reads.
  Status checkReadableSchema();
  // The log's PRAGMA user_version.
  Result<std::int64_t> schemaVersion();

  Status fail(int rc, std::string_view what) const {
    return sqliteError(db, rc, std::string(what) + " on " + path.string());
  }
  Result<Statement> prepare(std::string_view sql, std::string_view what, unsigned flags = 0) const {
    return Statement::prepare(db, sql, std::string(what) + " on " + path.string(), kErrorCodes,
                              flags);
  }
  // The statement in `slot`, prepared there first when it is empty.
  Result<Statement*> preparedOnce(std::unique_ptr<Statement>& slot, std::string_view sql,
                                  std::string_view what) {
    if (!slot) {
      auto prepared = prepare(sql, what, SQLITE_PREPARE_PERSISTENT);
      if (!prepared) return prepared.status();
      slot = std::make_unique<Statement>(std::move(prepared).value());
    }
    return slot.get();
  }

  // The bytes the log's pages hold now (the file without its free pages). Needs `mutex`.
  Result<std::uint64_t> usedBytes();
  // The log's page size, read once. Needs `mutex`.
  Result<std::uint64_t> pageBytes();
  // The bytes of the pages of every table but the records' own and their identities' (the
  // message tables, the schema), measured again when another connection has committed since. Needs
  // `mutex`.
  Result<std::uint64_t> otherTableBytes();
  // Removes the oldest records in small batches while the log holds more than 90% of its
  // maximum, or, when the other tables take more than 40% of it, while the records take more
  // than half of it: no size of message table leaves the records no room. It never removes
  // those numbered from `firstWritten` on, which the transaction writes. The file then keeps
  // within its maximum (and tables past 40%) while a transaction adds less than a tenth of it,
  // and each removal touches few pages. Needs `mutex`.
  // Before the write's own records go in, `incomingBytes` counts them: the removals free the
  // pages they then take, and stop where the records, the incoming ones included, would keep
  // less than half the maximum.
  Status trimIfFull(std::int64_t firstWritten, std::uint64_t incomingBytes = 0);

  sqlite3* db = nullptr;
  std::uint64_t maximumSize = 0;  // 0: no limit. Guarded by `mutex`.
  std::uint64_t pageSize = 0;     // pageBytes()'s, 0 until read. Guarded by `mutex`.
  // otherTableBytes()'s last figure and the data version it was measured at; this connection's
  // own change of a table forgets it.
  std::optional<std::uint64_t> otherBytes;
  std::int64_t otherBytesVersion = 0;
  // The writers' statements, each prepared at its first use.
  std::unique_ptr<Statement> begin;
  std::unique_ptr<Statement> commit;
  std::unique_ptr<Statement> rollback;
  std::unique_ptr<Statement> pageCount;
  std::unique_ptr<Statement> freePageCount;
  std::unique_ptr<Statement> pageSizeQuery;
  std::unique_ptr<Statement> readDataVersion;
  std::unique_ptr<Statement> measureOther;
  std::unique_ptr<Statement> nextRecord;
  std::unique_ptr<Statement> insertBlock;
  std::unique_ptr<Statement> setNextRecord;
  std::unique_ptr<Statement> recordRange;
  std::unique_ptr<Statement> removeOldest;
  std::unique_ptr<Statement> findRuns;
  std::unique_ptr<Statement> insertRun;
  std::unique_ptr<Statement> extendRun;
  std::unique_ptr<Statement> splitRun;
  std::unique_ptr<Statement> removeOldRuns;
  std::unique_ptr<Statement> findLegacy;
  std::unique_ptr<Statement> removeOldLegacy;
  std::unique_ptr<Statement> countLegacy;
  // Whether the log may still hold identities of version 4 (see hasLegacyIdentities). Guarded by
  // `mutex`.
  bool mayHoldLegacy = true;
  // The identities of the write under way. Guarded by `mutex`.
  IdentityPlan identityPlan;
  std::string logName;
  std::filesystem::path path;
  mutable std::mutex mutex;                    // serialises use of `db` across threads
  std::unique_ptr<Checkpointer> checkpointer;  // writing connections only
  WalHold walHold;                             // onCommit's; guarded by `mutex`, as each commit is
  WriteGate gate;                              // guarded by `mutex`
  std::chrono::steady_clock::time_point busySince;  // onBusy's; guarded by `mutex`
  // The largest record block; a small log's blocks are smaller, so that removing the oldest
  // block never takes much of it.
  std::atomic<std::size_t> blockBytes{kRecordBlockBytes};
  std::atomic<std::uint64_t> writerCheckpoints{0};
  std::atomic<std::uint64_t> repeats{0};
};

std::filesystem::path EventStore::logFile(const std::filesystem::path& directory,
                                          std::string_view logName) {
  return directory / (std::string(logName) + ".evtlog");
}

Result<std::unique_ptr<EventStore>> EventStore::open(const std::filesystem::path& directory,
                                                     std::string_view logName, Access access) {
  if (!isValidLogName(logName)) {
    return Status::error(win32::kInvalidName,
                         "open event log \"" + std::string(logName) + "\": not a valid log name");
  }
  auto impl = std::make_unique<Impl>();
  impl->logName = logName;
  impl->path = logFile(directory, logName);

  const bool isWriter = access == Access::kReadWrite;
  if (Status ready =
          isWriter ? prepareWritableLog(directory, impl->path) : checkLogReadable(impl->path);
      !ready) {
    return ready;
  }
  std::error_code ec;
  if (isWriter && !std::filesystem::exists(impl->path, ec)) {
    if (Status created = createLogFile(impl->path); !created) return created;
  }
  const int flags = SQLITE_OPEN_NOMUTEX |
                    (isWriter ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
  const int rc = sqlite::openConnection(impl->path.c_str(), &impl->db, flags,
                                        isWriter ? writeBufferVfs() : nullptr);
  if (rc != SQLITE_OK) return impl->fail(rc, "open event log");
  if (isWriter && sqlite3_db_readonly(impl->db, "main") == 1) {
    return Status::error(win32::kAccessDenied,
                         "open event log " + impl->path.string() + ": the file is read-only");
  }
  if (isWriter) {
    sqlite3_busy_handler(impl->db, &Impl::onBusy, impl.get());
  } else {
    sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
  }
  sqlite3_extended_result_codes(impl->db, 1);

  if (Status ready = isWriter ? impl->setUpWriter() : impl->checkReadableSchema(); !ready) {
    return ready;
  }
  std::unique_ptr<EventStore> store(new EventStore(std::move(impl)));
  // The write-ahead log's marks for a log without a maximum, within its disk.
  if (isWriter) store->setMaximumSize(0);
  return store;
}

Status EventStore::Impl::setUpWriter() {
  // WAL lets readers (cveventlog --follow) run beside writers; NORMAL syncs at checkpoints,
  // which keeps every committed record across a crash of the writing process.
  // secure_delete=FAST still clears what a removal leaves in a page that stays in use, but not
  // the pages a removal frees, which a full log takes again for its next records anyway; the
  // system's SQLite clears those too by default, which costs a full log about a tenth of its
  // write speed.
  int rc = sqlite3_exec(
      db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=FAST", nullptr,
      nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc, "set up event log");
  // Keep the -wal and -shm files when the last writer closes: a reader of the readers' group
  // may not create them in the store folder, and without them it could not read at all.
  int persistWal = 1;
  rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persistWal);
  if (rc != SQLITE_OK) return fail(rc, "set up event log");
  checkpointer = std::make_unique<Checkpointer>(path);
  sqlite3_wal_hook(db, &Impl::onCommit, this);
  // The transaction also proves that the store can be written, so a writer learns it at open.
  return inWriteTransaction("create event log schema", [this] { return bringSchemaUpToDate(); });
}

Result<std::int64_t> EventStore::Impl::schemaVersion() {
  // Finalized at once: an open statement would keep an old table from being dropped.
  auto prepared = prepare("PRAGMA user_version", "read event log schema");
  if (!prepared) return prepared.status();
  const int rc = prepared->step();
  if (rc != SQLITE_ROW) return fail(rc, "read event log schema");
  return prepared->columnInt(0);
}

Status EventStore::Impl::bringSchemaUpToDate() {
  auto version = schemaVersion();
  if (!version) return version.status();
  const std::int64_t current = *version;
  if (current == kSchemaVersion) return Status::ok();
  if (current > kSchemaVersion) {
    return Status::error(win32::kEventlogFileCorrupt,
                         "open event log " + path.string() + ": schema version " +
                             std::to_string(current) + " is newer than this program knows");
  }
  if (int src = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr); src != SQLITE_OK) {
    return fail(src, "create event log schema");
  }
  if (current > 0 && current < 3) {
    if (Status moved = moveRecordsIntoBlocks(); !moved) return moved;
  }
  const std::string setVersion = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
  if (int src = sqlite3_exec(db, setVersion.c_str(), nullptr, nullptr, nullptr); src != SQLITE_OK) {
    return fail(src, "create event log schema");
  }
  return Status::ok();
}

Status EventStore::Impl::checkReadableSchema() {
  auto version = schemaVersion();
  if (!version) return version.status();
  const std::int64_t current = *version;
  if (current == 0) return missingSchema(path);
  if (current < kOldestReadableVersion) {
    return Status::error(win32::kEventlogFileCorrupt,
                         "open event log " + path.string() +
                             ": the log has the layout of an older version, which its writer "
                             "brings up to date the next time it opens the log");
  }
  if (current > kSchemaVersion) {
    return Status::error(win32::kEventlogFileCorrupt,
                         "open event log " + path.string() +
                             ": not an event log of a known version (" + std::to_string(current) +
                             ")");
  }
  return Status::ok();
}

Status EventStore::Impl::beginWrite(std::string_view what) {
  if (gate.state() == WriteGate::State::kCheckpointDue) {
    // A failed checkpoint leaves the write to fail as the last one did, and the next to try again.
    checkpointer->runAlone([&] {
      (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    });
    ++writerCheckpoints;
    gate.noteCheckpointed();
  }
  if (gate.state() == WriteGate::State::kPastBound) {
    if (Status emptied = emptyWriteAheadLog(what); !emptied) return emptied;
  }
  int rc = run(begin, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return lockFailure(rc, what);
  // Measured under the write lock, so that no other writer adds to the log meanwhile.
  if (writeAheadLogBytes() <= walHold.pages().boundBytes) return Status::ok();
  (void)run(rollback, "ROLLBACK");  // nothing written yet
  if (Status emptied = emptyWriteAheadLog(what); !emptied) return emptied;
  rc = run(begin, "BEGIN IMMEDIATE");
  return rc == SQLITE_OK ? Status::ok() : lockFailure(rc, what);
}

Status EventStore::Impl::emptyWriteAheadLog(std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  int rc = SQLITE_BUSY;
  checkpointer->runAlone([&] {
    // The busy handler waits for readers and writers, but another connection's checkpoint
    // fails this one at once; it has no end to wait on but its own, so it is tried again.
    rc = sqlite::retryWhileBusy(deadline, std::chrono::milliseconds(10), [&] {
      return sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    });
  });
  ++writerCheckpoints;
  gate.noteEmptied(rc == SQLITE_OK);
  if (rc == SQLITE_OK) {
    walHold.noteEmptied();
    return Status::ok();
  }
  if ((rc & 0xff) != SQLITE_BUSY) return fail(rc, what);
  return Status::error(win32::kBusy, std::string(what) + " on " + path.string() +
                                         ": the write-ahead log is past its bound of " +
                                         std::to_string(walHold.pages().boundBytes >> 20) +
                                         " MiB and held by a reader; nothing was stored");
}

std::uint64_t EventStore::Impl::writeAheadLogBytes() const {
  // The connection's own descriptor of the file, once it has one, spares a walk of the path at
  // each write.
  sqlite3_file* file = nullptr;
  sqlite3_int64 bytes = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) == SQLITE_OK &&
      file != nullptr && file->pMethods != nullptr &&
      file->pMethods->xFileSize(file, &bytes) == SQLITE_OK) {
    return static_cast<std::uint64_t>(bytes);
  }
  struct stat wal {};
  if (::stat((path.string() + "-wal").c_str(), &wal) != 0) return 0;
  return static_cast<std::uint64_t>(wal.st_size);
}

Status EventStore::Impl::lockFailure(int rc, std::string_view what) const {
  if ((rc & 0xff) != SQLITE_BUSY) return fail(rc, what);
  return Status::error(win32::kBusy, std::string(what) + " on " + path.string() +
                                         ": a lock on the log is held by another connection (a "
                                         "reader or a writer) past " +
                                         std::to_string(kLockWait.count()) +
                                         " ms; nothing was stored");
}

EventStore::EventStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStore::~EventStore() = default;

const std::string& EventStore::logName() const { return impl_->logName; }
std::uint64_t EventStore::checkpoints() const {
  return impl_->checkpointer ? impl_->checkpointer->checkpoints() : 0;
}

std::uint64_t EventStore::writerCheckpoints() const { return impl_->writerCheckpoints.load(); }

const std::filesystem::path& EventStore::path() const { return impl_->path; }

bool EventStore::hasMoved() const {
  std::scoped_lock lock(impl_->mutex);
  int moved = 1;
  return sqlite3_file_control(impl_->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
         moved != 0;
}

bool RecordIdentity::isSet() const {
  return std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
}

std::string RecordIdentity::text() const {
  if (!isSet()) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::optional<RecordIdentity> RecordIdentity::fromText(std::string_view text) {
  RecordIdentity identity;
  if (text.size() != identity.bytes.size() * 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < identity.bytes.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    identity.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!identity.isSet()) return std::nullopt;
  return identity;
}

RecordIdentity RecordIdentity::of(std::uint64_t stem, std::uint64_t sequence) {
  RecordIdentity identity;
  for (int i = 0; i < 8; ++i) {
    identity.bytes[i] = static_cast<std::uint8_t>(stem >> (56 - 8 * i));
    identity.bytes[8 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  }
  return identity;
}

std::uint64_t RecordIdentity::randomStem() {
  std::uint64_t stem = 0;
  while (stem == 0) {
    const ssize_t got = ::getrandom(&stem, sizeof stem, 0);
    // Only an interrupted call or a kernel without getrandom fails; the latter is not supported.
    if (got != static_cast<ssize_t>(sizeof stem)) stem = 0;
  }
  return stem;
}

RecordIdentity RecordIdentity::next() {
  static std::mutex mutex;
  static pid_t owner = 0;
  static std::uint64_t stem = 0;
  static std::uint64_t sequence = 0;
  std::scoped_lock lock(mutex);
  if (owner != ::getpid()) {
    owner = ::getpid();
    stem = randomStem();
    sequence = 0;
  }
  return of(stem, ++sequence);
}

std::uint64_t RecordIdentity::stem() const {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

std::uint64_t RecordIdentity::sequence() const {
  std::uint64_t value = 0;
  for (int i = 8; i < 16; ++i) value = value << 8 | bytes[i];
  return value;
}

namespace {

Status checkEvent(const NewEvent& event) {
  if (event.strings.size() > kMaxInsertionStrings) {
    return Status::error(win32::kInvalidParameter,
                         "write event " + std::to_string(event.eventId) + ": " +
                             std::to_string(event.strings.size()) +
                             " insertion strings, at most 32 are allowed");
  }
  if (!isKnownType(event.eventType)) {
    return Status::error(win32::kInvalidParameter, "write event " + std::to_string(event.eventId) +
                                                       ": type " + std::to_string(event.eventType) +
                                                       " is not 1, 2, 4, 8 or 16");
  }
  if (event.source.empty()) {
    return Status::error(win32::kInvalidParameter,
                         "write event " + std::to_string(event.eventId) + ": no source name");
  }
  return Status::ok();
}

}  // namespace

Result<std::uint64_t> EventStore::Impl::appendBlocks(const EncodedRecords& records,
                                                     std::int64_t timeWritten) {
  auto preparedNext =
      preparedOnce(nextRecord, "SELECT next_record FROM record_numbers", "write records");
  if (!preparedNext) return preparedNext.status();
  Statement& next = **preparedNext;
  int rc = next.step();
  const std::int64_t first = next.columnInt(0);
  next.reset();
  if (rc != SQLITE_ROW) return fail(rc, "write records");

  auto preparedInsert = preparedOnce(insertBlock, kInsertBlock, "write records");
  if (!preparedInsert) return preparedInsert.status();
  auto after = insertBlocks(**preparedInsert, records, first, timeWritten, "write records");
  if (!after) return after.status();

  auto preparedSet =
      preparedOnce(setNextRecord, "UPDATE record_numbers SET next_record = ?", "write records");
  if (!preparedSet) return preparedSet.status();
  Statement& set = **preparedSet;
  set.bind(1, *after);
  rc = set.step();
  set.reset();
  if (rc != SQLITE_DONE) return fail(rc, "write records");
  return static_cast<std::uint64_t>(first);
}

Result<std::int64_t> EventStore::Impl::insertBlocks(Statement& insert,
                                                    const EncodedRecords& records,
                                                    std::int64_t first, std::int64_t timeWritten,
                                                    std::string_view what) {
  std::int64_t number = first;
  for (const auto& block : records.blocks) {
    insert.bind(1, number);
    insert.bind(2, static_cast<std::int64_t>(block.records));
    insert.bind(3, timeWritten);
    insert.bindBlob(4, records.bytes.data() + block.offset, block.bytes);
    const int rc = insert.step();
    insert.reset();
    if (rc != SQLITE_DONE) return fail(rc, what);
    number += static_cast<std::int64_t>(block.records);
  }
  return number;
}

Status EventStore::Impl::moveRecordsIntoBlocks() {
  constexpr std::string_view kWhat = "bring event log up to date";
  auto preparedQuery = prepare(
      "SELECT record_number, time_generated, time_written, source, computer, event_id,"
      " event_type, category, strings, data FROM records ORDER BY record_number",
      kWhat);
  if (!preparedQuery) return preparedQuery.status();
  Statement& query = *preparedQuery;
  auto preparedInsert = prepare(kInsertBlock, kWhat);
  if (!preparedInsert) return preparedInsert.status();
  Statement& insert = *preparedInsert;

  // A run of records that follow each other without a gap and share their time written.
  EncodedRecords run;
  std::int64_t runFirst = 0;
  std::int64_t runTime = 0;
  auto storeRun = [&]() -> Status {
    auto stored = insertBlocks(insert, run, runFirst, runTime, kWhat);
    run.clear();
    return stored.status();
  };
  int rc;
  std::int64_t expected = 0;
  while ((rc = query.step()) == SQLITE_ROW) {
    const std::int64_t number = query.columnInt(0);
    const std::int64_t timeWritten = query.columnInt(2);
    if (run.blocks.empty() || number != expected || timeWritten != runTime) {
      if (Status stored = storeRun(); !stored) return stored;
      runFirst = number;
      runTime = timeWritten;
    }
    NewEvent event;
    event.timeGenerated = query.columnInt(1);
    event.source = query.columnText(3);
    event.computer = query.columnText(4);
    event.eventId = static_cast<std::uint32_t>(query.columnInt(5));
    event.eventType = static_cast<std::uint16_t>(query.columnInt(6));
    event.category = static_cast<std::uint16_t>(query.columnInt(7));
    if (!decodeStrings(query.columnBlob(8), event.strings)) {
      return Status::error(win32::kEventlogFileCorrupt,
                           "bring record " + std::to_string(number) + " of " + path.string() +
                               " up to date: its insertion strings are damaged");
    }
    event.data = query.columnBlob(9);
    run.add(event);
    expected = number + 1;
  }
  query.reset();
  if (rc != SQLITE_DONE) return fail(rc, kWhat);
  if (Status stored = storeRun(); !stored) return stored;
  // Numbers go on from the highest the old log ever gave, also when its newest were removed.
  rc = sqlite3_exec(db,
                    "UPDATE record_numbers SET next_record = 1 + max("
                    " COALESCE((SELECT max(record_number) FROM records), 0),"
                    " COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'records'), 0));"
                    "DROP TABLE records;",
                    nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status::ok() : fail(rc, kWhat);
}

Result<std::uint64_t> EventStore::Impl::usedBytes() {
  // Two pragmas of their own: their table-valued forms in one SELECT prepare a statement each
  // at every step, about a seventh of a write's time.
  auto pages = readValue(pageCount, "PRAGMA page_count", "measure event log");
  if (!pages) return pages.status();
  auto freePages = readValue(freePageCount, "PRAGMA freelist_count", "measure event log");
  if (!freePages) return freePages.status();
  auto bytes = pageBytes();
  if (!bytes) return bytes.status();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*pages - *freePages, 0)) * *bytes;
}

Result<std::uint64_t> EventStore::Impl::pageBytes() {
  if (pageSize == 0) {
    auto size = readValue(pageSizeQuery, "PRAGMA page_size", "read the page size");
    if (!size) return size.status();
    pageSize = static_cast<std::uint64_t>(*size);
  }
  return pageSize;
}

Result<std::uint64_t> EventStore::Impl::otherTableBytes() {
  auto dataVersion = readValue(readDataVersion, "PRAGMA data_version", "measure event log");
  if (!dataVersion) return dataVersion.status();
  if (!otherBytes || *dataVersion != otherBytesVersion) {
    // The pages of every table but the records' own: a few, read without walking the records.
    auto preparedOther =
        preparedOnce(measureOther,
                     "SELECT coalesce(sum(d.pgsize), 0) FROM (SELECT name FROM sqlite_schema"
                     " WHERE type IN ('table', 'index') AND name NOT IN ('record_blocks',"
                     " 'identity_runs', 'identity_runs_by_record', 'record_identities',"
                     " 'record_identities_by_record')"
                     " UNION ALL SELECT 'sqlite_schema') AS t"
                     " JOIN dbstat AS d ON d.name = t.name AND d.aggregate = 1",
                     "measure event log");
    if (!preparedOther) return preparedOther.status();
    Statement& other = **preparedOther;
    const int rc = other.step();
    const auto bytes = static_cast<std::uint64_t>(other.columnInt(0));
    other.reset();
    if (rc != SQLITE_ROW) return fail(rc, "measure event log");
    otherBytes = bytes;
    otherBytesVersion = *dataVersion;
  }
  return *otherBytes;
}

Status EventStore::Impl::trimIfFull(std::int64_t firstWritten, std::uint64_t incomingBytes) {
  if (maximumSize == 0) return Status::ok();
  auto other = otherTableBytes();
  if (!other) return other.status();
  const std::uint64_t full = std::max(maximumSize / 10 * 9, *other + maximumSize / 2);
  auto used = usedBytes();
  if (!used) return used.status();
  while (*used + incomingBytes > full) {
    const std::uint64_t recordBytes = *used > *other ? *used - *other : 0;
    if (incomingBytes > 0 && recordBytes + incomingBytes < maximumSize / 2 + recordBytes / 32) {
      break;
    }
    auto preparedRange = preparedOnce(
        recordRange,
        "SELECT (SELECT first_record FROM record_blocks ORDER BY first_record LIMIT 1),"
        " (SELECT next_record - 1 FROM record_numbers)",
        "trim event log");
    if (!preparedRange) return preparedRange.status();
    Statement& range = **preparedRange;
    int rc = range.step();
    if (rc != SQLITE_ROW) {
      Status failed = fail(rc, "trim event log");
      range.reset();
      return failed;
    }
    const bool isEmpty = sqlite3_column_type(range.get(), 0) == SQLITE_NULL;
    const std::int64_t oldest = range.columnInt(0);
    const std::int64_t newest = range.columnInt(1);
    range.reset();
    // Only this write's records left: the log holds more than its maximum until the next write
    // removes them.
    if (isEmpty || oldest >= firstWritten) break;
    // About a thirty-second of the records per round, whole blocks (at least the oldest): the
    // write-ahead log stays small, and the next writes reuse what a round frees.
    const std::int64_t below =
        std::min(firstWritten, oldest + std::max<std::int64_t>(1, (newest - oldest + 1) / 32));
    auto removal = preparedOnce(removeOldest, "DELETE FROM record_blocks WHERE first_record < ?",
                                "trim event log");
    if (!removal) return removal.status();
    Statement& remove = **removal;
    remove.bind(1, below);
    rc = remove.step();
    Status removed = rc == SQLITE_DONE ? Status::ok() : fail(rc, "trim event log");
    remove.reset();
    if (!removed) return removed;
    // The identities go with their records, so what the log keeps of them is bounded by its
    // size. A block goes whole, so the oldest left is where they begin.
    auto preparedOldest = preparedOnce(
        recordRange,
        "SELECT (SELECT first_record FROM record_blocks ORDER BY first_record LIMIT 1),"
        " (SELECT next_record - 1 FROM record_numbers)",
        "trim event log");
    if (!preparedOldest) return preparedOldest.status();
    Statement& left = **preparedOldest;
    rc = left.step();
    const std::int64_t kept = sqlite3_column_type(left.get(), 0) == SQLITE_NULL
                                  ? left.columnInt(1) + 1
                                  : left.columnInt(0);
    left.reset();
    if (rc != SQLITE_ROW) return fail(rc, "trim event log");
    if (Status forgotten = forgetIdentitiesBefore(kept); !forgotten) return forgotten;
    used = usedBytes();
    if (!used) return used.status();
  }
  return Status::ok();
}

void EventStore::setMaximumSize(std::uint64_t bytes) {
  std::scoped_lock lock(impl_->mutex);
  impl_->maximumSize = bytes;
  const auto size = impl_->pageBytes();
  const int pageBytes = size ? static_cast<int>(*size) : 0;
  const WalPages marks = WalPages::forMaximum(bytes, pageBytes, diskBytes(impl_->path));
  impl_->walHold.setPages(marks);
  impl_->blockBytes =
      bytes == 0 ? kRecordBlockBytes : std::clamp<std::size_t>(bytes / 16, 1024, kRecordBlockBytes);
  // When the write-ahead log starts again, a file that a hold let grow past the writer's limit
  // is cut back to it. Not shorter: a file cut below what it grows to between two starts is
  // extended again by every cycle's writes, which costs a small log about a fifth of its rate.
  const std::string pragma =
      "PRAGMA journal_size_limit=" +
      (pageBytes <= 0 ? std::string("-1") : std::to_string(marks.limitBytes(pageBytes)));
  // A failed pragma leaves the write-ahead log as SQLite sizes it by default; records are safe.
  (void)sqlite3_exec(impl_->db, pragma.c_str(), nullptr, nullptr, nullptr);
}

Result<EventStore::Cleared> EventStore::clear() {
  std::scoped_lock lock(impl_->mutex);
  Cleared cleared;
  Status status = impl_->inWriteTransaction("clear event log", [&]() -> Status {
    std::unique_ptr<sqlite::Statement> count;
    auto records = impl_->readValue(
        count, "SELECT COALESCE(SUM(record_count), 0) FROM record_blocks", "count the records");
    if (!records) return records.status();
    cleared.records = static_cast<std::uint64_t>(*records);
    const int rc = sqlite3_exec(impl_->db, "DELETE FROM record_blocks; DELETE FROM identity_runs",
                                nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return impl_->fail(rc, "clear event log");
    auto hasLegacy = impl_->hasLegacyIdentities();
    if (!hasLegacy) return hasLegacy.status();
    if (!*hasLegacy) return Status::ok();
    const int legacyRc =
        sqlite3_exec(impl_->db, "DELETE FROM record_identities", nullptr, nullptr, nullptr);
    return legacyRc == SQLITE_OK ? Status::ok() : impl_->fail(legacyRc, "clear event log");
  });
  if (!status) return status;
  // Gives the space back; record numbers go on from where they were, so followers miss nothing.
  if (const int error = failPointHit("eventlog.compact"); error != 0) {
    cleared.compacted = Status::fromErrno(error, "compact event log " + impl_->path.string());
    return cleared;
  }
  const int rc = sqlite3_exec(impl_->db, "VACUUM", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) cleared.compacted = impl_->fail(rc, "compact event log");
  return cleared;
}

Result<std::uint64_t> EventStore::append(const NewEvent& event, bool* isRepeat) {
  std::vector<std::size_t> repeats;
  auto number = appendBatch(std::span(&event, 1), isRepeat != nullptr ? &repeats : nullptr);
  if (number && isRepeat != nullptr) *isRepeat = !repeats.empty();
  return number;
}

Result<std::uint64_t> EventStore::appendBatch(std::span<const NewEvent> events,
                                              std::vector<std::size_t>* repeats) {
  if (repeats != nullptr) repeats->clear();
  if (events.empty()) return std::uint64_t{0};
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (Status valid = checkEvent(events[i]); !valid) {
      if (events.size() == 1) return valid;
      return Status::error(valid.code(), "write record " + std::to_string(i + 1) +
                                             " of a batch of " + std::to_string(events.size()) +
                                             ": " + valid.message());
    }
  }
  const std::size_t blockBytes = impl_->blockBytes.load();
  EncodedRecords& encoded = EncodedRecords::scratch();
  encoded.encode(events, blockBytes);
  const bool hasIdentities = std::any_of(events.begin(), events.end(),
                                         [](const NewEvent& e) { return e.identity.isSet(); });
  const std::int64_t timeWritten = nowSeconds();
  std::uint64_t firstNumber = 0;
  std::size_t repeated = 0;
  std::scoped_lock lock(impl_->mutex);
  IdentityPlan& plan = impl_->identityPlan;
  Status status = impl_->inWriteTransaction(
      events.size() == 1
          ? "write event " + std::to_string(events[0].eventId) + " of \"" + events[0].source + "\""
          : std::string("write a batch of records"),
      [&]() -> Status {
        // Records that never waited carry no identity and cost nothing here.
        plan.clear();
        const EncodedRecords* toStore = &encoded;
        EncodedRecords withoutRepeats;
        repeated = 0;
        if (hasIdentities) {
          if (Status found = impl_->findRepeats(events); !found) return found;
          for (const std::uint64_t number : plan.numbers) repeated += number != 0 ? 1 : 0;
          if (repeated > 0) {
            for (std::size_t i = 0; i < events.size(); ++i) {
              if (plan.numbers[i] == 0) withoutRepeats.add(events[i], blockBytes);
            }
            toStore = &withoutRepeats;
          }
        }
        std::uint64_t first = 0;
        if (!toStore->blocks.empty()) {
          if (Status trimmed = impl_->trimIfFull(INT64_MAX, toStore->storedBytes()); !trimmed) {
            return trimmed;
          }
          auto inserted = impl_->appendBlocks(*toStore, timeWritten);
          if (!inserted) return inserted.status();
          first = *inserted;
          if (hasIdentities) {
            if (Status noted = impl_->noteIdentities(events, first); !noted) return noted;
          }
          if (Status trimmed = impl_->trimIfFull(static_cast<std::int64_t>(first)); !trimmed) {
            return trimmed;
          }
        }
        // The first record is never a repeat of one earlier in the batch.
        firstNumber = plan.numbers.empty() || plan.numbers[0] == 0 ? first : plan.numbers[0];
        return Status::ok();
      });
  encoded.release();
  if (status.code() == win32::kDiskFull) {
    return Status::error(status.code(),
                         status.message() + whatHoldsTheRoom(impl_->path, impl_->maximumSize,
                                                             impl_->walHold.pages().boundBytes));
  }
  if (!status) return status;
  impl_->repeats += repeated;
  if (repeats != nullptr && repeated > 0) {
    repeats->reserve(repeated);
    for (std::size_t i = 0; i < plan.numbers.size(); ++i) {
      if (plan.numbers[i] != 0) repeats->push_back(i);
    }
  }
  return firstNumber;
}

std::uint64_t EventStore::repeatsAnswered() const { return impl_->repeats.load(); }

std::uint64_t EventStore::writeAheadLogRoomOn(std::uint64_t diskBytes) {
  constexpr std::uint64_t kSmallestDiskShare = 256 << 10;
  return std::min(kWalBoundBytes, std::max(diskBytes / 4, kSmallestDiskShare));
}

Status EventStore::Impl::findRepeats(std::span<const NewEvent> events) {
  IdentityPlan& plan = identityPlan;
  plan.numbers.assign(events.size(), 0);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!events[i].identity.isSet()) continue;
    const IdentityKey key = keyOf(events[i]);
    plan.order.push_back(i);
    if (!plan.runs.empty()) {
      IdentityPlan::Run& last = plan.runs.back();
      if (last.first.account == key.account && last.first.stem == key.stem &&
          follows(last.lastSequence, key.sequence)) {
        last.lastSequence = key.sequence;
        continue;
      }
    }
    plan.runs.push_back({key, key.sequence, plan.order.size() - 1, std::nullopt});
  }
  plan.runAt.assign(events.size(), plan.runs.size());
  for (std::size_t r = 0; r < plan.runs.size(); ++r) plan.runAt[plan.order[plan.runs[r].begin]] = r;

  // Each run of the batch with one look at the runs the log holds of its account and stem that
  // end at or after its first identity, newest first: those overlap it, and the one after them
  // lies right before it.
  auto prepared = preparedOnce(findRuns,
                               "SELECT first_sequence, last_sequence, first_record FROM"
                               " identity_runs WHERE account = ?1 AND stem = ?2 AND"
                               " first_sequence <= ?3 ORDER BY first_sequence DESC",
                               "write records");
  if (!prepared) return prepared.status();
  Statement& find = **prepared;
  for (IdentityPlan::Run& run : plan.runs) {
    find.bind(1, run.first.account);
    find.bind(2, run.first.stem);
    find.bind(3, run.lastSequence);
    int rc;
    while ((rc = find.step()) == SQLITE_ROW) {
      const StoredRun held{find.columnInt(0), find.columnInt(1), find.columnInt(2)};
      if (held.lastSequence < run.first.sequence) {
        run.before = held;
        break;
      }
      const std::int64_t from = std::max(held.firstSequence, run.first.sequence);
      const std::int64_t to = std::min(held.lastSequence, run.lastSequence);
      for (std::int64_t sequence = from;; ++sequence) {
        const std::size_t at =
            plan.order[run.begin + static_cast<std::size_t>(sequence - run.first.sequence)];
        plan.numbers[at] = static_cast<std::uint64_t>(held.firstRecord) +
                           static_cast<std::uint64_t>(sequence - held.firstSequence);
        if (sequence == to) break;
      }
    }
    find.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(rc, "write records");
  }
  if (Status legacy = findLegacyRepeats(events); !legacy) return legacy;

  // The same identity twice in the batch: only where it has more than one run, since within a
  // run each sequence follows the one before.
  if (plan.runs.size() > 1) {
    std::unordered_map<IdentityKey, std::size_t, IdentityKeyHash> firstAt;
    firstAt.reserve(plan.order.size());
    for (const std::size_t at : plan.order) {
      if (plan.numbers[at] != 0) continue;
      auto [seen, isNew] = firstAt.try_emplace(keyOf(events[at]), at);
      if (!isNew) plan.numbers[at] = ~static_cast<std::uint64_t>(seen->second);
    }
  }
  return Status::ok();
}

Status EventStore::Impl::findLegacyRepeats(std::span<const NewEvent> events) {
  auto hasLegacy = hasLegacyIdentities();
  if (!hasLegacy) return hasLegacy.status();
  if (!*hasLegacy) return Status::ok();
  auto prepared = preparedOnce(
      findLegacy, "SELECT record FROM record_identities WHERE identity = ?", "write records");
  if (!prepared) return prepared.status();
  Statement& find = **prepared;
  for (const std::size_t at : identityPlan.order) {
    if (identityPlan.numbers[at] != 0) continue;
    const RecordIdentity identity = legacyIdentity(events[at].identity, events[at].account);
    find.bindBlob(1, identity.bytes.data(), identity.bytes.size());
    const int rc = find.step();
    if (rc == SQLITE_ROW) identityPlan.numbers[at] = static_cast<std::uint64_t>(find.columnInt(0));
    find.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(rc, "write records");
  }
  return Status::ok();
}

Result<bool> EventStore::Impl::hasLegacyIdentities() {
  if (!mayHoldLegacy) return false;
  // Logs made by this version have no such table; nothing adds to it once it is empty.
  auto prepared = preparedOnce(countLegacy,
                               "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name ="
                               " 'record_identities' AND type = 'table')",
                               "write records");
  if (!prepared) return prepared.status();
  Statement& exists = **prepared;
  int rc = exists.step();
  const bool hasTable = rc == SQLITE_ROW && exists.columnInt(0) != 0;
  exists.reset();
  if (rc != SQLITE_ROW) return fail(rc, "write records");
  if (!hasTable) {
    mayHoldLegacy = false;
    return false;
  }
  auto any = prepare("SELECT EXISTS(SELECT 1 FROM record_identities)", "write records");
  if (!any) return any.status();
  rc = any->step();
  const bool hasRows = rc == SQLITE_ROW && any->columnInt(0) != 0;
  if (rc != SQLITE_ROW) return fail(rc, "write records");
  mayHoldLegacy = hasRows;
  return hasRows;
}

Status EventStore::Impl::noteIdentities(std::span<const NewEvent> events, std::uint64_t first) {
  const IdentityPlan& plan = identityPlan;
  auto preparedInsert = preparedOnce(insertRun,
                                     "INSERT INTO identity_runs(account, stem, first_sequence,"
                                     " last_sequence, first_record) VALUES(?,?,?,?,?)",
                                     "write records");
  if (!preparedInsert) return preparedInsert.status();
  auto preparedExtend = preparedOnce(extendRun,
                                     "UPDATE identity_runs SET last_sequence = ?4 WHERE"
                                     " account = ?1 AND stem = ?2 AND first_sequence = ?3",
                                     "write records");
  if (!preparedExtend) return preparedExtend.status();
  Statement& insert = **preparedInsert;
  Statement& extend = **preparedExtend;

  // The stored records with an identity, in runs that follow both in identity and in number.
  struct NewRun {
    IdentityKey first;
    std::int64_t lastSequence = 0;
    std::int64_t firstRecord = 0;
    std::size_t at = 0;  // the position of its first record
  };
  std::optional<NewRun> open;
  const auto close = [&]() -> Status {
    if (!open) return Status::ok();
    const NewRun run = *std::exchange(open, std::nullopt);
    // A run that goes on from the one the log holds right before it (a writer that writes its
    // records one at a time, none between them) lengthens that one rather than adding a row.
    const std::size_t r = plan.runAt[run.at];
    if (r < plan.runs.size() && plan.runs[r].first.sequence == run.first.sequence &&
        plan.runs[r].before) {
      const StoredRun& before = *plan.runs[r].before;
      if (follows(before.lastSequence, run.first.sequence) &&
          before.firstRecord + (before.lastSequence - before.firstSequence) + 1 ==
              run.firstRecord) {
        extend.bind(1, run.first.account);
        extend.bind(2, run.first.stem);
        extend.bind(3, before.firstSequence);
        extend.bind(4, run.lastSequence);
        const int rc = extend.step();
        extend.reset();
        if (rc != SQLITE_DONE) return fail(rc, "write records");
        // The trim before the write may have removed or cut that run: then this one is new.
        if (sqlite3_changes(db) == 1) return Status::ok();
      }
    }
    insert.bind(1, run.first.account);
    insert.bind(2, run.first.stem);
    insert.bind(3, run.first.sequence);
    insert.bind(4, run.lastSequence);
    insert.bind(5, run.firstRecord);
    const int rc = insert.step();
    insert.reset();
    return rc == SQLITE_DONE ? Status::ok() : fail(rc, "write records");
  };
  auto number = static_cast<std::int64_t>(first);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (plan.numbers[i] != 0) continue;
    const std::int64_t record = number++;
    if (!events[i].identity.isSet()) continue;
    const IdentityKey key = keyOf(events[i]);
    if (open && open->first.account == key.account && open->first.stem == key.stem &&
        follows(open->lastSequence, key.sequence) &&
        open->firstRecord + (open->lastSequence - open->first.sequence) + 1 == record) {
      open->lastSequence = key.sequence;
      continue;
    }
    if (Status closed = close(); !closed) return closed;
    open = NewRun{key, key.sequence, record, i};
  }
  return close();
}

Status EventStore::Impl::forgetIdentitiesBefore(std::int64_t record) {
  // At most one run holds both the last record removed and the first kept: it keeps the rest.
  auto preparedSplit =
      preparedOnce(splitRun,
                   "UPDATE identity_runs SET first_sequence = first_sequence + (?1 - first_record),"
                   " first_record = ?1 WHERE first_record < ?1 AND"
                   " first_record + (last_sequence - first_sequence) >= ?1",
                   "trim event log");
  if (!preparedSplit) return preparedSplit.status();
  Statement& split = **preparedSplit;
  split.bind(1, record);
  int rc = split.step();
  split.reset();
  if (rc != SQLITE_DONE) return fail(rc, "trim event log");
  auto preparedRemove = preparedOnce(
      removeOldRuns, "DELETE FROM identity_runs WHERE first_record < ?1", "trim event log");
  if (!preparedRemove) return preparedRemove.status();
  Statement& remove = **preparedRemove;
  remove.bind(1, record);
  rc = remove.step();
  remove.reset();
  if (rc != SQLITE_DONE) return fail(rc, "trim event log");
  auto hasLegacy = hasLegacyIdentities();
  if (!hasLegacy) return hasLegacy.status();
  if (!*hasLegacy) return Status::ok();
  auto preparedLegacy = preparedOnce(
      removeOldLegacy, "DELETE FROM record_identities WHERE record < ?1", "trim event log");
  if (!preparedLegacy) return preparedLegacy.status();
  Statement& legacy = **preparedLegacy;
  legacy.bind(1, record);
  rc = legacy.step();
  legacy.reset();
  return rc == SQLITE_DONE ? Status::ok() : fail(rc, "trim event log");
}

namespace {

bool matches(const ReadFilter& filter, std::uint64_t number, const RecordView& record) {
  auto contains = [](const auto& list, auto value) {
    return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
  };
  return number > filter.afterRecord && (!filter.record || number == *filter.record) &&
         contains(filter.eventIds, record.eventId) &&
         contains(filter.eventTypes, record.eventType) &&
         (!filter.since || record.timeGenerated >= *filter.since) &&
         (!filter.until || record.timeGenerated <= *filter.until) &&
         (filter.sources.empty() ||
          std::any_of(filter.sources.begin(), filter.sources.end(),
                      [&](const std::string& s) { return equalsIgnoringCase(s, record.source); }));
}

// Fills `r` with record `number` of a block written at `timeWritten`; false when its insertion
// strings are damaged.
bool fillRecord(EventRecord& r, std::uint64_t number, std::int64_t timeWritten,
                const RecordView& view) {
  r.recordNumber = number;
  r.timeGenerated = view.timeGenerated;
  r.timeWritten = timeWritten;
  r.source = view.source;
  r.computer = view.computer;
  r.eventId = view.eventId;
  r.eventType = view.eventType;
  r.category = view.category;
  r.data.assign(view.data.begin(), view.data.end());
  return decodeStrings(view.strings, r.strings);
}

}  // namespace

Result<std::vector<EventRecord>> EventStore::read(const ReadFilter& filter) const {
  std::uint64_t removed = 0;
  return read(filter, removed);
}

Result<std::vector<EventRecord>> EventStore::read(const ReadFilter& filter,
                                                  std::uint64_t& removed) const {
  removed = 0;
  // Oldest first from the block that holds the first wanted record; the newest N from the
  // newest block back.
  const std::uint64_t firstWanted = filter.record ? *filter.record : filter.afterRecord + 1;
  const bool isNewestFirst = filter.newestOnly.has_value();
  std::scoped_lock lock(impl_->mutex);
  auto prepared = impl_->prepare(
      isNewestFirst ? "SELECT first_record, record_count, time_written, records FROM record_blocks"
                      " ORDER BY first_record DESC"
                    : "SELECT first_record, record_count, time_written, records FROM record_blocks"
                      " WHERE first_record >= COALESCE((SELECT first_record FROM record_blocks"
                      " WHERE first_record <= ?1 ORDER BY first_record DESC LIMIT 1), 0)"
                      " ORDER BY first_record",
      "read events");
  if (!prepared) return prepared.status();
  Statement& query = *prepared;
  if (!isNewestFirst) query.bind(1, static_cast<std::int64_t>(firstWanted));

  std::vector<EventRecord> records;
  const std::size_t wanted = filter.newestOnly.value_or(SIZE_MAX);
  std::vector<EventRecord> blockRecords;  // the matches of one block, newest first
  bool isFirstBlock = true;
  int rc = SQLITE_DONE;
  while (records.size() < wanted && (rc = query.step()) == SQLITE_ROW) {
    const auto first = static_cast<std::uint64_t>(query.columnInt(0));
    const auto count = static_cast<std::uint64_t>(query.columnInt(1));
    const bool isPastWanted = isNewestFirst ? first + count - 1 <= filter.afterRecord
                                            : filter.record && first > *filter.record;
    if (isPastWanted) break;
    // Numbers have no gaps but where the oldest went, and the first block read holds the first
    // wanted record unless it went; one statement reads one snapshot.
    if (isFirstBlock && !isNewestFirst && !filter.record && first > firstWanted) {
      removed = first - firstWanted;
    }
    isFirstBlock = false;
    const std::int64_t timeWritten = query.columnInt(2);
    const auto block = query.columnBlob(3);
    std::size_t position = 0;
    RecordView view;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t number = first + i;
      if (!readRecord(block, position, view)) {
        return Status::error(win32::kEventlogFileCorrupt, "read record " + std::to_string(number) +
                                                              " of " + impl_->path.string() +
                                                              ": the record is damaged");
      }
      if (!matches(filter, number, view)) continue;
      EventRecord& r = isNewestFirst ? blockRecords.emplace_back() : records.emplace_back();
      if (!fillRecord(r, number, timeWritten, view)) {
        return Status::error(win32::kEventlogFileCorrupt,
                             "read record " + std::to_string(number) + " of " +
                                 impl_->path.string() + ": its insertion strings are damaged");
      }
    }
    if (isNewestFirst) {
      for (auto it = blockRecords.rbegin(); it != blockRecords.rend() && records.size() < wanted;
           ++it) {
        records.push_back(std::move(*it));
      }
      blockRecords.clear();
    }
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return impl_->fail(rc, "read events");
  if (isNewestFirst) std::reverse(records.begin(), records.end());
  return records;
}

Result<ReadBatch> EventStore::readBatch(const ReadFilter& filter, ReadCursor& cursor,
                                        std::size_t blocks) const {
  ReadBatch batch;
  if (cursor.isDone()) return batch;
  constexpr auto kLargest = static_cast<std::uint64_t>(INT64_MAX);
  const bool isOldestFirst = cursor.order == ReadOrder::kOldestFirst;
  std::scoped_lock lock(impl_->mutex);
  // One statement, one read transaction, ended as the statement goes at the end of the batch.
  auto prepared = impl_->prepare(
      isOldestFirst ? "SELECT first_record, record_count, time_written, records FROM record_blocks"
                      " WHERE first_record >= COALESCE((SELECT first_record FROM record_blocks"
                      " WHERE first_record <= ?1 ORDER BY first_record DESC LIMIT 1), 0)"
                      " AND first_record <= ?2 ORDER BY first_record LIMIT ?3"
                    : "SELECT first_record, record_count, time_written, records FROM record_blocks"
                      " WHERE first_record <= ?2 ORDER BY first_record DESC LIMIT ?3",
      "read events");
  if (!prepared) return prepared.status();
  Statement& query = *prepared;
  if (isOldestFirst) query.bind(1, static_cast<std::int64_t>(std::min(cursor.after + 1, kLargest)));
  query.bind(2, static_cast<std::int64_t>(std::min(cursor.upTo, kLargest)));
  query.bind(3, static_cast<std::int64_t>(std::max<std::size_t>(blocks, 1)));

  // What the log no longer holds of the range, said before any record read after it: a batch
  // that read records already ends before it, and the next one says it.
  const auto takeRemoved = [&](std::uint64_t first, std::uint64_t last) {
    if (!batch.records.empty() || batch.removed != 0) return false;
    batch.removedFirst = first;
    batch.removed = last - first + 1;
    if (isOldestFirst) {
      cursor.after = last;
    } else {
      cursor.upTo = first - 1;
    }
    return true;
  };
  std::vector<EventRecord> blockRecords;  // the matches of one block, oldest first
  std::size_t rows = 0;
  std::size_t bytes = 0;     // of the blocks read
  bool isPastRange = false;  // newest first: a block below the range was met
  int rc = SQLITE_DONE;
  while (!cursor.isDone() && (rc = query.step()) == SQLITE_ROW) {
    ++rows;
    const auto first = static_cast<std::uint64_t>(query.columnInt(0));
    const auto count = static_cast<std::uint64_t>(query.columnInt(1));
    if (count == 0) continue;
    const std::uint64_t last = first + count - 1;
    // Newest first, a block wholly below the range ends it: what is left went.
    if (!isOldestFirst && last <= cursor.after) {
      isPastRange = true;
      break;
    }
    // The part of the range the block holds. Oldest first, the block the range starts in may
    // end before it.
    const std::uint64_t from = std::max(first, cursor.after + 1);
    const std::uint64_t to = std::min(last, cursor.upTo);
    if (from > to) continue;
    // In one read the numbers have no gaps but where the oldest went (or a clear took all), so
    // a gap between the range's edge and the block is what the log no longer holds.
    const bool hasGap = isOldestFirst ? from > cursor.after + 1 : to < cursor.upTo;
    if (hasGap && !(isOldestFirst ? takeRemoved(cursor.after + 1, from - 1)
                                  : takeRemoved(to + 1, cursor.upTo))) {
      break;
    }
    const std::int64_t timeWritten = query.columnInt(2);
    const auto block = query.columnBlob(3);
    std::size_t position = 0;
    RecordView view;
    for (std::uint64_t number = first; number <= to; ++number) {
      if (!readRecord(block, position, view)) {
        return Status::error(win32::kEventlogFileCorrupt, "read record " + std::to_string(number) +
                                                              " of " + impl_->path.string() +
                                                              ": the record is damaged");
      }
      if (number < from || !matches(filter, number, view)) continue;
      if (!fillRecord(blockRecords.emplace_back(), number, timeWritten, view)) {
        return Status::error(win32::kEventlogFileCorrupt,
                             "read record " + std::to_string(number) + " of " +
                                 impl_->path.string() + ": its insertion strings are damaged");
      }
    }
    if (!isOldestFirst) std::reverse(blockRecords.begin(), blockRecords.end());
    std::move(blockRecords.begin(), blockRecords.end(), std::back_inserter(batch.records));
    blockRecords.clear();
    if (isOldestFirst) {
      cursor.after = to;
    } else {
      cursor.upTo = from - 1;
    }
    // A block of one large record holds as much as many blocks of small ones.
    bytes += block.size();
    if (bytes >= kBatchBytes) break;
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return impl_->fail(rc, "read events");
  // Rows that ran out before the range's end: the rest of the range went.
  const bool isRowsOut = rc == SQLITE_DONE && rows < std::max<std::size_t>(blocks, 1);
  if ((isRowsOut || isPastRange) && !cursor.isDone() && cursor.upTo != UINT64_MAX) {
    (void)takeRemoved(cursor.after + 1, cursor.upTo);  // else the next batch says it
  }
  return batch;
}

Result<RecordNumbers> EventStore::recordNumbers() const {
  std::scoped_lock lock(impl_->mutex);
  auto prepared = impl_->prepare(
      "SELECT COALESCE((SELECT first_record FROM record_blocks ORDER BY first_record LIMIT 1), 0),"
      " COALESCE((SELECT first_record + record_count - 1 FROM record_blocks"
      " ORDER BY first_record DESC LIMIT 1), 0)",
      "read record numbers");
  if (!prepared) return prepared.status();
  Statement& query = *prepared;
  const int rc = query.step();
  if (rc != SQLITE_ROW) return impl_->fail(rc, "read record numbers");
  return RecordNumbers{static_cast<std::uint64_t>(query.columnInt(0)),
                       static_cast<std::uint64_t>(query.columnInt(1))};
}

Result<std::uint64_t> EventStore::newestRecordNumber() const {
  std::scoped_lock lock(impl_->mutex);
  auto prepared = impl_->prepare(
      "SELECT COALESCE((SELECT first_record + record_count - 1 FROM record_blocks"
      " ORDER BY first_record DESC LIMIT 1), 0)",
      "read newest record number");
  if (!prepared) return prepared.status();
  Statement& query = *prepared;
  int rc = query.step();
  if (rc != SQLITE_ROW) return impl_->fail(rc, "read newest record number");
  return static_cast<std::uint64_t>(query.columnInt(0));
}

Status EventStore::publishMessageTable(std::string_view source, const MessageTable& table,
                                       std::string_view publisher) {
  if (source.empty()) {
    return Status::error(win32::kInvalidParameter, "publish message table: no source name");
  }
  std::scoped_lock lock(impl_->mutex);
  impl_->otherBytes.reset();
  return impl_->inWriteTransaction("publish message table", [&]() -> Status {
    MessageTable stored;
    {
      auto prepared = impl_->prepare(
          "SELECT language, message_id, text FROM messages WHERE source = ?", "read message table");
      if (!prepared) return prepared.status();
      Statement& query = *prepared;
      query.bind(1, source);
      int rc;
      while ((rc = query.step()) == SQLITE_ROW) {
        stored[static_cast<std::uint16_t>(query.columnInt(0))]
              [static_cast<std::uint32_t>(query.columnInt(1))] = query.columnText(2);
      }
      if (rc != SQLITE_DONE) return impl_->fail(rc, "read message table");
    }
    if (stored == table) return Status::ok();
    if (!publisher.empty() && !stored.empty()) {
      auto prepared = impl_->prepare("SELECT publisher FROM message_publishers WHERE source = ?",
                                     "read message table");
      if (!prepared) return prepared.status();
      Statement& query = *prepared;
      query.bind(1, source);
      const int rc = query.step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return impl_->fail(rc, "read message table");
      if (rc == SQLITE_DONE || query.columnText(0) != publisher) {
        return Status::error(win32::kAccessDenied, "the message table of \"" + std::string(source) +
                                                       "\" was published by another writer");
      }
    }

    auto preparedErase =
        impl_->prepare("DELETE FROM messages WHERE source = ?", "publish message table");
    if (!preparedErase) return preparedErase.status();
    Statement& erase = *preparedErase;
    erase.bind(1, source);
    int rc = erase.step();
    if (rc != SQLITE_DONE) return impl_->fail(rc, "publish message table");
    auto preparedInsert =
        impl_->prepare("INSERT INTO messages(source, language, message_id, text) VALUES(?,?,?,?)",
                       "publish message table");
    if (!preparedInsert) return preparedInsert.status();
    Statement& insert = *preparedInsert;
    for (const auto& [lang, messages] : table) {
      for (const auto& [id, text] : messages) {
        sqlite3_reset(insert.get());
        insert.bind(1, source);
        insert.bind(2, static_cast<std::int64_t>(lang));
        insert.bind(3, static_cast<std::int64_t>(id));
        insert.bind(4, std::string_view(text));
        rc = insert.step();
        if (rc != SQLITE_DONE) return impl_->fail(rc, "publish message table");
      }
    }
    auto preparedOwner = impl_->prepare(
        publisher.empty() ? "DELETE FROM message_publishers WHERE source = ?1"
                          : "INSERT OR REPLACE INTO message_publishers(source, publisher) "
                            "VALUES(?1, ?2)",
        "publish message table");
    if (!preparedOwner) return preparedOwner.status();
    Statement& owner = *preparedOwner;
    owner.bind(1, source);
    if (!publisher.empty()) owner.bind(2, publisher);
    rc = owner.step();
    if (rc != SQLITE_DONE) return impl_->fail(rc, "publish message table");
    return Status::ok();
  });
}

Result<std::optional<std::string>> EventStore::findMessage(std::string_view source,
                                                           std::uint32_t id,
                                                           std::uint16_t language) const {
  std::scoped_lock lock(impl_->mutex);
  // The asked language first, then English, then the lowest language that has the message.
  auto prepared = impl_->prepare(
      "SELECT text FROM messages WHERE source = ?1 AND message_id = ?2"
      " ORDER BY language = ?3 DESC, language = 1033 DESC, language LIMIT 1",
      "read message table");
  if (!prepared) return prepared.status();
  Statement& query = *prepared;
  query.bind(1, source);
  query.bind(2, static_cast<std::int64_t>(id));
  query.bind(3, static_cast<std::int64_t>(language));
  int rc = query.step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(query.columnText(0));
  if (rc != SQLITE_DONE) return impl_->fail(rc, "read message table");
  return std::optional<std::string>();
}

Result<bool> EventStore::hasMessageTable(std::string_view source) const {
  std::scoped_lock lock(impl_->mutex);
  auto prepared =
      impl_->prepare("SELECT 1 FROM messages WHERE source = ? LIMIT 1", "read message table");
  if (!prepared) return prepared.status();
  Statement& query = *prepared;
  query.bind(1, source);
  int rc = query.step();
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) return impl_->fail(rc, "read message table");
  return false;
}

std::string formatMessage(std::string_view text, const std::vector<std::string>& strings) {
  std::size_t bound = text.size();
  for (const std::string& s : strings) bound += s.size();
  bound = std::max(bound, kMinMessageBound);
  std::string out;
  out.reserve(std::min(bound, text.size() + kMinMessageBound));
  // Whether `piece` fits; else the message ends with what of it fits and the note.
  const auto append = [&](std::string_view piece) {
    if (piece.size() <= bound - out.size()) {
      out += piece;
      return true;
    }
    out += utf8Prefix(piece, bound - out.size());
    out += " [... the message is cut here at " + std::to_string(bound) +
           " bytes, the size of its text and insertion strings: its text repeats them]";
    return false;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t percent = std::min(text.find('%', i), text.size());
    if (percent > i) {
      if (!append(text.substr(i, percent - i))) break;
      i = percent;
      continue;
    }
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    std::size_t length = 2;
    bool isFitting = true;
    if (next == 'n') {
      isFitting = append("\n");
    } else if (next == '%') {
      isFitting = append("%");
    } else if (next >= '1' && next <= '9') {
      std::size_t number = static_cast<std::size_t>(next - '0');
      if (i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9') {
        number = number * 10 + static_cast<std::size_t>(text[i + 2] - '0');
        length = 3;
      }
      isFitting =
          number <= strings.size() ? append(strings[number - 1]) : append(text.substr(i, length));
    } else {
      length = 1;  // a lone percent sign stays
      isFitting = append("%");
    }
    if (!isFitting) break;
    i += length;
  }
  return out;
}

std::string localComputerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

}  // namespace platform::eventlog
