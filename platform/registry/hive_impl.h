#pragma once

// The inside of a hive, shared by the files of the registry store: the store proper, the copy
// other users read, and the ids root takes on for a user's files. Not for use outside
// platform/registry.

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/registry/declared_protection.h"
#include "platform/registry/registry.h"
#include "platform/registry/store_file.h"
#include "platform/sqlite_statement.h"

namespace platform::registry {

constexpr sqlite::ErrorCodes kErrorCodes{win32::kRegistryCorrupt, win32::kRegistryCorrupt,
                                         win32::kRegistryIoFailed};

using sqlite::Statement;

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
  // Machine hive and its protected part: the thread inside the machine hive's outermost
  // transaction. The protected part's commits made in it publish their copy once, when it ends
  // (an import commits each value there on its own), rather than each.
  std::shared_ptr<std::atomic<std::thread::id>> machineTransaction;
  bool isPublishPending = false;  // a copy is owed at that end, or when the hold ends
  // Machine hive: while above 0 (a subtree moving out), a commit publishes nothing.
  int copyHolds = 0;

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
  Status openEmpty();
  Status prepareUserDirectory();

  // The readers' copy (readers_copy.cpp). Whether this hive keeps one: a user's hive is read by
  // its user alone.
  bool hasReadersCopy() const { return !userId; }
  // Connects a process that may not open the live files to the copy.
  Status openCopy();
  // Before a reader's outermost transaction: opens the newest copy when one was published.
  Status refreshCopy();
  // After a writer's commit: publishes what is committed, for the readers of the copy.
  Status publishCopy();
  // A writer's first connection: the live files for their owner only.
  Status narrowLiveFiles();
  // A writer's first connection: a current copy.
  Status keepCopyCurrent();
  // Machine hive, at the end of its outermost transaction: the protected part's owed copy.
  Status publishDeferred();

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
