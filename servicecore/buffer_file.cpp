#include "servicecore/buffer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace brellix::logging {

BufferFile::~BufferFile() { close(); }

BufferFile::BufferFile(BufferFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

BufferFile& BufferFile::operator=(BufferFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void BufferFile::fail(const char* call) {
  const int error = errno;
  lastErrno_ = error;
  lastError_ = std::string(call) + " " + path_ + ": " + std::strerror(error);
}

bool BufferFile::open(const std::string& path, bool isTruncated) {
  close();
  path_ = path;
  // Buffered items may hold what their senders consider private: readable by the owner only.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (isTruncated ? O_TRUNC : 0);
  fd_ = ::open(path.c_str(), flags, 0600);
  if (fd_ < 0) {
    fail("open");
    return false;
  }
  return true;
}

void BufferFile::close() {
  if (fd_ >= 0) {
    // Every write was checked when it was made; a failing close adds nothing to report.
    (void)::close(fd_);
    fd_ = -1;
  }
}

std::int64_t BufferFile::size() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    fail("fstat");
    return -1;
  }
  return static_cast<std::int64_t>(info.st_size);
}

bool BufferFile::readAt(std::int64_t offset, std::size_t count, std::string& out) {
  out.resize(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd_, out.data() + done, count - done,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0) {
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

bool BufferFile::writeAt(std::int64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("write");
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool BufferFile::truncate(std::int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    fail("ftruncate");
    return false;
  }
  return true;
}

bool readWholeFile(const std::string& path, std::string& content, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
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

}  // namespace brellix::logging
