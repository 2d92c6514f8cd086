#include "platform/registry/readers_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/file_descriptor.h"
#include "platform/group_id.h"
#include "platform/registry/hive_impl.h"
#include "platform/registry/store_file.h"

namespace platform::registry {
namespace {

constexpr mode_t kCopyMode = 0644;
constexpr mode_t kProtectedCopyMode = 0640;
// Bytes 18 and 19 of an SQLite file: 2 for a WAL database, 1 for a rollback-journal one. The
// copy is read without side files, so it must not claim a log.
constexpr off_t kFormatVersionOffset = 18;

std::filesystem::path lockPath(const std::filesystem::path& live) {
  return live.parent_path() / (live.stem().string() + "-readers.lock");
}

std::string userNameOf(uid_t uid) {
  const auto entry = userById(uid);
  return entry ? entry->name : "uid " + std::to_string(uid);
}

// A file URI that opens `path` immutable: no lock and no side file, however the file is named.
std::string immutableUri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri + "?immutable=1";
}

bool isNewer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::filesystem::path readersCopyPath(const std::filesystem::path& live) {
  return live.parent_path() / (live.stem().string() + "-readers.db");
}

Status Hive::Impl::openCopy() {
  closeConnection();
  const std::filesystem::path copy = readersCopyPath(file);
  struct stat st {};
  if (::stat(copy.c_str(), &st) != 0) {
    if (errno != ENOENT) return Status::fromErrno(errno, "inspect " + copy.string());
    return Status::error(win32::kAccessDenied,
                         "cannot read the " + describe() + ": its copy for other users, " +
                             copy.string() +
                             ", has not been published yet (any write by the store's owner "
                             "publishes it)");
  }
  if (::faccessat(AT_FDCWD, copy.c_str(), R_OK, AT_EACCESS) != 0) {
    if (!isProtectedPart) return Status::fromErrno(errno, "open " + copy.string());
    return Status::error(win32::kAccessDenied, "this part of HKEY_LOCAL_MACHINE (" + copy.string() +
                                                   ") may be read by " + userNameOf(st.st_uid) +
                                                   " and the group " + groupNameById(st.st_gid) +
                                                   " only");
  }
  int rc = sqlite::openConnection(immutableUri(copy).c_str(), &conn.db,
                                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (rc != SQLITE_OK) {
    Status s = sqliteError(rc, "open the copy " + copy.string() + " of");
    closeConnection();
    return s;
  }
  sqlite3_extended_result_codes(conn.db, 1);
  openedCopy = {st.st_dev, st.st_ino};
  readsCopy = true;
  present = true;
  writable = false;
  return Status::ok();
}

Status Hive::Impl::refreshCopy() {
  if (!readsCopy) return Status::ok();
  struct stat st {};
  // Without a copy in place the one opened stays the newest there is.
  if (::stat(readersCopyPath(file).c_str(), &st) != 0) return Status::ok();
  if (std::pair(st.st_dev, st.st_ino) == openedCopy) return Status::ok();
  return openCopy();
}

Status Hive::Impl::publishCopy() {
  if (!hasReadersCopy() || !writable || !present || readsCopy) return Status::ok();
  if (isProtectedPart && machineTransaction &&
      machineTransaction->load() == std::this_thread::get_id()) {
    isPublishPending = true;
    return Status::ok();
  }
  if (copyHolds > 0) {
    isPublishPending = true;
    return Status::ok();
  }
  const std::filesystem::path copy = readersCopyPath(file);
  auto failed = [&](const Status& why) {
    return Status::error(win32::kRegistryIoFailed,
                         "the change is stored, but the copy other users read (" + copy.string() +
                             ") is not up to date: " + why.message());
  };
  const std::filesystem::path lock = lockPath(file);
  FileDescriptor turn(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!turn) return failed(Status::fromErrno(errno, "open " + lock.string()));
  if (Status s = checkOwnFile(turn, lock); !s) return failed(s);
  while (::flock(turn.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failed(Status::fromErrno(errno, "lock " + lock.string()));
  }
  struct stat live {};
  if (::stat(file.c_str(), &live) != 0) {
    return failed(Status::fromErrno(errno, "inspect " + file.string()));
  }

  std::string temporary =
      (file.parent_path() / ("." + copy.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return failed(Status::fromErrno(errno, "create a file beside " + copy.string()));
  auto publish = [&]() -> Status {
    if (Status s =
            setModeAndGroup(fd, temporary, isProtectedPart ? kProtectedCopyMode : kCopyMode,
                            live.st_gid == ::getegid() ? std::nullopt : std::optional(live.st_gid));
        !s) {
      return s;
    }
    Connection target;
    int rc = sqlite::openConnection(temporary.c_str(), &target.db,
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(target.db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr,
                        nullptr, nullptr);
    }
    if (rc != SQLITE_OK)
      return sqlite::sqliteError(target.db, rc, "open " + temporary, kErrorCodes);
    // Page by page, so that the ids of keys the readers hold stay valid in the copy.
    sqlite3_backup* backup = sqlite3_backup_init(target.db, "main", conn.db, "main");
    if (backup == nullptr) {
      return sqlite::sqliteError(target.db, sqlite3_errcode(target.db), "copy", kErrorCodes);
    }
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return sqlite::sqliteError(target.db, rc, "copy", kErrorCodes);
    const unsigned char rollbackFormat[2] = {1, 1};
    if (::pwrite(fd.get(), rollbackFormat, sizeof rollbackFormat, kFormatVersionOffset) != 2 ||
        ::fdatasync(fd.get()) != 0) {
      return Status::fromErrno(errno, "write " + temporary);
    }
    if (::rename(temporary.c_str(), copy.c_str()) != 0) {
      return Status::fromErrno(errno, "rename " + temporary + " to " + copy.string());
    }
    return Status::ok();
  };
  Status s = publish();
  if (!s) {
    (void)::unlink(temporary.c_str());  // a half-made copy no reader has seen
    return failed(s);
  }
  return Status::ok();
}

Status Hive::Impl::publishDeferred() {
  if (!protectedHive) return Status::ok();
  Impl& part = *protectedHive->impl_;
  std::scoped_lock lock(part.mutex);
  if (!part.isPublishPending) return Status::ok();
  part.isPublishPending = false;
  return part.publishCopy();
}

Status Hive::Impl::narrowLiveFiles() {
  if (!hasReadersCopy() || !writable || readsCopy) return Status::ok();
  struct stat live {};
  if (::stat(file.c_str(), &live) != 0) return Status::fromErrno(errno, "inspect " + file.string());
  if (live.st_uid != ::geteuid()) return Status::ok();
  // Stores made before the copy existed let every user open (and lock) the live files.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (Status s = narrowStoreFile(file.string() + suffix, kLiveStoreMode); !s) return s;
  }
  return Status::ok();
}

Status Hive::Impl::keepCopyCurrent() {
  if (!hasReadersCopy() || !writable || readsCopy) return Status::ok();
  struct stat live {};
  if (::stat(file.c_str(), &live) != 0) return Status::fromErrno(errno, "inspect " + file.string());
  // A writer that ended between its commit and its copy left the copy behind the log.
  struct stat copy {};
  struct stat log {};
  if (::stat(readersCopyPath(file).c_str(), &copy) == 0) {
    const struct stat& changed = ::stat((file.string() + "-wal").c_str(), &log) == 0 ? log : live;
    if (!isNewer(changed.st_mtim, copy.st_mtim)) return Status::ok();
  }
  return publishCopy();
}

}  // namespace platform::registry
