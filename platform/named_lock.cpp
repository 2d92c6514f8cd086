#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/private_folder.h"

namespace platform {
namespace {

// Well below NAME_MAX (255), so every escaped name plus ".lock" fits.
constexpr std::size_t kMaxFileName = 200;
// Others may see which locks exist, not open them.
constexpr mode_t kLockFolderMode = 0755;

bool keptAsIs(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

Result<std::filesystem::path> lockPath(const std::filesystem::path& directory,
                                       std::string_view name) {
  if (name.empty()) {
    return Status::error(win32::kInvalidName,
                         "named lock in " + directory.string() + ": the name is empty");
  }
  std::string fileName = NamedLock::fileNameFor(name);
  if (fileName.size() > kMaxFileName) {
    return Status::error(win32::kFilenameExcedRange,
                         "named lock \"" + std::string(name) + "\": the name is too long");
  }
  return directory / fileName;
}

// Opens the lock file in its checked folder: only this account may open it, so no one else can
// hold the lock (flock works on a read-only descriptor too).
Result<FileDescriptor> openIn(const std::filesystem::path& directory, std::string_view fileName,
                              bool create) {
  auto folder = PrivateFolder::open(directory, kLockFolderMode);
  if (!folder) return folder.status();
  return folder->openFile(fileName, O_RDWR | (create ? O_CREAT : 0), 0600);
}

// flock, retried when a signal interrupts it. 0, or the errno of the failure.
int lockFile(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::string NamedLock::fileNameFor(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string fileName;
  for (char c : name) {
    if (keptAsIs(c)) {
      fileName += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      fileName += '%';
      fileName += kHex[byte >> 4];
      fileName += kHex[byte & 0x0F];
    }
  }
  return fileName + ".lock";
}

Result<NamedLock> NamedLock::create(const std::filesystem::path& directory, std::string_view name) {
  Result<std::filesystem::path> path = lockPath(directory, name);
  if (!path) return path.status();
  auto fd = openIn(directory, path->filename().string(), true);
  if (!fd) return fd.status();
  NamedLock lock(fd->release(), std::move(*path));
  Result<bool> owned = lock.tryAcquire();
  if (!owned) return owned.status();
  return lock;
}

Result<bool> NamedLock::isHeld(const std::filesystem::path& directory, std::string_view name) {
  Result<std::filesystem::path> path = lockPath(directory, name);
  if (!path) return path.status();
  auto fd = openIn(directory, path->filename().string(), false);
  if (!fd) {
    if (fd.status().code() == win32::kFileNotFound) return false;
    return fd.status();
  }
  const int error = lockFile(fd->get(), LOCK_SH | LOCK_NB);
  fd->reset();  // drops the probe's shared lock with it
  if (error == 0) return false;
  if (error == EWOULDBLOCK) return true;
  return Status::fromErrno(error, "probe lock file " + path->string());
}

Result<FileDescriptor> openLockFile(const std::filesystem::path& path) {
  return openIn(path.parent_path(), path.filename().string(), true);
}

NamedLock::NamedLock(NamedLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owner_(std::exchange(other.owner_, false)),
      path_(std::move(other.path_)) {}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    owner_ = std::exchange(other.owner_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

NamedLock::~NamedLock() { close(); }

Result<bool> NamedLock::tryAcquire() {
  if (owner_) return true;
  if (fd_ < 0) return Status::error(win32::kInvalidHandle, "named lock: the handle is closed");
  const int error = lockFile(fd_, LOCK_EX | LOCK_NB);
  if (error == EWOULDBLOCK) return false;
  if (error != 0) return Status::fromErrno(error, "lock " + path_.string());
  owner_ = true;
  return true;
}

void NamedLock::release() {
  if (owner_ && fd_ >= 0) {
    // Unlocking an open descriptor of ours cannot fail in a way we could act on; closing would
    // release it anyway.
    (void)lockFile(fd_, LOCK_UN);
  }
  owner_ = false;
}

void NamedLock::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  owner_ = false;
}

}  // namespace platform
