#include "platform/per_user_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/group_id.h"
#include "platform/shell_word.h"

namespace platform {
namespace {

constexpr mode_t kParentMode = 0755;
constexpr mode_t kUserFolderMode = 0700;

// A real folder owned by the user; anything else there was planted.
bool isUsersFolder(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid;
}

Status checkUsersFolder(const std::filesystem::path& folder, const struct stat& st) {
  if ((st.st_mode & 022) != 0) {
    return Status::error(win32::kAccessDenied, "refusing " + folder.string() + ": mode " +
                                                   std::to_string(st.st_mode & 07777) +
                                                   " lets other users write it");
  }
  // Readable by others: whoever made it so (the user, or a plant of the user's made while the
  // parent was open) decides; it is refused rather than used or changed.
  if ((st.st_mode & 077) != 0) {
    return Status::error(win32::kAccessDenied, "refusing " + folder.string() + ": mode " +
                                                   std::to_string(st.st_mode & 07777) +
                                                   " lets other users read it");
  }
  return Status::ok();
}

// Sets the mode (and owner) of the folder `path` on a descriptor that never follows a link.
Status setFolderMode(const std::filesystem::path& path, mode_t mode,
                     std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Status::fromErrno(errno, "open folder " + path.string());
  if (::fchmod(fd.get(), mode) != 0) {
    return Status::fromErrno(errno, "set the mode of " + path.string());
  }
  if (owner && ::fchown(fd.get(), owner->first, owner->second) != 0) {
    return Status::fromErrno(errno,
                             "hand " + path.string() + " to uid " + std::to_string(owner->first));
  }
  return Status::ok();
}

}  // namespace

Status movePlantedAside(int parentFd, const std::filesystem::path& parentPath,
                        const std::string& name) {
  const std::filesystem::path folder = parentPath / name;
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Status::fromErrno(errno, "inspect " + folder.string());
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string aside =
      name + ".planted-" + std::to_string(seconds) + "-" + std::to_string(::getpid());
  if (::renameat(parentFd, name.c_str(), parentFd, aside.c_str()) != 0) {
    return Status::fromErrno(errno, "move the planted " + folder.string() + " aside");
  }
  // The system log is where an administrator looks for what another account tried; the names
  // as root may paste them into the removal the docs give.
  ::syslog(LOG_AUTHPRIV | LOG_WARNING,
           "moved %s (owner uid %u, mode %o) aside as %s: it was not the folder of its user",
           shellQuoted(folder.string()).c_str(), static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_mode & 07777),
           shellQuoted((parentPath / aside).string()).c_str());
  return Status::ok();
}

gid_t primaryGroupOf(uid_t uid) {
  const auto entry = userById(uid);
  return entry ? entry->primaryGroup : static_cast<gid_t>(-1);  // -1 leaves the group as it is
}

Status prepareSharedParent(const std::filesystem::path& parent) {
  if (::mkdir(parent.c_str(), kParentMode) == 0) {
    // mkdir applies the umask; the mode here is deliberate.
    return setFolderMode(parent, kParentMode);
  }
  if (errno != EEXIST) return Status::fromErrno(errno, "create folder " + parent.string());
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) {
    return Status::fromErrno(errno, "inspect " + parent.string());
  }
  if (!S_ISDIR(st.st_mode)) {
    return Status::error(win32::kAccessDenied, parent.string() + " is not a folder");
  }
  // Another user's folder is left as it is: the caller refuses it, and changes nothing there.
  const bool mayChange = st.st_uid == ::geteuid();
  if ((st.st_mode & S_IWOTH) != 0 && mayChange) return setFolderMode(parent, kParentMode);
  return Status::ok();
}

Status preparePerUserFolder(const std::filesystem::path& parent, uid_t uid) {
  const std::filesystem::path folder = parent / std::to_string(uid);
  const bool isRoot = ::geteuid() == 0;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    if (isUsersFolder(st, uid)) return checkUsersFolder(folder, st);
    if (!isRoot) {
      return Status::error(win32::kAccessDenied,
                           "refusing " + folder.string() + ": owned by uid " +
                               std::to_string(st.st_uid) + " with mode " +
                               std::to_string(st.st_mode & 07777) + ", expected a folder of uid " +
                               std::to_string(uid) + " that no one else may write");
    }
    FileDescriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return Status::fromErrno(errno, "open folder " + parent.string());
    if (Status s = movePlantedAside(dir.get(), parent, folder.filename().string()); !s) return s;
  } else if (errno != ENOENT) {
    return Status::fromErrno(errno, "inspect " + folder.string());
  }

  if (::mkdir(folder.c_str(), kUserFolderMode) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      // Made meanwhile by another process of the user or by root: it must be the user's own.
      if (::lstat(folder.c_str(), &st) == 0 && isUsersFolder(st, uid)) {
        return checkUsersFolder(folder, st);
      }
      return Status::error(win32::kAccessDenied, "refusing " + folder.string() +
                                                     ": it appeared meanwhile and is not " +
                                                     "the folder of uid " + std::to_string(uid));
    }
    if (err == EACCES || err == EPERM) {
      return Status::error(win32::kAccessDenied,
                           "create " + folder.string() + ": the folder of uid " +
                               std::to_string(uid) +
                               " does not exist yet, and only root may create it");
    }
    return Status::fromErrno(err, "create folder " + folder.string());
  }
  return setFolderMode(
      folder, kUserFolderMode,
      ::geteuid() == uid ? std::nullopt : std::optional(std::pair(uid, primaryGroupOf(uid))));
}

}  // namespace platform
