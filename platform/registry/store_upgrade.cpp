// A machine store an older version left, brought to today's rules by the first writer that opens
// it, before SQLite opens any of its files.
//
// Older versions let every user open the live files ("machine.db" and its -wal and -shm 0644;
// "protected.db" and its side files 0640 for the readers' group). Narrowing their modes does not
// reach a descriptor opened before: through it a user goes on reading what root writes later and
// holds locks root's writers wait for (a read lock on byte 120 of the -shm stops every commit). So
// such files are never used again: the log is merged into the store file without taking a lock,
// the store file is copied into a new file of the owner alone, the old log and index are removed
// and the copy is renamed into place; SQLite then makes the -wal and -shm anew.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/file_io.h"
#include "platform/open_files.h"
#include "platform/per_user_folder.h"
#include "platform/registry/hive_impl.h"
#include "platform/registry/store_file.h"

namespace platform::registry {
namespace {

constexpr const char* kSideSuffixes[] = {"-wal", "-shm"};

// Whether the store file `file` or a side file of it lets others than its owner open it.
Result<bool> isOpenToOthers(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = file.string() + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Status::fromErrno(errno, "inspect " + path);
    }
    if ((st.st_mode & 077) != 0) return true;
  }
  return false;
}

// Whether process `pid` runs as this user by its real and effective uid. A set-uid program another
// user runs has that user's real uid, though its /proc entry belongs to root.
bool runsAsThisUser(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0;
    unsigned long effective = 0;
    return static_cast<bool>(ids >> real >> effective) && real == ::geteuid() &&
           effective == ::geteuid();
  }
  return false;
}

// A writer of an older version still running, whose later commits would go to files no one
// reads: a process, other than this one, that holds a lock on one of `files` (every open SQLite
// connection holds one on its store file and its -shm), runs as this user and has them open for
// writing. Any other holder's lock is left behind with the files. 0 when there is none.
pid_t otherWriterOf(const std::vector<struct stat>& files) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id;
    std::string kind;
    std::string mode;
    std::string access;
    std::string device;
    pid_t pid = 0;
    fields >> id >> kind;
    if (kind == "->") fields >> kind;  // a lock waited for
    fields >> mode >> access >> pid >> device;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long inode = 0;
    // Open file description locks show no process (-1); SQLite takes process locks.
    if (!fields || pid <= 0 || pid == ::getpid() ||
        std::sscanf(device.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) {
      continue;
    }
    const bool isOnStoreFile = std::any_of(files.begin(), files.end(), [&](const struct stat& st) {
      return major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino;
    });
    if (isOnStoreFile && runsAsThisUser(pid) && holdsForWriting(pid, files)) return pid;
  }
  return 0;
}

// Writes what the log of `file` holds into `file` itself. Another user's descriptor may hold any
// read lock on the store file or its index, so SQLite opens it on the VFS that takes no lock, in
// exclusive mode, which keeps the log's index in this process's memory and never maps the -shm.
// The caller holds the writers' turn, so nothing else writes meanwhile.
Status mergeLog(const std::filesystem::path& file) {
  Connection merge;
  int rc = sqlite::openConnection(
      file.c_str(), &merge.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
      "unix-none");
  if (rc == SQLITE_OK) {
    rc =
        sqlite3_exec(merge.db, "PRAGMA locking_mode=EXCLUSIVE; SELECT count(*) FROM sqlite_master;",
                     nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_wal_checkpoint_v2(merge.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = sqlite3_close(merge.db);
  if (rc == SQLITE_OK) {
    merge.db = nullptr;
    return Status::ok();
  }
  return sqlite::sqliteError(merge.db, rc, "merge the log of " + file.string() + " into it",
                             kErrorCodes);
}

// Copies the whole of `from` into `to`.
Status copyContent(const FileDescriptor& from, const std::filesystem::path& fromPath,
                   const FileDescriptor& to, const std::filesystem::path& toPath) {
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from.get(), buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::fromErrno(errno, "read " + fromPath.string());
    if (n == 0) return Status::ok();
    if (Status s =
            writeAllAt(to.get(), buffer.data(), static_cast<std::size_t>(n), at, toPath.string());
        !s) {
      return s;
    }
    at += n;
  }
}

}  // namespace

Status Hive::Impl::upgradeOlderStore() {
  if (!writable) return Status::ok();
  if (!userId && !isProtectedPart) {
    // A store made when the users' folder was world-writable gets the owner-only rule.
    if (Status s = prepareSharedParent(dir / "users"); !s) return s;
  }
  return replaceOpenLiveFiles();
}

Status Hive::Impl::replaceOpenLiveFiles() {
  if (!hasReadersCopy() || !writable || readsCopy) return Status::ok();
  struct stat live {};
  if (::lstat(file.c_str(), &live) != 0) {
    return Status::fromErrno(errno, "inspect " + file.string());
  }
  if (live.st_uid != ::geteuid()) return Status::ok();
  auto isOpen = isOpenToOthers(file);
  if (!isOpen || !*isOpen) return isOpen.status();
  // Another writer may be doing the same: the first one to hold the turn does it.
  auto turn = lockPublishTurn();
  if (!turn) return turn.status();
  isOpen = isOpenToOthers(file);
  if (!isOpen || !*isOpen) return isOpen.status();

  FileDescriptor old(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!old) return Status::fromErrno(errno, "open " + file.string());
  if (Status s = checkOwnFile(old, file); !s) return s;
  std::vector<struct stat> files(1);
  if (::fstat(old.get(), &files[0]) != 0) {
    return Status::fromErrno(errno, "inspect " + file.string());
  }
  for (const char* suffix : kSideSuffixes) {
    const std::filesystem::path side = file.string() + suffix;
    FileDescriptor fd(::open(side.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno != ENOENT) return Status::fromErrno(errno, "open " + side.string());
    if (!fd) continue;
    if (Status s = checkOwnFile(fd, side); !s) return s;
    if (::fstat(fd.get(), &files.emplace_back()) != 0) {
      return Status::fromErrno(errno, "inspect " + side.string());
    }
  }
  // Other users' locks, held in their own processes or in programs they run, are what this
  // upgrade leaves behind.
  if (const pid_t writer = otherWriterOf(files); writer != 0) {
    return Status::error(win32::kBusy, "cannot bring " + file.string() +
                                           " to today's modes: process " + std::to_string(writer) +
                                           " of this user, of an older version, still has it "
                                           "open for writing; end it first");
  }
  if (Status s = mergeLog(file); !s) return s;
  live = files[0];
  auto made = ReplacementFile::create(file, kLiveStoreMode, live.st_gid);
  if (!made) return made.status();
  if (Status s = copyContent(old, file, made->fd(), made->temporaryPath()); !s) return s;
  // The old log and index go before the new store comes in, which must not be read with them;
  // the merge left nothing in the log. Killed in between, the next writer starts again.
  for (const char* suffix : kSideSuffixes) {
    const std::string side = file.string() + suffix;
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) {
      return Status::fromErrno(errno, "remove " + side);
    }
  }
  return made->moveInPlace();
}

}  // namespace platform::registry
