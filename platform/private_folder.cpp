/*
 * Makes, opens and checks folders and files by descriptor, so that what was checked is also what
 * is used afterwards. openAbove walks from "/" to the parent of the wanted folder; open then lets
 * openIn make or adopt the last folder, while openExisting only inspects it. The resulting
 * PrivateFolder keeps the descriptor, and folder and openFile resolve single names against it; in
 * them the stored path serves for messages and for naming the result.
 */
#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace platform {
namespace {

Status refused(const std::filesystem::path& what, const std::string& why) {
  return Status::error(win32::kAccessDenied,
                       "folder " + what.string() + " " + why + "; it is not used");
}

// Root can change anything here whatever the modes say, so refusing its folders would gain
// nothing.
bool isOwnedByUs(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// "755" for the rights of `mode`.
std::string modeText(mode_t mode) {
  // The shift binds tighter than the mask, and each & 7 drops the bits above its digit: 040755 >>
  // 6 & 7 gives 7.
  return std::to_string(mode >> 6 & 7) + std::to_string(mode >> 3 & 7) + std::to_string(mode & 7);
}

// A folder above a private one is trusted when it belongs to root or this account and no one
// else may write it, as whoever may write it may swap what is below for another. A folder all
// may write but only owners may rename in (the sticky bit, as /tmp) is trusted as well, since
// every folder below it must be ours.
Status checkAbove(int fd, const std::filesystem::path& path, const std::filesystem::path& below) {
  struct stat info {};
  // Inspects the folder already open, not whatever the path may name by now.
  if (::fstat(fd, &info) != 0) return Status::fromErrno(errno, "inspect folder " + path.string());
  if (!isOwnedByUs(info.st_uid)) {
    return refused(path, "(above " + below.string() + ") belongs to uid " +
                             std::to_string(info.st_uid) + ", neither this account nor root");
  }
  // 022 is write for group and others. A mode of 1777 passes through its sticky bit, while 0775 is
  // refused.
  if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return refused(path, "(above " + below.string() + ") is writable by others");
  }
  return Status::ok();
}

}  // namespace

// Leaves the last folder untouched and returns its open parent, the parent's path and the last
// name. For /var/lib/app it checks /, /var and /var/lib and hands back "app".
Result<PrivateFolder::Above> PrivateFolder::openAbove(const std::filesystem::path& folder,
                                                      bool isMaking) {
  auto made = absolutePath(folder);
  if (!made) return made.status();
  // Settles ".." in the text before the walk, so no step climbs back: /a/b/../c is walked as /a/c.
  const std::filesystem::path absolute = made->lexically_normal();
  std::vector<std::string> names;
  for (const std::filesystem::path& part : absolute.relative_path()) {
    // A trailing slash yields an empty last part, which would otherwise become the folder's name.
    if (!part.empty()) names.push_back(part.string());
  }
  if (names.empty()) return refused(absolute, "is the root of the file system");
  // Each folder above is opened from its checked parent, never by its whole path, so that no
  // link and no folder someone else may swap lies between "/" and the folder.
  std::filesystem::path path = "/";
  FileDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return Status::fromErrno(errno, "open folder /");
  if (Status trusted = checkAbove(current.get(), path, absolute); !trusted) return trusted;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string& name = names[i];
    path /= name;
    // EEXIST is no failure: a folder already there goes through the same open and check as a new
    // one.
    if (isMaking && ::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return Status::fromErrno(errno, "create folder " + path.string());
    }
    FileDescriptor next(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return refused(path, "(above " + absolute.string() + ") is a link or no folder");
      }
      return Status::fromErrno(errno, "open folder " + path.string());
    }
    // Checked before it becomes the parent for the next step, so nothing is made or opened below a
    // refused folder.
    if (Status trusted = checkAbove(next.get(), path, absolute); !trusted) return trusted;
    current = std::move(next);
  }
  return Above{std::move(current), path, names.back()};
}

Result<PrivateFolder> PrivateFolder::open(const std::filesystem::path& folder, mode_t mode) {
  auto above = openAbove(folder, true);
  if (!above) return above.status();
  // openIn only borrows the descriptor, so above must live until it returns.
  return openIn(above->fd.get(), above->path, above->name, mode);
}

// Changes nothing on disk: no folder is made and no rights are narrowed. With no wanted mode to
// compare against, any write bit for group or others refuses the folder, sticky or not.
Result<PrivateFolder> PrivateFolder::openExisting(const std::filesystem::path& folder) {
  auto above = openAbove(folder, false);
  if (!above) return above.status();
  const std::filesystem::path path = above->path / above->name;
  FileDescriptor fd(::openat(above->fd.get(), above->name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return refused(path, "is a link or no folder");
    return Status::fromErrno(errno, "open folder " + path.string());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return Status::fromErrno(errno, "inspect folder " + path.string());
  }
  if (!isOwnedByUs(info.st_uid)) {
    return refused(
        path, "belongs to uid " + std::to_string(info.st_uid) + ", neither this account nor root");
  }
  if ((info.st_mode & 022) != 0) {
    return refused(path, "is writable by others (mode " + modeText(info.st_mode) + ")");
  }
  return PrivateFolder(path, std::move(fd));
}

Result<PrivateFolder> PrivateFolder::folder(std::string_view name, mode_t mode) const {
  return openIn(fd_.get(), path_, std::string(name), mode);
}

Result<PrivateFolder> PrivateFolder::openIn(int parent, const std::filesystem::path& parentPath,
                                            const std::string& name, mode_t mode) {
  const std::filesystem::path path = parentPath / name;
  // The name must be a single component: a slash would lead through folders nobody checked, and
  // ".." would leave the parent.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Status::error(win32::kInvalidName,
                         "\"" + name + "\" names no folder of " + parentPath.string());
  }
  // Remembered because a new folder gets exactly the wanted mode, while one already there may only
  // lose rights.
  const bool isNew = ::mkdirat(parent, name.c_str(), mode) == 0;
  if (!isNew && errno != EEXIST) return Status::fromErrno(errno, "create folder " + path.string());
  FileDescriptor fd(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return refused(path, "is a link or no folder");
    return Status::fromErrno(errno, "open folder " + path.string());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return Status::fromErrno(errno, "inspect folder " + path.string());
  if (!isOwnedByUs(info.st_uid)) {
    return refused(
        path, "belongs to uid " + std::to_string(info.st_uid) + ", neither this account nor root");
  }
  const mode_t rights = info.st_mode & 07777;
  // Readable by too many can be narrowed below, but writable by others means its contents may
  // already be theirs. With a wanted mode of 0700, an existing 0775 leaves 020 and is refused;
  // 0755 leaves 0 and goes on.
  if (!isNew && (rights & 022 & ~mode) != 0) {
    return refused(path, "is writable by others (mode " + modeText(rights) + ")");
  }
  // mkdir applied the umask; an older folder may be readable by more than it should.
  if (rights != (rights & mode) || (isNew && rights != mode)) {
    // A new folder made as 0700 under umask 077 is raised to a wanted 0750. An existing 0755 drops
    // to 0750, but an existing 0500 stays as it is.
    if (::fchmod(fd.get(), isNew ? mode : rights & mode) != 0) {
      return refused(path,
                     std::string("keeps wider rights than wanted (") + std::strerror(errno) + ")");
    }
  }
  return PrivateFolder(path, std::move(fd));
}

// Tries an exclusive create first and falls back to opening what exists, so it knows whether the
// file is its own making; only an existing file needs the checks further down. Of the flags, the
// access mode, O_APPEND, O_CREAT and O_TRUNC count, and others are dropped.
Result<FileDescriptor> PrivateFolder::openFile(std::string_view name, int flags,
                                               mode_t mode) const {
  const std::string file(name);
  const std::filesystem::path path = path_ / file;
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos) {
    return Status::error(win32::kInvalidName,
                         "\"" + file + "\" names no file of " + path_.string());
  }
  const int access = flags & O_ACCMODE;
  const int extra = flags & O_APPEND;
  if ((flags & O_CREAT) != 0) {
    FileDescriptor made(::openat(fd_.get(), file.c_str(),
                                 access | extra | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (made) {
      // Sets the mode again because the umask may have taken bits from it at creation.
      if (::fchmod(made.get(), mode) != 0)
        return Status::fromErrno(errno, "set mode of " + path.string());
      return made;
    }
    // Only a name already taken leads on to the plain open.
    if (errno != EEXIST) return Status::fromErrno(errno, "create " + path.string());
  }
  // For a FIFO without a reader, a write-only open fails at once with ENXIO instead of waiting for
  // one.
  FileDescriptor fd(::openat(fd_.get(), file.c_str(),
                             access | extra | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) {
      return Status::error(win32::kAccessDenied, path.string() + " is a link; it is not used");
    }
    return Status::fromErrno(errno, "open " + path.string());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Status::fromErrno(errno, "inspect " + path.string());
  // A FIFO of our own in a folder only we may write is one we made (a test's log reader).
  const bool isFile = S_ISREG(info.st_mode) || (S_ISFIFO(info.st_mode) && access != O_RDONLY);
  // Stricter than for folders: root's files are refused too unless we run as root. A link count
  // above 1 means the same file can be reached under another name, perhaps outside this folder.
  if (!isFile || info.st_uid != ::geteuid() || info.st_nlink != 1 || (info.st_mode & 022) != 0) {
    return Status::error(win32::kAccessDenied,
                         path.string() + " is not a regular file of this account, has other " +
                             "names or is writable by others; it is not used");
  }
  // Opened without blocking only so that a planted FIFO could not hold us.
  if (::fcntl(fd.get(), F_SETFL, access | extra) != 0) {
    return Status::fromErrno(errno, "set flags of " + path.string());
  }
  // A writer narrows what an older version made; a reader changes nothing.
  if ((flags & O_CREAT) != 0 && (info.st_mode & 07777 & ~mode) != 0 &&
      ::fchmod(fd.get(), info.st_mode & 07777 & mode) != 0) {
    return Status::fromErrno(errno, "set mode of " + path.string());
  }
  // Emptied only after every check has passed, which is why O_TRUNC is not given to openat: a
  // refused file keeps its contents.
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) {
    return Status::fromErrno(errno, "truncate " + path.string());
  }
  return fd;
}

// Runs the whole of open, including making folders and narrowing rights, and keeps only the
// outcome.
Status ensurePrivateFolder(const std::filesystem::path& folder, mode_t mode) {
  auto opened = PrivateFolder::open(folder, mode);
  return opened ? Status::ok() : opened.status();
}

Result<std::filesystem::path> absolutePath(const std::filesystem::path& path) {
  if (path.empty()) {
    return Status::error(win32::kInvalidParameter, "an empty path names no folder");
  }
  std::error_code ec;
  // Joins the path to the current folder without resolving links, so openAbove still meets each
  // link and can refuse it.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    return Status::fromErrno(ec.value(),
                             "find " + path.string() + " relative to the current folder");
  }
  return absolute;
}

}  // namespace platform
