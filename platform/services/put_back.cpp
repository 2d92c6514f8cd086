#include "platform/services/put_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/account_folder.h"
#include "platform/file_io.h"
#include "platform/services/event_relay.h"
#include "platform/shell_word.h"

namespace platform::services {
namespace {

// The names in the folder open as `folder` that end in `suffix`, sorted.
Result<std::vector<std::string>> namesEndingIn(int folder, const std::filesystem::path& path,
                                               std::string_view suffix) {
  auto listed = namesInFolder(folder, "list " + shellQuoted(path.string()));
  if (!listed) return listed.status();
  std::vector<std::string> names = std::move(listed).value();
  std::erase_if(names, [&](const std::string& name) {
    return name.size() <= suffix.size() || !name.ends_with(suffix);
  });
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool isSetAsideName(std::string_view name) {
  for (std::string_view suffix : {std::string_view(kRefusedSuffix), std::string_view(".unreadable"),
                                  std::string_view(".unsure")}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  }
  const auto damaged = name.rfind(".damaged-");
  return damaged != std::string_view::npos && damaged > 0 &&
         damaged + std::strlen(".damaged-") < name.size();
}

Result<PutBackOutcome> putBackRefusedRecords(const std::filesystem::path& storeDirectory,
                                             uid_t uid) {
  const std::filesystem::path path = keptRecordsFolder(storeDirectory, uid);
  if (::geteuid() != 0 && ::geteuid() != uid) {
    return Status::error(win32::kAccessDenied,
                         "only root or the account itself may put back the records of uid " +
                             std::to_string(uid) + "; nothing was put back");
  }
  auto folder = AccountFolder::open(path, uid);
  if (!folder) {
    const Status& refused = folder.status();
    return Status::error(refused.code(), refused.message() + "; nothing was put back");
  }
  auto names = namesEndingIn(folder->fd(), path, kRefusedSuffix);
  if (!names) return names.status();
  PutBackOutcome outcome;
  for (const std::string& refused : *names) {
    const std::string kept =
        refused.substr(0, refused.size() - std::strlen(kRefusedSuffix)) + kKeptSuffix;
    struct stat entry {};
    if (::fstatat(folder->fd(), refused.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      outcome.passedOver.emplace_back(
          refused, std::string("it cannot be looked at: ") + std::strerror(errno));
      continue;
    }
    if (std::string why = folder->whyNotOwnFile(entry); !why.empty()) {
      outcome.passedOver.emplace_back(refused, why);
      continue;
    }
    // What the name holds may change after the look; a rename moves the entry itself, whatever
    // it is then, and only inside this folder.
    if (::renameat2(folder->fd(), refused.c_str(), folder->fd(), kept.c_str(), RENAME_NOREPLACE) !=
        0) {
      outcome.passedOver.emplace_back(
          refused, errno == EEXIST ? shellQuoted(kept) + " exists, and nothing is replaced"
                                   : std::string("it cannot be renamed: ") + std::strerror(errno));
      continue;
    }
    outcome.putBack.push_back(refused);
  }
  // So that the next start finds the new names after a crash too.
  if (!outcome.putBack.empty() && ::fsync(folder->fd()) != 0) {
    outcome.synced = Status::fromErrno(errno, "sync " + shellQuoted(path.string()));
  }
  return outcome;
}

}  // namespace platform::services
