#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/file_descriptor.h"

namespace platform {
namespace {

Status writeAll(int fd, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno(errno, "write " + name);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::ok();
}

// A temporary of this process and call, created with O_EXCL: a leftover of a killed writer
// that had the same process number only moves the name on.
Result<FileDescriptor> createTemporary(const std::filesystem::path& path, std::uint32_t mode,
                                       std::filesystem::path& temporary) {
  static std::atomic<std::uint64_t> counter{0};
  for (int attempt = 0;; ++attempt) {
    temporary = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1));
    FileDescriptor fd(::open(temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             static_cast<mode_t>(mode)));
    if (fd) return fd;
    if (errno != EEXIST || attempt == 16) {
      return Status::fromErrno(errno, "create " + temporary.string());
    }
  }
}

Status syncFolder(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0)
    return Status::fromErrno(errno, "sync folder " + folder.string());
  return Status::ok();
}

Status writeAndPublish(const std::filesystem::path& path, const std::filesystem::path& temporary,
                       FileDescriptor fd, std::string_view content,
                       const AtomicWriteOptions& options) {
  const std::string name = temporary.string();
  if (Status s = writeAll(fd.get(), content, name); !s) return s;
  if (options.owner && ::fchown(fd.get(), options.owner->uid, options.owner->gid) != 0) {
    return Status::fromErrno(errno, "set the owner of " + name);
  }
  if (::fsync(fd.get()) != 0) return Status::fromErrno(errno, "sync " + name);
  // A close that fails reports a late write error.
  if (::close(fd.release()) != 0) return Status::fromErrno(errno, "close " + name);
  if (options.keepExisting) {
    if (::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      return Status::fromErrno(errno, "publish " + path.string());
    }
  } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return Status::fromErrno(errno, "rename " + name + " to " + path.string());
  }
  return syncFolder(path);
}

}  // namespace

Status writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                           const AtomicWriteOptions& options) {
  std::filesystem::path temporary;
  auto fd = createTemporary(path, options.mode, temporary);
  if (!fd) return fd.status();
  Status status = writeAndPublish(path, temporary, std::move(*fd), content, options);
  // After a rename the temporary is gone; after a link, or a failure, it must go.
  if (!status || options.keepExisting) {
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT && status) {
      status = Status::fromErrno(errno, "remove " + temporary.string());
    }
  }
  return status;
}

Result<std::string> readFileNoFollow(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Status::fromErrno(errno, "open " + path.string());
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno(errno, "read " + path.string());
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace platform
