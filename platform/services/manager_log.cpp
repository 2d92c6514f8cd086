/*
 * Turns diagnostics into single escaped lines, and holds back those that clients can trigger
 * repeatedly. Direct messages go straight to writeLocked, while repeatable ones pass through a
 * table of counts and then a byte budget before they reach it. After a line goes to a log file,
 * the file's size is checked, and a renewal resets the budget and reports what was held back. The
 * entry points take mutex_ once and the helpers assume it is held, since a std::mutex must not be
 * locked again by its owner. Periods end only when noteRepeated, summarise or flush is called; no
 * timer runs here.
 */
#include "platform/services/manager_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "platform/visible_text.h"

namespace platform::services {
namespace {

// Account half of the shared overflow key, paired with an empty reason; summariseLocked also
// compares against it to choose its wording.
constexpr char kOtherAccounts[] = "other accounts";

// systemd's journal stamps each line itself. A unit's process has INVOCATION_ID; JOURNAL_STREAM
// names the stream only while standard error still is it.
bool isJournalled() {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation != nullptr && *invocation != '\0') return true;
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat info {};
  // A inherited JOURNAL_STREAM may be stale after a redirection, so its device and inode must
  // match those of standard error now.
  return ::fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

}  // namespace

ManagerLog::ManagerLog() : isStamped_(!isJournalled()) {}

ManagerLog::ManagerLog(PrivateFolder folder, std::string name)
    : folder_(std::move(folder)), fileName_(std::move(name)) {}

Result<std::unique_ptr<ManagerLog>> ManagerLog::toFile(PrivateFolder folder, std::string name) {
  std::unique_ptr<ManagerLog> log(new ManagerLog(std::move(folder), std::move(name)));
  // Needed because keepFileBounded works on guarded state; it runs before the open so that an
  // oversized file from an earlier run is moved away first.
  std::scoped_lock lock(log->mutex_);
  (void)log->keepFileBounded();  // a file renewed at the start has nothing to report
  auto file = log->folder_->openFile(log->fileName_, O_WRONLY | O_CREAT | O_APPEND, 0640);
  if (!file) return file.status();
  // The duplicates stay open after `file` closes its own descriptor, so std::cerr keeps reaching
  // the log.
  if (::dup2(file->get(), STDOUT_FILENO) < 0 || ::dup2(file->get(), STDERR_FILENO) < 0) {
    return Status::fromErrno(errno, "make " + log->fileName_ + " the standard error");
  }
  return log;
}

void ManagerLog::write(std::string_view text) {
  std::scoped_lock lock(mutex_);
  writeLocked(text);
}

std::size_t ManagerLog::writeLocked(std::string_view text) {
  std::string line;
  if (isStamped_) {
    char stamp[32] = {};
    std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S ", &local);
    line = stamp;
  }
  line += "cvsvcd[" + std::to_string(::getpid()) + "]: " + escapeControlBytes(text) + "\n";
  std::cerr << line << std::flush;
  // The check follows the write, so the line that crosses the limit ends up in the moved file, and
  // the count goes into the new one, naming the ".1" file.
  if (folder_ && keepFileBounded()) {
    repeatedBytes_ = 0;
    writeUnwrittenCountLocked(fileName_ + ".1");
  }
  return line.size();
}

void ManagerLog::writeRepeatedLocked(std::string_view text) {
  if (!folder_) {
    writeLocked(text);
    return;
  }
  // The share is 262144 bytes. With 262100 used, a 200-byte line is still written, making 262300;
  // the notice follows once, and later lines are only counted.
  if (repeatedBytes_ >= kRepeatedShare) {
    ++unwrittenRepeats_;
    return;
  }
  repeatedBytes_ += writeLocked(text);
  if (repeatedBytes_ >= kRepeatedShare) {
    writeLocked(
        "lines that clients cause have taken their share of this file; further ones are "
        "counted, not written, until it is renewed");
  }
}

void ManagerLog::writeUnwrittenCountLocked(std::string_view where) {
  if (unwrittenRepeats_ == 0) return;
  const std::uint64_t count = unwrittenRepeats_;
  // Cleared before writing, because writeLocked may renew the file and call this method again.
  unwrittenRepeats_ = 0;
  writeLocked(std::to_string(count) + " lines that clients caused were counted, not written, in " +
              std::string(where));
}

bool ManagerLog::keepFileBounded() {
  struct stat info {};
  if (::fstatat(folder_->fd(), fileName_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      static_cast<std::uintmax_t>(info.st_size) <= kMaxFileBytes) {
    return false;
  }
  const std::string older = fileName_ + ".1";
  if (::renameat(folder_->fd(), fileName_.c_str(), folder_->fd(), older.c_str()) != 0) return false;
  auto file = folder_->openFile(fileName_, O_WRONLY | O_CREAT | O_APPEND, 0640);
  // Until a new file can be made, lines go on into the moved one rather than nowhere.
  if (!file) return false;
  (void)::dup2(file->get(), STDOUT_FILENO);
  (void)::dup2(file->get(), STDERR_FILENO);
  return true;
}

void ManagerLog::noteRepeated(const std::string& account, FixedText reason,
                              const std::string& line) {
  std::scoped_lock lock(mutex_);
  const auto now = Clock::now();
  // Ended periods are closed first, so a line arriving after its pair's 60 seconds starts a new
  // period instead of adding to the old count.
  summariseLocked(now, false);
  std::pair<std::string, std::string> key(account, reason.str());
  auto it = counts_.find(key);
  // Pairs already in the table keep their own entry when it is full. The shared entry comes on top
  // of the 256, so the table holds at most 257.
  if (it == counts_.end() && counts_.size() >= kMaxCountedPairs) {
    // One entry for all the rest, whatever their reason.
    key = {kOtherAccounts, std::string()};
    it = counts_.find(key);
  }
  if (it != counts_.end()) {
    ++it->second.more;
    return;
  }
  counts_.emplace(std::move(key), Count{now + kRepeatPeriod, line, 0});
  writeRepeatedLocked(line);
}

std::optional<ManagerLog::Clock::time_point> ManagerLog::summarise(Clock::time_point now) {
  std::scoped_lock lock(mutex_);
  summariseLocked(now, false);
  std::optional<Clock::time_point> next;
  for (const auto& [key, count] : counts_) {
    // The map is ordered by key, not by time, so finding the earliest end takes a full scan; an
    // empty table gives no time.
    if (!next || count.periodEnd < *next) next = count.periodEnd;
  }
  return next;
}

void ManagerLog::flush() {
  std::scoped_lock lock(mutex_);
  // Must come before the unwritten count, since these summaries can themselves exceed the share
  // and add to it.
  summariseLocked(Clock::now(), true);
  writeUnwrittenCountLocked(fileName_);
}

void ManagerLog::summariseLocked(Clock::time_point now, bool isFinal) {
  for (auto it = counts_.begin(); it != counts_.end();) {
    if (!isFinal && now < it->second.periodEnd) {
      ++it;
      continue;
    }
    // The first line was written when the period began, so a pair without repeats ends silently;
    // four occurrences give "and 3 more".
    if (it->second.more > 0) {
      writeRepeatedLocked(it->second.line + " (and " + std::to_string(it->second.more) + " more " +
                          (it->first.first == kOtherAccounts ? "of other accounts " : "") +
                          "in the last " + std::to_string(kRepeatPeriod.count()) + " seconds)");
    }
    it = counts_.erase(it);
  }
}

}  // namespace platform::services
