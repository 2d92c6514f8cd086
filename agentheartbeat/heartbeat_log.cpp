#include "agentheartbeat/heartbeat_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/visible_text.h"
#include "servicecore/logging_file.h"

namespace {

constexpr std::size_t kFormattedBytes = 511;

struct TheLog {
  std::mutex mutex;
  std::shared_ptr<brellix::logging::LoggingFile> log;  // guarded by mutex
};

// Never destroyed: a thread still ending while the process exits may log without touching a
// destroyed lock.
TheLog& theLog() {
  static TheLog* const instance = new TheLog;
  return *instance;
}

}  // namespace

void setHeartbeatLog(std::shared_ptr<brellix::logging::LoggingFile> log) {
  TheLog& the = theLog();
  std::scoped_lock lock(the.mutex);
  // The old log ends after the lock is released, with whichever holder lets go of it last.
  the.log.swap(log);
}

std::shared_ptr<brellix::logging::LoggingFile> heartbeatLog() {
  TheLog& the = theLog();
  std::scoped_lock lock(the.mutex);
  return the.log;
}

void LogDebug(std::int32_t level, std::string_view text, std::string_view detail) {
  const auto log = heartbeatLog();
  if (log == nullptr) return;
  if (detail.empty()) {
    log->logText(level, text);
  } else {
    log->log(text, level, detail);
  }
}

void LogDebugNumber(std::int32_t level, std::string_view text, std::int64_t number) {
  const auto log = heartbeatLog();
  if (log != nullptr) log->logNumber64(level, text, number);
}

std::string formatText(const char* pattern, ...) {
  va_list arguments;
  va_start(arguments, pattern);
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, pattern, arguments);
  va_end(arguments);
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, again);
  va_end(again);
  // Formatted whole, then shortened: a byte count alone could split a character or a word.
  return platform::shortenText(text, kFormattedBytes);
}

std::string errnoText(const std::string& what) {
  const int error = errno;
  return what + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}
