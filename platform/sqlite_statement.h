#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/status.h"

namespace platform::sqlite {

// The Win32 numbers a store gives the SQLite failures that mean something of its own.
struct ErrorCodes {
  std::uint32_t corrupt;   // a damaged or foreign file
  std::uint32_t generic;   // SQLITE_ERROR and SQLITE_SCHEMA
  std::uint32_t ioFailed;  // an I/O error whose system error is not known
};

// One table for every store: the system's errno where SQLite kept one, else the code above.
std::uint32_t win32FromSqlite(sqlite3* db, int rc, const ErrorCodes& codes);
// SQLite's text for a failure, followed by the system's reason where SQLite kept one.
std::string sqliteErrorText(sqlite3* db, int rc);
// "`what`: <sqliteErrorText>" with the number of win32FromSqlite.
Status sqliteError(sqlite3* db, int rc, std::string_view what, const ErrorCodes& codes);

// sqlite3_open_v2 for every store of the process. The first call switches off SQLite's
// memory statistics, which nothing reads and which take a process-wide lock on every allocation.
// A connection to a file gets the page cache set by setPageCacheLimit.
int openConnection(const char* path, sqlite3** db, int flags, const char* vfs = nullptr);

// The page cache of each connection to a file opened from now on: at most `kibibytes` (0:
// SQLite's own default, 2 MiB). Safe from any thread.
void setPageCacheLimit(std::size_t kibibytes);

// Calls `attempt` (which answers an SQLite code) again, `pause` apart, while it answers
// SQLITE_BUSY and `deadline` has not passed: for the steps SQLite refuses at once, without
// waiting in the busy handler. Answers the last code.
template <typename Attempt>
int retryWhileBusy(std::chrono::steady_clock::time_point deadline,
                   std::chrono::milliseconds pause, Attempt attempt) {
  for (;;) {
    const int rc = attempt();
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(pause);
  }
}

// A prepared statement; move-only, finalized by the destructor.
class Statement {
 public:
  // Prepares `sql` on `db`; the error names `what` (with SQLite's own reason).
  static Result<Statement> prepare(sqlite3* db, std::string_view sql, std::string_view what,
                                   const ErrorCodes& codes, unsigned flags = 0);

  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

  void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  // Bound bytes are not copied: the caller keeps them until the statement is stepped and reset.
  void bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  void bindBlob(int index, const void* bytes, std::size_t size) {
    // A zero-length blob must not be bound as NULL: NOT NULL columns refuse it.
    sqlite3_bind_blob64(stmt_, index, size == 0 ? "" : bytes, size, SQLITE_STATIC);
  }
  int step() { return sqlite3_step(stmt_); }
  // Ready for the next step, with no bindings.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::int64_t columnInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string columnText(int i) const;
  std::span<const std::uint8_t> columnBlob(int i) const;

 private:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace platform::sqlite
