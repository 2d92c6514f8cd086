#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "platform/status.h"

namespace platform {

// A lock with a name, shared by every process of one account that uses the same directory: an
// exclusive flock on the file "<escaped name>.lock" there. The directory is a PrivateFolder
// (0755) and the file is 0600 and this account's, as a file another user could open is a lock
// they could hold. The kernel releases it when its holder ends, however
// it ends. Lock files are never deleted, so a holder and a newcomer always meet on one file.
//
// A NamedLock is an open handle on the lock; it may or may not hold it (isOwner), as a handle to
// a named mutex that another process owns does not. Within one process two handles on one name
// exclude each other as two processes do. Move-only; the destructor releases the lock. One
// object is used by one thread at a time.
class NamedLock {
 public:
  // Opens the lock file (creating the directory and file where missing) and tries once to take
  // the lock. Errors: 123 for an empty name, 206 for a name too long for a file name, 5 for a
  // directory or file PrivateFolder refuses, and the errno-based numbers for a directory or file
  // that cannot be made or opened.
  static Result<NamedLock> create(const std::filesystem::path& directory, std::string_view name);

  // Whether some handle, in any process, holds the lock now. A probe: it takes and drops a shared
  // lock, so a create() racing with it may find the lock taken.
  static Result<bool> isHeld(const std::filesystem::path& directory, std::string_view name);

  // The file name used for `name`: letters, digits, "_", "-" and "." as they are, every other
  // byte as "%XX", then ".lock". "Global\corvane_syslog" gives "Global%5Ccorvane_syslog.lock".
  static std::string fileNameFor(std::string_view name);

  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock();

  bool isOwner() const { return owner_; }
  // Tries once more to take the lock; true when this handle now holds it.
  Result<bool> tryAcquire();
  // Gives the lock up; the handle stays open.
  void release();
  const std::filesystem::path& path() const { return path_; }

 private:
  NamedLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void close();

  int fd_ = -1;
  bool owner_ = false;
  std::filesystem::path path_;
};

// Opens the lock file at `path` for the caller's own flock, as NamedLock does: its folder checked
// as a PrivateFolder (made 0755 where missing), the file made 0600 (an older one narrowed), and
// refused (5) when it is not a regular file of this account.
Result<FileDescriptor> openLockFile(const std::filesystem::path& path);

}  // namespace platform
