#include "agentheartbeat/heartbeat_log.h"

#include <atomic>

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
