#include "servicecore/unsaid_losses.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "platform/checksum.h"
#include "platform/fail_point.h"
#include "platform/file_io.h"
#include "platform/private_folder.h"

namespace brellix::logging {
namespace {

constexpr char kMagic[] = "corvane-unsaid-loss 1";
constexpr char kNotedSuffix[] = ".loss";
constexpr char kSaidSuffix[] = ".said";
constexpr char kCountedSuffix[] = ".counted";
// The file whose bytes lock the entries of live processes, one byte an entry: one descriptor a
// process, however many entries it holds.
constexpr char kLocksName[] = "held";
// An entry while it is written: it gets its name once whole, synced and locked.
constexpr char kBegunSuffix[] = ".begin";
// Larger entries are none of ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// What an entry holds besides its loss: the file its step acts on, as it was when noted.
struct Parsed {
  std::string subject;
  dev_t device = 0;
  ino_t inode = 0;
  // The change time in nanoseconds (an inode number freed by a removal may come back), or 0 for
  // a file that may grow meanwhile.
  std::uint64_t changed = 0;
  // The birth time in nanoseconds, where the file system keeps one (0 otherwise): it tells a file
  // that may grow from a new one under its name that got its freed inode number.
  std::uint64_t born = 0;
  UnsaidLosses::Loss loss;
};

std::string withoutLineBreaks(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string checkOf(std::string_view body) {
  char check[16];
  std::snprintf(check, sizeof check, "%08x", platform::crc32c(body));
  return check;
}

std::uint64_t changeTime(const struct stat& info) {
  return static_cast<std::uint64_t>(info.st_ctim.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(info.st_ctim.tv_nsec);
}

// The birth time of `name` in `folder` in nanoseconds, or 0 where the file system keeps none.
std::uint64_t birthTime(int folder, const char* name) {
  struct statx info {};
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 ||
      (info.stx_mask & STATX_BTIME) == 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(info.stx_btime.tv_nsec);
}

// Whether `name` in `folder` was born at `born`, as far as its file system tells now.
bool isBornAt(int folder, const char* name, std::uint64_t born) {
  const std::uint64_t now = birthTime(folder, name);
  return now == 0 || now == born;
}

std::string entryText(const std::string& subject, const struct stat& info, std::uint64_t born,
                      bool isUnchanged, const UnsaidLosses::Loss& loss) {
  std::string body = std::string(kMagic) + "\nsubject " + withoutLineBreaks(subject) + "\ninode " +
                     std::to_string(static_cast<std::uint64_t>(info.st_dev)) + ' ' +
                     std::to_string(static_cast<std::uint64_t>(info.st_ino)) + ' ' +
                     std::to_string(isUnchanged ? changeTime(info) : 0) + ' ' +
                     std::to_string(born) + "\ncount " + std::to_string(loss.count) + "\nline " +
                     withoutLineBreaks(loss.line) + '\n';
  return body + "check " + checkOf(body) + '\n';
}

// The entry `text`, when it is whole and checks.
bool parse(const std::string& text, Parsed& out) {
  const std::size_t checkAt = text.rfind("check ");
  if (checkAt == std::string::npos ||
      text.compare(checkAt + 6, 8, checkOf(text.substr(0, checkAt))) != 0) {
    return false;
  }
  std::istringstream lines(text.substr(0, checkAt));
  std::string line;
  if (!std::getline(lines, line) || line != kMagic) return false;
  bool hasSubject = false;
  bool hasInode = false;
  bool hasCount = false;
  bool hasLine = false;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (key == "subject") {
      out.subject = value;
      hasSubject = !value.empty() && value.find('/') == std::string::npos;
    } else if (key == "inode") {
      unsigned long long device = 0;
      unsigned long long inode = 0;
      unsigned long long changed = 0;
      unsigned long long born = 0;
      // Entries of the version before end after the change time.
      hasInode =
          std::sscanf(value.c_str(), "%llu %llu %llu %llu", &device, &inode, &changed, &born) >= 3;
      out.changed = changed;
      out.born = born;
      out.device = static_cast<dev_t>(device);
      out.inode = static_cast<ino_t>(inode);
    } else if (key == "count") {
      unsigned long long count = 0;
      hasCount = std::sscanf(value.c_str(), "%llu", &count) == 1;
      out.loss.count = count;
    } else if (key == "line") {
      out.loss.line = value;
      hasLine = true;
    }
  }
  return hasSubject && hasInode && hasCount && hasLine;
}

std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  for (off_t at = 0; text.size() < kMaxEntryBytes;) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

// The byte of the file of locks that locks the entry of `stamp` ("<micros>-<pid>-<n>"), or -1
// for a name none of ours: its time in microseconds, and its process and sequence, spread over
// 1,024 bytes. Two entries that share a byte share the same microsecond: a note whose byte is
// taken fails (and is tried again), and an entry of an ended process is taken at a later start.
off_t lockByte(const char* stamp) {
  unsigned long long micros = 0;
  int pid = 0;
  unsigned sequence = 0;
  if (std::sscanf(stamp, "%20llu-%10d-%6u", &micros, &pid, &sequence) != 3 ||
      micros > (std::numeric_limits<std::uint64_t>::max() >> 11)) {
    return -1;
  }
  return static_cast<off_t>(micros * 1024 +
                            (static_cast<unsigned long long>(pid) * 31 + sequence) % 1024);
}

}  // namespace

std::string UnsaidLosses::Loss::saidLater(std::string_view who) const {
  const std::string lost = " (said at this start: the " + std::string(who) + " that lost them ";
  return lost + (isCounted ? "counted them at its stop, where its text log did not take this line)"
                           : "ended before it said so)");
}

UnsaidLosses::UnsaidLosses(std::filesystem::path folder, std::string prefix, unsigned folderMode)
    : folder_(std::move(folder)), prefix_(std::move(prefix) + '-'), folderMode_(folderMode) {}

UnsaidLosses::~UnsaidLosses() = default;

bool UnsaidLosses::lockLocked(const platform::PrivateFolder& folder, const std::string& stem) {
  const off_t at = lockByte(stem.c_str() + prefix_.size());
  // A name without a stamp of ours: its own lock decides, as for the version before.
  if (at < 0) return true;
  if (!locks_) {
    auto opened = folder.openFile(prefix_ + kLocksName, O_RDWR | O_CREAT);
    if (!opened) return false;
    locks_ = std::move(*opened);
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return ::fcntl(locks_.get(), F_OFD_SETLK, &lock) == 0;
}

void UnsaidLosses::unlockLocked(const std::string& stem) {
  const off_t at = lockByte(stem.c_str() + prefix_.size());
  if (at < 0 || !locks_) return;
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  (void)::fcntl(locks_.get(), F_OFD_SETLK, &lock);
}

std::string UnsaidLosses::stamp() {
  char text[64];
  std::snprintf(text, sizeof text, "%020lld-%010d-%06u",
                static_cast<long long>(std::chrono::system_clock::now().time_since_epoch() /
                                       std::chrono::microseconds(1)),
                static_cast<int>(::getpid()), sequence_++ % 1000000);
  return text;
}

platform::Status UnsaidLosses::note(const std::string& subject, const Loss& loss,
                                    std::string& entry, Subject kind) {
  auto folder = platform::PrivateFolder::open(folder_, folderMode_);
  if (!folder) return folder.status();
  struct stat info {};
  if (::fstatat(folder->fd(), subject.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return platform::Status::fromErrno(errno, "stat " + (folder_ / subject).string());
  }
  std::scoped_lock lock(mutex_);
  const std::string name = prefix_ + stamp();
  const std::string begun = name + kBegunSuffix;
  const std::string path = (folder_ / begun).string();
  if (const int error = platform::failPointHit("losses.note"); error != 0) {
    return platform::Status::fromErrno(error, "write " + path);
  }
  // Locked before it has its name, so that no other start takes it while its step is under way.
  if (lockByte(name.c_str() + prefix_.size()) < 0 || !lockLocked(*folder, name)) {
    return platform::Status::fromErrno(errno != 0 ? errno : EAGAIN, "lock " + path);
  }
  auto fd = folder->openFile(begun, O_RDWR | O_CREAT);
  if (!fd) {
    unlockLocked(name);
    return fd.status();
  }
  platform::Status status =
      platform::writeAll(fd->get(),
                         entryText(subject, info, birthTime(folder->fd(), subject.c_str()),
                                   kind == Subject::Unchanged, loss),
                         path);
  if (status && ::fsync(fd->get()) != 0) {
    status = platform::Status::fromErrno(errno, "fsync " + path);
  }
  if (status &&
      ::renameat(folder->fd(), begun.c_str(), folder->fd(), (name + kNotedSuffix).c_str()) != 0) {
    status = platform::Status::fromErrno(errno, "rename " + path);
  }
  // Its name too: the step after it must not outlive it on disk.
  if (status && ::fsync(folder->fd()) != 0) {
    status = platform::Status::fromErrno(errno, "fsync " + folder_.string());
    (void)::unlinkat(folder->fd(), (name + kNotedSuffix).c_str(), 0);
  }
  if (!status) {
    (void)::unlinkat(folder->fd(), begun.c_str(), 0);  // holds nothing yet
    unlockLocked(name);
    return status;
  }
  held_.emplace(name, State::Noted);
  entry = name;
  return platform::Status::ok();
}

void UnsaidLosses::drop(const std::string& entry) {
  std::scoped_lock lock(mutex_);
  if (auto folder = platform::PrivateFolder::open(folder_, folderMode_)) {
    // Left when it cannot go: its step was not taken, which the next start sees.
    (void)::unlinkat(folder->fd(), (entry + kNotedSuffix).c_str(), 0);
  }
  held_.erase(entry);
  unlockLocked(entry);
}

void UnsaidLosses::said(const std::string& entry) {
  // After the line is in the text log: a kill here leaves it said and not marked so.
  (void)platform::failPointHit("losses.said");  // only a kill does anything here
  std::scoped_lock lock(mutex_);
  const auto held = held_.find(entry);
  if (held == held_.end()) return;
  auto folder = platform::PrivateFolder::open(folder_, folderMode_);
  if (!folder) return;  // left as it is: the next start says it once more
  if (held->second == State::Counted) {
    // Counted by the stop of the process that made it, and now said: nothing is left of it.
    if (::unlinkat(folder->fd(), (entry + kCountedSuffix).c_str(), 0) == 0) {
      held_.erase(held);
      (void)::fsync(folder->fd());  // a power loss may say it once more, never less
    }
    return;
  }
  // Left noted when it cannot be renamed: the next start says it once more.
  if (held->second != State::Noted ||
      ::renameat(folder->fd(), (entry + kNotedSuffix).c_str(), folder->fd(),
                 (entry + kSaidSuffix).c_str()) != 0) {
    return;
  }
  held->second = State::Said;
  (void)::fsync(folder->fd());  // a power loss may say it once more, never less
}

void UnsaidLosses::forget() {
  std::scoped_lock lock(mutex_);
  if (held_.empty()) return;
  auto folder = platform::PrivateFolder::open(folder_, folderMode_);
  if (!folder) return;  // counted again by the next stop: more, never less
  for (const auto& [name, state] : held_) {
    switch (state) {
      case State::Said:
        (void)::unlinkat(folder->fd(), (name + kSaidSuffix).c_str(), 0);
        break;
      case State::Noted:
        // Counted, and not yet in the text log: the next start says it, and counts it no more.
        // Left noted where it cannot be renamed: counted once more, never less.
        (void)::renameat(folder->fd(), (name + kNotedSuffix).c_str(), folder->fd(),
                         (name + kCountedSuffix).c_str());
        break;
      case State::Counted:
        break;  // still to be said
      case State::Damaged:
        for (const char* suffix : {kNotedSuffix, kSaidSuffix, kCountedSuffix}) {
          (void)::unlinkat(folder->fd(), (name + suffix).c_str(), 0);
        }
        break;
    }
  }
  (void)::fsync(folder->fd());
  held_.clear();
  // Every lock goes: those kept as counted are for any later start to say.
  struct flock all {};
  all.l_type = F_UNLCK;
  all.l_whence = SEEK_SET;
  if (locks_) (void)::fcntl(locks_.get(), F_OFD_SETLK, &all);
}

std::vector<std::pair<std::string, UnsaidLosses::Loss>> UnsaidLosses::takeLeft(
    std::vector<std::string>* problems) {
  std::vector<std::pair<std::string, Loss>> left;
  auto folder = platform::PrivateFolder::open(folder_, folderMode_);
  if (!folder) {
    if (problems != nullptr && folder.status().code() != platform::win32::kFileNotFound &&
        folder.status().code() != platform::win32::kPathNotFound) {
      problems->push_back(folder.status().toString());
    }
    return left;
  }
  auto names = platform::namesInFolder(folder->fd(), folder_.string());
  if (!names) {
    if (problems != nullptr) problems->push_back(names.status().toString());
    return left;
  }
  std::scoped_lock lock(mutex_);
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix_)) continue;
    const bool isBegun = name.ends_with(kBegunSuffix);
    const bool isSaid = name.ends_with(kSaidSuffix);
    const bool isCounted = name.ends_with(kCountedSuffix);
    if (!isBegun && !isSaid && !isCounted && !name.ends_with(kNotedSuffix)) continue;
    const std::string stem = name.substr(0, name.rfind('.'));
    if (held_.contains(stem)) continue;
    // Held by a live process (its byte of the file of locks; one of the version before locked
    // the entry itself), or taken and removed meanwhile.
    if (!lockLocked(*folder, stem)) continue;
    auto fd = folder->openFile(name, O_RDONLY);
    struct stat own {};
    if (!fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd->get(), &own) != 0 ||
        own.st_nlink == 0) {
      unlockLocked(stem);
      continue;
    }
    if (isBegun) {
      // Cut off before it was named: its step was never taken.
      (void)::unlinkat(folder->fd(), name.c_str(), 0);
      unlockLocked(stem);
      continue;
    }
    Parsed parsed;
    if (!parse(readAll(fd->get()), parsed)) {
      if (problems != nullptr) {
        problems->push_back("the entry of losses " + (folder_ / name).string() +
                            " is damaged: the records it counted are not known");
      }
      // Forgotten with the others, once this process's stop has said that.
      held_.emplace(stem, State::Damaged);
      continue;
    }
    if (!isSaid && !isCounted) {
      struct stat subject {};
      const bool isThere =
          ::fstatat(folder->fd(), parsed.subject.c_str(), &subject, AT_SYMLINK_NOFOLLOW) == 0;
      if (isThere && subject.st_dev == parsed.device && subject.st_ino == parsed.inode &&
          (parsed.changed == 0 || changeTime(subject) == parsed.changed) &&
          (parsed.born == 0 || isBornAt(folder->fd(), parsed.subject.c_str(), parsed.born))) {
        // Its step was never taken: the file is read again, and its loss made again.
        (void)::unlinkat(folder->fd(), name.c_str(), 0);
        unlockLocked(stem);
        continue;
      }
    }
    parsed.loss.isSaid = isSaid;
    parsed.loss.isCounted = isCounted;
    // A stop counted it already.
    if (isCounted) parsed.loss.count = 0;
    // The stamp its name begins with: microseconds since the epoch.
    unsigned long long micros = 0;
    if (std::sscanf(stem.c_str() + prefix_.size(), "%20llu", &micros) == 1) {
      parsed.loss.noted = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::microseconds(micros)));
    }
    left.emplace_back(stem, std::move(parsed.loss));
    held_.emplace(stem, isSaid ? State::Said : isCounted ? State::Counted : State::Noted);
  }
  return left;
}

}  // namespace brellix::logging
