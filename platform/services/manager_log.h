#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fixed_text.h"
#include "platform/private_folder.h"
#include "platform/status.h"

namespace platform::services {

// The service manager's own diagnostics. Every line is written with its control bytes made
// visible (it quotes what clients send), and lines a client can cause again and again are
// counted rather than repeated: per account and reason, the first line of a period is written at
// once and the repeats as one line when the period ends. The reason is a FixedText (a class of
// event such as "malformed frame"), so what a client sends goes into the line, never into the
// key. At most kMaxCountedPairs pairs are counted apart; past that, every other pair shares one
// entry whatever its reason, so a flood of accounts costs bounded memory and lines.
//
// To standard error, a line carries the local time unless systemd's journal takes it (which
// stamps it itself); to a file (the background manager), the file is kept below kMaxFileBytes
// by moving it to "<name>.1" (one generation) and starting afresh. Repeated lines take at most
// kRepeatedShare of a file: beyond it they are counted and the count is written when the file
// is renewed or the log ends, so clients cannot push the manager's own lines out of both files.
//
// Safe to call from any thread.
class ManagerLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;
  static constexpr std::chrono::seconds kRepeatPeriod{60};
  static constexpr std::size_t kMaxCountedPairs = 256;
  static constexpr std::uintmax_t kRepeatedShare = kMaxFileBytes / 4;

  // Lines to standard error.
  ManagerLog();
  // Lines to the file `name` in `folder`, opened (O_NOFOLLOW, 0640) through it, which also
  // becomes the process's standard output and error, so that what the runtime writes there
  // lands beside them.
  static Result<std::unique_ptr<ManagerLog>> toFile(PrivateFolder folder, std::string name);

  ManagerLog(const ManagerLog&) = delete;
  ManagerLog& operator=(const ManagerLog&) = delete;

  void write(std::string_view text);
  // Writes `line` unless the pair (`account`, `reason`) was noted within its period.
  void noteRepeated(const std::string& account, FixedText reason, const std::string& line);
  // Writes the counts of periods that have ended by `now`; returns when the next one ends.
  std::optional<Clock::time_point> summarise(Clock::time_point now);
  // Writes every count (when the manager ends).
  void flush();

  bool isStamped() const { return isStamped_; }

 private:
  struct Count {
    Clock::time_point periodEnd;
    std::string line;
    std::uint64_t more = 0;
  };
  ManagerLog(PrivateFolder folder, std::string name);
  // Returns the bytes written.
  std::size_t writeLocked(std::string_view text);
  // A line caused by clients: written within the share of the current file, else counted.
  void writeRepeatedLocked(std::string_view text);
  void writeUnwrittenCountLocked(std::string_view where);
  // True when the file was moved to "<name>.1" and a new one begun.
  bool keepFileBounded();
  void summariseLocked(Clock::time_point now, bool isFinal);

  std::mutex mutex_;
  // Guarded by mutex_.
  bool isStamped_ = true;
  std::optional<PrivateFolder> folder_;  // set for a log file
  std::string fileName_;
  std::map<std::pair<std::string, std::string>, Count> counts_;
  std::uintmax_t repeatedBytes_ = 0;    // repeated lines in the current file
  std::uint64_t unwrittenRepeats_ = 0;  // counted beyond the share, not yet reported
};

}  // namespace platform::services
