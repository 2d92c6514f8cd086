#include "servicecore/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "platform/private_folder.h"

namespace brellix::logging {
namespace {

// Readable by the owner and its group only, like the event store: lines may quote what senders
// sent.
constexpr mode_t kLogFileMode = 0640;

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

RotatingFile::~RotatingFile() { close(); }

bool RotatingFile::openForAppend() { return openFile(O_WRONLY | O_CREAT | O_APPEND); }

bool RotatingFile::openFile(int flags) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Never through a link or in a folder another user may write: the service runs as root. A
  // file an older version made readable by all is narrowed; the log may hold received texts.
  const std::filesystem::path path(currentPath_);
  std::error_code ec;
  if (!std::filesystem::is_directory(path.parent_path(), ec)) {
    // Made with the product folder, not here: its maker said why it could not make it.
    sayRefusal("cannot open " + path.string() + ": the folder " + path.parent_path().string() +
               " does not exist");
    return false;
  }
  auto folder = platform::PrivateFolder::open(path.parent_path(), 0755);
  auto file = folder ? folder->openFile(path.filename().string(), flags, kLogFileMode)
                     : platform::Result<platform::FileDescriptor>(folder.status());
  if (!file) {
    sayRefusal(file.status().toString());
    return false;
  }
  lastRefusal_.clear();
  fd_ = file->release();
  isNameSynced_ = false;
  return true;
}

void RotatingFile::sayRefusal(const std::string& reason) {
  // The text log cannot say it itself; standard error is what the service manager keeps.
  if (reason == lastRefusal_) return;
  lastRefusal_ = reason;
  std::cerr << "text log: " << reason << std::endl;
}

void RotatingFile::setFiles(std::string firstPath, std::string secondPath,
                            std::int64_t limitBytes) {
  std::scoped_lock lock(mutex_);
  firstPath_ = std::move(firstPath);
  secondPath_ = std::move(secondPath);
  limitBytes_ = limitBytes;
  currentPath_ = firstPath_;
  size_ = 0;
  if (openForAppend()) size_ = fileSize(currentPath_);
  // A first file exactly at the limit stays in use.
  struct stat st {};
  if (::stat(firstPath_.c_str(), &st) == 0 && st.st_size > limitBytes_) {
    currentPath_ = secondPath_;
    size_ = openForAppend() ? fileSize(currentPath_) : 0;
  }
}

RotatingFile::WriteResult RotatingFile::write(std::string_view line) {
  std::scoped_lock lock(mutex_);
  WriteResult result;
  if (size_ > limitBytes_ && !currentPath_.empty()) {
    currentPath_ = currentPath_ == firstPath_ ? secondPath_ : firstPath_;
    // Only a file that was open is emptied; without one the other file is just appended to.
    int flags = O_WRONLY | O_CREAT | O_APPEND;
    if (fd_ >= 0) flags |= O_TRUNC;
    (void)openFile(flags);
    size_ = 0;
    result.isSwitched = true;
  }
  if (currentPath_.empty() || fd_ < 0) return result;

  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(done);
  result.isWritten = done == line.size();
  return result;
}

bool RotatingFile::sync() {
  std::scoped_lock lock(mutex_);
  if (fd_ < 0 || ::fdatasync(fd_) != 0) return false;
  if (isNameSynced_) return true;
  // A file this open made (the first of a log, or the other of the pair) is on disk by its name.
  auto folder =
      platform::PrivateFolder::open(std::filesystem::path(currentPath_).parent_path(), 0755);
  isNameSynced_ = folder && ::fsync(folder->fd()) == 0;
  return isNameSynced_;
}

void RotatingFile::close() {
  std::scoped_lock lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string RotatingFile::currentPath() const {
  std::scoped_lock lock(mutex_);
  return currentPath_;
}

std::vector<std::string> RotatingFile::paths() const {
  std::scoped_lock lock(mutex_);
  return {firstPath_, secondPath_};
}

std::string RotatingFile::refusal() const {
  std::scoped_lock lock(mutex_);
  return fd_ >= 0 ? std::string() : lastRefusal_;
}

std::int64_t RotatingFile::size() const {
  std::scoped_lock lock(mutex_);
  return size_;
}

}  // namespace brellix::logging
