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

const std::string& nameOf(const std::string& name) { return name; }
const std::string& nameOf(const std::pair<std::string, std::string>& entry) { return entry.first; }

// Adds `entry` to `kept`, a heap of the first `bound` entries by name of those added so far, so
// that a folder of any size costs at most `bound` entries; sortedByName orders it at the end.
template <typename Entry>
void keepFirst(std::vector<Entry>& kept, Entry entry, std::size_t bound) {
  const auto isBefore = [](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); };
  if (bound == 0) return;
  if (kept.size() < bound) {
    kept.push_back(std::move(entry));
    std::push_heap(kept.begin(), kept.end(), isBefore);
  } else if (isBefore(entry, kept.front())) {
    std::pop_heap(kept.begin(), kept.end(), isBefore);
    kept.back() = std::move(entry);
    std::push_heap(kept.begin(), kept.end(), isBefore);
  }
}

template <typename Entry>
void sortByName(std::vector<Entry>& kept) {
  std::sort_heap(kept.begin(), kept.end(),
                 [](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); });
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

Result<PutBackOutcome> putBackRefusedRecords(const std::filesystem::path& storeDirectory, uid_t uid,
                                             std::size_t namedFiles) {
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
  PutBackOutcome outcome;
  const auto passOver = [&](std::string_view refused, std::string why) {
    ++outcome.passedOverCount;
    keepFirst(outcome.passedOver, std::pair(std::string(refused), std::move(why)), namedFiles);
  };
  // A name renamed here comes back, if at all, ending in kKeptSuffix: passed over by its suffix.
  Status listed = forEachNameInFolder(
      folder->fd(), "list " + shellQuoted(path.string()), [&](std::string_view name) {
        const std::string_view suffix = kRefusedSuffix;
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) return;
        const std::string refused(name);
        const std::string kept = refused.substr(0, refused.size() - suffix.size()) + kKeptSuffix;
        struct stat entry {};
        if (::fstatat(folder->fd(), refused.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
          passOver(refused, std::string("it cannot be looked at: ") + std::strerror(errno));
          return;
        }
        if (std::string why = folder->whyNotOwnFile(entry); !why.empty()) {
          passOver(refused, std::move(why));
          return;
        }
        // What the name holds may change after the look; a rename moves the entry itself,
        // whatever it is then, and only inside this folder.
        if (::renameat2(folder->fd(), refused.c_str(), folder->fd(), kept.c_str(),
                        RENAME_NOREPLACE) != 0) {
          passOver(refused, errno == EEXIST
                                ? shellQuoted(kept) + " exists, and nothing is replaced"
                                : std::string("it cannot be renamed: ") + std::strerror(errno));
          return;
        }
        ++outcome.putBackCount;
        keepFirst(outcome.putBack, refused, namedFiles);
      });
  sortByName(outcome.putBack);
  sortByName(outcome.passedOver);
  // So that the next start finds the new names after a crash too.
  if (outcome.putBackCount > 0 && ::fsync(folder->fd()) != 0) {
    outcome.synced = Status::fromErrno(errno, "sync " + shellQuoted(path.string()));
  }
  // What was renamed before a failed read stays renamed: said with the failure.
  if (!listed) {
    return Status::error(listed.code(),
                         listed.message() + "; " + std::to_string(outcome.putBackCount) +
                             " files were put back before it failed" +
                             (outcome.synced ? "" : " (" + outcome.synced.message() + ")"));
  }
  return outcome;
}

}  // namespace platform::services
