#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agentconfig/health_package.h"
#include "servicecore/report_type.h"

namespace brellix::logging {
class Logging;
}

namespace brellix::corvane::heartbeat {

// One disk of a host as the SNMP inventory reports it.
struct DiskRecord {
  std::string name;
  std::string description;
  std::int32_t totalMb = 0;
  std::int32_t freeMb = 0;
};

// Compares the disks of hosts watched over SNMP with their disk-space packages and writes an
// event (source "Corvane", category 5) when free space falls below a limit, again after the
// repeat interval while it stays there, and once when it recovers.
//
// Threads: called by every check worker at once; the alert tables are guarded by one lock that
// is never held while a record is written.
class EventLoggerDiskspace {
 public:
  explicit EventLoggerDiskspace(std::int32_t repeatSeconds,
                                std::function<std::int64_t()> clock = {});
  ~EventLoggerDiskspace();
  EventLoggerDiskspace(const EventLoggerDiskspace&) = delete;
  EventLoggerDiskspace& operator=(const EventLoggerDiskspace&) = delete;

  void checkDisks(const std::string& target, const std::vector<DiskRecord>& disks,
                  const std::vector<DiskspaceSettings>& settingsList);

 private:
  // (disk name, limit) -> last alert time; a key present with time 0 after a recovery.
  using AlertTable = std::map<std::pair<std::string, std::uint64_t>, std::int64_t>;
  struct DiskAlertState {
    AlertTable percentLastAlert;
    std::map<std::pair<std::string, std::uint64_t>, bool> percentAlerted;
    AlertTable absoluteLastAlert;
    std::map<std::pair<std::string, std::uint64_t>, bool> absoluteAlerted;
  };
  struct Pending {
    std::uint32_t eventId;
    brellix::logging::ReportType type;
    std::vector<std::string> strings;
  };

  std::int32_t repeatSeconds_;
  std::function<std::int64_t()> clock_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, DiskAlertState> alertStates_;
  std::unique_ptr<brellix::logging::Logging> eventWriter_;
};

// 0 information, 1 warning, anything else error (the packages' severity values).
brellix::logging::ReportType eventTypeOfSeverity(std::int32_t severity);

}  // namespace brellix::corvane::heartbeat
