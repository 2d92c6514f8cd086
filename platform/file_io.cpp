/*
 * Replaces a file by building a complete temporary beside it and then renaming or linking that
 * into place; also reads whole files and lists folders. Both writeFileAtomically forms end in
 * writeIn, which checks the name, gets a fresh file from createTemporary, passes it to
 * writeAndPublish and removes a temporary that is left over. The order write, owner, sync, close,
 * publish, sync the folder keeps half-written content from showing under the final name. The
 * counter behind the temporary names is the only state calls share, and it is atomic.
 */
#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/file_descriptor.h"
#include "platform/wipe.h"

namespace platform {
namespace {

// A temporary of this process and call in the folder `dir`, created with O_EXCL: a leftover of
// a killed writer that had the same process number only moves the name on.
Result<FileDescriptor> createTemporary(int dir, const std::string& name,
                                       const std::filesystem::path& path, std::uint32_t mode,
                                       std::string& temporary) {
  static std::atomic<std::uint64_t> counter{0};
  for (int attempt = 0;; ++attempt) {
    temporary =
        name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    FileDescriptor fd(::openat(dir, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               static_cast<mode_t>(mode)));
    if (fd) return fd;
    // Only a taken name is worth another try. Attempts 0 to 16 give 17 names before EEXIST itself
    // is returned.
    if (errno != EEXIST || attempt == 16) {
      // The suffix alone is added to the path: for "/a/key" and the temporary "key.tmp-71-0" the
      // message shows "/a/key.tmp-71-0".
      return Status::fromErrno(errno, "create " + path.string() + temporary.substr(name.size()));
    }
  }
}

// Takes over `fd` and closes it on every return, but leaves removing the temporary to writeIn. The
// descriptor is released before the explicit close, so that its destructor cannot close the same
// number again after another thread was given it.
Status writeAndPublish(int dir, const std::string& name, const std::filesystem::path& path,
                       const std::string& temporary, FileDescriptor fd, std::string_view content,
                       const AtomicWriteOptions& options) {
  const std::string shown = path.string() + temporary.substr(name.size());
  if (Status s = writeAllAt(fd.get(), content.data(), content.size(), 0, shown); !s) return s;
  if (options.owner && ::fchown(fd.get(), options.owner->uid, options.owner->gid) != 0) {
    return Status::fromErrno(errno, "set the owner of " + shown);
  }
  // Must come before the publishing step: otherwise a crash could leave the final name pointing at
  // content that never reached the disk.
  if (::fsync(fd.get()) != 0) return Status::fromErrno(errno, "sync " + shown);
  // A close that fails reports a late write error.
  if (::close(fd.release()) != 0) return Status::fromErrno(errno, "close " + shown);
  if (options.keepExisting) {
    // linkat() never replaces a name, so of several writers exactly one succeeds. The others get
    // EEXIST, which counts as success here, and their content is dropped without being compared.
    if (::linkat(dir, temporary.c_str(), dir, name.c_str(), 0) != 0 && errno != EEXIST) {
      return Status::fromErrno(errno, "publish " + path.string());
    }
  } else if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    return Status::fromErrno(errno, "rename " + shown + " to " + path.string());
  }
  // Makes the new name itself durable. When this fails the call reports an error although the name
  // may already show the new content.
  if (::fsync(dir) != 0) return Status::fromErrno(errno, "sync the folder of " + path.string());
  return Status::ok();
}

// What the file type of `mode` is, said for one that is no regular file.
std::string_view kindOfNonFile(mode_t mode) {
  // The mode also carries permission bits, so it is masked first: 0020666 becomes 0020000, a
  // character device.
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return "a link";
    case S_IFDIR:
      return "a folder";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    default:
      return "no regular file";
  }
}

// The whole write in the folder `dir`; `path` names the file in messages.
Status writeIn(int dir, const std::string& name, const std::filesystem::path& path,
               std::string_view content, const AtomicWriteOptions& options) {
  // A slash would lead the *at() calls out of `dir`. The empty name comes from a path such as
  // "logs/", whose last component is empty.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Status::error(win32::kInvalidName, "\"" + name + "\" names no file to write");
  }
  struct stat there {};
  // The link itself is examined, not its target. A failing fstatat(), as for a name that does not
  // exist yet, lets the write go on.
  if (options.onlyOverAFile && ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(there.st_mode)) {
    return Status::error(win32::kInvalidName, path.string() + " is " +
                                                  std::string(kindOfNonFile(there.st_mode)) +
                                                  ", not a file: it is not replaced");
  }
  std::string temporary;
  auto fd = createTemporary(dir, name, path, options.mode, temporary);
  if (!fd) return fd.status();
  Status status = writeAndPublish(dir, name, path, temporary, std::move(*fd), content, options);
  // After a rename the temporary is gone; after a link, or a failure, it must go.
  if (!status || options.keepExisting) {
    // After a link the file has two names until this succeeds, so a failure is reported even
    // though the content is in place. An earlier error is kept in preference to this one.
    if (::unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT && status) {
      status = Status::fromErrno(errno, "remove " + path.string() + temporary.substr(name.size()));
    }
  }
  return status;
}

// Owns `fd`, so it is closed however the read ends; an empty file gives an empty string.
Result<std::string> readAll(FileDescriptor fd, const std::filesystem::path& path) {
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
  // What was read may be a key.
  wipeBytes(buffer, sizeof buffer);
  return content;
}

}  // namespace

Status writeAllAt(int fd, const void* data, std::size_t size, off_t offset,
                  const std::string& name) {
  const auto* bytes = static_cast<const char*>(data);
  for (std::size_t done = 0; done < size;) {
    // A short write continues where it stopped: with 10 bytes at offset 100 and 4 taken, the next
    // call writes 6 at 104. The descriptor's own position is not used or moved.
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::fromErrno(n < 0 ? errno : ENOSPC, "write " + name);
    done += static_cast<std::size_t>(n);
  }
  return Status::ok();
}

Status writeAll(int fd, std::string_view data, std::string_view what) {
  // Assumed until send() answers ENOTSOCK, which consumes nothing, so the same bytes then go
  // through write(). After another error part of the data may already be out.
  bool isSocket = true;
  while (!data.empty()) {
    // send() keeps a closed peer from raising SIGPIPE; files and pipes need write().
    const ssize_t written = isSocket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                     : ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && isSocket) {
        isSocket = false;
        continue;
      }
      return Status::fromErrno(errno, "write to " + std::string(what));
    }
    // A write that takes nothing would spin: only a full device answers so.
    if (written == 0) return Status::fromErrno(ENOSPC, "write to " + std::string(what));
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return Status::ok();
}

Status writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                           const AtomicWriteOptions& options) {
  // A bare file name has no parent path, and open("") would fail, so the current folder stands in.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Status::fromErrno(errno, "open the folder of " + path.string());
  return writeIn(dir.get(), path.filename().string(), path, content, options);
}

Status writeFileAtomically(const PrivateFolder& folder, std::string_view name,
                           std::string_view content, const AtomicWriteOptions& options) {
  const std::string file(name);
  return writeIn(folder.fd(), file, folder.path() / file, content, options);
}

Result<std::string> readFileNoFollow(const PrivateFolder& folder, std::string_view name) {
  auto fd = folder.openFile(name, O_RDONLY);
  if (!fd) return fd.status();
  return readAll(std::move(*fd), folder.path() / std::string(name));
}

Result<std::string> readFileNoFollow(const std::filesystem::path& path) {
  // O_NOFOLLOW concerns the last component only; links among the folders leading to it are still
  // followed.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Status::fromErrno(errno, "open " + path.string());
  return readAll(std::move(fd), path);
}

Status forEachNameInFolder(int folder, std::string_view what,
                           const std::function<void(std::string_view)>& onName) {
  // Opening "." anew gives a separate read position, where dup() would share the caller's.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return Status::fromErrno(errno, std::string(what));
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    // Saved first, as close() may change errno. Once fdopendir() succeeds the stream owns
    // `listed`, and closedir() closes it.
    const int error = errno;
    ::close(listed);
    return Status::fromErrno(error, std::string(what));
  }
  int error = 0;
  for (;;) {
    // readdir() returns null both at the end and on an error; only errno tells them apart. It is
    // cleared on each turn because `onName` may have set it.
    errno = 0;
    const dirent* entry = ::readdir(entries);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    // Points into the stream's entry, so the view is good only during the call; `onName` must copy
    // what it keeps.
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") onName(name);
  }
  ::closedir(entries);
  if (error != 0) return Status::fromErrno(error, std::string(what));
  return Status::ok();
}

Result<std::vector<std::string>> namesInFolder(int folder, std::string_view what) {
  std::vector<std::string> names;
  Status listed =
      forEachNameInFolder(folder, what, [&](std::string_view name) { names.emplace_back(name); });
  // A listing that breaks off returns the error alone, never the names gathered so far.
  if (!listed) return listed;
  return names;
}

}  // namespace platform
