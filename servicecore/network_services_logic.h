#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "servicecore/completed_item_list.h"
#include "servicecore/network_services_settings.h"

namespace brellix::logging {
class Logging;
class LoggingFile;
}  // namespace brellix::logging

namespace brellix::corvane {

// The local computer's fully qualified name in lower case; empty when it cannot be read.
std::string getLocalComputerName();

// Base of the listeners' logic objects, which turn what a listener receives into event-log
// records: owns the listener's event-log writer (source "Corvane Network Services"), names the
// listener's diagnostic lines, and keeps the listener's database objects and the name of the
// local computer.
//
// Threads: the writer may be used from any thread; the other members are set by the listener
// before its workers use them.
class CVNetworkServicesLogic {
 public:
  CVNetworkServicesLogic();
  virtual ~CVNetworkServicesLogic();
  CVNetworkServicesLogic(const CVNetworkServicesLogic&) = delete;
  CVNetworkServicesLogic& operator=(const CVNetworkServicesLogic&) = delete;

  // Each listener's logic gives this an empty body.
  virtual void onItem(const CompletedItemListBase& item) = 0;

  // One line at level 5 under the component name: `text`, then a blank and `detail` unless the
  // detail is empty. Nothing without a file logger. A record passes here on its way to the log,
  // so lines of one `text` are bounded: the first kDebugLinesPerMinute of a minute are written,
  // the others counted in one line when the next one comes after the minute (or at the end).
  // Safe from any thread.
  static constexpr std::uint64_t kDebugLinesPerMinute = 16;
  void logDebug(std::string_view detail, std::string_view text) const;

  logging::Logging& eventLog() { return *eventLog_; }
  logging::LoggingFile* getFileLogger() const { return fileLogger_; }
  // Also where the writer reports that the event log cannot be written (once per change).
  void setFileLogger(logging::LoggingFile* fileLogger);
  const std::string& getComponentName() const { return componentName_; }
  void setComponentName(std::string componentName) { componentName_ = std::move(componentName); }
  bool isUseUtcTime() const { return isUseUtcTime_; }
  void setUseUtcTime(bool isUseUtcTime) { isUseUtcTime_ = isUseUtcTime; }
  const configuration::DatabaseObjectList& getDatabaseObjects() const { return databaseObjects_; }
  const std::string& getHostName() const { return hostName_; }

 private:
  // logDebug's lines of one text in the current minute.
  struct DebugLines {
    std::chrono::steady_clock::time_point minuteEnd;
    std::uint64_t written = 0;
    std::uint64_t leftOut = 0;
  };
  // The count of `lines` left out; empty when none were.
  static std::string leftOutLine(const std::string& text, const DebugLines& lines);

  std::unique_ptr<logging::Logging> eventLog_;
  logging::LoggingFile* fileLogger_ = nullptr;
  mutable std::mutex debugMutex_;
  mutable std::map<std::string, DebugLines, std::less<>> debugLines_;  // guarded by debugMutex_
  std::string componentName_;
  bool isUseUtcTime_ = false;
  configuration::DatabaseObjectList databaseObjects_;
  const std::string hostName_;
};

}  // namespace brellix::corvane
