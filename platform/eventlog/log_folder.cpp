#include "platform/eventlog/log_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_descriptor.h"
#include "platform/group_id.h"
#include "platform/private_folder.h"

namespace platform::eventlog {
namespace {

constexpr mode_t kStoreDirMode = 0750;
constexpr mode_t kLogFileMode = 0640;
constexpr const char* kReadersGroupName = "adm";

struct ReadersGroup {
  gid_t gid = 0;
  std::string name = "root";
};

const ReadersGroup& readersGroup() {
  static const ReadersGroup group = [] {
    ReadersGroup found;
    if (const auto gid = groupIdByName(kReadersGroupName)) {
      found.gid = *gid;
      found.name = kReadersGroupName;
    }
    return found;
  }();
  return group;
}

Status applyStoreAccess(int fd, const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::fromErrno(errno, "stat " + path.string());
  const bool isRoot = ::geteuid() == 0;
  if (isRoot && (st.st_uid != 0 || st.st_gid != readersGroup().gid)) {
    if (::fchown(fd, 0, readersGroup().gid) != 0) {
      return Status::fromErrno(
          errno, "give " + path.string() + " to root and group " + readersGroup().name);
    }
  }
  if ((st.st_mode & 07777) != mode && (isRoot || st.st_uid == ::geteuid())) {
    if (::fchmod(fd, mode) != 0)
      return Status::fromErrno(errno, "set the mode of " + path.string());
  }
  return Status::ok();
}

// applyStoreAccess for the file `name` of the checked store folder, never through a link. A
// missing file (a -wal or -shm file between connections) is left alone.
Status applyFileAccess(const PrivateFolder& folder, const std::string& name, mode_t mode) {
  const std::filesystem::path path = folder.path() / name;
  FileDescriptor fd(::openat(folder.fd(), name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Status::ok();
    if (errno == ELOOP) {
      return Status::error(win32::kAccessDenied, path.string() + " is a link; it is not used");
    }
    return Status::fromErrno(errno, "open " + path.string());
  }
  return applyStoreAccess(fd.get(), path, mode);
}

}  // namespace

Status prepareWritableLog(const std::filesystem::path& directory,
                          const std::filesystem::path& log) {
  // Opened and checked on its descriptor: a link for the folder or its parent, a folder of
  // another user or one others may write is refused unchanged, as what others put in it is not
  // ours.
  auto folder = PrivateFolder::open(directory, kStoreDirMode);
  if (!folder) return folder.status();
  if (::access(directory.c_str(), W_OK) != 0) {
    return Status::fromErrno(errno, "open event store " + directory.string() + " for writing");
  }
  // Also brings a store made before its files were restricted to the readers' modes.
  if (Status applied = applyStoreAccess(folder->fd(), directory, kStoreDirMode); !applied) {
    return applied;
  }
  const std::string name = log.filename().string();
  for (const std::string& file : {name, name + "-wal", name + "-shm"}) {
    if (Status applied = applyFileAccess(*folder, file, kLogFileMode); !applied) return applied;
  }
  return Status::ok();
}

Status applyLogFileAccess(int fd, const std::filesystem::path& path) {
  return applyStoreAccess(fd, path, kLogFileMode);
}

Status checkLogReadable(const std::filesystem::path& log) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(log, ec);
  if (ec == std::errc::permission_denied || (exists && ::access(log.c_str(), R_OK) != 0)) {
    return Status::error(win32::kAccessDenied,
                         "open event log " + log.string() + ": access denied: event logs are " +
                             "readable by root and the group \"" + readersGroup().name + "\" only");
  }
  if (!exists) {
    return Status::error(win32::kFileNotFound,
                         "open event log " + log.string() + ": the log does not exist");
  }
  return Status::ok();
}

}  // namespace platform::eventlog
