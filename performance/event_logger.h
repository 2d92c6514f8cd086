#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "performance/performance_alert_data.h"
#include "servicecore/logging.h"

namespace brellix::corvane {
class PerformanceCounterCVCollection;
}

// Writes the alerts of a host's counters as event-log records under the source "Corvane"
// (category 15): IDs 12100-12177 with up to 19 insertion strings naming the counter, its values
// and thresholds, a link into the web reports and, when the alert asks for it, a PNG chart of the
// recent values as raw data.
//
// The heartbeat builds one per configuration load and calls flushAlerts from its host-check
// threads; the lock keeps the records of two hosts from interleaving.
namespace brellix::corvane::performance {

class PerformanceChart;

// Wide decimal texts as a default wide stream writes them.
std::wstring intToWideString(std::int32_t value);
std::wstring unsignedToWideString(std::uint32_t value);
std::wstring doubleToWideString(double value);
std::wstring uint64ToWideString(std::uint64_t value);
std::wstring shortToWideString(std::int16_t value);

class EventLogger {
 public:
  static constexpr std::uint16_t kCategory = 15;
  static constexpr int kItems = 19;
  // Insertion position (1 to 32) of each item, -1 for an item that is not written.
  using InsertionLayout = std::array<std::int16_t, kItems>;

  // `computerName` names this machine when a record has no SNMP computer; `webAddress` is the
  // base address of the web reports. `writer` writes the records (a writer of the source
  // "Corvane" that tells its program's text log what it could not write); a plain one when null.
  EventLogger(std::string computerName, std::string webAddress,
              std::unique_ptr<logging::Logging> writer = nullptr);
  ~EventLogger();
  EventLogger(const EventLogger&) = delete;
  EventLogger& operator=(const EventLogger&) = delete;

  // Writes the collection's alerts, unless fewer than `seconds` passed since the last flush.
  void flushAlerts(PerformanceCounterCVCollection& collection, std::int32_t seconds);

  static std::uint32_t getEventId(std::int32_t state, std::int16_t kind, bool hasInstances,
                                  std::int16_t alertType);
  // The layout of an event ID; `hasInstance` is whether the record names an instance. Every
  // position is -1 for an ID without a layout.
  static InsertionLayout layoutFor(std::uint32_t eventId, bool hasInstance);
  // The text of each item of a record (item 11 and the wide items already wide).
  std::array<std::wstring, kItems> itemTexts(const PerformanceAlertData& record) const;

  // Writes one record; false when the event store refused it.
  bool logAlert(std::uint32_t eventId, const PerformanceAlertData& record);

  // An HTML anchor into the web reports' chart page. The query values are percent-encoded and
  // the markup escaped, so names cannot break out of the link.
  std::string buildChartLink(const std::string& counterName, const std::wstring& instance,
                             const std::string& snmpComputer) const;
  // The alert chart as PNG bytes; empty when drawing failed.
  std::vector<std::uint8_t> buildChart(PerformanceChart& chart, const double* values,
                                       std::size_t count, const std::string& path,
                                       const std::wstring& instance, std::int32_t intervalSeconds,
                                       const std::string& snmpComputer) const;

  void setClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

 private:
  const std::string& computerFor(const std::string& snmpComputer) const;

  std::int64_t lastFlush_ = 0;
  std::unique_ptr<logging::Logging> writer_;
  std::string computerName_;
  std::string webAddress_;
  std::function<std::int64_t()> clock_;
  std::mutex lock_;
};

}  // namespace brellix::corvane::performance
