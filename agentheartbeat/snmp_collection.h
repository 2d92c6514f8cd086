#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agentconfig/health_package.h"
#include "servicecore/report_type.h"
#include "servicecore/user_account.h"

class CCorvaneRead;

namespace brellix::snmp {
class SnmpInventory;
class SnmpMibClassImpl;
}  // namespace brellix::snmp

namespace brellix::corvane {
class PerformanceCounterCVCollection;
namespace performance {
class EventLogger;
}
}  // namespace brellix::corvane

namespace brellix::corvane::heartbeat {

class EventLoggerDiskspace;
class EventLoggerProcessMonitoring;
class HeartbeatEvents;
struct MonitoredHost;

// Event ids of the SNMP collection (category 12).
inline constexpr std::uint32_t kEventSnmpOvertime = 11012;
inline constexpr std::uint32_t kEventSnmpSwitchedOff = 11014;
inline constexpr std::uint32_t kEventSnmpVersion = 11020;

// When each data group of a target was last refreshed, and how often each is due.
class SnmpSchedule {
 public:
  enum Group { kSystemInfo = 0, kUpTime, kDiskSpace, kInterfaces, kProcesses, kVirtualMachines };
  static constexpr std::array<std::int64_t, 6> kIntervals = {3600, 300, 600, 900, 60, 300};

  bool isDue(const std::string& target, int group, std::int64_t now) const;
  void markRefreshed(const std::string& target, int group, std::int64_t now);
  void forget(const std::string& target);

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, std::array<std::int64_t, 6>> lastRefresh_;
};

// What the SNMP collection writes through and when.
struct SnmpCollectionOptions {
  std::function<std::int64_t()> clock;
  std::shared_ptr<HeartbeatEvents> events;
  // The wait for each SNMP answer; 5 s unless a test shortens it.
  std::chrono::milliseconds requestTimeout{0};
};

// The SNMP side of the heartbeat: sets up the hosts without agent monitoring (version
// detection, their performance counters, disk-space and process-monitoring settings) when the
// host list adds or updates them, and refreshes their data once per host check, writing the
// performance, disk and process alerts.
//
// Per-host data is keyed by the host's uuid and erased with the host (`retainHosts`). Threads:
// the set-up runs on the service thread while no check runs; the refresh runs on the check
// workers, one per host at a time. The tables are guarded by one lock taken only for look-ups;
// each host's entry has its own lock, held through that host's refresh (only an abandoned check
// of the same host can wait on it).
class SnmpCollection {
 public:
  explicit SnmpCollection(SnmpCollectionOptions options);
  ~SnmpCollection();
  SnmpCollection(const SnmpCollection&) = delete;
  SnmpCollection& operator=(const SnmpCollection&) = delete;

  // After each configuration load: the loggers on the first, the MIB modules every time.
  void configurationInitMonitoring(const CCorvaneRead& configuration,
                                   const std::string& localComputerName, bool reload);

  void collectSnmpInformation(const CCorvaneRead& configuration, MonitoredHost& host);
  // `store` writes the host copy back to the host list (so a raised over-time count survives
  // an aborted check).
  void refreshSnmpInformation(const std::string& target, MonitoredHost& host, std::int64_t start,
                              const std::function<void(const MonitoredHost&)>& store);
  void checkSnmpOvertime(MonitoredHost& host, std::int64_t start, bool increment, bool report);
  // Drops the data of every host whose uuid is not listed.
  void retainHosts(const std::set<std::string>& uuids);

  brellix::snmp::SnmpMibClassImpl& mibTranslator() { return *mibTranslator_; }
  std::size_t hostEntryCount() const;
  EventLoggerDiskspace* diskLogger() const { return diskLogger_.get(); }
  EventLoggerProcessMonitoring* processLogger() const { return processLogger_.get(); }

 private:
  struct HostEntry;
  std::shared_ptr<HostEntry> entryOf(const std::string& uuid);
  void snmpAssignPerformanceCounters(const CCorvaneRead& configuration, MonitoredHost& host,
                                     HostEntry& entry, int group, int position,
                                     const brellix::snmp::SnmpUser& credentials);
  void snmpLoadDiskspaceObjects(const CCorvaneRead& configuration, const MonitoredHost& host,
                                HostEntry& entry, int group, int position);
  std::vector<ProcessBlock> snmpGetProcessMonitoringSettings(const CCorvaneRead& configuration,
                                                             const MonitoredHost& host, int group,
                                                             int position);
  void writeEvent(std::uint32_t id, brellix::logging::ReportType type,
                  const std::vector<std::string>& strings);

  SnmpCollectionOptions options_;
  SnmpSchedule schedule_;
  std::unique_ptr<brellix::snmp::SnmpMibClassImpl> mibTranslator_;
  std::shared_ptr<brellix::corvane::performance::EventLogger> eventLogger_;
  std::shared_ptr<EventLoggerDiskspace> diskLogger_;
  std::shared_ptr<EventLoggerProcessMonitoring> processLogger_;

  mutable std::mutex mutex_;
  // Guarded by mutex_: uuid -> the host's data.
  std::map<std::string, std::shared_ptr<HostEntry>> hosts_;
};

// The host's stored SNMP credentials, else the default community of the configuration.
brellix::snmp::SnmpUser getSnmpUserForHost(const CCorvaneRead& configuration,
                                           const MonitoredHost& host);
// Deletes the host's "<position>_snmp_error" value of its group when a version answered, else
// writes it as 1. `position` is the computer's place in its group.
void writeSnmpErrorFlag(const CCorvaneRead& configuration, const MonitoredHost& host, int position);

}  // namespace brellix::corvane::heartbeat
