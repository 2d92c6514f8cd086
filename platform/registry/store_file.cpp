/*
 * Creates store files and changes their mode, group and owner through an open descriptor, so a
 * path that is swapped meanwhile cannot redirect the change. New files start at 0600 and get their
 * final ids and mode before the caller can fill them. A replacement is built under a temporary
 * name in the target's folder, filled by the caller through its descriptor, then renamed over the
 * target; until that rename its destructor removes it.
 */
#include "platform/registry/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/group_id.h"

namespace platform::registry {

Status checkOwnFile(const FileDescriptor& fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::fromErrno(errno, "inspect " + path.string());
  // A link count above 1 means another name reaches the same inode, and 0 means the file was
  // already unlinked; both are refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return Status::error(win32::kAccessDenied, "refusing registry store file " + path.string() +
                                                   ": not a regular file of this user alone");
  }
  return Status::ok();
}

Status setModeAndGroup(const FileDescriptor& fd, const std::filesystem::path& path, mode_t mode,
                       std::optional<gid_t> group, std::optional<uid_t> owner) {
  // An id of -1 leaves that id unchanged. Ids go before the mode: with 0640 set first, the file's
  // previous group could read it until the chown.
  if ((group || owner) && ::fchown(fd.get(), owner.value_or(static_cast<uid_t>(-1)),
                                   group.value_or(static_cast<gid_t>(-1))) != 0) {
    return Status::fromErrno(errno, "hand " + path.string() + " to " +
                                        (owner ? "uid " + std::to_string(*owner) + " and " : "") +
                                        "group " + groupNameById(group.value_or(::getegid())));
  }
  if (::fchmod(fd.get(), mode) != 0) {
    return Status::fromErrno(errno, "set the mode of " + path.string());
  }
  return Status::ok();
}

Status narrowStoreFile(const std::filesystem::path& path, mode_t mode, std::optional<gid_t> group) {
  // O_PATH: closing any other descriptor of a file drops the locks SQLite holds on it in this
  // process; closing this one does not.
  FileDescriptor fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Status::ok();
    return Status::fromErrno(errno, "open " + path.string());
  }
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so it is this check that
  // refuses links.
  if (Status s = checkOwnFile(fd, path); !s) return s;
  if (group && ::fchownat(fd.get(), "", static_cast<uid_t>(-1), *group, AT_EMPTY_PATH) != 0) {
    return Status::fromErrno(errno, "hand " + path.string() + " to group " + groupNameById(*group));
  }
  // The descriptor's own inode, which a link put in the file's place meanwhile cannot change.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // fchmod fails with EBADF on an O_PATH descriptor, hence the way through /proc.
  if (::chmod(self.c_str(), mode) != 0) {
    return Status::fromErrno(errno, "set the mode of " + path.string());
  }
  return Status::ok();
}

Status createStoreFile(const std::filesystem::path& path, mode_t mode, std::optional<gid_t> group,
                       std::optional<uid_t> owner) {
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return Status::fromErrno(errno, "create " + path.string());
  Status s = setModeAndGroup(fd, path, mode, group, owner);
  // A leftover file would make the next O_EXCL attempt fail with EEXIST.
  if (!s) (void)::unlink(path.c_str());  // empty, and not yet used by anyone
  return s;
}

// For "/a/machine.db" this gives ".machine.db.".
std::string replacementPrefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".";
}

Result<ReplacementFile> ReplacementFile::create(const std::filesystem::path& path, mode_t mode,
                                                std::optional<gid_t> group) {
  // Staying in the target's folder keeps the later rename within one file system. mkostemp
  // overwrites the X's in this string, which then holds the real name.
  std::string temporary = (path.parent_path() / (replacementPrefix(path) + "XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return Status::fromErrno(errno, "create a file beside " + path.string());
  // From here on the destructor removes the file if a later step fails.
  ReplacementFile made(path, temporary, std::move(fd));
  if (Status s = setModeAndGroup(made.fd_, temporary, mode, group); !s) return s;
  return made;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::move(other.fd_)) {}

ReplacementFile::~ReplacementFile() {
  if (!temporary_.empty()) (void)::unlink(temporary_.c_str());  // never used by anyone
}

// Content is synced before the rename, so a crash cannot leave the final name on unwritten data.
Status ReplacementFile::moveInPlace() {
  if (::fsync(fd_.get()) != 0) return Status::fromErrno(errno, "sync " + temporary_.string());
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    return Status::fromErrno(errno, "rename " + temporary_.string() + " to " + path_.string());
  }
  // The temporary name is gone now. If the folder sync below fails, the error is returned with the
  // new file already in place.
  temporary_.clear();
  const std::filesystem::path folder = path_.parent_path().empty() ? "." : path_.parent_path();
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) {
    return Status::fromErrno(errno, "sync the folder of " + path_.string());
  }
  return Status::ok();
}

}  // namespace platform::registry
