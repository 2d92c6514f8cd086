#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform::services {

// Owns one file descriptor and closes it.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An AF_UNIX address: a path, or "@name" in the abstract namespace.
class UnixAddress {
 public:
  static Result<UnixAddress> parse(std::string_view text);
  static Result<UnixAddress> forPath(const std::filesystem::path& path) {
    return parse(path.string());
  }

  const struct sockaddr* sockaddr() const {
    return reinterpret_cast<const struct sockaddr*>(&address_);
  }
  socklen_t length() const { return length_; }

 private:
  struct sockaddr_un address_ {};
  socklen_t length_ = 0;
};

// Writes all of `data`, retrying on EINTR and short writes.
Status writeAll(int fd, std::string_view data, std::string_view what);

}  // namespace platform::services
