#include "agentheartbeat/heartbeat_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "servicecore/logging_file.h"

namespace {
std::atomic<brellix::logging::LoggingFile*> theLog{nullptr};
}

void setHeartbeatLog(brellix::logging::LoggingFile* log) { theLog.store(log); }

brellix::logging::LoggingFile* heartbeatLog() { return theLog.load(); }

void LogDebug(std::int32_t level, std::string_view text, std::string_view detail) {
  auto* log = theLog.load();
  if (log == nullptr) return;
  if (detail.empty()) {
    log->logText(level, text);
  } else {
    log->log(text, level, detail);
  }
}

void LogDebugNumber(std::int32_t level, std::string_view text, std::int64_t number) {
  auto* log = theLog.load();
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
