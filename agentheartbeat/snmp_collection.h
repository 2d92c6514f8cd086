#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
// A host reported more disks than are watched of one host: host, disks reported, disks watched.
inline constexpr std::uint32_t kEventSnmpTableCut = 11021;

// The time from a host check's start after which its SNMP refresh counts as over time.
inline constexpr std::int64_t kSnmpTimeBudgetSeconds = 120;
// How long one host's SNMP refresh may hold its check (and so the cycle), as long as an agent
// check may.
inline constexpr std::chrono::seconds kSnmpRefreshDeadline{30};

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
  // How many version detections run at once.
  std::size_t detectionWorkers = 16;
  // The most one host's refresh may take: a refresh still running then ends between two
  // requests (a request in flight is given up) and counts as over time. 30 s unless a test
  // shortens it.
  std::chrono::milliseconds refreshDeadline{kSnmpRefreshDeadline};
};

// The SNMP side of the heartbeat: sets up the hosts without agent monitoring (version
// detection, their performance counters, disk-space and process-monitoring settings) when the
// host list adds or updates them, and refreshes their data once per host check, writing the
// performance, disk and process alerts.
//
// Version detection of a host that does not answer takes about 20 s, so the set-up of a host
// list hands it to detection workers (at most `detectionWorkers` at once) and returns: the cycle
// starts with the hosts already known, and a host's refresh takes over its detection result
// once it is there. A host's result (its version, or that none answered, with its
// "%d_snmp_error" flag) is kept across configuration loads that leave its address and
// credentials alone, so a host that never answered is not probed at every reload.
//
// Per-host data is keyed by the host's uuid and erased with the host (`retainHosts`). Threads:
// the set-up runs on the service thread while no check runs; the refresh runs on the check
// workers, one per host at a time; detections on the detection workers. The tables are guarded
// by one lock taken only for look-ups; each host's entry has its own lock, held through that
// host's refresh and while a detection stores its result (only an abandoned check of the same
// host can wait on it).
class SnmpCollection {
 public:
  explicit SnmpCollection(SnmpCollectionOptions options);
  // Stops the detection workers; waits for the detections in flight.
  ~SnmpCollection();
  SnmpCollection(const SnmpCollection&) = delete;
  SnmpCollection& operator=(const SnmpCollection&) = delete;

  // After each configuration load: the loggers on the first, the MIB modules every time.
  void configurationInitMonitoring(const CCorvaneRead& configuration,
                                   const std::string& localComputerName, bool reload);

  // Sets the host up, with its group and its position in that group as the configuration lists
  // them (the first group that names its address or name); a detection that is needed runs on
  // the detection workers with this configuration.
  void collectSnmpInformation(std::shared_ptr<const CCorvaneRead> configuration,
                              MonitoredHost& host, int group, int position);
  // The same with the detection on the calling thread, the group and position looked up.
  void collectSnmpInformation(const CCorvaneRead& configuration, MonitoredHost& host);
  // Waits until no detection is queued or running.
  void waitForDetections();
  // `store` writes the host copy back to the host list (so a raised over-time count survives
  // an aborted check).
  void refreshSnmpInformation(const std::string& target, MonitoredHost& host, std::int64_t start,
                              const std::function<void(const MonitoredHost&)>& store);
  // `budgetSeconds` is the limit the refresh ran over, for the over-time event.
  void checkSnmpOvertime(MonitoredHost& host, std::int64_t start, bool increment, bool report,
                         std::int64_t budgetSeconds = kSnmpTimeBudgetSeconds);
  // Drops the data of every host whose uuid is not listed.
  void retainHosts(const std::set<std::string>& uuids);

  brellix::snmp::SnmpMibClassImpl& mibTranslator() { return *mibTranslator_; }
  std::size_t hostEntryCount() const;
  EventLoggerDiskspace* diskLogger() const { return diskLogger_.get(); }
  EventLoggerProcessMonitoring* processLogger() const { return processLogger_.get(); }

 private:
  struct HostEntry;
  struct Detection;
  std::shared_ptr<HostEntry> entryOf(const std::string& uuid);
  std::shared_ptr<HostEntry> findEntry(const std::string& uuid) const;
  void setUp(const CCorvaneRead& configuration, std::shared_ptr<const CCorvaneRead> shared,
             MonitoredHost& host, int group, int position);
  // Stores a finished detection into the entry (locked) and sets the host up with it.
  void finishDetection(HostEntry& entry, const CCorvaneRead& configuration, MonitoredHost& host,
                       int group, int position, const brellix::snmp::SnmpUser& credentials,
                       std::int32_t version,
                       std::unique_ptr<brellix::snmp::SnmpInventory> inventory);
  void assignMonitoring(const CCorvaneRead& configuration, MonitoredHost& host, HostEntry& entry,
                        int group, int position, const brellix::snmp::SnmpUser& credentials);
  void detectionWorker(std::stop_token stop);
  void runDetection(const Detection& detection);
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

  std::mutex detectionMutex_;
  std::condition_variable_any detectionChanged_;
  // Guarded by detectionMutex_.
  std::deque<Detection> detections_;
  std::size_t detectionsRunning_ = 0;
  // Started on demand, up to options_.detectionWorkers; last member, so they stop first.
  std::vector<std::jthread> detectionWorkers_;
};

// The host's stored SNMP credentials, else the default community of the configuration.
brellix::snmp::SnmpUser getSnmpUserForHost(const CCorvaneRead& configuration,
                                           const MonitoredHost& host);
// Deletes the host's "<position>_snmp_error" value of its group when a version answered, else
// writes it as 1. `position` is the computer's place in its group.
void writeSnmpErrorFlag(const CCorvaneRead& configuration, const MonitoredHost& host, int position);

}  // namespace brellix::corvane::heartbeat
