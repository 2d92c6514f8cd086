#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace platform {

Status ensurePrivateFolder(const std::filesystem::path& folder, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return Status::fromErrno(ec.value(), "create folder " + folder.parent_path().string());
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    return Status::fromErrno(errno, "create folder " + folder.string());
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return Status::fromErrno(errno, "inspect folder " + folder.string());
  }
  if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
    return Status::error(win32::kAccessDenied,
                         "folder " + folder.string() + " is a link or no folder; it is not used");
  }
  if (info.st_uid != ::geteuid()) {
    return Status::error(win32::kAccessDenied, "folder " + folder.string() + " belongs to uid " +
                                                   std::to_string(info.st_uid) +
                                                   ", not to this account; it is not used");
  }
  const mode_t rights = info.st_mode & 07777;
  if ((rights & ~mode) != 0 && ::chmod(folder.c_str(), rights & mode) != 0) {
    const int error = errno;
    if ((rights & 022) != 0) {
      return Status::error(win32::kAccessDenied,
                           "folder " + folder.string() + " is writable by others and its rights " +
                               "cannot be narrowed (" + std::strerror(error) + "); it is not used");
    }
  }
  return Status::ok();
}

}  // namespace platform
