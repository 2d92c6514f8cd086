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
// A host keeps the alert states of at most kMaxDisksPerHost disks (or of its latest report's, if
// more): those of its latest report and, of the disks it no longer reports, the most recently
// reported. So a host that names its disks anew at every check holds a level amount, however
// long it runs.
//
// Threads: called by every check worker at once; the alert tables are guarded by one lock that
// is never held while a record is written.
class EventLoggerDiskspace {
 public:
  static constexpr std::size_t kMaxDisksPerHost = 256;

  explicit EventLoggerDiskspace(std::int32_t repeatSeconds,
                                std::function<std::int64_t()> clock = {});
  ~EventLoggerDiskspace();
  EventLoggerDiskspace(const EventLoggerDiskspace&) = delete;
  EventLoggerDiskspace& operator=(const EventLoggerDiskspace&) = delete;

  void checkDisks(const std::string& target, const std::vector<DiskRecord>& disks,
                  const std::vector<DiskspaceSettings>& settingsList);

  // The disks whose alert states `target` holds.
  std::size_t diskStateCount(const std::string& target);

 private:
  // One limit of one disk: the last alert's time (0 after a recovery) and whether it is alerted.
  struct LimitState {
    std::int64_t lastAlert = 0;
    bool isAlerted = false;
  };
  struct DiskState {
    std::uint64_t lastReport = 0;                  // the host's report that last named the disk
    std::map<std::uint64_t, LimitState> percent;   // by limit in percent
    std::map<std::uint64_t, LimitState> absolute;  // by limit in bytes
  };
  struct HostState {
    std::uint64_t reports = 0;
    std::map<std::string, DiskState> disks;  // by disk name
  };
  struct Pending {
    std::uint32_t eventId;
    brellix::logging::ReportType type;
    std::vector<std::string> strings;
  };

  // Drops the states of the disks `host` reported longest ago, down to the bound; returns how
  // many went.
  static std::size_t forgetOldDisks(HostState& host);

  std::int32_t repeatSeconds_;
  std::function<std::int64_t()> clock_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, HostState> alertStates_;
  std::unique_ptr<brellix::logging::Logging> eventWriter_;
};

// 0 information, 1 warning, anything else error (the packages' severity values).
brellix::logging::ReportType eventTypeOfSeverity(std::int32_t severity);

}  // namespace brellix::corvane::heartbeat
