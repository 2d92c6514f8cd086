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

CVNetworkServicesLogic::~CVNetworkServicesLogic() = default;

void CVNetworkServicesLogic::setFileLogger(logging::LoggingFile* fileLogger) {
  fileLogger_ = fileLogger;
  eventLog_->setFailureLog(fileLogger, componentName_);
}

void CVNetworkServicesLogic::logDebug(std::string_view detail, std::string_view text) const {
  // Every record passes here: the line is built only when the level is logged.
  if (fileLogger_ == nullptr || !fileLogger_->isLevelEnabled(5)) return;
  if (detail.empty()) {
    fileLogger_->log(componentName_, 5, text);
  } else {
    fileLogger_->log(componentName_, 5, std::string(text) + " " + std::string(detail));
  }
}

}  // namespace brellix::corvane
