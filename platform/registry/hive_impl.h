#pragma once

// The inside of a hive, shared by the files of the registry store: the store proper, the copy
// other users read, and the ids root takes on for a user's files. Not for use outside
// platform/registry.

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/registry/declared_protection.h"
#include "platform/registry/registry.h"
#include "platform/registry/store_file.h"
#include "platform/sqlite_statement.h"

namespace platform::registry {

constexpr sqlite::ErrorCodes kErrorCodes{win32::kRegistryCorrupt, win32::kRegistryCorrupt,
                                         win32::kRegistryIoFailed};

using sqlite::Statement;

inline constexpr std::int64_t kRootId = 1;
inline constexpr const char* kProtectedFileName = "protected.db";
// The meta entry of the machine store that names the protected subtree.
inline constexpr std::string_view kProtectedMetaName = "protected";

// 87: `what` "`name`": `why`.
Status invalidName(std::string_view what, std::string_view name, std::string_view why);
// Splits a backslash-separated path into its non-empty components and checks each name.
Result<std::vector<std::string>> splitPath(std::string_view path);

// Resets a cached statement when the caller is done with it.
class Use {
 public:
  explicit Use(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, std::span<const std::uint8_t> blob) {
    // A zero-length blob must still be a blob, not NULL.
    static const std::uint8_t kEmpty = 0;
    sqlite3_bind_blob(stmt_, index, blob.empty() ? &kEmpty : blob.data(),
                      static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(stmt_); }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  std::vector<std::uint8_t> blob(int col) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
  }

 private:
  sqlite3_stmt* stmt_;
};

struct Connection {
  sqlite3* db = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close_v2(db); }
};

struct Hive::Impl {
  Hive* owner = nullptr;  // the hive this is the inside of; none for a passing Impl
  Root root;
  std::filesystem::path dir;     // the store directory
  std::filesystem::path file;    // the hive's database file
  std::optional<uid_t> userId;   // set for user hives
  bool isProtectedPart = false;  // the file of the machine root's protected subtree

  // Guarded by mutex: the connection, its statements and the transaction depth. Recursive so
  // that calls made inside transaction() from the same thread nest.
  std::recursive_mutex mutex;
  Connection conn;
  std::map<std::string_view, Statement> statements;
  bool writable = false;
  bool present = false;       // false: no store file yet; reads see an empty root
  std::string whyNotCreated;  // when !present: why the store could not be made
  // Machine hive only, while !present: the store is made by the first write, so that reading
  // a root never creates machine state.
  bool isMadeOnWrite = false;
  int depth = 0;
  bool hasWritten = false;  // the connection committed a write transaction: its close checkpoints
  // Machine hive only: the hive of the protected subtree, opened on first use.
  std::shared_ptr<Hive> protectedHive;
  // Machine hive only: the protection installed with the programs, read once.
  std::optional<ProtectionList> declared;
  // Set when root opened another user's hive: its files, in a folder that user controls, are
  // made and opened under that user's file-system ids only (see UserFileIds).
  std::optional<std::pair<uid_t, gid_t>> fileIds;
  // Machine hive and protected part: a process that neither owns the live files nor is root
  // reads the copy the writers publish (see readers_copy.h); the identity of the copy it opened.
  bool readsCopy = false;
  std::pair<dev_t, ino_t> openedCopy{};
  std::uint64_t openedSequence = 0;  // the publish count of the copy it read
  // Machine hive: while above 0 (a subtree moving out), a commit publishes nothing; a copy is
  // then owed when the hold ends.
  int copyHolds = 0;
  bool isPublishPending = false;
  // Writers of the machine hive and its protected part (see readers_copy.h): the turn, held
  // from before a commit to the end of its publish, and the copy's generation file meanwhile.
  struct Generation {
    std::uint64_t sequence = 0;   // odd while a publish writes pages into the copy
    std::uint64_t isPending = 0;  // a commit whose pages the copy may not hold yet
    std::array<char, 36> boot{};  // the boot the copy was last written in
  };
  FileDescriptor publishTurn;
  FileDescriptor generationFile;
  Generation generationState;
  bool isCopyBehind = false;  // the copy must be written whole
  int walFrames = 0;          // where the last commit left the log (0: it wrote nothing)

  Impl() = default;
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::string describe() const { return rootName(root) + " store " + file.string(); }
  // "is read-only for this user", with the reason when the store could not be made. Needs mutex.
  std::string readOnlyText() const {
    return whyNotCreated.empty() ? " is read-only for this user"
                                 : " is read-only for this user (" + whyNotCreated + ")";
  }

  Status sqliteError(int rc, std::string_view context) const {
    std::string message = std::string(context) + " in " + describe() + ": ";
    message += sqlite::sqliteErrorText(conn.db, rc);
    return Status::error(sqlite::win32FromSqlite(conn.db, rc, kErrorCodes), std::move(message));
  }

  Status exec(const char* sql, std::string_view context) {
    int rc = sqlite3_exec(conn.db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Status::ok() : sqliteError(rc, context);
  }

  // Runs one cached statement that returns no rows (transaction control).
  Status stepOnce(std::string_view sql, std::string_view context) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt.status();
    Use use(*stmt);
    int rc = use.step();
    return rc == SQLITE_DONE ? Status::ok() : sqliteError(rc, context);
  }

  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    auto it = statements.find(sql);
    if (it != statements.end()) return it->second.get();
    auto stmt = Statement::prepare(conn.db, sql, "prepare a query in " + describe(), kErrorCodes,
                                   SQLITE_PREPARE_PERSISTENT);
    if (!stmt) return stmt.status();
    sqlite3_stmt* raw = stmt->get();
    statements.emplace(sql, std::move(stmt).value());
    return raw;
  }

  void closeConnection() {
    statements.clear();
    // Closing the last connection checkpoints the log into the store file. A connection that
    // committed nothing leaves that to a writer: it would rewrite the store's pages unchanged
    // each time the log's index was rebuilt, and what is committed is safe in the log anyway.
    if (conn.db != nullptr && !hasWritten) {
      sqlite3_db_config(conn.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    sqlite3_close_v2(conn.db);
    conn.db = nullptr;
  }

  // Opens the connection, creating the directory and file where this process may (the machine
  // hive's at its first write).
  Status connect();
  // Whether this process may create the store's directory and file: the directory, or the
  // nearest folder above it that exists, is writable for it.
  bool mayMakeStore() const;
  Status createStore();
  Status openDatabase(bool create);
  // Whether the open store file has every table and row the schema makes.
  Result<bool> hasLayout();
  Status openEmpty();
  Status prepareUserDirectory();

  // The readers' copy (readers_copy.cpp). Whether this hive keeps one: a user's hive is read by
  // its user alone.
  bool hasReadersCopy() const { return !userId; }
  // Connects a process that may not open the live files to the copy.
  Status openCopy();
  // Before a reader's outermost transaction: reads the newest copy when one was published.
  Status refreshCopy();
  // Whether this process writes the live files of a hive that keeps a copy.
  bool publishesCopy() const;
  // The turn of the copy's publishers (and of the upgrade of the live files), held until the
  // descriptor is closed.
  Result<FileDescriptor> lockPublishTurn() const;
  // The turn, with the generation file read.
  Status takePublishTurn();
  void releasePublishTurn();
  Status writeGeneration();
  Status markCommitPending();
  Status markWriting();
  Status markPublished();
  mode_t copyMode() const;
  // The live file's group.
  std::optional<gid_t> copyGroup() const;
  // Whether the copy or generation file `st` has the mode and group its readers call for.
  bool hasCopyAccess(const struct stat& st) const;
  // The pages the last commit wrote, from its frames of the log, into the copy.
  Status copyChangedPages();
  // The whole committed store into the copy: in place, or into a new copy when the copy's
  // readers are not the ones they should be.
  Status copyWhole();
  // `bytes` into a new copy (and generation file, when its readers changed too) renamed over it.
  Status replaceCopy(const unsigned char* bytes, std::size_t size);
  // Copies earlier versions' publishes left behind.
  void removeLeftovers();
  // After a writer's commit (or its failure), with the turn held: publishes the commit's pages
  // when it changed any, and gives the turn back.
  Status publishCommitted(bool isCommitted);
  // Outside a transaction: brings the copy up to what is committed when a publish broke off.
  Status publishCopy();
  // Outside a transaction: writes the copy whole (its group follows the live file's).
  Status publishWhole();
  // SQLite's WAL hook: notes where a commit left the log.
  static int onWalCommit(void* impl, sqlite3* db, const char* name, int frames);

  // An older store brought to today's rules before a writer's first connection
  // (store_upgrade.cpp): the users' folder for its owner, and live files others could open
  // made anew.
  Status upgradeOlderStore();
  // Live files that others than their owner may open get new inodes, the log merged first.
  Status replaceOpenLiveFiles();

  // Runs one operation (or a caller's transaction) under the lock, in a transaction.
  Status run(TransactionMode mode, const std::function<Status()>& body);
  // Commits (or rolls back, for a failed `result`) the transaction `body` ran in, and publishes.
  Status endTransaction(bool outermost, TransactionMode mode, Status result);

  // Helpers for the bodies; they run inside run().
  Status checkKey(std::int64_t id, const std::string& path);
  Result<std::optional<std::pair<std::int64_t, std::string>>> findChild(std::int64_t parent,
                                                                        std::string_view name);
  struct Resolved {
    std::int64_t id;
    std::string path;
  };
  Result<Resolved> resolve(std::int64_t start, const std::string& startPath,
                           const std::vector<std::string>& parts);
  Result<bool> hasSubkeys(std::int64_t id);
  Status deleteBelow(std::int64_t id, bool includeSelf);

  // Machine hive only: the path of the protected subtree as stored, if one is set.
  Result<std::optional<std::string>> protectedSubtree();
  Result<std::shared_ptr<Hive>> openProtected();
  // A writer's open of a machine store that records no protection: moves the subtree the
  // installed list declares when the store holds it, before anything is published from the
  // store. False when nothing may be published (root without the list).
  Result<bool> adoptDeclaredProtection();
  // Hive::protectSubtree's work, while nothing is published from this hive.
  Status moveToProtected(std::string_view subpath, const std::vector<std::string>& parts,
                         const Key& machineRoot, gid_t readers);
  // Creates the protected part's file, or mends its mode and group.
  Status makeProtectedFile(gid_t readers);
};

}  // namespace platform::registry
