/*
 * Saves a file by building the new content under a second name and renaming it into place, and
 * loads a file back in full. The save is a strict sequence that stops at the first step to fail,
 * so the rename is reached only with complete, synced data. Failed system calls come back as a
 * Status made from errno, with the step and the path.
 */
#include "networkservices/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/services/unix_socket.h"

namespace brellix::network::capture {
namespace {

using platform::services::FileDescriptor;

platform::Status writeAll(int fd, const std::string& content, const std::string& name) {
  std::size_t written = 0;
  while (written < content.size()) {
    // One call may take only part of the rest: if 4 of 10 bytes go first, the next call starts at
    // offset 4 with 6 left. Empty content makes no call at all.
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Status::fromErrno(errno, "write " + name);
    }
    written += static_cast<std::size_t>(n);
  }
  return platform::Status::ok();
}

}  // namespace

platform::Status replaceFile(const std::filesystem::path& path, const std::string& content) {
  const std::filesystem::path temporary = path.string() + ".new";
  // A leftover of a killed save (or anything else of that name) goes first, so that O_EXCL
  // never follows or reuses what is there.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return platform::Status::fromErrno(errno, "remove " + temporary.string());
  }
  FileDescriptor fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return platform::Status::fromErrno(errno, "create " + temporary.string());
  if (auto status = writeAll(fd.get(), content, temporary.string()); !status) return status;
  // Synced before the rename, so that the final name cannot reach the disk ahead of its data.
  if (::fsync(fd.get()) != 0)
    return platform::Status::fromErrno(errno, "sync " + temporary.string());
  // A close that fails reports a late write error.
  if (::close(fd.release()) != 0) {
    return platform::Status::fromErrno(errno, "close " + temporary.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return platform::Status::fromErrno(errno,
                                       "rename " + temporary.string() + " to " + path.string());
  }
  // The rename is a change to the folder, which needs its own sync to last. A bare file name has
  // an empty parent, hence ".". An error here comes with the new content already in place.
  FileDescriptor folder(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) {
    return platform::Status::fromErrno(errno, "sync folder " + path.parent_path().string());
  }
  return platform::Status::ok();
}

platform::Result<std::string> readFile(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return platform::Status::fromErrno(errno, "open " + path.string());
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Status::fromErrno(errno, "read " + path.string());
    }
    // End of file; an empty file thus gives an empty string, not an error.
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace brellix::network::capture
