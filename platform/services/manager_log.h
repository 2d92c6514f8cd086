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

#include "platform/private_folder.h"
#include "platform/status.h"

namespace platform::services {

// The service manager's own diagnostics. Every line is written with its control bytes made
// visible (it quotes what clients send), and lines a client can cause again and again are
// counted rather than repeated: per account and reason, the first line of a period is written at
// once and the repeats as one line when the period ends. At most kMaxCountedPairs pairs are
// counted apart; the rest are counted together, so a flood of accounts costs bounded memory.
//
// To standard error, a line carries the local time unless systemd's journal takes it (which
// stamps it itself); to a file (the background manager), the file is kept below kMaxFileBytes
// by moving it to "<name>.1" (one generation) and starting afresh.
//
// Safe to call from any thread.
class ManagerLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;
  static constexpr std::chrono::seconds kRepeatPeriod{60};
  static constexpr std::size_t kMaxCountedPairs = 256;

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
  void noteRepeated(const std::string& account, const std::string& reason, const std::string& line);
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
  void writeLocked(std::string_view text);
  void keepFileBounded();
  void summariseLocked(Clock::time_point now, bool isFinal);

  std::mutex mutex_;
  // Guarded by mutex_.
  bool isStamped_ = true;
  std::optional<PrivateFolder> folder_;  // set for a log file
  std::string fileName_;
  std::map<std::pair<std::string, std::string>, Count> counts_;
};

}  // namespace platform::services
