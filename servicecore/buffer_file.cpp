/*
 * Reads, writes, locks, renames and removes buffer files through descriptors rather than by bare
 * path. Calls that open, remove or rename a file split its path into a folder and a name, open the
 * folder as a private folder, then act on the name relative to that descriptor. A BufferFile owns
 * at most one descriptor, with -1 meaning none, and its reads and writes carry their own offsets,
 * so no file position is shared between calls. Failures of its system calls go through fail(),
 * which must run before anything else can change errno.
 */
#include "servicecore/buffer_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/private_folder.h"

namespace brellix::logging {
namespace {

// The service's temp folder is 0755 (others read its status file); a buffer file is 0600.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0600;

// The room a write of this process finds on a disk: root may use the blocks kept for it.
std::uint64_t roomOf(const struct statvfs& disk) {
  // The effective user counts here, as it does for the kernel when it grants reserved blocks.
  const auto blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
  // Widened before multiplying, so the product is 64-bit: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(blocks) * disk.f_frsize;
}

// The folder of `path`, opened as a private folder, and the file's name in it.
platform::Result<platform::PrivateFolder> folderOf(const std::string& path, std::string& name) {
  // "/a/b/c.xml" gives the folder "/a/b" and the name "c.xml"; the name is set even when opening
  // the folder fails.
  const std::filesystem::path file(path);
  name = file.filename().string();
  return platform::PrivateFolder::open(file.parent_path(), kFolderMode);
}

}  // namespace

BufferFile::~BufferFile() { close(); }

// The source is left with -1, so its destructor closes nothing. The last error is not carried
// over.
BufferFile::BufferFile(BufferFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

BufferFile& BufferFile::operator=(BufferFile&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void BufferFile::fail(const char* call) {
  // Copied first, because building the message may itself change errno.
  const int error = errno;
  lastErrno_ = error;
  lastError_ = std::string(call) + " " + path_ + ": " + std::strerror(error);
}

void BufferFile::failWith(const char* call, int error) {
  // fail() takes its code from errno, so the given one is planted there.
  errno = error;
  fail(call);
}

bool BufferFile::open(const std::string& path, bool isTruncated) {
  close();
  path_ = path;
  std::string name;
  auto folder = folderOf(path, name);
  // Buffered items may hold what their senders consider private: readable by the owner only.
  auto file =
      folder ? folder->openFile(name, O_RDWR | O_CREAT | (isTruncated ? O_TRUNC : 0), kFileMode)
             : platform::Result<platform::FileDescriptor>(folder.status());
  if (!file) {
    // The status carries a platform code, while callers of lastErrno() expect errno values; a code
    // without a match here becomes EIO.
    const std::uint32_t code = file.status().code();
    lastErrno_ = code == platform::win32::kAccessDenied ? EACCES : EIO;
    if (code == platform::win32::kDiskFull) lastErrno_ = ENOSPC;
    lastError_ = "open " + file.status().toString();
    return false;
  }
  fd_ = file->release();
  return true;
}

bool BufferFile::openForReading(const std::string& path) {
  close();
  path_ = path;
  std::string name;
  auto folder = folderOf(path, name);
  auto file = folder ? folder->openFile(name, O_RDONLY)
                     : platform::Result<platform::FileDescriptor>(folder.status());
  if (!file) {
    lastErrno_ = file.status().code() == platform::win32::kFileNotFound ? ENOENT : EACCES;
    lastError_ = "open " + file.status().toString();
    return false;
  }
  fd_ = file->release();
  return true;
}

bool BufferFile::openLocked(const std::string& path, bool isCreated) {
  close();
  path_ = path;
  std::string name;
  auto folder = folderOf(path, name);
  // No O_TRUNC here: until the lock is taken the file may be in use by another holder, and its
  // content must stay as it is.
  auto file = folder ? folder->openFile(name, isCreated ? O_RDWR | O_CREAT : O_RDWR, kFileMode)
                     : platform::Result<platform::FileDescriptor>(folder.status());
  if (!file) {
    const std::uint32_t code = file.status().code();
    lastErrno_ = code == platform::win32::kAccessDenied   ? EACCES
                 : code == platform::win32::kFileNotFound ? ENOENT
                 : code == platform::win32::kDiskFull     ? ENOSPC
                                                          : EIO;
    lastError_ = "open " + file.status().toString();
    return false;
  }
  // LOCK_NB makes a held lock fail at once instead of waiting for its holder.
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    // Handed to fd_ so that close() below disposes of it; fail() comes before close(), which could
    // overwrite errno.
    fd_ = file->release();
    fail("lock");
    close();
    return false;
  }
  // Locked after it was opened by name: another process may have renamed or removed it in
  // between (and let go of it since). The name must still be this file's.
  struct stat held {};
  struct stat named {};
  // A link count of 0 means the file was removed. Inode numbers are unique only within a device,
  // so both are compared, and a link now under the name is looked at itself, not followed.
  if (::fstat(file->get(), &held) != 0 || held.st_nlink == 0 ||
      ::fstatat(folder->fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
    lastErrno_ = ENOENT;
    lastError_ = "open " + path + ": it was moved while it was opened";
    return false;
  }
  // Ownership passes only after both checks, so a failed call leaves this object not open.
  fd_ = file->release();
  return true;
}

// May be called repeatedly: fd_ becomes -1 after the first call. The path and the last error
// remain readable.
void BufferFile::close() {
  if (fd_ >= 0) {
    // Every write was checked when it was made; a failing close adds nothing to report.
    (void)::close(fd_);
    fd_ = -1;
  }
}

FileIdentity BufferFile::identity() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    fail("fstat");
    return {};
  }
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  return {static_cast<std::uint64_t>(info.st_ino), static_cast<std::int64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::int64_t BufferFile::size() { return identity().size; }

// Loops because pread may return less than asked. With 100 bytes wanted at offset 50 of a 120-byte
// file, 70 arrive, the next call gives 0, and `out` is cut to 70 with success. After a failure
// `out` still has `count` bytes and is not to be used.
bool BufferFile::readAt(std::int64_t offset, std::size_t count, std::string& out) {
  out.resize(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd_, out.data() + done, count - done,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0) {
      // A signal interrupted the call before any byte moved, so the same range is tried again.
      if (errno == EINTR) continue;
      fail("read");
      return false;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return true;
}

// If 6 of 10 bytes go in and the disk is then full, the result is false and `written` is 6, which
// tells the caller where the partial data ends. Empty input succeeds without a system call.
bool BufferFile::writeAt(std::int64_t offset, std::string_view bytes, std::size_t* written) {
  std::size_t done = 0;
  bool isWritten = true;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("write");
      isWritten = false;
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  if (written != nullptr) *written = done;
  return isWritten;
}

bool BufferFile::sync() {
  if (::fdatasync(fd_) == 0) return true;
  fail("fdatasync");
  return false;
}

std::optional<std::uint64_t> BufferFile::roomLeft() {
  std::optional<std::uint64_t> room;
  struct statvfs info {};
  if (::fstatvfs(fd_, &info) == 0) room = roomOf(info);
  struct rlimit limit {};
  const std::int64_t now = size();
  // The smaller bound wins: with a limit of 1000, a size of 400 and 5000 bytes free, the room is
  // 600. When the size is unknown (-1) the limit is left out.
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && now >= 0) {
    const std::uint64_t below = static_cast<std::uint64_t>(now) < limit.rlim_cur
                                    ? limit.rlim_cur - static_cast<std::uint64_t>(now)
                                    : 0;
    room = room ? std::min(*room, below) : below;
  }
  return room;
}

bool BufferFile::truncate(std::int64_t size) {
  // A size beyond the current end extends the file with zero bytes; a smaller one drops the rest.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    fail("ftruncate");
    return false;
  }
  return true;
}

bool readWholeFile(const std::string& path, std::string& content, std::string& error) {
  std::string name;
  auto folder = folderOf(path, name);
  auto file = folder ? folder->openFile(name, O_RDONLY)
                     : platform::Result<platform::FileDescriptor>(folder.status());
  if (!file) {
    error = file.status().toString();
    return false;
  }
  const int fd = file->release();
  // Cleared only once the file is open, so a refused file leaves the caller's content untouched,
  // while a later read error leaves the part read so far.
  content.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      (void)::close(fd);  // the read error is what the caller hears of
      return false;
    }
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  (void)::close(fd);  // read-only: nothing to lose
  return true;
}

bool removeBufferFile(const std::string& path, std::string& error) {
  std::string name;
  auto folder = folderOf(path, name);
  if (!folder) {
    error = folder.status().toString();
    return false;
  }
  // ENOENT counts as success, so a removal can be repeated; a folder that cannot be opened is
  // still a failure.
  if (::unlinkat(folder->fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    error = "remove " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool renameBufferFile(const std::string& from, const std::string& to, std::string& error,
                      bool isReplacing) {
  const std::filesystem::path target(to);
  std::string name;
  auto folder = folderOf(from, name);
  if (!folder) {
    error = folder.status().toString();
    return false;
  }
  // Both names are resolved in the one folder descriptor, so a target elsewhere would land in the
  // wrong folder. The comparison is of the path text: "/a/b" and "/a/./b" count as different.
  if (target.parent_path() != std::filesystem::path(from).parent_path()) {
    error = "rename " + from + " to " + to + ": not in the same folder";
    return false;
  }
  // RENAME_NOREPLACE makes the existence check and the rename one atomic step, so no file can
  // appear under the new name in between.
  if (::renameat2(folder->fd(), name.c_str(), folder->fd(), target.filename().c_str(),
                  isReplacing ? 0U : RENAME_NOREPLACE) != 0) {
    error = "rename " + from + " to " + to + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool isBufferFilePresent(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::optional<DiskOfPath> diskOf(const std::string& path) {
  std::filesystem::path at(path);
  struct stat info {};
  // Climbs until something exists: for "/data/a/b" with only "/data" present it goes up twice, and
  // `info` then describes "/data".
  while (::stat(at.c_str(), &info) != 0) {
    // Only a missing entry justifies climbing; the second test ends the loop at the root, or when
    // a relative path is used up.
    if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
  struct statvfs disk {};
  if (::statvfs(at.c_str(), &disk) != 0) return std::nullopt;
  return DiskOfPath{static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize};
}

// Unlike roomLeft(), this needs no open file and leaves the process's file size limit out.
std::optional<std::uint64_t> roomOnDisk(const std::string& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
  return roomOf(disk);
}

}  // namespace brellix::logging
