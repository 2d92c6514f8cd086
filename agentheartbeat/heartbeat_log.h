#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brellix::logging {
class LoggingFile;
}

// The heartbeat monitor's diagnostic lines go to one process-wide text log. Both functions do
// nothing while no log is set. Safe from any thread: each line holds the log it writes to, so a
// thread that outlives the service (a worker given up) never writes to a freed log.
void setHeartbeatLog(std::shared_ptr<brellix::logging::LoggingFile> log);
std::shared_ptr<brellix::logging::LoggingFile> heartbeatLog();

// With a detail the text is the line's component: "[text] detail"; without, the text alone.
void LogDebug(std::int32_t level, std::string_view text, std::string_view detail = {});
// "text: number".
void LogDebugNumber(std::int32_t level, std::string_view text, std::int64_t number);

// A printf-style text of at most 511 bytes, for log lines; a longer one is shortened at a word.
std::string formatText(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// "what: reason (errno n)" from errno as the failing call left it.
std::string errnoText(const std::string& what);
