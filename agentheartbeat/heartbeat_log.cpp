#include "agentheartbeat/heartbeat_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "servicecore/logging_file.h"

namespace {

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
  char buffer[512];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(buffer, sizeof(buffer), pattern, arguments);
  va_end(arguments);
  return buffer;
}

std::string errnoText(const std::string& what) {
  const int error = errno;
  return what + ": " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}
