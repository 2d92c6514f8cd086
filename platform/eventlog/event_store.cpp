#include "platform/eventlog/event_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/eventlog/record_block.h"
#include "platform/eventlog/write_buffer_vfs.h"
#include "platform/file_descriptor.h"
#include "platform/group_id.h"
#include "platform/private_folder.h"
#include "platform/sqlite_statement.h"
#include "platform/text_case.h"

namespace platform::eventlog {
namespace {

// 2 added the publishers of message tables; 3 keeps records in blocks (record_block.h). A
// writer brings an older log up to it.
constexpr int kSchemaVersion = 3;

// Records hold whole syslog texts and SNMP communities: like the system's own logs, they are
// readable by root and the log readers' group only.
constexpr mode_t kStoreDirMode = 0750;
constexpr mode_t kLogFileMode = 0640;
constexpr const char* kReadersGroupName = "adm";
// Writers hold the file only for one short transaction; a waiting process gives up after this.
constexpr int kBusyTimeoutMs = 10000;

// A block holds the records first_record .. first_record + record_count - 1, written at
// time_written. record_numbers holds the number the next record takes, so that numbers go on
// rising after the oldest or all records were removed.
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

struct ReadersGroup {
  gid_t gid = 0;
  std::string name = "root";
};

// "adm" where the system has it, else root's group.
const ReadersGroup& readersGroup() {
  static const ReadersGroup group = [] {
    ReadersGroup found;
    if (const auto gid = groupIdByName(kReadersGroupName)) {
      found.gid = *gid;
      found.name = kReadersGroupName;
    }
    return found;
  }();
  return group;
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

std::string readersText() {
  return "event logs are readable by root and the group \"" + readersGroup().name + "\" only";
}

// Gives an open store folder or log file its mode and, when this process is root, root's
// ownership and the readers' group, on its descriptor. A writer that is not root keeps ownership
// of what it made.
Status applyStoreAccess(int fd, const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::fromErrno(errno, "stat " + path.string());
  const bool isRoot = ::geteuid() == 0;
  if (isRoot && (st.st_uid != 0 || st.st_gid != readersGroup().gid)) {
    if (::fchown(fd, 0, readersGroup().gid) != 0) {
      return Status::fromErrno(
          errno, "give " + path.string() + " to root and group " + readersGroup().name);
    }
  }
  if ((st.st_mode & 07777) != mode && (isRoot || st.st_uid == ::geteuid())) {
    if (::fchmod(fd, mode) != 0)
      return Status::fromErrno(errno, "set the mode of " + path.string());
  }
  return Status::ok();
}

// applyStoreAccess for the file `name` of the checked store folder, never through a link. A
// missing file (a -wal or -shm file between connections) is left alone.
Status applyFileAccess(const PrivateFolder& folder, const std::string& name, mode_t mode) {
  const std::filesystem::path path = folder.path() / name;
  FileDescriptor fd(::openat(folder.fd(), name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Status::ok();
    if (errno == ELOOP) {
      return Status::error(win32::kAccessDenied, path.string() + " is a link; it is not used");
    }
    return Status::fromErrno(errno, "open " + path.string());
  }
  return applyStoreAccess(fd.get(), path, mode);
}

// Creates the log at `path` complete (schema and version) under a temporary name and links it
// into place, so that a reader never finds a log file without its schema. A writer that loses
// the race to another one simply opens the other's file.
Status createLogFile(const std::filesystem::path& path) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".new-XXXXXX"));
  FileDescriptor made(::mkstemp(temp.data()));
  if (!made) return Status::fromErrno(errno, "create event log " + temp);
  if (Status applied = applyStoreAccess(made.get(), temp, kLogFileMode); !applied) {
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

// Creates the store folder and the log where they are missing and gives them the readers'
// modes, or fails as the store cannot be written.
Status prepareWritableLog(const std::filesystem::path& directory,
                          const std::filesystem::path& log) {
  // Opened and checked on its descriptor: a link for the folder or its parent, a folder of
  // another user or one others may write is refused unchanged, as what others put in it is not
  // ours.
  auto folder = PrivateFolder::open(directory, kStoreDirMode);
  if (!folder) return folder.status();
  if (::access(directory.c_str(), W_OK) != 0) {
    return Status::fromErrno(errno, "open event store " + directory.string() + " for writing");
  }
  // Also brings a store made before its files were restricted to the readers' modes.
  if (Status applied = applyStoreAccess(folder->fd(), directory, kStoreDirMode); !applied) {
    return applied;
  }
  const std::string name = log.filename().string();
  for (const std::string& file : {name, name + "-wal", name + "-shm"}) {
    if (Status applied = applyFileAccess(*folder, file, kLogFileMode); !applied) return applied;
  }
  std::error_code ec;
  if (!std::filesystem::exists(log, ec)) return createLogFile(log);
  return Status::ok();
}

// Fails with error 5 when this process may not read the log, 2 when it does not exist.
Status checkLogReadable(const std::filesystem::path& log) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(log, ec);
  if (ec == std::errc::permission_denied || (exists && ::access(log.c_str(), R_OK) != 0)) {
    return Status::error(win32::kAccessDenied,
                         "open event log " + log.string() + ": access denied: " + readersText());
  }
  if (!exists) {
    return Status::error(win32::kFileNotFound,
                         "open event log " + log.string() + ": the log does not exist");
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

// Moves the write-ahead log into the log file on a connection and a thread of its own, so that
// a commit does not wait for it: a writer's commit only wakes it (see onCommit). Started at the
// first wake-up; the destructor lets a checkpoint that runs finish.
class Checkpointer {
 public:
  explicit Checkpointer(std::filesystem::path path) : path_(std::move(path)) {}
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }

  // Any thread.
  void wake() {
    {
      std::scoped_lock lock(mutex_);
      isWanted_ = true;
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    changed_.notify_all();
  }

  std::uint64_t checkpoints() const { return checkpoints_.load(); }
  // The pages the last pass moved when it has ended since the last call (the log then holds
  // only what was committed during it); else 0.
  int takeMovedPages() { return movedPages_.exchange(0); }

  // Runs `body` (the writer's own checkpoint) once no pass of the thread runs, and starts none
  // meanwhile: two checkpoints at once make one of them fail.
  template <typename Body>
  void runAlone(Body&& body) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !isPassing_; });
    isHeld_ = true;
    lock.unlock();
    body();
    lock.lock();
    isHeld_ = false;
    movedPages_ = 0;
    lock.unlock();
    changed_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [this] { return isWanted_ && !isHeld_; })) {
      isWanted_ = false;
      isPassing_ = true;
      lock.unlock();
      if (const int moved = checkpoint(); moved >= 0) {
        ++checkpoints_;
        movedPages_ = moved;
      }
      lock.lock();
      isPassing_ = false;
      changed_.notify_all();
    }
  }

  // Passive: it takes what the readers and the writers leave it and never waits for them, so a
  // failure (another connection's checkpoint, a file gone) is made good by the next wake-up or
  // by the writer's own checkpoint at the limit.
  // Returns how many pages of the write-ahead log are now in the log file, -1 when it failed.
  int checkpoint() {
    if (db_ == nullptr) {
      if (sqlite::openConnection(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 writeBufferVfs()) != SQLITE_OK) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return -1;
      }
      // Never the last connection to go (its store closes after it), but a checkpoint must not
      // remove the write-ahead log that readers of the readers' group cannot create.
      int persistWal = 1;
      (void)sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persistWal);
    }
    // A connection learns that the file is in WAL mode from its first read; until then a
    // checkpoint succeeds without doing anything.
    if (!isWalOpen_) {
      if (sqlite3_exec(db_, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
        return -1;
      }
      isWalOpen_ = true;
    }
    int logPages = 0;
    int movedPages = 0;
    if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &logPages, &movedPages) !=
        SQLITE_OK) {
      return -1;
    }
    return logPages < 0 ? -1 : movedPages;
  }

  const std::filesystem::path path_;
  sqlite3* db_ = nullptr;  // the checkpointer thread's own
  bool isWalOpen_ = false;
  std::atomic<std::uint64_t> checkpoints_{0};
  std::atomic<int> movedPages_{0};
  std::mutex mutex_;
  std::condition_variable_any changed_;
  // Guarded by mutex_, as is starting thread_: a pass is wanted; the thread runs one; the writer
  // runs its own.
  bool isWanted_ = false;
  bool isPassing_ = false;
  bool isHeld_ = false;
  std::jthread thread_;
};

// Where a writing connection checkpoints, in pages of the write-ahead log. A log's maximum
// bounds them, so that a small log's side files stay small too.
struct WalPages {
  int checkpoint = static_cast<int>(EventStore::kCheckpointPages);  // the thread moves it
  int writerCheckpoint = static_cast<int>(EventStore::kWriterCheckpointPages);
  int limit = static_cast<int>(EventStore::kWalLimitPages);  // the writer moves it
  int heldLimit = static_cast<int>(EventStore::kWalHeldLimitPages);

  // At most `maximumBytes` of pages of `pageBytes` (0: no maximum), at least kSmallestLimit.
  static WalPages forMaximum(std::uint64_t maximumBytes, int pageBytes) {
    constexpr int kSmallestLimit = 16;
    WalPages pages;
    if (maximumBytes == 0 || pageBytes <= 0 ||
        maximumBytes / static_cast<std::uint64_t>(pageBytes) >=
            static_cast<std::uint64_t>(pages.limit)) {
      return pages;
    }
    const int fitting = std::max(
        kSmallestLimit, static_cast<int>(maximumBytes / static_cast<std::uint64_t>(pageBytes)));
    pages.limit = fitting;
    pages.heldLimit = 4 * fitting;
    pages.checkpoint = std::min(pages.checkpoint, fitting / 4);
    pages.writerCheckpoint = std::min(pages.writerCheckpoint, pages.checkpoint / 4);
    return pages;
  }
};

// What the writer knows of readers that hold its write-ahead log, learnt from the log's length
// after each commit and from its own checkpoints. A reader's snapshot stops every checkpoint
// short of the log's end, and a reader that stays in its read transaction keeps the log from
// starting again even once everything was moved. While a reader holds it, a checkpoint of the
// writer gains nothing (the thread moves what the readers allow), so the writer leaves the log
// to the thread and looks again once it has grown by `checkpoint` pages.
class WalHold {
 public:
  void setPages(const WalPages& pages) { pages_ = pages; }
  const WalPages& pages() const { return pages_; }

  // After each commit, with the log's length.
  void noteCommit(int pages) {
    if (state_ == State::kMovedAll) {
      // The commit after a checkpoint that moved everything starts the log again, unless a
      // reader still holds it.
      state_ = pages > at_ ? State::kHeld : State::kFree;
    } else if (state_ == State::kHeld && pages < at_) {
      state_ = State::kFree;  // it started again
    }
  }
  // After the writer's own checkpoint of a log of `pages` pages.
  void noteCheckpoint(int pages, bool movedAll) {
    state_ = movedAll ? State::kMovedAll : State::kHeld;
    at_ = pages;
  }

  // Whether the writer leaves the log to the thread at this length.
  bool isHeld(int pages) const { return state_ == State::kHeld && pages < at_ + pages_.checkpoint; }

  // The length at which the writer waits for the thread's pass and moves the log itself. After a
  // hold past the usual limit it does not wait there while the thread catches up (a pass of
  // thousands of pages), but lets the log start again as below the limit, and waits only at the
  // held limit until the log has started again.
  int limit() const {
    return state_ == State::kHeld && at_ >= pages_.limit ? pages_.heldLimit : pages_.limit;
  }

 private:
  enum class State {
    kFree,      // no reader seen holding the log since it last started again
    kMovedAll,  // the writer's checkpoint moved all of it, at_ pages long, before this commit
    kHeld,      // a reader held it at at_ pages
  };
  State state_ = State::kFree;
  int at_ = 0;
  WalPages pages_;
};

// The records of one write, encoded into blocks before the store's lock is taken.
struct EncodedRecords {
  struct Block {
    std::size_t offset = 0;
    std::size_t bytes = 0;
    std::size_t records = 0;
  };
  std::vector<std::uint8_t> bytes;
  std::vector<Block> blocks;

  void encode(std::span<const NewEvent> events) {
    clear();
    for (const auto& event : events) add(event);
  }
  void add(const NewEvent& event) {
    if (blocks.empty() || blocks.back().bytes >= kRecordBlockBytes) {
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

}  // namespace

struct EventStore::Impl {
  ~Impl() {
    checkpointer.reset();
    for (auto* statement : {&measureSize, &readDataVersion, &measureOther, &nextRecord,
                            &insertBlock, &setNextRecord, &recordRange, &removeOldest}) {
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

  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT, rolling back when it fails.
  template <typename Body>
  Status inWriteTransaction(std::string_view what, Body&& body) {
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqliteError(db, rc, std::string(what) + " on " + path.string());
    Status status = body();
    if (status.isOk()) {
      rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return status;
      status = sqliteError(db, rc, std::string(what) + " on " + path.string());
    }
    // The rollback result adds nothing to the failure already reported.
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return status;
  }

  // Stores `records` as the records that follow the newest, written at `timeWritten`, and
  // returns the number of the first. Needs `mutex` and a write transaction.
  Result<std::uint64_t> appendBlocks(const EncodedRecords& records, std::int64_t timeWritten);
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
  // The bytes of the pages of every table but the records' own (the message tables, the
  // schema), measured again when another connection has committed since. Needs `mutex`.
  Result<std::uint64_t> otherTableBytes();
  // Removes the oldest records in small batches while the log holds more than 90% of its
  // maximum, or, when the other tables take more than 40% of it, while the records take more
  // than half of it: no size of message table leaves the records no room. It never removes
  // those numbered from `firstWritten` on, which the transaction writes. The file then keeps
  // within its maximum (and tables past 40%) while a transaction adds less than a tenth of it,
  // and each removal touches few pages. Needs `mutex`.
  Status trimIfFull(std::int64_t firstWritten);

  sqlite3* db = nullptr;
  std::uint64_t maximumSize = 0;  // 0: no limit. Guarded by `mutex`.
  // otherTableBytes()'s last figure and the data version it was measured at; this connection's
  // own change of a table forgets it.
  std::optional<std::uint64_t> otherBytes;
  std::int64_t otherBytesVersion = 0;
  // The writers' statements, each prepared at its first use.
  std::unique_ptr<Statement> measureSize;
  std::unique_ptr<Statement> readDataVersion;
  std::unique_ptr<Statement> measureOther;
  std::unique_ptr<Statement> nextRecord;
  std::unique_ptr<Statement> insertBlock;
  std::unique_ptr<Statement> setNextRecord;
  std::unique_ptr<Statement> recordRange;
  std::unique_ptr<Statement> removeOldest;
  std::string logName;
  std::filesystem::path path;
  mutable std::mutex mutex;                    // serialises use of `db` across threads
  std::unique_ptr<Checkpointer> checkpointer;  // writing connections only
  WalHold walHold;                             // onCommit's; guarded by `mutex`, as each commit is
  std::atomic<std::uint64_t> writerCheckpoints{0};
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
  const int flags = SQLITE_OPEN_NOMUTEX |
                    (isWriter ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
  const int rc = sqlite::openConnection(impl->path.c_str(), &impl->db, flags,
                                        isWriter ? writeBufferVfs() : nullptr);
  if (rc != SQLITE_OK) return impl->fail(rc, "open event log");
  if (isWriter && sqlite3_db_readonly(impl->db, "main") == 1) {
    return Status::error(win32::kAccessDenied,
                         "open event log " + impl->path.string() + ": the file is read-only");
  }
  sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(impl->db, 1);

  if (Status ready = isWriter ? impl->setUpWriter() : impl->checkReadableSchema(); !ready) {
    return ready;
  }
  return std::unique_ptr<EventStore>(new EventStore(std::move(impl)));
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

Status EventStore::Impl::bringSchemaUpToDate() {
  auto prepared = prepare("PRAGMA user_version", "read event log schema");
  if (!prepared) return prepared.status();
  Statement& version = *prepared;
  const int rc = version.step();
  if (rc != SQLITE_ROW) return fail(rc, "read event log schema");
  const auto current = version.columnInt(0);
  version.reset();  // an open statement would keep the old table from being dropped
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
  auto prepared = prepare("PRAGMA user_version", "open event log");
  if (!prepared) return prepared.status();
  Statement& version = *prepared;
  const int rc = version.step();
  if (rc != SQLITE_ROW) return fail(rc, "open event log");
  const auto current = version.columnInt(0);
  if (current == 0) return missingSchema(path);
  if (current < kSchemaVersion) {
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
  auto prepared = preparedOnce(measureSize,
                               "SELECT page_count - freelist_count, page_size FROM "
                               "pragma_page_count(), pragma_freelist_count(), pragma_page_size()",
                               "measure event log");
  if (!prepared) return prepared.status();
  Statement& measure = **prepared;
  const int rc = measure.step();
  const auto bytes = static_cast<std::uint64_t>(measure.columnInt(0)) *
                     static_cast<std::uint64_t>(measure.columnInt(1));
  measure.reset();
  if (rc != SQLITE_ROW) return fail(rc, "measure event log");
  return bytes;
}

Result<std::uint64_t> EventStore::Impl::otherTableBytes() {
  auto preparedVersion = preparedOnce(readDataVersion, "PRAGMA data_version", "measure event log");
  if (!preparedVersion) return preparedVersion.status();
  Statement& version = **preparedVersion;
  int rc = version.step();
  const std::int64_t dataVersion = version.columnInt(0);
  version.reset();
  if (rc != SQLITE_ROW) return fail(rc, "measure event log");
  if (!otherBytes || dataVersion != otherBytesVersion) {
    // The pages of every table but the records' own: a few, read without walking the records.
    auto preparedOther =
        preparedOnce(measureOther,
                     "SELECT coalesce(sum(d.pgsize), 0) FROM (SELECT name FROM sqlite_schema"
                     " WHERE type IN ('table', 'index') AND name <> 'record_blocks'"
                     " UNION ALL SELECT 'sqlite_schema') AS t"
                     " JOIN dbstat AS d ON d.name = t.name AND d.aggregate = 1",
                     "measure event log");
    if (!preparedOther) return preparedOther.status();
    Statement& other = **preparedOther;
    rc = other.step();
    const auto bytes = static_cast<std::uint64_t>(other.columnInt(0));
    other.reset();
    if (rc != SQLITE_ROW) return fail(rc, "measure event log");
    otherBytes = bytes;
    otherBytesVersion = dataVersion;
  }
  return *otherBytes;
}

Status EventStore::Impl::trimIfFull(std::int64_t firstWritten) {
  if (maximumSize == 0) return Status::ok();
  auto other = otherTableBytes();
  if (!other) return other.status();
  const std::uint64_t full = std::max(maximumSize / 10 * 9, *other + maximumSize / 2);
  auto used = usedBytes();
  if (!used) return used.status();
  while (*used > full) {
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
    used = usedBytes();
    if (!used) return used.status();
  }
  return Status::ok();
}

void EventStore::setMaximumSize(std::uint64_t bytes) {
  std::scoped_lock lock(impl_->mutex);
  impl_->maximumSize = bytes;
  int pageBytes = 0;
  if (auto prepared = impl_->prepare("PRAGMA page_size", "read the page size")) {
    if (prepared->step() == SQLITE_ROW) pageBytes = static_cast<int>(prepared->columnInt(0));
  }
  impl_->walHold.setPages(WalPages::forMaximum(bytes, pageBytes));
  // The write-ahead log is cut back to the maximum when it starts again, which is about as long
  // as it grows between two starts.
  const std::string pragma =
      "PRAGMA journal_size_limit=" + (bytes == 0 ? std::string("-1") : std::to_string(bytes));
  // A failed pragma leaves the write-ahead log as SQLite sizes it by default; records are safe.
  (void)sqlite3_exec(impl_->db, pragma.c_str(), nullptr, nullptr, nullptr);
}

Status EventStore::clear() {
  std::scoped_lock lock(impl_->mutex);
  Status status = impl_->inWriteTransaction("clear event log", [&]() -> Status {
    const int rc = sqlite3_exec(impl_->db, "DELETE FROM record_blocks", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Status::ok() : impl_->fail(rc, "clear event log");
  });
  if (!status) return status;
  // Gives the space back; record numbers go on from where they were, so followers miss nothing.
  const int rc = sqlite3_exec(impl_->db, "VACUUM", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status::ok() : impl_->fail(rc, "compact event log");
}

Result<std::uint64_t> EventStore::append(const NewEvent& event) {
  return appendBatch(std::span(&event, 1));
}

Result<std::uint64_t> EventStore::appendBatch(std::span<const NewEvent> events) {
  if (events.empty()) return std::uint64_t{0};
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (Status valid = checkEvent(events[i]); !valid) {
      if (events.size() == 1) return valid;
      return Status::error(valid.code(), "write record " + std::to_string(i + 1) +
                                             " of a batch of " + std::to_string(events.size()) +
                                             ": " + valid.message());
    }
  }
  EncodedRecords& encoded = EncodedRecords::scratch();
  encoded.encode(events);
  const std::int64_t timeWritten = nowSeconds();
  std::uint64_t first = 0;
  std::scoped_lock lock(impl_->mutex);
  Status status = impl_->inWriteTransaction(
      events.size() == 1
          ? "write event " + std::to_string(events[0].eventId) + " of \"" + events[0].source + "\""
          : std::string("write a batch of records"),
      [&]() -> Status {
        auto inserted = impl_->appendBlocks(encoded, timeWritten);
        if (!inserted) return inserted.status();
        first = *inserted;
        return impl_->trimIfFull(static_cast<std::int64_t>(first));
      });
  encoded.release();
  if (!status) return status;
  return first;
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

}  // namespace

Result<std::vector<EventRecord>> EventStore::read(const ReadFilter& filter) const {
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
  int rc = SQLITE_DONE;
  while (records.size() < wanted && (rc = query.step()) == SQLITE_ROW) {
    const auto first = static_cast<std::uint64_t>(query.columnInt(0));
    const auto count = static_cast<std::uint64_t>(query.columnInt(1));
    const bool isPastWanted = isNewestFirst ? first + count - 1 <= filter.afterRecord
                                            : filter.record && first > *filter.record;
    if (isPastWanted) break;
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
      r.recordNumber = number;
      r.timeGenerated = view.timeGenerated;
      r.timeWritten = timeWritten;
      r.source = view.source;
      r.computer = view.computer;
      r.eventId = view.eventId;
      r.eventType = view.eventType;
      r.category = view.category;
      if (!decodeStrings(view.strings, r.strings)) {
        return Status::error(win32::kEventlogFileCorrupt,
                             "read record " + std::to_string(number) + " of " +
                                 impl_->path.string() + ": its insertion strings are damaged");
      }
      r.data.assign(view.data.begin(), view.data.end());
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
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char next = text[i + 1];
    if (next == 'n') {
      out += '\n';
      ++i;
    } else if (next == '%') {
      out += '%';
      ++i;
    } else if (next >= '1' && next <= '9') {
      std::size_t number = static_cast<std::size_t>(next - '0');
      std::size_t length = 2;
      if (i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9') {
        number = number * 10 + static_cast<std::size_t>(text[i + 2] - '0');
        length = 3;
      }
      if (number <= strings.size()) {
        out += strings[number - 1];
      } else {
        out.append(text.substr(i, length));
      }
      i += length - 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::string localComputerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

}  // namespace platform::eventlog
