/*
 * Keeps registry trees in SQLite files: a machine store, a store per user, and a separate store
 * for a protected part of the machine tree. Hive::Impl checks, makes and opens a store, and its
 * run() puts the work of keys into transactions that may nest. A Key is a hive, a row id and a
 * path. Key methods that take a subpath first decide whether it falls in the protected part, then
 * work in the hive that holds it. Names are looked up by a case-folded form and reported as first
 * stored. Registry opens the hives on first use.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "platform/file_descriptor.h"
#include "platform/group_id.h"
#include "platform/per_user_folder.h"
#include "platform/registry/encoding.h"
#include "platform/registry/hive_impl.h"
#include "platform/registry/readers_copy.h"
#include "platform/registry/store_file.h"
#include "platform/registry/user_file_ids.h"

namespace platform::registry {
namespace {

// Serves twice: as SQLite's wait for a locked store, and as the deadline for repeating the switch
// to WAL in openDatabase().
constexpr int kBusyTimeoutMs = 10000;
// Windows limits keys to 512 levels; the limit also bounds the recursive deletes.
constexpr std::size_t kMaxDepth = 512;
// Others may list and enter the store directory but not write to it, so readers reach the files
// while only the owner adds or removes them.
constexpr mode_t kStoreDirMode = 0755;

// May be run again on a store that has its layout: it creates what is missing and ignores the two
// rows if they exist. Row 1 is the root key, which has no parent. UNIQUE(parent, fold) allows one
// child per folded name, whatever its case. AUTOINCREMENT keeps SQLite from giving a deleted key's
// id to a new key, so a Key still open on a deleted one cannot land on another. A table or index
// added here must be added to hasLayout() too.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL,
  fold TEXT NOT NULL,
  seq INTEGER NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS vals_by_seq ON vals(key, seq);
INSERT OR IGNORE INTO meta(name, value) VALUES('format', 1);
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, NULL, '', '');
)sql";

// Upper-case mapping of one code point for the letters whose case the store ignores.
char32_t foldCodePoint(char32_t c) {
  // The results are stored in the fold columns and compared there, so a changed mapping would no
  // longer find names stored under the old one.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
  // Small and capital letters lie 0x20 apart here: 0xE9 becomes 0xC9. 0xF7 is the division sign
  // and would otherwise turn into the multiplication sign, 0xD7.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  // The capital of this letter lies outside the block; subtracting 0x20 would give 0xDF, a
  // different letter.
  if (c == 0xFF) return 0x178;
  // Capitals have even numbers in this range, so 0x101 becomes 0x100. 0x131, the dotless i, is no
  // partner of 0x130 and stays as it is.
  if (c >= 0x100 && c <= 0x137) return (c & 1) && c != 0x131 ? c - 1 : c;
  // In these two ranges the capitals are the odd numbers: 0x13A becomes 0x139, and 0x17E becomes
  // 0x17D.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
  if (c >= 0x14A && c <= 0x177) return (c & 1) ? c - 1 : c;
  // 0x3C2 is the sigma used at the end of a word. Subtracting 0x20 would give 0x3A2, which is no
  // letter; mapped to 0x3A3 it matches the ordinary sigma, 0x3C3.
  if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0x3A3 : c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  // These letters lie 0x50 above their capitals: 0x451 becomes 0x401.
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

// The length limit counts UTF-16 units, as Windows does, not the bytes of the UTF-8 text. An
// overlong name is refused rather than cut.
Status checkValueName(std::string_view name) {
  if (!isValidUtf8(name)) return invalidName("value name", name, "not valid UTF-8");
  if (utf16Length(name) > kMaxValueNameLength) {
    return invalidName("value name", name, "longer than 16383 characters");
  }
  return Status::ok();
}

// An empty base is the root, and gets no leading backslash: "" and "A" give "A", "A" and "B" give
// "A\B".
std::string joinPath(const std::string& base, std::string_view name) {
  if (base.empty()) return std::string(name);
  return base + "\\" + std::string(name);
}

// Tells "nothing there" apart from "there, but refused". Callers look at exists first; status has
// a meaning for them only when it is true.
struct FileCheck {
  bool exists = false;
  Status status;
};

// A store directory or file must not be a link and, unless it is the machine store, must belong to
// the user whose settings it holds and be writable by nobody else: the users' folder is shared,
// and another user could otherwise plant a file there.
FileCheck checkOwned(const std::filesystem::path& path, bool wantDirectory, uid_t owner) {
  struct stat st {};
  // lstat looks at the entry itself, so a link fails the type test below even when it points to a
  // proper file or directory.
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return {};
    return {true, Status::fromErrno(err, "inspect " + path.string())};
  }
  bool typeOk = wantDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!typeOk) {
    return {true, Status::error(win32::kAccessDenied,
                                "refusing registry store " + path.string() + ": not a " +
                                    (wantDirectory ? "directory" : "regular file"))};
  }
  // 022 are the write bits of group and others: mode 0755 passes, while 0775 leaves 020 and is
  // refused.
  if (st.st_uid != owner || (st.st_mode & 022) != 0) {
    return {true, Status::error(win32::kAccessDenied,
                                "refusing registry store " + path.string() + ": owned by uid " +
                                    std::to_string(st.st_uid) + " with mode " +
                                    std::to_string(st.st_mode & 07777) + ", expected owner uid " +
                                    std::to_string(owner) + " and no write access for others")};
  }
  return {true, Status::ok()};
}

Status makeDirectory(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    // Something already at the path, perhaps made by another process a moment ago, counts as
    // success and keeps its mode; the mode is set only on a directory made here.
    if (errno == EEXIST) return Status::ok();
    return Status::fromErrno(errno, "create directory " + path.string());
  }
  // mkdir applies the umask; the mode here is deliberate, and set on a descriptor of what mkdir
  // made, never through a link put in its place.
  FileDescriptor made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made || ::fchmod(made.get(), mode) != 0) {
    return Status::fromErrno(errno, "set mode of " + path.string());
  }
  return Status::ok();
}

// The store directory and any missing folder above it (a fresh CORVANE_ROOT).
Status makeStoreDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  // Folders above the store get the default mode under the umask. Only the store directory itself
  // is given kStoreDirMode.
  if (!dir.parent_path().empty()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return Status::fromErrno(ec.value(), "create directory " + dir.parent_path().string());
  return makeDirectory(dir, kStoreDirMode);
}

// The group of a user's files: its primary group, or ours for a uid without an entry.
gid_t fileGroup(uid_t uid) {
  const gid_t group = primaryGroupOf(uid);
  return group == static_cast<gid_t>(-1) ? ::getegid() : group;
}

// Tells whether the user can get into the folder, or into its nearest existing ancestor when the
// folder is yet to be made: for /a/b/c with only /a present, /a is tested. The walk up uses the
// process's own ids; the final test uses the user's effective ids.
bool userReaches(std::filesystem::path folder, std::pair<uid_t, gid_t> ids) {
  while (::access(folder.c_str(), F_OK) != 0 && folder.has_relative_path()) {
    folder = folder.parent_path();
  }
  UserFileIds as(ids);
  // If the ids cannot be taken, the answer is true. openUser() then sets fileIds, and later uses
  // of the files are refused with an access error instead of going ahead as root.
  return !as.isActive() || ::faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) == 0;
}

bool isPermissionError(const Status& status) { return status.code() == win32::kAccessDenied; }

}  // namespace

Status invalidName(std::string_view what, std::string_view name, std::string_view why) {
  return Status::error(win32::kInvalidParameter,
                       std::string(what) + " \"" + std::string(name) + "\": " + std::string(why));
}

// Empty parts are dropped, so "\A\\B\" gives A and B. An empty path gives an empty list, which
// callers read as the starting key itself. Names are checked here before they reach the database.
Result<std::vector<std::string>> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes path.size() so that the last part is taken like the others; after it, start
  // becomes size + 1 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty()) {
      if (!isValidUtf8(part)) return invalidName("key name in", path, "not valid UTF-8");
      if (utf16Length(part) > kMaxKeyNameLength) {
        return invalidName("key name in", path, "a name is longer than 255 characters");
      }
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  if (parts.size() > kMaxDepth) return invalidName("key path", path, "more than 512 levels");
  return parts;
}

std::string rootName(Root root) {
  return root == Root::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// "hklm\Software" gives LocalMachine and "Software"; a bare root name gives an empty rest. When
// the result is false, neither output has been touched.
bool parseRootName(std::string_view fullPath, Root& root, std::string& rest) {
  std::size_t end = fullPath.find('\\');
  std::string head = foldName(fullPath.substr(0, end));
  if (head == "HKEY_LOCAL_MACHINE" || head == "HKLM") {
    root = Root::LocalMachine;
  } else if (head == "HKEY_CURRENT_USER" || head == "HKCU") {
    root = Root::CurrentUser;
  } else {
    return false;
  }
  rest = end == std::string_view::npos ? std::string() : std::string(fullPath.substr(end + 1));
  return true;
}

// Gives the form in which key and value names are stored for lookup and compared. Both paths below
// must agree on ASCII letters, because "a" has to match the same way whether or not the rest of
// the name is ASCII.
std::string foldName(std::string_view utf8) {
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    return out;
  }
  std::u16string units = utf8ToUtf16(utf8);
  // Halves of surrogate pairs are passed over: folding them one at a time could break the pair.
  // Characters beyond the 16-bit range therefore keep their case.
  for (char16_t& unit : units) {
    if (unit < 0xD800 || unit > 0xDFFF) unit = static_cast<char16_t>(foldCodePoint(unit));
  }
  return utf16ToUtf8(units);
}

// Divides a path as splitPath() does, but folds the names and checks neither their encoding nor
// their length, so it has no failure to report.
std::vector<std::string> foldedPathParts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(foldName(path.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

// ---------------------------------------------------------------------------------------------

Status Hive::Impl::prepareUserDirectory() {
  // Leaves a folder that already passes the ownership check alone. Otherwise it makes the store
  // directory if needed, then the shared parent, then the user's own folder, since each lies
  // inside the one before.
  const std::filesystem::path usersDir = dir / "users";
  const std::filesystem::path userDir = file.parent_path();
  FileCheck check = checkOwned(userDir, true, *userId);
  if (check.exists && check.status) return check.status;
  // Only the store's owner adds users' folders, so no user can create (and block) another's.
  struct stat st {};
  if (::lstat(usersDir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Status::fromErrno(errno, "inspect " + usersDir.string());
    if (Status s = makeStoreDirectory(dir); !s) return s;
  }
  if (Status s = prepareSharedParent(usersDir); !s) return s;
  if (Status s = preparePerUserFolder(usersDir, *userId); !s) return s;
  // The same rule is applied again to what now stands there, so the caller is not told of success
  // for a folder that connect() would refuse.
  return checkOwned(userDir, true, *userId).status;
}

// Gives reads a store that holds only the root key, kept in memory, so the rest of the code needs
// no special case for a missing file. With present false, run() looks for the real file before
// each outermost transaction. writable is cleared too, so a caller that wants writes must set it
// afterwards.
Status Hive::Impl::openEmpty() {
  closeConnection();
  int rc = sqlite::openConnection(":memory:", &conn.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                  nullptr);
  if (rc != SQLITE_OK) return sqliteError(rc, "open an empty store");
  present = false;
  writable = false;
  return exec(kSchema, "create an empty store");
}

// The caller sets writable first, since it chooses the open mode; create has no effect without it.
// An existing connection is closed before the new one is opened.
Status Hive::Impl::openDatabase(bool create) {
  closeConnection();
  UserFileIds ids(fileIds);
  if (!ids.isActive())
    return Status::error(win32::kAccessDenied, "cannot use " + file.string() + " as its user");
  // SQLite's own mutex is left out because the hive's mutex is held around the use of the
  // connection. When root works under a user's ids, links in the path are refused as well.
  int flags = SQLITE_OPEN_NOMUTEX | (fileIds ? SQLITE_OPEN_NOFOLLOW : 0);
  if (writable) {
    flags |= SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  } else {
    flags |= SQLITE_OPEN_READONLY;
  }
  int rc = sqlite::openConnection(file.c_str(), &conn.db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Status s = sqliteError(rc, "open");
    closeConnection();
    return s;
  }
  sqlite3_extended_result_codes(conn.db, 1);
  sqlite3_busy_timeout(conn.db, kBusyTimeoutMs);
  present = true;
  hasWritten = false;
  // A reader stops here, because the journal mode and the layout can only be set with write
  // access.
  if (!writable) return Status::ok();

  // Keep the -wal and -shm files when the last writer closes: readers without write access to
  // the directory cannot create them, and SQLite needs them to read a WAL database.
  int persist = 1;
  sqlite3_file_control(conn.db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Each commit names the log's frames it ended at, which the readers' copy takes its pages
  // from; the hook takes the place of SQLite's automatic checkpoint (see publishCommitted).
  if (hasReadersCopy()) sqlite3_wal_hook(conn.db, &Impl::onWalCommit, this);
  // The switch to WAL was seen refused at once ("database is locked") while another process
  // opened a store it had just made: it is tried again for as long as a write waits.
  rc = sqlite::retryWhileBusy(
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs),
      std::chrono::milliseconds(5), [&] {
        return sqlite3_exec(conn.db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                            nullptr, nullptr);
      });
  if (rc != SQLITE_OK) return sqliteError(rc, "configure");
  // An opener that only asks leaves the files as they are: the layout is written only when part
  // of it is missing (a new file, or one an older version made).
  auto isLaidOut = hasLayout();
  if (!isLaidOut) return isLaidOut.status();
  if (*isLaidOut) return Status::ok();
  // The write lock is taken before anything is created. If two processes both find the layout
  // incomplete, the second waits, and the schema then finds nothing left to do.
  if (Status s = exec("BEGIN IMMEDIATE;", "initialise"); !s) return s;
  Status s = exec(kSchema, "initialise");
  if (s) s = exec("COMMIT;", "initialise");
  if (!s) {
    (void)exec("ROLLBACK;", "initialise");  // the failure above is what the caller needs
    return s;
  }
  hasWritten = true;
  return Status::ok();
}

// Answers without writing. The number 4 stands for the three tables and one index of kSchema and
// must change with them: a part missing from this test would not be added to an older store that
// lacks it.
Result<bool> Hive::Impl::hasLayout() {
  // Every table and index of kSchema, then the rows it adds; the second query needs the tables.
  static constexpr std::string_view kParts =
      "SELECT count(*) = 4 FROM sqlite_master WHERE (type = 'table' AND name IN ('meta', 'keys', "
      "'vals')) OR (type = 'index' AND name = 'vals_by_seq')";
  static constexpr std::string_view kRows =
      "SELECT EXISTS(SELECT 1 FROM meta WHERE name = 'format') AND "
      "EXISTS(SELECT 1 FROM keys WHERE id = 1 AND parent IS NULL)";
  for (std::string_view sql : {kParts, kRows}) {
    auto stmt =
        Statement::prepare(conn.db, sql, "inspect the layout of " + describe(), kErrorCodes);
    if (!stmt) return stmt.status();
    const int rc = sqlite3_step(stmt->get());
    if (rc != SQLITE_ROW) return sqliteError(rc, "inspect the layout");
    // Returning at the first missing part keeps the second query from being prepared against
    // tables that do not exist.
    if (sqlite3_column_int(stmt->get(), 0) == 0) return false;
  }
  return true;
}

// The order matters: folders first, then the file with its mode and owner, then SQLite, and the
// readers' copy last, when there is a database to publish. A failure can leave writable set, so
// callers close the connection and fall back to openEmpty() where they go on.
Status Hive::Impl::createStore() {
  if (userId) {
    if (Status s = prepareUserDirectory(); !s) return s;
  } else {
    if (Status s = makeStoreDirectory(dir); !s) return s;
    // Users' hives live below; make their folder now, while the directory's owner is here.
    if (Status s = prepareSharedParent(dir / "users"); !s) return s;
  }
  // openDatabase() opens for writing and creating only when this is set.
  writable = true;
  {
    // Made with its mode and owner before SQLite opens it; SQLite gives the -wal and -shm it
    // makes the same mode and owner.
    UserFileIds ids(fileIds);
    // True when the file is for another user but is made under the process's own ids. The owner
    // and group must then be given explicitly; under fileIds the file belongs to the user from the
    // start.
    const bool isHandedOver = userId && !fileIds && ::geteuid() != *userId;
    Status made =
        !ids.isActive()
            ? Status::error(win32::kAccessDenied, "cannot use " + file.string() + " as its user")
        : isHandedOver ? createStoreFile(file, kLiveStoreMode, fileGroup(*userId), *userId)
                       : createStoreFile(file, kLiveStoreMode);
    if (!made && ::access(file.c_str(), F_OK) != 0) return made;  // else made meanwhile
  }
  if (Status s = replaceOpenLiveFiles(); !s) return s;
  if (Status s = openDatabase(true); !s) return s;
  return publishCopy();
}

// Predicts whether the store could be made, without making anything: it climbs to the nearest
// folder that exists and asks for write and search permission there. With /a/b/machine.db and only
// /a present, /a decides. For a relative path the climb ends at the current directory.
bool Hive::Impl::mayMakeStore() const {
  for (std::filesystem::path folder = file.parent_path();; folder = folder.parent_path()) {
    const std::filesystem::path probe = folder.empty() ? "." : folder;
    if (::access(probe.c_str(), F_OK) == 0) {
      return ::faccessat(AT_FDCWD, probe.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    }
    // The empty path and the file system's root have no parent to go on to, so the loop must stop
    // at them.
    if (folder.empty() || folder == folder.parent_path()) return false;
  }
}

// Called with the mutex held. An existing file is opened, through the readers' copy where this
// user may not use the live files. A missing one depends on the hive: the protected part stays
// empty, the machine store waits for the first write, and a user's store is made at once.
Status Hive::Impl::connect() {
  if (userId) {
    FileCheck dirCheck = checkOwned(file.parent_path(), true, *userId);
    if (dirCheck.exists && !dirCheck.status && ::geteuid() == 0) {
      // Root moves a folder planted by another user aside instead of being denied by it.
      if (Status s = prepareUserDirectory(); !s) return s;
      dirCheck = checkOwned(file.parent_path(), true, *userId);
    }
    // For anyone but root, and for root if the new folder fails too, a folder of the wrong owner
    // or mode ends the open before a file in it is touched.
    if (dirCheck.exists && !dirCheck.status) return dirCheck.status;
    if (dirCheck.exists) {
      FileCheck fileCheck = checkOwned(file, false, *userId);
      if (fileCheck.exists && !fileCheck.status) return fileCheck.status;
    }
  }
  struct stat live {};
  if (::stat(file.c_str(), &live) == 0) {
    // Other users read the published copy, never the live files (a store made before the copy
    // existed stays readable as it is until its owner next opens it).
    if (hasReadersCopy() && ::geteuid() != 0 && ::geteuid() != live.st_uid) {
      // The live files are tried only if the copy could not be opened, does not exist, and the
      // live file is readable. In other cases the outcome of openCopy() stands, so its error is
      // not hidden by a second attempt.
      Status copied = openCopy();
      if (copied || ::access(readersCopyPath(file).c_str(), F_OK) == 0 ||
          ::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0) {
        return copied;
      }
    }
    // Must come before openDatabase(), which opens the file for reading or writing according to
    // it.
    writable = ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0;
    // Before SQLite opens a file: an older store let every user open them.
    if (Status s = upgradeOlderStore(); !s) return s;
    if (!writable) {
      // A reader without write access cannot recreate the companion files of a WAL database;
      // SQLite would then report a failed write, which misleads.
      for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path companion = file.string() + suffix;
        if (::access(companion.c_str(), F_OK) != 0) {
          return Status::error(win32::kAccessDenied,
                               "cannot read the " + describe() + ": " + companion.string() +
                                   " is missing, and only a user who may write the store can "
                                   "make it again (any cvreg command run by that user will)");
        }
      }
    }
    if (Status s = openDatabase(false); !s) return s;
    auto mayPublish = adoptDeclaredProtection();
    if (!mayPublish) return mayPublish.status();
    // A failure here is reported by the next write, which publishes again.
    if (*mayPublish) (void)publishCopy();
    return Status::ok();
  }
  // errno still belongs to the stat above, so no other call may come between them.
  if (errno != ENOENT) return Status::fromErrno(errno, "inspect " + file.string());
  if (isProtectedPart) {
    // Only Registry::protectSubtree makes it, with its mode.
    whyNotCreated = "its protected part " + file.string() + " has not been made";
    return openEmpty();
  }
  if (!userId) {
    // openEmpty() clears writable, so the prediction of mayMakeStore() has to be stored after it.
    // Opening the machine hive thus makes no file; run() makes the store at the first write.
    if (Status s = openEmpty(); !s) return s;
    isMadeOnWrite = true;
    writable = mayMakeStore();
    if (!writable) whyNotCreated = "cannot create " + dir.string() + ": permission denied";
    return Status::ok();
  }
  Status s = createStore();
  if (s) return s;
  // Closes whatever the failed attempt opened. A permission error is kept as the reason for
  // refusing later writes; other errors fail the open.
  closeConnection();
  // Another user's store that does not exist yet, or a directory this process may not write:
  // reads see an empty root, writes are refused.
  if (isPermissionError(s)) {
    whyNotCreated = s.message();
    return openEmpty();
  }
  return s;
}

// Runs body in a transaction: the outermost call begins a real one, and a call from inside a body
// gets a savepoint. The mutex is held throughout, so other threads wait for the whole body. An
// error returned by body undoes its changes, and the other Hive::Impl methods report failures that
// way.
Status Hive::Impl::run(TransactionMode mode, const std::function<Status()>& body) {
  std::scoped_lock lock(mutex);
  // Only the outermost call may refresh or reconnect. Doing so deeper down would replace the
  // connection under a running transaction.
  if (depth == 0 && present) {
    if (Status s = refreshCopy(); !s) return s;
  } else if (depth == 0) {
    // The store may have been created since this hive was opened.
    if (::access(file.c_str(), F_OK) == 0) {
      if (Status s = connect(); !s) return s;
    } else if (mode == TransactionMode::Write && isMadeOnWrite && writable) {
      if (Status made = createStore(); !made) {
        // openEmpty() clears writable, so later writes are refused with the reason saved here
        // while the file is still missing. If another process makes the store, the access test
        // above finds it and connects.
        closeConnection();
        (void)openEmpty();  // reads go on seeing an empty root; the failure is the answer
        whyNotCreated = made.message();
        return made;
      }
      isMadeOnWrite = false;
    }
  }
  // Making a user's folder above needs root's own ids; the user's files, the user's.
  UserFileIds ids(depth == 0 ? fileIds : std::nullopt);
  if (!ids.isActive()) {
    return Status::error(win32::kAccessDenied, "cannot use " + file.string() + " as its user");
  }
  // Comes after the reconnect above, which may have changed writable in either direction.
  if (mode == TransactionMode::Write && !writable) {
    return Status::error(
        win32::kAccessDenied,
        "the " + describe() + (present ? " is read-only for this user" : readOnlyText()));
  }
  const bool outermost = depth == 0;
  // IMMEDIATE takes the write lock at the start, where SQLite can wait for it; a transaction that
  // has already read may be refused at once when it tries to write. Nested savepoints can share
  // the name op because SQLite resolves it to the innermost one.
  std::string_view begin =
      outermost ? (mode == TransactionMode::Write ? "BEGIN IMMEDIATE" : "BEGIN") : "SAVEPOINT op";
  if (Status s = stepOnce(begin, "begin a transaction"); !s) return s;
  ++depth;
  Status result = body();
  --depth;
  return endTransaction(outermost, mode, std::move(result));
}

// Commits when result is a success and the commit works; otherwise it rolls back and returns the
// first failure. For a nested call, ROLLBACK TO undoes the changes but leaves the savepoint open,
// so it is released as well.
Status Hive::Impl::endTransaction(bool outermost, TransactionMode mode, Status result) {
  if (result) {
    // A commit and the publish of its pages take their turn together, so that the copy follows
    // the commits one by one, in their order.
    const bool publishes = outermost && mode == TransactionMode::Write && publishesCopy();
    Status turn = publishes ? takePublishTurn() : Status::ok();
    if (publishes && turn) turn = markCommitPending();
    // Without its turn the commit is not attempted: the failure becomes the result, and the code
    // below rolls the changes back.
    if (!turn) {
      releasePublishTurn();
      result = std::move(turn);
    } else {
      walFrames = 0;
      // A read transaction becomes a write one when a savepoint inside it writes.
      const bool isWriting = outermost && sqlite3_txn_state(conn.db, "main") == SQLITE_TXN_WRITE;
      // isWriting was read before this step, because once COMMIT has run there is no transaction
      // left to ask about. Releasing a savepoint makes nothing durable, so it does not count as
      // written.
      Status s = stepOnce(outermost ? "COMMIT" : "RELEASE op", "commit");
      if (s && isWriting) hasWritten = true;
      if (publishes) {
        Status published = publishCommitted(static_cast<bool>(s));
        // The commit stands by now and cannot be undone. A failed publish is still returned as the
        // error of the write, though the store holds the change.
        if (s) return published ? result : published;
      }
      if (s) return result;
      // A failed commit takes the same way out as a failed body, and is rolled back below.
      result = std::move(s);
    }
  }
  // The transaction's own failure is what the caller must see; a failing rollback only means
  // SQLite has already rolled back.
  if (outermost) {
    (void)stepOnce("ROLLBACK", "roll back");
  } else {
    (void)stepOnce("ROLLBACK TO op", "roll back");
    (void)stepOnce("RELEASE op", "roll back");
  }
  return result;
}

// An open Key holds only an id, and its row may have been deleted since, by this process or
// another. Methods call it inside their own transaction, so the answer holds until that
// transaction ends.
Status Hive::Impl::checkKey(std::int64_t id, const std::string& path) {
  auto stmt = prepare("SELECT 1 FROM keys WHERE id = ?1");
  if (!stmt) return stmt.status();
  Use use(*stmt);
  use.bind(1, id);
  int rc = use.step();
  if (rc == SQLITE_ROW) return Status::ok();
  if (rc == SQLITE_DONE) {
    return Status::error(win32::kKeyDeleted, "key " + rootName(root) +
                                                 (path.empty() ? "" : "\\" + path) +
                                                 " has been deleted since it was opened");
  }
  return sqliteError(rc, "look up a key");
}

// A failed status means the database could not answer, while an empty optional means there is no
// such child. The name returned is the stored spelling, which may differ in case from the one
// asked for.
Result<std::optional<std::pair<std::int64_t, std::string>>> Hive::Impl::findChild(
    std::int64_t parent, std::string_view name) {
  auto stmt = prepare("SELECT id, name FROM keys WHERE parent = ?1 AND fold = ?2");
  if (!stmt) return stmt.status();
  Use use(*stmt);
  use.bind(1, parent);
  use.bind(2, foldName(name));
  int rc = use.step();
  if (rc == SQLITE_ROW) {
    return std::optional<std::pair<std::int64_t, std::string>>(
        std::pair(use.integer(0), use.text(1)));
  }
  if (rc == SQLITE_DONE) return std::optional<std::pair<std::int64_t, std::string>>();
  return sqliteError(rc, "look up a key");
}

// Follows parts one level at a time from start; an empty list gives start itself. The path is
// built from stored names: if the key was created as "Software", asking for "SOFTWARE" gives
// "Software". It must run inside a transaction, or a level could vanish between two steps.
Result<Hive::Impl::Resolved> Hive::Impl::resolve(std::int64_t start, const std::string& startPath,
                                                 const std::vector<std::string>& parts) {
  // Checked apart from the walk so that a starting key deleted meanwhile is reported as deleted,
  // not as a missing subkey.
  if (Status s = checkKey(start, startPath); !s) return s;
  Resolved at{start, startPath};
  for (const std::string& part : parts) {
    auto child = findChild(at.id, part);
    if (!child) return child.status();
    if (!child->has_value()) {
      return Status::error(win32::kFileNotFound, "key " + rootName(root) + "\\" +
                                                     joinPath(at.path, part) + " does not exist");
    }
    at.id = (*child)->first;
    at.path = joinPath(at.path, (*child)->second);
  }
  return at;
}

Result<bool> Hive::Impl::hasSubkeys(std::int64_t id) {
  auto stmt = prepare("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  if (!stmt) return stmt.status();
  Use use(*stmt);
  use.bind(1, id);
  int rc = use.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqliteError(rc, "look up subkeys");
}

// With includeSelf false the key's own row stays, but its values go with the rest. The caller
// provides the transaction that joins the two statements.
Status Hive::Impl::deleteBelow(std::int64_t id, bool includeSelf) {
  // One statement per table over the whole subtree; with the transaction around it the tree
  // disappears in one step for every other reader.
  static constexpr std::string_view kDeleteValues =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
      "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
      "DELETE FROM vals WHERE key IN tree";
  static constexpr std::string_view kDeleteKeys =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
      "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
      "DELETE FROM keys WHERE id IN tree AND (?2 OR id <> ?1)";
  // Values go first: both statements find the subtree through the keys table, and once the keys
  // were gone the values of the deeper ones could no longer be found.
  for (std::string_view sql : {kDeleteValues, kDeleteKeys}) {
    auto stmt = prepare(sql);
    if (!stmt) return stmt.status();
    Use use(*stmt);
    use.bind(1, id);
    use.bind(2, static_cast<std::int64_t>(includeSelf));
    int rc = use.step();
    if (rc != SQLITE_DONE) return sqliteError(rc, "delete a key tree");
  }
  return Status::ok();
}

// Reads the path recorded in the store itself, so a subtree protected by another process is seen
// at the next call. No row means nothing is protected, which is not an error.
Result<std::optional<std::string>> Hive::Impl::protectedSubtree() {
  std::optional<std::string> subtree;
  Status s = run(TransactionMode::Read, [&]() -> Status {
    auto stmt = prepare("SELECT value FROM meta WHERE name = ?1");
    if (!stmt) return stmt.status();
    Use use(*stmt);
    use.bind(1, kProtectedMetaName);
    int rc = use.step();
    if (rc == SQLITE_ROW) subtree = use.text(0);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? Status::ok()
                                                 : sqliteError(rc, "read the protected subtree");
  });
  if (!s) return s;
  return subtree;
}

// Opened on first use and then kept. A failure is not kept, so the next call tries again. The lock
// order is this hive first, then the part; taking them the other way round elsewhere could
// deadlock.
Result<std::shared_ptr<Hive>> Hive::Impl::openProtected() {
  std::scoped_lock lock(mutex);
  if (protectedHive) return protectedHive;
  auto impl = std::make_unique<Impl>();
  impl->root = Root::LocalMachine;
  impl->dir = dir;
  impl->file = dir / kProtectedFileName;
  // Set before connect(), which then answers a missing file with an empty store instead of making
  // one.
  impl->isProtectedPart = true;
  {
    std::scoped_lock partLock(impl->mutex);
    if (Status s = impl->connect(); !s) return s;
  }
  protectedHive = std::shared_ptr<Hive>(new Hive(std::move(impl)));
  return protectedHive;
}

// ---------------------------------------------------------------------------------------------

// Closing the last connection checkpoints into the hive's files: as their user, like every use.
Hive::Impl::~Impl() {
  UserFileIds ids(fileIds);
  closeConnection();
}

Hive::Hive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }
Hive::~Hive() = default;

Result<std::shared_ptr<Hive>> Hive::openMachine(const std::filesystem::path& dir) {
  auto impl = std::make_unique<Impl>();
  impl->root = Root::LocalMachine;
  impl->dir = dir;
  impl->file = dir / "machine.db";
  // Made before it connects: an older store is brought to today's protection on the way.
  auto hive = std::shared_ptr<Hive>(new Hive(std::move(impl)));
  std::scoped_lock lock(hive->impl_->mutex);
  if (Status s = hive->impl_->connect(); !s) return s;
  return hive;
}

// For uid 1000 the file is users/1000/user.db below dir. Setting userId makes connect() apply the
// ownership checks and create the store at once if it is missing.
Result<std::shared_ptr<Hive>> Hive::openUser(const std::filesystem::path& dir, uid_t uid) {
  auto impl = std::make_unique<Impl>();
  impl->root = Root::CurrentUser;
  impl->dir = dir;
  impl->file = dir / "users" / std::to_string(uid) / "user.db";
  impl->userId = uid;
  // Root uses the files in the user's folder as the user, wherever the user can reach them
  // (where it cannot, it cannot put anything there either).
  if (::geteuid() == 0 && uid != 0 && userReaches(dir, {uid, fileGroup(uid)})) {
    impl->fileIds = std::pair(uid, fileGroup(uid));
  }
  // The lock refers to the Impl, which stays at its address when the pointer moves into the Hive.
  // Declared after impl, it is released before a failed open destroys the mutex.
  Impl& ref = *impl;
  std::scoped_lock lock(ref.mutex);
  if (Status s = ref.connect(); !s) return s;
  return std::shared_ptr<Hive>(new Hive(std::move(impl)));
}

// Takes the effective uid, so a process that has switched its ids gets the settings of the user it
// acts as.
Result<std::shared_ptr<Hive>> Hive::openCurrentUser(const std::filesystem::path& dir) {
  return openUser(dir, ::geteuid());
}

Root Hive::root() const { return impl_->root; }
const std::filesystem::path& Hive::file() const { return impl_->file; }

// Waits while another thread is in a transaction on this hive. For a machine store not yet made,
// the answer is the prediction from mayMakeStore().
bool Hive::isWritable() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->writable;
}

bool Hive::isProtectedPart() const { return impl_->isProtectedPart; }

std::string Hive::readOnlyText() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->readOnlyText();
}

// Touches no rows: the root's id is fixed. Write access to a machine store that does not exist yet
// is granted if it could be made, and the file appears with the first write. The key shares
// ownership of the hive.
Result<Key> Hive::rootKey(Access access) {
  if (access == Access::Write && !isWritable()) {
    return Status::error(win32::kAccessDenied, "open " + rootName(impl_->root) +
                                                   " for writing: the " + impl_->describe() +
                                                   readOnlyText());
  }
  return Key(shared_from_this(), kRootId, "", access);
}

Status Hive::transaction(TransactionMode mode, const std::function<Status()>& body) {
  return impl_->run(mode, body);
}

// ---------------------------------------------------------------------------------------------

namespace {

Status notOpen() { return Status::error(win32::kInvalidHandle, "the registry key is not open"); }

}  // namespace

std::string Key::fullPath() const {
  if (!hive_) return std::string();
  std::string full = rootName(hive_->root());
  if (!path_.empty()) full += "\\" + path_;
  return full;
}

// Access is judged by the store, not by this key, so a key opened for reading can give a subkey
// for writing. An empty subpath opens the same key again.
Result<Key> Key::openSubkey(std::string_view subpath, Access access) const {
  if (!hive_) return notOpen();
  auto parts = splitPath(subpath);
  if (!parts) return parts.status();
  auto route = protectedRoute(*parts, access);
  if (!route) return route.status();
  if (*route) return openRouted(**route, access);
  return openHere(*parts, access);
}

// Looks in the protected hive first, which holds the subtree under its full path. When the key is
// missing there, the ordinary machine store is asked whether the top key exists at all.
Result<Key> Key::openRouted(const Route& route, Access access) const {
  auto root = route.hive->rootKey(Access::Read);
  if (!root) return root.status();
  auto target = splitPath(route.path);
  if (!target) return target.status();
  auto opened = root->openHere(*target, access);
  if (opened || opened.status().code() != win32::kFileNotFound) return opened;
  // A subtree protected while it held nothing has its top key in the protected hive only from
  // the first write below it; until then the stand-in says whether the key is there (empty),
  // and names the key that is missing.
  if (auto top = root->openHere(route.top, Access::Read);
      top || top.status().code() != win32::kFileNotFound) {
    // The protected hive has the top key, so what is missing below it is missing, and the first
    // answer stands.
    return opened;
  }
  auto machineRoot = hive_->rootKey(Access::Read);
  if (!machineRoot) return machineRoot.status();
  auto standIn = machineRoot->openHere(*target, Access::Read);
  if (!standIn) return standIn.status();
  if (!route.isTop) return opened;  // below the top only the protected hive answers
  if (access == Access::Read) return standIn;
  // A writer gets the key where its values belong, never the stand-in everyone reads.
  auto partRoot = route.hive->rootKey(Access::Write);
  if (!partRoot) return partRoot.status();
  // Opening the empty top key for writing thus creates it in the protected hive, though the caller
  // only asked to open it.
  return partRoot->createHere(*target, access, nullptr);
}

// Opens the key in this hive without looking for a protected part. Access is checked once and kept
// in the new Key; the lookup itself is a read transaction even for Access::Write. It expects hive_
// to be set.
Result<Key> Key::openHere(const std::vector<std::string>& parts, Access access) const {
  if (access == Access::Write && !hive_->isWritable()) {
    std::string subpath;
    for (const auto& part : parts) subpath = joinPath(subpath, part);
    return Status::error(win32::kAccessDenied, "open " + joinPath(fullPath(), subpath) +
                                                   " for writing: the " + hive_->impl_->describe() +
                                                   hive_->readOnlyText());
  }
  Hive::Impl& impl = *hive_->impl_;
  std::optional<Key> key;
  Status s = impl.run(Hive::TransactionMode::Read, [&]() -> Status {
    auto at = impl.resolve(id_, path_, parts);
    if (!at) return at.status();
    key = Key(hive_, at->id, at->path, access);
    return Status::ok();
  });
  if (!s) return s;
  return *key;
}

// Gives the protected subtree and the full target path, both split, or nothing if no subtree is
// protected here.
Result<std::optional<Key::ProtectedPaths>> Key::protectedPaths(
    const std::vector<std::string>& parts, Access intent) const {
  Hive::Impl& impl = *hive_->impl_;
  // The protected hive must answer for its own keys: they have the same paths as the subtree, and
  // would otherwise be routed back to it.
  if (impl.root != Root::LocalMachine || impl.isProtectedPart) {
    return std::optional<ProtectedPaths>();
  }
  auto here = splitPath(path_);
  if (!here) return here.status();
  here->insert(here->end(), parts.begin(), parts.end());
  auto subtree = impl.protectedSubtree();
  if (!subtree) return subtree.status();
  // A write is the moment to put a declared protection in force, before data lands in the open
  // store. The subtree is read again because that call may have recorded one.
  if (!*subtree && intent == Access::Write) {
    if (Status s = protectDeclared(*here); !s) return s;
    subtree = impl.protectedSubtree();
    if (!subtree) return subtree.status();
  }
  if (!*subtree) return std::optional<ProtectedPaths>();
  auto top = splitPath(**subtree);
  if (!top) return top.status();
  ProtectedPaths paths{std::move(**subtree), std::move(*top), std::move(*here)};
  return std::optional<ProtectedPaths>(std::move(paths));
}

Result<std::optional<Key::Route>> Key::protectedRoute(const std::vector<std::string>& parts,
                                                      Access intent) const {
  auto paths = protectedPaths(parts, intent);
  if (!paths) return paths.status();
  if (!*paths) return std::optional<Route>();
  return protectedRoute(std::move(**paths));
}

// Gives a route if the target is the protected top key or lies below it, ignoring case. With top
// A\B, the target a\b\C has a route and A has none, since A stays in the machine store.
Result<std::optional<Key::Route>> Key::protectedRoute(ProtectedPaths paths) const {
  auto& [subtree, top, target] = paths;
  if (target.size() < top.size()) return std::optional<Route>();
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (foldName(target[i]) != foldName(top[i])) return std::optional<Route>();
  }
  auto hive = hive_->impl_->openProtected();
  if (!hive) return hive.status();
  // A braced list is evaluated from left to right, so the sizes are compared before top is moved
  // away.
  Route route{std::move(*hive), "", target.size() == top.size(), std::move(top)};
  for (const auto& part : target) route.path = joinPath(route.path, part);
  return std::optional<Route>(std::move(route));
}

// The reverse of protectedRoute(): answers when the target lies strictly above the protected top.
// With top A\B, the target A qualifies and A\B does not. The root, with no parts, lies above too.
std::optional<std::string> Key::protectedBelow(const ProtectedPaths& paths) {
  const auto& [subtree, top, target] = paths;
  if (target.size() >= top.size()) return std::nullopt;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (foldName(target[i]) != foldName(top[i])) return std::nullopt;
  }
  return subtree;
}

Result<Key> Key::createSubkey(std::string_view subpath, Access access, bool* created) const {
  if (!hive_) return notOpen();
  auto parts = splitPath(subpath);
  if (!parts) return parts.status();
  if (access_ != Access::Write) {
    return Status::error(win32::kAccessDenied, "create " + joinPath(fullPath(), subpath) +
                                                   ": the parent key was opened for reading");
  }
  auto route = protectedRoute(*parts, Access::Write);
  if (!route) return route.status();
  if (!*route) return createHere(*parts, access, created);
  // The top key stands in the machine store as well, so that enumerations show it.
  const std::vector<std::string>& top = (*route)->top;
  auto machineRoot = hive_->rootKey(Access::Write);
  if (!machineRoot) return machineRoot.status();
  if (auto standIn = machineRoot->openHere(top, Access::Read); !standIn) {
    if (standIn.status().code() != win32::kFileNotFound) return standIn.status();
    if (auto made = machineRoot->createHere(top, Access::Read, nullptr); !made) {
      return made.status();
    }
  }
  auto root = (*route)->hive->rootKey(Access::Write);
  if (!root) return root.status();
  auto target = splitPath((*route)->path);
  if (!target) return target.status();
  return root->createHere(*target, access, created);
}

// Follows the levels that exist and inserts the missing ones in one transaction, so a failure
// leaves no half-made path. With A present, A\B\C adds B and C. created speaks of the last level,
// is set on success only, and may be null.
Result<Key> Key::createHere(const std::vector<std::string>& parts, Access access,
                            bool* created) const {
  Hive::Impl& impl = *hive_->impl_;
  std::optional<Key> key;
  bool wasCreated = false;
  Status s = impl.run(Hive::TransactionMode::Write, [&]() -> Status {
    if (Status c = impl.checkKey(id_, path_); !c) return c;
    std::int64_t id = id_;
    std::string path = path_;
    for (const std::string& part : parts) {
      auto child = impl.findChild(id, part);
      if (!child) return child.status();
      if (child->has_value()) {
        id = (*child)->first;
        path = joinPath(path, (*child)->second);
        wasCreated = false;
        continue;
      }
      auto stmt = impl.prepare("INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
      if (!stmt) return stmt.status();
      Use use(*stmt);
      use.bind(1, id);
      use.bind(2, part);
      use.bind(3, foldName(part));
      int rc = use.step();
      if (rc != SQLITE_DONE) return impl.sqliteError(rc, "create key " + joinPath(path, part));
      // Read straight after the insert on the same connection, before another insert can change
      // it. It becomes the parent of the next level.
      id = sqlite3_last_insert_rowid(impl.conn.db);
      path = joinPath(path, part);
      wasCreated = true;
    }
    key = Key(hive_, id, path, access);
    return Status::ok();
  });
  if (!s) return s;
  if (created) *created = wasCreated;
  return *key;
}

// Subkeys are counted in the order of their folded names: b, A and c give A at index 0. Each call
// reads afresh, so a subkey added or deleted between calls shifts the indexes; subkeyNames() gives
// one consistent list.
Result<std::string> Key::subkeyAt(std::uint32_t index) const {
  if (!hive_) return notOpen();
  Hive::Impl& impl = *hive_->impl_;
  std::string name;
  Status s = impl.run(Hive::TransactionMode::Read, [&]() -> Status {
    if (Status c = impl.checkKey(id_, path_); !c) return c;
    auto stmt =
        impl.prepare("SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    if (!stmt) return stmt.status();
    Use use(*stmt);
    use.bind(1, id_);
    use.bind(2, static_cast<std::int64_t>(index));
    int rc = use.step();
    if (rc == SQLITE_ROW) {
      name = use.text(0);
      return Status::ok();
    }
    // Past the end there is a code of its own, so a caller counting upwards can tell the end from
    // a failure.
    if (rc == SQLITE_DONE) {
      return Status::error(win32::kNoMoreItems, "key " + fullPath() + " has no subkey at index " +
                                                    std::to_string(index));
    }
    return impl.sqliteError(rc, "enumerate subkeys of " + fullPath());
  });
  if (!s) return s;
  return name;
}

// Values come in the order in which they were first set, not by name. Gaps left in seq by deleted
// values do not matter, because the index counts rows.
Result<Value> Key::valueAt(std::uint32_t index) const {
  if (!hive_) return notOpen();
  Hive::Impl& impl = *hive_->impl_;
  Value value;
  Status s = impl.run(Hive::TransactionMode::Read, [&]() -> Status {
    if (Status c = impl.checkKey(id_, path_); !c) return c;
    auto stmt = impl.prepare(
        "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY seq LIMIT 1 OFFSET ?2");
    if (!stmt) return stmt.status();
    Use use(*stmt);
    use.bind(1, id_);
    use.bind(2, static_cast<std::int64_t>(index));
    int rc = use.step();
    if (rc == SQLITE_ROW) {
      value = Value{use.text(0), static_cast<std::uint32_t>(use.integer(1)), use.blob(2)};
      return Status::ok();
    }
    if (rc == SQLITE_DONE) {
      return Status::error(win32::kNoMoreItems,
                           "key " + fullPath() + " has no value at index " + std::to_string(index));
    }
    return impl.sqliteError(rc, "enumerate values of " + fullPath());
  });
  if (!s) return s;
  return value;
}

Result<std::vector<std::string>> Key::subkeyNames() const {
  if (!hive_) return notOpen();
  Hive::Impl& impl = *hive_->impl_;
  std::vector<std::string> names;
  Status s = impl.run(Hive::TransactionMode::Read, [&]() -> Status {
    if (Status c = impl.checkKey(id_, path_); !c) return c;
    auto stmt = impl.prepare("SELECT name FROM keys WHERE parent = ?1 ORDER BY fold");
    if (!stmt) return stmt.status();
    Use use(*stmt);
    use.bind(1, id_);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) names.push_back(use.text(0));
    return rc == SQLITE_DONE ? Status::ok()
                             : impl.sqliteError(rc, "enumerate subkeys of " + fullPath());
  });
  if (!s) return s;
  return names;
}

// One statement in one read transaction, so names, types and data belong to the same state of the
// key, unlike a series of valueAt() calls.
Result<std::vector<Value>> Key::values() const {
  if (!hive_) return notOpen();
  Hive::Impl& impl = *hive_->impl_;
  std::vector<Value> values;
  Status s = impl.run(Hive::TransactionMode::Read, [&]() -> Status {
    if (Status c = impl.checkKey(id_, path_); !c) return c;
    auto stmt = impl.prepare("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY seq");
    if (!stmt) return stmt.status();
    Use use(*stmt);
    use.bind(1, id_);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
      values.push_back(Value{use.text(0), static_cast<std::uint32_t>(use.integer(1)), use.blob(2)});
    }
    return rc == SQLITE_DONE ? Status::ok()
                             : impl.sqliteError(rc, "enumerate values of " + fullPath());
  });
  if (!s) return s;
  return values;
}

// Both queries run in one transaction, so the counts and maxima fit together. Name lengths are in
// UTF-16 units, data sizes in bytes.
Result<KeyInfo> Key::info() const {
  if (!hive_) return notOpen();
  Hive::Impl& impl = *hive_->impl_;
  KeyInfo info;
  Status s = impl.run(Hive::TransactionMode::Read, [&]() -> Status {
    if (Status c = impl.checkKey(id_, path_); !c) return c;
    auto keys = impl.prepare("SELECT name FROM keys WHERE parent = ?1");
    if (!keys) return keys.status();
    {
      Use use(*keys);
      use.bind(1, id_);
      int rc;
      while ((rc = use.step()) == SQLITE_ROW) {
        ++info.subkeyCount;
        info.maxSubkeyNameLength = std::max(info.maxSubkeyNameLength,
                                            static_cast<std::uint32_t>(utf16Length(use.text(0))));
      }
      if (rc != SQLITE_DONE) return impl.sqliteError(rc, "inspect " + fullPath());
    }
    auto vals = impl.prepare("SELECT name, length(data) FROM vals WHERE key = ?1");
    if (!vals) return vals.status();
    Use use(*vals);
    use.bind(1, id_);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
      ++info.valueCount;
      info.maxValueNameLength =
          std::max(info.maxValueNameLength, static_cast<std::uint32_t>(utf16Length(use.text(0))));
      info.maxValueDataSize =
          std::max(info.maxValueDataSize, static_cast<std::uint32_t>(use.integer(1)));
    }
    return rc == SQLITE_DONE ? Status::ok() : impl.sqliteError(rc, "inspect " + fullPath());
  });
  if (!s) return s;
  return info;
}

// The name in the result has its stored spelling. A missing value and a deleted key give different
// codes, because the key is checked first.
Result<Value> Key::getValue(std::string_view name) const {
  if (!hive_) return notOpen();
  if (Status s = checkValueName(name); !s) return s;
  Hive::Impl& impl = *hive_->impl_;
  Value value;
  Status s = impl.run(Hive::TransactionMode::Read, [&]() -> Status {
    if (Status c = impl.checkKey(id_, path_); !c) return c;
    auto stmt = impl.prepare("SELECT name, type, data FROM vals WHERE key = ?1 AND fold = ?2");
    if (!stmt) return stmt.status();
    Use use(*stmt);
    use.bind(1, id_);
    use.bind(2, foldName(name));
    int rc = use.step();
    if (rc == SQLITE_ROW) {
      value = Value{use.text(0), static_cast<std::uint32_t>(use.integer(1)), use.blob(2)};
      return Status::ok();
    }
    if (rc == SQLITE_DONE) {
      return Status::error(win32::kFileNotFound, "value \"" + std::string(name) + "\" of key " +
                                                     fullPath() + " does not exist");
    }
    return impl.sqliteError(rc, "read value \"" + std::string(name) + "\" of " + fullPath());
  });
  if (!s) return s;
  return value;
}

// A new value gets the highest seq of its key plus one: after 1, 2 and 3 it gets 4. If the folded
// name exists, only type and data change. The bytes are stored as given, with no check that they
// suit the type.
Status Key::setValue(std::string_view name, std::uint32_t type,
                     std::span<const std::uint8_t> data) const {
  if (!hive_) return notOpen();
  if (Status s = checkValueName(name); !s) return s;
  if (access_ != Access::Write) {
    return Status::error(win32::kAccessDenied, "set value \"" + std::string(name) + "\" of " +
                                                   fullPath() + ": the key was opened for reading");
  }
  Hive::Impl& impl = *hive_->impl_;
  return impl.run(Hive::TransactionMode::Write, [&]() -> Status {
    // Nothing in the vals table ties a row to an existing key, so without this check a value could
    // be stored under a deleted key's id.
    if (Status c = impl.checkKey(id_, path_); !c) return c;
    // A replaced value keeps its name and its place in the enumeration order.
    auto stmt = impl.prepare(
        "INSERT INTO vals(key, fold, seq, name, type, data) VALUES(?1, ?2, "
        "(SELECT COALESCE(MAX(seq), 0) + 1 FROM vals WHERE key = ?1), ?3, ?4, ?5) "
        "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (!stmt) return stmt.status();
    Use use(*stmt);
    use.bind(1, id_);
    use.bind(2, foldName(name));
    use.bind(3, name);
    use.bind(4, static_cast<std::int64_t>(type));
    use.bind(5, data);
    int rc = use.step();
    return rc == SQLITE_DONE
               ? Status::ok()
               : impl.sqliteError(rc, "set value \"" + std::string(name) + "\" of " + fullPath());
  });
}

Status Key::deleteValue(std::string_view name) const {
  if (!hive_) return notOpen();
  if (Status s = checkValueName(name); !s) return s;
  if (access_ != Access::Write) {
    return Status::error(win32::kAccessDenied, "delete value \"" + std::string(name) + "\" of " +
                                                   fullPath() + ": the key was opened for reading");
  }
  Hive::Impl& impl = *hive_->impl_;
  return impl.run(Hive::TransactionMode::Write, [&]() -> Status {
    if (Status c = impl.checkKey(id_, path_); !c) return c;
    auto stmt = impl.prepare("DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    if (!stmt) return stmt.status();
    Use use(*stmt);
    use.bind(1, id_);
    use.bind(2, foldName(name));
    int rc = use.step();
    if (rc != SQLITE_DONE) {
      return impl.sqliteError(rc, "delete value \"" + std::string(name) + "\" of " + fullPath());
    }
    // DELETE succeeds even if it matches no row, so the number of changed rows tells whether the
    // value existed.
    if (sqlite3_changes(impl.conn.db) == 0) {
      return Status::error(win32::kFileNotFound, "value \"" + std::string(name) + "\" of key " +
                                                     fullPath() + " does not exist");
    }
    return Status::ok();
  });
}

// Refuses a key that has subkeys, unlike deleteTree(). An empty subpath is refused as well,
// because it would name this key itself.
Status Key::deleteSubkey(std::string_view subpath) const {
  if (!hive_) return notOpen();
  auto parts = splitPath(subpath);
  if (!parts) return parts.status();
  if (parts->empty()) {
    return Status::error(win32::kInvalidParameter,
                         "delete a subkey of " + fullPath() + ": no subkey name given");
  }
  if (access_ != Access::Write) {
    return Status::error(win32::kAccessDenied, "delete " + joinPath(fullPath(), subpath) +
                                                   ": the parent key was opened for reading");
  }
  auto route = protectedRoute(*parts, Access::Write);
  if (!route) return route.status();
  if (!*route) return deleteHere(*parts, false);
  return deleteProtected(**route, false);
}

Status Key::deleteProtected(const Route& route, bool isTree) const {
  auto root = route.hive->rootKey(Access::Write);
  if (!root) return root.status();
  auto target = splitPath(route.path);
  if (!target) return target.status();
  Status removed = root->deleteHere(*target, isTree);
  if (!route.isTop || (!removed && removed.code() != win32::kFileNotFound)) return removed;
  auto machineRoot = hive_->rootKey(Access::Write);
  if (!machineRoot) return machineRoot.status();
  // The top key of a subtree protected while empty may stand in the machine hive alone.
  Status standIn = machineRoot->deleteHere(*target, isTree);
  return standIn.code() == win32::kFileNotFound && removed ? removed : standIn;
}

Status Key::deleteTree(std::string_view subpath) const {
  if (!hive_) return notOpen();
  auto parts = splitPath(subpath);
  if (!parts) return parts.status();
  if (access_ != Access::Write) {
    return Status::error(win32::kAccessDenied, "delete tree " + joinPath(fullPath(), subpath) +
                                                   ": the key was opened for reading");
  }
  auto paths = protectedPaths(*parts, Access::Write);
  if (!paths) return paths.status();
  // A tree that holds the protected subtree takes it along; that part goes first, so that a
  // caller who may not change it changes nothing.
  std::optional<std::string> below;
  if (*paths) {
    // Has to be worked out before the next call, which takes the paths over. At most one of the
    // two applies, since a target cannot lie both above the protected top and at or below it.
    below = protectedBelow(**paths);
    auto route = protectedRoute(std::move(**paths));
    if (!route) return route.status();
    if (*route) return deleteProtected(**route, true);
  }
  if (below) {
    auto hive = hive_->impl_->openProtected();
    if (!hive) return hive.status();
    auto root = (*hive)->rootKey(Access::Write);
    if (!root) return root.status();
    auto top = splitPath(*below);
    if (!top) return top.status();
    Status removed = root->deleteHere(*top, true);
    if (!removed && removed.code() != win32::kFileNotFound) return removed;
  }
  return deleteHere(*parts, true);
}

// Lookup, subkey test and deletion share one write transaction, so no subkey can appear between
// the test and the deletion. For a tree, an empty parts list clears the values and subkeys but
// leaves the key itself.
Status Key::deleteHere(const std::vector<std::string>& parts, bool isTree) const {
  Hive::Impl& impl = *hive_->impl_;
  return impl.run(Hive::TransactionMode::Write, [&]() -> Status {
    auto at = impl.resolve(id_, path_, parts);
    if (!at) return at.status();
    if (isTree) return impl.deleteBelow(at->id, !parts.empty());
    auto has = impl.hasSubkeys(at->id);
    if (!has) return has.status();
    if (*has) {
      return Status::error(win32::kAccessDenied, "delete key " + rootName(impl.root) + "\\" +
                                                     at->path + ": it has subkeys");
    }
    return impl.deleteBelow(at->id, true);
  });
}

// ---------------------------------------------------------------------------------------------

Registry::Registry(std::filesystem::path dir) : dir_(std::move(dir)) {}

// Hives are opened on first request and then shared. A failed open is not kept, so the next call
// tries again.
Result<std::shared_ptr<Hive>> Registry::hive(Root root) {
  {
    std::scoped_lock lock(mutex_);
    const std::shared_ptr<Hive>& slot = root == Root::LocalMachine ? machine_ : user_;
    if (slot) return slot;
  }
  // Opened without this registry's lock: a hive holds its own lock through a transaction whose
  // body may come back here, so holding both the other way round could deadlock. Of two threads
  // opening at once, the first to store its hive wins.
  auto opened = root == Root::LocalMachine ? Hive::openMachine(dir_) : Hive::openCurrentUser(dir_);
  if (!opened) return opened.status();
  std::scoped_lock lock(mutex_);
  std::shared_ptr<Hive>& slot = root == Root::LocalMachine ? machine_ : user_;
  // If another thread was faster, its hive is returned and the one opened here is dropped. That
  // one closes after mutex_ is released, because opened was declared before the lock.
  if (!slot) slot = std::move(*opened);
  return slot;
}

Result<Key> Registry::openKey(Root root, std::string_view subpath, Access access) {
  auto h = hive(root);
  if (!h) return h.status();
  // Read access is enough, because openSubkey() checks the requested access against the hive that
  // holds the key. Asking for write access here would refuse a writer of the protected part who
  // may not write the machine store.
  auto rootKey = (*h)->rootKey(Access::Read);
  if (!rootKey) return rootKey.status();
  return rootKey->openSubkey(subpath, access);
}

Result<Key> Registry::createKey(Root root, std::string_view subpath, Access access, bool* created) {
  auto h = hive(root);
  if (!h) return h.status();
  // Unlike in openKey(), write access is needed here, because createSubkey() refuses a parent
  // opened for reading.
  auto rootKey = (*h)->rootKey(Access::Write);
  if (!rootKey) return rootKey.status();
  return rootKey->createSubkey(subpath, access, created);
}

}  // namespace platform::registry
