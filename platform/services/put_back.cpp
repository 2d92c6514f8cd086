#include "platform/services/put_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_descriptor.h"
#include "platform/file_io.h"
#include "platform/private_folder.h"
#include "platform/services/event_relay.h"

namespace platform::services {
namespace {

// The names in the folder open as `folder` that end in `suffix`, sorted.
Result<std::vector<std::string>> namesEndingIn(int folder, const std::filesystem::path& path,
                                               std::string_view suffix) {
  auto listed = namesInFolder(folder, "list " + path.string());
  if (!listed) return listed.status();
  std::vector<std::string> names = std::move(listed).value();
  std::erase_if(names, [&](const std::string& name) {
    return name.size() <= suffix.size() || !name.ends_with(suffix);
  });
  std::sort(names.begin(), names.end());
  return names;
}

// Why the entry `info` of the account `uid` is no file to put back, or empty.
std::string whyNotPutBack(const struct stat& info, uid_t uid) {
  if (S_ISLNK(info.st_mode)) return "it is a link, which is not followed";
  if (S_ISDIR(info.st_mode)) return "it is a folder";
  if (S_ISFIFO(info.st_mode)) return "it is a FIFO";
  if (!S_ISREG(info.st_mode)) return "it is no regular file";
  if (info.st_uid != uid) {
    return "it belongs to uid " + std::to_string(info.st_uid) + ", not to the account";
  }
  if (info.st_nlink != 1) {
    return "it has " + std::to_string(info.st_nlink) + " names (hard links), not one";
  }
  return {};
}

}  // namespace

Result<PutBackOutcome> putBackRefusedRecords(const std::filesystem::path& storeDirectory,
                                             uid_t uid) {
  const std::filesystem::path path = keptRecordsFolder(storeDirectory, uid);
  if (::geteuid() != 0 && ::geteuid() != uid) {
    return Status::error(win32::kAccessDenied,
                         "only root or the account itself may put back the records of uid " +
                             std::to_string(uid) + "; nothing was put back");
  }
  auto parent = PrivateFolder::openExisting(path.parent_path());
  if (!parent) return parent.status();
  const std::string name = path.filename().string();
  FileDescriptor folder(
      ::openat(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Status::error(win32::kAccessDenied,
                           path.string() + " is a link or no folder; nothing was put back");
    }
    return Status::fromErrno(errno, "open folder " + path.string());
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) {
    return Status::fromErrno(errno, "inspect folder " + path.string());
  }
  if (info.st_uid != uid || (info.st_mode & 022) != 0) {
    return Status::error(
        win32::kAccessDenied,
        path.string() + " belongs to uid " + std::to_string(info.st_uid) + " with mode " +
            std::to_string(info.st_mode >> 6 & 7) + std::to_string(info.st_mode >> 3 & 7) +
            std::to_string(info.st_mode & 7) + ", not to uid " + std::to_string(uid) +
            " alone (no one else may write it); nothing was put back");
  }

  auto names = namesEndingIn(folder.get(), path, kRefusedSuffix);
  if (!names) return names.status();
  PutBackOutcome outcome;
  for (const std::string& refused : *names) {
    const std::string kept =
        refused.substr(0, refused.size() - std::strlen(kRefusedSuffix)) + kKeptSuffix;
    struct stat entry {};
    if (::fstatat(folder.get(), refused.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      outcome.passedOver.emplace_back(
          refused, std::string("it cannot be looked at: ") + std::strerror(errno));
      continue;
    }
    if (std::string why = whyNotPutBack(entry, uid); !why.empty()) {
      outcome.passedOver.emplace_back(refused, why);
      continue;
    }
    // What the name holds may change after the look; a rename moves the entry itself, whatever
    // it is then, and only inside this folder.
    if (::renameat2(folder.get(), refused.c_str(), folder.get(), kept.c_str(), RENAME_NOREPLACE) !=
        0) {
      outcome.passedOver.emplace_back(
          refused, errno == EEXIST ? kept + " exists, and nothing is replaced"
                                   : std::string("it cannot be renamed: ") + std::strerror(errno));
      continue;
    }
    outcome.putBack.push_back(refused);
  }
  // So that the next start finds the new names after a crash too.
  if (!outcome.putBack.empty() && ::fsync(folder.get()) != 0) {
    outcome.synced = Status::fromErrno(errno, "sync " + path.string());
  }
  return outcome;
}

}  // namespace platform::services
