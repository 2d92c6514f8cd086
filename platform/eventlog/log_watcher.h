#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/status.h"

namespace platform::eventlog {

// Wakes a reader when another process writes to a log, so that a follower needs no polling.
// One thread uses an object at a time.
class LogWatcher {
 public:
  // Watches the log `logName` of the store in `directory`. Until the directory exists, watches
  // the nearest folder above it that does, and wakes the reader once the directory appears.
  static Result<std::unique_ptr<LogWatcher>> open(const std::filesystem::path& directory,
                                                  std::string_view logName);
  ~LogWatcher();
  LogWatcher(const LogWatcher&) = delete;
  LogWatcher& operator=(const LogWatcher&) = delete;

  // Waits until the log's files change or `timeout` passes; true when they changed.
  Result<bool> wait(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit LogWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::eventlog
