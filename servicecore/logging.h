#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/event_source.h"
#include "servicecore/logging_base.h"

namespace brellix::logging {

// Writes event-log records under a named event source into the machine's event store. The
// source is opened for each report (or batch) and closed again at its end, so no handle is held
// between records. Safe for several threads (see LoggingBase).
//
// Batches: between beginBatch and commitBatch, the records the batching thread reports are
// collected rather than written (report returns true for each), and commitBatch writes them in
// one transaction with the source opened once. Repeat suppression treats a batch as the same
// records written one after another, except that a batch that fails remembers nothing. One
// thread at a time may hold a batch open; other threads' reports are written as they come.
class Logging : public LoggingBase {
 public:
  explicit Logging(std::wstring sourceName);
  Logging(std::wstring sourceName, std::uint16_t defaultCategory);
  ~Logging() override;

  using LoggingBase::report;
  bool report(std::uint16_t category, std::uint32_t eventId, ReportType type,
              std::int32_t suppressSeconds) override;
  std::uint16_t toEventType(ReportType type) override;
  std::wstring errorText(std::uint32_t code) override;
  bool openSource() override;
  void closeSource() override;

  // Opens a batch for the calling thread; false (and nothing changes) when another thread holds
  // one open.
  bool beginBatch();
  // Writes the calling thread's batch, all or none, and closes it; true when every record was
  // written (also for an empty batch). False when the thread holds no batch.
  bool commitBatch();
  // Drops the calling thread's batch unwritten.
  void discardBatch();

 private:
  // Both under writeMutex_ while a record is written.
  std::unique_ptr<platform::eventlog::EventSource> source_;
  std::string logName_;  // the log that holds the source's registration, found at the first open
  bool isTablePublished_ = false;

  // A record of the open batch suppressed as a repeat is remembered at the commit.
  struct PendingRepeat {
    std::uint32_t eventId;
    std::wstring text;
    std::int64_t time;
    std::int32_t suppressSeconds;
  };
  // Guarded by writeMutex_: the thread that holds the batch open (none when default) and what
  // it collected.
  std::thread::id batchThread_;
  std::vector<platform::eventlog::EventSource::Report> batch_;
  std::vector<PendingRepeat> batchRepeats_;
};

}  // namespace brellix::logging
