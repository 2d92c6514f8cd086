#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "servicecore/logging_base.h"

namespace platform::eventlog {
class EventSource;
}

namespace brellix::logging {

// Writes event-log records under a named event source into the machine's event store. The
// source is opened for each report and closed again at its end, so no handle is held between
// records. Safe for several threads (see LoggingBase).
class Logging : public LoggingBase {
 public:
  explicit Logging(std::wstring sourceName);
  Logging(std::wstring sourceName, std::uint16_t defaultCategory);
  ~Logging() override;

  bool report(std::uint32_t eventId, std::uint16_t type, std::int32_t suppressSeconds) override;
  bool report(std::uint16_t category, std::uint32_t eventId, std::uint16_t type,
              std::int32_t suppressSeconds) override;
  std::uint16_t toEventType(std::uint16_t type) override;
  std::wstring errorText(std::uint32_t code) override;
  bool openSource() override;
  void closeSource() override;

 private:
  // Both under writeMutex_ while a record is written.
  std::unique_ptr<platform::eventlog::EventSource> source_;
  std::string logName_;  // the log that holds the source's registration, found at the first open
  bool isTablePublished_ = false;
};

}  // namespace brellix::logging
