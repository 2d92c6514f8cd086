/*
 * Opens SQLite connections, turns SQLite's failures into Status values and wraps prepared
 * statements. A failed prepare goes through sqliteError, which joins the text of sqliteErrorText
 * to the number of win32FromSqlite; both consult the connection's last error. The page cache limit
 * is the one setting shared between threads, read at each open.
 */
#include "platform/sqlite_statement.h"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

namespace platform::sqlite {

namespace {
std::atomic<std::size_t> pageCacheKibibytes{0};
}  // namespace

// A failed open returns its code with whatever handle SQLite left in `db`, which the caller still
// has to close.
int openConnection(const char* path, sqlite3** db, int flags, const char* vfs) {
  // Has an effect only before SQLite's first use in the process, which this is.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  const int rc = sqlite3_open_v2(path, db, flags, vfs);
  const std::size_t kibibytes = pageCacheKibibytes.load();
  // An in-memory database lives in its cache: only a file's cache is capped.
  if (rc == SQLITE_OK && kibibytes > 0 && std::strcmp(path, ":memory:") != 0 && path[0] != '\0') {
    const std::string pragma = "PRAGMA cache_size=-" + std::to_string(kibibytes);
    // Touches no file and fails only for a closed connection: the default cache is no fault.
    (void)sqlite3_exec(*db, pragma.c_str(), nullptr, nullptr, nullptr);
  }
  return rc;
}

void setPageCacheLimit(std::size_t kibibytes) { pageCacheKibibytes = kibibytes; }

std::uint32_t win32FromSqlite(sqlite3* db, int rc, const ErrorCodes& codes) {
  // Extended codes keep the primary one in their low byte: SQLITE_IOERR_READ, 266, is 10 + 256 and
  // lands on SQLITE_IOERR.
  switch (rc & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return win32::kAccessDenied;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return win32::kBusy;
    case SQLITE_NOMEM:
      return win32::kNotEnoughMemory;
    case SQLITE_FULL:
      return win32::kDiskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return codes.corrupt;
    case SQLITE_TOOBIG:
      return win32::kInvalidParameter;
    case SQLITE_ERROR:
    case SQLITE_SCHEMA:
      return codes.generic;
    case SQLITE_CANTOPEN: {
      // The system's reason (missing folder, no right) says more than SQLite's.
      const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
      return err != 0 ? win32FromErrno(err) : win32::kFileNotFound;
    }
    case SQLITE_IOERR: {
      const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
      return err != 0 ? win32FromErrno(err) : codes.ioFailed;
    }
    default:
      return win32::kInternalError;
  }
}

std::string sqliteErrorText(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // "unable to open database file" alone does not tell a missing right from a missing folder.
  const int primary = rc & 0xff;
  // The system's errno is read for these two codes alone, since after another failure it may be
  // left from an earlier one.
  const int err = db != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)
                      ? sqlite3_system_errno(db)
                      : 0;
  if (err != 0) {
    text += ": ";
    text += std::strerror(err);
  }
  return text;
}

// Call it before anything else uses `db`: the next call on the connection may replace the error it
// reads.
Status sqliteError(sqlite3* db, int rc, std::string_view what, const ErrorCodes& codes) {
  std::string message(what);
  message += ": ";
  message += sqliteErrorText(db, rc);
  return Status::error(win32FromSqlite(db, rc, codes), std::move(message));
}

// Compiles the first statement in `sql` and ignores what follows it. The length is passed along,
// so `sql` needs no terminating zero.
Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql, std::string_view what,
                                     const ErrorCodes& codes, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqliteError(db, rc, what, codes);
  }
  return Statement(stmt);
}

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

// The statement held until now moves to `other` and is finalized with it; moving onto itself
// changes nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  std::swap(stmt_, other.stmt_);
  return *this;
}

std::string Statement::columnText(int i) const {
  // The text is fetched before its size, because a conversion to text can change the byte count.
  // NULL and an empty text both come back empty.
  const auto* text = sqlite3_column_text(stmt_, i);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

// The span points into SQLite's own memory: copy the bytes before the next step, reset or
// finalize.
std::span<const std::uint8_t> Statement::columnBlob(int i) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
  return bytes == nullptr ? std::span<const std::uint8_t>() : std::span(bytes, size);
}

}  // namespace platform::sqlite
