#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agentheartbeat/heartbeat_log.h"
#include "servicecore/logging_file.h"
#include "testsupport/file_text.h"

namespace brellix::corvane::heartbeat::test {

// The heartbeat's process-wide text log, set up as the service sets it (every level) in
// `folder` under `name`, for as long as the object lives.
class TextLog {
 public:
  TextLog(const std::filesystem::path& folder, const std::string& name)
      : file_(folder / (name + "_1.log")) {
    log_->setFileOutput(true);
    log_->setConsoleOutput(false);
    log_->enableDefaultOutput();
    log_->setMaximumLevel(5);
    log_->setLogFile((folder / name).string());
    log_->writer().start();
    setHeartbeatLog(log_);
  }
  ~TextLog() { setHeartbeatLog(nullptr); }
  TextLog(const TextLog&) = delete;
  TextLog& operator=(const TextLog&) = delete;

  // Ends the log (its writer writes every line first) and returns what it holds.
  std::string close() {
    setHeartbeatLog(nullptr);
    log_.reset();
    return testsupport::readFile(file_);
  }

 private:
  std::filesystem::path file_;
  std::shared_ptr<brellix::logging::LoggingFile> log_ =
      std::make_shared<brellix::logging::LoggingFile>();
};

}  // namespace brellix::corvane::heartbeat::test
