#include "networkservices/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brellix::network::capture {
platform::Status ensurePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec)
    return platform::Status::fromErrno(ec.value(),
                                       "create folder " + folder.parent_path().string());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return platform::Status::fromErrno(errno, "create folder " + folder.string());
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return platform::Status::fromErrno(errno, "inspect folder " + folder.string());
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return platform::Status::error(
        platform::win32::kAccessDenied,
        "use folder " + folder.string() + ": not a folder of this account (a link or a file?)");
  }
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return platform::Status::fromErrno(errno, "restrict folder " + folder.string());
  }
  return platform::Status::ok();
}

}  // namespace brellix::network::capture
