#include "servicecore/network_services_logic.h"

#include "foundation/string_helpers.h"
#include "servicecore/logging.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_event_source.h"

namespace brellix::corvane {

std::string getLocalComputerName() { return toLowerCopy(getHostName(true)); }

CVNetworkServicesLogic::CVNetworkServicesLogic()
    : eventLog_(std::make_unique<logging::Logging>(eventSourceName())),
      hostName_(getLocalComputerName()) {
  // Its items stay queued (and go to the buffer files) until written: nothing to keep here.
  eventLog_->setKeepsUnwritten(false);
}

CVNetworkServicesLogic::~CVNetworkServicesLogic() {
  if (fileLogger_ == nullptr) return;
  for (const auto& [text, lines] : debugLines_) {
    if (std::string line = leftOutLine(text, lines); !line.empty()) {
      fileLogger_->log(componentName_, 5, line);
    }
  }
}

void CVNetworkServicesLogic::setFileLogger(logging::LoggingFile* fileLogger) {
  fileLogger_ = fileLogger;
  eventLog_->setFailureLog(fileLogger, componentName_);
}

std::string CVNetworkServicesLogic::leftOutLine(const std::string& text, const DebugLines& lines) {
  if (lines.leftOut == 0) return {};
  return "Left out " + std::to_string(lines.leftOut) + " more " +
         (lines.leftOut == 1 ? "line" : "lines") + " in the last 60 seconds: " + text;
}

void CVNetworkServicesLogic::logDebug(std::string_view detail, std::string_view text) const {
  // Every record passes here: the line is built only when the level is logged.
  if (fileLogger_ == nullptr || !fileLogger_->isLevelEnabled(5)) return;
  std::string leftOut;
  {
    // The texts are the callers' own (a handful), so the map stays small.
    std::scoped_lock lock(debugMutex_);
    const auto now = std::chrono::steady_clock::now();
    auto it = debugLines_.find(text);
    if (it == debugLines_.end()) it = debugLines_.emplace(std::string(text), DebugLines{}).first;
    DebugLines& lines = it->second;
    if (now >= lines.minuteEnd) {
      leftOut = leftOutLine(it->first, lines);
      lines = {now + std::chrono::minutes(1), 0, 0};
    }
    if (lines.written >= kDebugLinesPerMinute) {
      ++lines.leftOut;
      return;
    }
    ++lines.written;
  }
  // Written outside the lock, as every line of the text log.
  if (!leftOut.empty()) fileLogger_->log(componentName_, 5, leftOut);
  if (detail.empty()) {
    fileLogger_->log(componentName_, 5, text);
  } else {
    fileLogger_->log(componentName_, 5, std::string(text) + " " + std::string(detail));
  }
}

}  // namespace brellix::corvane
