/*
 * Finds out which SNMP version a host answers, then samples its counters, disks and processes
 * during the host checks. A load leads to setUp, which reuses an earlier detection, runs one in
 * the calling thread or queues one for the workers; finishDetection stores the result and assigns
 * what the host's packages watch. refreshSnmpInformation picks the result up later by comparing
 * detection serials. The host map, the job queue and each host entry have their own lock.
 * configurationInitMonitoring has to run before the first refresh, as it creates the loggers that
 * evaluate what was sampled.
 */
#include "agentheartbeat/snmp_collection.h"

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/event_logger_diskspace.h"
#include "agentheartbeat/event_logger_process_monitoring.h"
#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/monitored_host.h"
#include "foundation/registry.h"
#include "foundation/unix_time.h"
#include "performance/event_logger.h"
#include "performance/performance_counter.h"
#include "performance/performance_counter_collection.h"
#include "performance/snmp_host_poll.h"
#include "performance/snmp_inventory.h"
#include "performance/snmp_session.h"
#include "servicecore/logging.h"
#include "servicecore/snmp_mib_translator.h"

namespace brellix::corvane::heartbeat {

namespace {

constexpr char kFiltergroupsKey[] = "Software\\brellix\\Corvane\\Filtergroups";
// Seconds between two evaluations of a host's disk limits. The comparison is strict: 900 s after
// the last one the check still waits, at 901 s it runs.
constexpr std::int64_t kDiskCheckInterval = 900;

// Version 2 is shown as "2c", the others as their plain number.
std::string versionText(std::int32_t version) {
  return version == 2 ? std::string("2c") : std::to_string(version);
}

}  // namespace

// ----- schedule -----

bool SnmpSchedule::isDue(const std::string& target, int group, std::int64_t now) const {
  std::scoped_lock lock(mutex_);
  auto found = lastRefresh_.find(target);
  if (found == lastRefresh_.end()) return true;
  const std::int64_t last = found->second[static_cast<std::size_t>(group)];
  // Zero stands for a group not refreshed yet, which is due at once. With a last refresh at 1000
  // and an interval of 300, the group is due from 1300 on.
  return last == 0 || now - last >= kIntervals[static_cast<std::size_t>(group)];
}

// The first mark of a target creates its row with the other groups at zero, so those stay due. The
// group indexes the row directly and has to be one of the schedule's constants.
void SnmpSchedule::markRefreshed(const std::string& target, int group, std::int64_t now) {
  std::scoped_lock lock(mutex_);
  lastRefresh_[target][static_cast<std::size_t>(group)] = now;
}

void SnmpSchedule::forget(const std::string& target) {
  std::scoped_lock lock(mutex_);
  lastRefresh_.erase(target);
}

// ----- per-host data -----

struct SnmpCollection::HostEntry {
  // Nothing is the state before the first detection, and Running is set just for a queued one.
  // NoAnswer and Windows end a set-up early for as long as the address and the credentials stay
  // the same; Version lets it assign the monitoring.
  enum class Found { Nothing, Running, Version, NoAnswer, Windows };

  // A refresh holds this lock from start to end, so a load that sets up the same host waits for
  // it. A detection sends its requests without it.
  std::mutex mutex;
  // Guarded by mutex.
  // The last version detection: for which address and credentials, and what it found.
  Found found = Found::Nothing;
  std::string detectedTarget;
  brellix::snmp::SnmpUser detectedCredentials;
  std::int32_t detectedVersion = 0;
  std::uint64_t detectionSerial = 0;  // raised by each finished detection
  std::uint64_t runningJob = 0;       // the detection whose result counts
  bool isRetired = false;             // the host left the host list
  // What a running detection sets the host up with: the newest load's view of it.
  std::shared_ptr<const CCorvaneRead> setupConfiguration;
  MonitoredHost setupHost;
  int setupGroup = -1;
  int setupPosition = -1;
  std::unique_ptr<brellix::snmp::SnmpInventory> inventory;
  std::unique_ptr<PerformanceCounterCVCollection> collection;
  std::vector<DiskspaceSettings> diskSettings;
  std::int64_t lastDiskCheck = 0;
  std::string counterProblem;      // the reason of the last counter refresh that failed, logged
  bool isDiskCutReported = false;  // once per run of disk checks that cut the host's disks
  std::vector<ProcessBlock> processSettings;
  // The address or name from the latest set-up. retainHosts uses it to drop the host's refresh
  // times from the schedule.
  std::string target;
};

SnmpCollection::SnmpCollection(SnmpCollectionOptions options)
    : options_(std::move(options)),
      mibTranslator_(std::make_unique<brellix::snmp::SnmpMibClassImpl>()) {
  // The schedule, the time budget, the loggers and the assigned counters share this clock, so
  // replacing it moves them together. The refresh deadline runs on the steady clock instead.
  if (!options_.clock) options_.clock = &brellix::secondsSince1970;
}

// One queued detection. It shares ownership of the entry, so retainHosts can drop the host while
// the job waits or runs, and it carries copies of the target and credentials because a later load
// may change those in the entry.
struct SnmpCollection::Detection {
  std::shared_ptr<HostEntry> entry;
  std::uint64_t job = 0;
  std::string target;
  brellix::snmp::SnmpUser credentials;
};

SnmpCollection::~SnmpCollection() {
  // Stop is requested from all workers before the first join in clear(); otherwise each would be
  // told to stop only after the one before it had ended.
  for (std::jthread& worker : detectionWorkers_) worker.request_stop();
  detectionWorkers_.clear();
}

void SnmpCollection::configurationInitMonitoring(const CCorvaneRead& configuration,
                                                 const std::string& localComputerName,
                                                 bool reload) {
  if (!eventLogger_) {
    // Created by the first load and kept by every reload.
    // Its writer says in the text log what the event log refused, as the heartbeat's own do.
    eventLogger_ = std::make_shared<brellix::corvane::performance::EventLogger>(
        localComputerName, configuration.globals().webInterface,
        newHeartbeatEventWriter(brellix::corvane::performance::EventLogger::kCategory));
    diskLogger_ = std::make_shared<EventLoggerDiskspace>(
        configuration.globals().maxNotificationSeconds, options_.clock);
    processLogger_ = std::make_shared<EventLoggerProcessMonitoring>(options_.clock);
  }
  // Unloading comes before the loads below, so a MIB file that was taken out of the settings is
  // gone after a reload. A file that fails to load is logged and the remaining ones are still
  // tried.
  if (reload) mibTranslator_->unloadAllMibs();
  mibTranslator_->setTranslateOption2(true);
  mibTranslator_->setTranslateOption1(true);
  mibTranslator_->setTranslateOption3(true);
  if (const SnmpReceiverSettings* settings = configuration.snmpSettings()) {
    for (const std::string& file : settings->mibFiles) {
      if (!mibTranslator_->loadMibFile(file)) {
        LogDebug(2, "ConfigurationInitMonitoring: MIB file not loaded",
                 mibTranslator_->lastError());
      }
    }
  }
}

std::shared_ptr<SnmpCollection::HostEntry> SnmpCollection::entryOf(const std::string& uuid) {
  std::scoped_lock lock(mutex_);
  std::shared_ptr<HostEntry>& entry = hosts_[uuid];
  if (!entry) entry = std::make_shared<HostEntry>();
  // The caller gets a shared pointer of its own, which stays valid when retainHosts erases the
  // map's. The reference into the map is used under the lock only.
  return entry;
}

// Unlike entryOf this creates nothing, so a refresh of a host that was dropped does not bring its
// entry back.
std::shared_ptr<SnmpCollection::HostEntry> SnmpCollection::findEntry(
    const std::string& uuid) const {
  std::scoped_lock lock(mutex_);
  auto found = hosts_.find(uuid);
  return found == hosts_.end() ? nullptr : found->second;
}

std::size_t SnmpCollection::hostEntryCount() const {
  std::scoped_lock lock(mutex_);
  return hosts_.size();
}

void SnmpCollection::retainHosts(const std::set<std::string>& uuids) {
  // The entries leave the map first and are retired after its lock is released. An entry's lock
  // can be held for a whole slow refresh, and waiting for it inside the map's lock would block the
  // look-ups of all other hosts.
  std::vector<std::shared_ptr<HostEntry>> dropped;
  {
    std::scoped_lock lock(mutex_);
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      if (uuids.count(it->first) == 0) {
        dropped.push_back(std::move(it->second));
        it = hosts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& entry : dropped) {
    std::scoped_lock lock(entry->mutex);
    // A detection still in flight for this host sees the mark and discards its result.
    entry->isRetired = true;
    if (!entry->target.empty()) schedule_.forget(entry->target);
  }
}

void SnmpCollection::writeEvent(std::uint32_t id, brellix::logging::ReportType type,
                                const std::vector<std::string>& strings) {
  if (options_.events) (void)options_.events->write(id, type, strings);
}

// ----- set-up -----

brellix::snmp::SnmpUser getSnmpUserForHost(const CCorvaneRead& configuration,
                                           const MonitoredHost& host) {
  // Credentials stored for the host win over the receiver's first community. With neither, the
  // user keeps its default values.
  if (const brellix::snmp::SnmpUser* stored = configuration.GetSnmpUser(host.credentialsId)) {
    return *stored;
  }
  brellix::snmp::SnmpUser user;
  const SnmpReceiverSettings* settings = configuration.snmpSettings();
  if (settings != nullptr && !settings->communities.empty())
    user.community = settings->communities[0];
  return user;
}

// Records in the registry, under the group's name, whether the host answered: position 3 gives the
// value "3_snmp_error". Versions 1 to 3 delete the value and any other version sets it. A group
// out of range or a negative position, as for a host not found in the configuration, writes
// nothing.
void writeSnmpErrorFlag(const CCorvaneRead& configuration, const MonitoredHost& host,
                        int position) {
  if (host.groupIndex < 0 || host.groupIndex >= configuration.groupCount() || position < 0) return;
  const std::string key =
      std::string(kFiltergroupsKey) + "\\" + configuration.group(host.groupIndex).name;
  const std::string value = std::to_string(position) + "_snmp_error";
  CRegistry registry;
  if (host.snmpVersion >= 1 && host.snmpVersion <= 3) {
    (void)registry.DeleteValue(key.c_str(), value.c_str());
  } else if (registry.SetBoolValue(key.c_str(), value.c_str(), 1) == 0) {
    LogDebug(1, "writeSnmpErrorFlag: " + key + "\\" + value, registry.GetLastErrorText());
  }
}

void SnmpCollection::collectSnmpInformation(const CCorvaneRead& configuration,
                                            MonitoredHost& host) {
  const std::string target = host.getAddressOrName();
  // Without a shared configuration setUp detects in the calling thread: a worker could not keep a
  // plain reference alive.
  setUp(configuration, nullptr, host, configuration.FindGroupByComputerName(target),
        configuration.FindComputerPositionInGroup(target));
}

void SnmpCollection::collectSnmpInformation(std::shared_ptr<const CCorvaneRead> configuration,
                                            MonitoredHost& host, int group, int position) {
  // The reference is taken before the pointer moves on. The configuration itself stays in place,
  // owned by setUp's parameter and, once a detection is queued, by the host entry.
  const CCorvaneRead& reader = *configuration;
  setUp(reader, std::move(configuration), host, group, position);
}

void SnmpCollection::setUp(const CCorvaneRead& configuration,
                           std::shared_ptr<const CCorvaneRead> shared, MonitoredHost& host,
                           int group, int position) {
  using Found = HostEntry::Found;
  const std::string target = host.getAddressOrName();
  // This test comes before entryOf, so a host without SNMP packages gets no entry, no detection
  // and no error flag from this load.
  if (!configuration.HasSnmpMonitoredObjects(group, position)) {
    LogDebug(1, "collectSnmpInformation: Host does not need any SNMP data", host.name);
    return;
  }
  const brellix::snmp::SnmpUser credentials = getSnmpUserForHost(configuration, host);
  std::shared_ptr<HostEntry> entry = entryOf(host.uuid);
  std::unique_lock lock(entry->mutex);
  entry->target = target;
  // An earlier result counts only for the address and credentials it was found with. If either has
  // changed, the switch is skipped and the host is detected again.
  const bool isSameAccess =
      entry->found != Found::Nothing && entry->detectedTarget == target &&
      brellix::system::performance::isSameSnmpAccess(entry->detectedCredentials, credentials);
  if (isSameAccess) {
    switch (entry->found) {
      case Found::Running:
        // The detection in flight sets the host up with this load's view of it.
        entry->setupConfiguration = std::move(shared);
        entry->setupHost = host;
        entry->setupGroup = group;
        entry->setupPosition = position;
        return;
      case Found::NoAnswer:
        // A configuration import drops the flag; the host did not answer with this address
        // and these credentials, and is not probed again until they change.
        LogDebug(3, "collectSnmpInformation: No SNMP version answered before", target);
        host.snmpVersion = 0;
        host.snmpErrorFlag = 1;
        // With the serial copied, the next refresh does not mistake this known result for one that
        // finished in the meantime.
        host.snmpDetection = entry->detectionSerial;
        writeSnmpErrorFlag(configuration, host, position);
        return;
      case Found::Windows:
        // Version 0 keeps the refreshes away. The error flag is left alone, because the host did
        // answer.
        host.snmpVersion = 0;
        host.snmpDetection = entry->detectionSerial;
        return;
      case Found::Version:
        // An equal serial means the host has already taken over this detection, so a version of 0
        // was set later by checkSnmpOvertime and must not be overwritten here. Example: detection
        // 4 found version 2 and the host was then switched off. It arrives with version 0 and
        // serial 4, keeps the 0, fails the test below and is detected anew.
        if (host.snmpDetection != entry->detectionSerial) {
          host.snmpVersion = entry->detectedVersion;
          host.snmpDetection = entry->detectionSerial;
        }
        // A host switched off since (over time, completion rate) is asked again.
        if (host.snmpVersion >= 1 && entry->inventory) {
          assignMonitoring(configuration, host, *entry, group, position, credentials);
          return;
        }
        break;
      case Found::Nothing:
        break;
    }
  }
  host.snmpVersion = 0;
  if (!shared || options_.detectionWorkers == 0) {
    auto inventory = std::make_unique<brellix::snmp::SnmpInventory>(credentials, target, 1);
    inventory->setLogger(heartbeatLog().get());
    if (options_.requestTimeout.count() > 0) inventory->setRequestTimeout(options_.requestTimeout);
    // The requests can take long, so they go out without the host's lock, which is taken again
    // before finishDetection writes to the entry.
    lock.unlock();
    const std::int32_t version = inventory->detectSnmpVersion();
    lock.lock();
    finishDetection(*entry, configuration, host, group, position, credentials, version,
                    std::move(inventory));
    return;
  }
  // Running is recorded before the lock is released, so the next load with the same access finds
  // it and just replaces the set-up view instead of queueing a second job.
  entry->found = Found::Running;
  entry->detectedTarget = target;
  entry->detectedCredentials = credentials;
  entry->setupConfiguration = std::move(shared);
  entry->setupHost = host;
  entry->setupGroup = group;
  entry->setupPosition = position;
  // Each job gets a new number, which makes older ones stale. If job 1 still asks the old address
  // when a load brings a new one, job 2 is queued, and runDetection drops the result of job 1
  // because the entry now says 2.
  Detection detection{entry, ++entry->runningJob, target, credentials};
  lock.unlock();
  std::scoped_lock queue(detectionMutex_);
  detections_.push_back(std::move(detection));
  // A worker is added while the limit allows it and there are fewer workers than open jobs. One
  // worker busy with one job and one job just queued gives 1 < 1 + 1, so a second starts. One idle
  // worker and one queued job gives 1 < 1 + 0, which is false, and the idle worker takes it.
  if (detectionWorkers_.size() < options_.detectionWorkers &&
      detectionWorkers_.size() < detections_.size() + detectionsRunning_) {
    detectionWorkers_.emplace_back([this](std::stop_token stop) { detectionWorker(stop); });
  }
  detectionChanged_.notify_all();
}

void SnmpCollection::detectionWorker(std::stop_token stop) {
  for (;;) {
    Detection detection;
    {
      std::unique_lock lock(detectionMutex_);
      // The wait returns the predicate's value even after a stop request. A worker therefore
      // leaves only once the queue is empty, and jobs still queued at destruction are run first.
      if (!detectionChanged_.wait(lock, stop, [&] { return !detections_.empty(); })) return;
      detection = std::move(detections_.front());
      detections_.pop_front();
      // Counted under the same lock as the pop, so waitForDetections cannot find an empty queue
      // and no running job while this one is in hand.
      ++detectionsRunning_;
    }
    // An exception that left the thread function would end the process. Caught here, it costs one
    // detection, and the running count below still goes down.
    try {
      runDetection(detection);
    } catch (const std::exception& e) {
      LogDebug(0, "collectSnmpInformation: version detection of " + detection.target, e.what());
    }
    {
      std::scoped_lock lock(detectionMutex_);
      --detectionsRunning_;
    }
    // Idle workers and waitForDetections wait on the same condition. Waking just one thread could
    // pick a worker and leave the waiting caller asleep.
    detectionChanged_.notify_all();
  }
}

// Runs on a worker. The inventory is local until the result is accepted, so a stale detection
// touches nothing in the entry.
void SnmpCollection::runDetection(const Detection& detection) {
  auto inventory =
      std::make_unique<brellix::snmp::SnmpInventory>(detection.credentials, detection.target, 1);
  inventory->setLogger(heartbeatLog().get());
  if (options_.requestTimeout.count() > 0) inventory->setRequestTimeout(options_.requestTimeout);
  const std::int32_t version = inventory->detectSnmpVersion();
  HostEntry& entry = *detection.entry;
  std::scoped_lock lock(entry.mutex);
  // A reload changed the host's address or credentials, or the host is gone: a newer
  // detection, or none, counts.
  if (entry.isRetired || entry.runningJob != detection.job ||
      entry.found != HostEntry::Found::Running || !entry.setupConfiguration) {
    return;
  }
  const std::shared_ptr<const CCorvaneRead> configuration = entry.setupConfiguration;
  // The version and serial go into the entry's copy of the host, not into the host list.
  // refreshSnmpInformation brings them to the listed host when it sees that the serials differ.
  finishDetection(entry, *configuration, entry.setupHost, entry.setupGroup, entry.setupPosition,
                  detection.credentials, version, std::move(inventory));
  // Dropped after use, so a host that is set up does not keep an outdated configuration alive.
  entry.setupConfiguration.reset();
}

void SnmpCollection::waitForDetections() {
  std::unique_lock lock(detectionMutex_);
  detectionChanged_.wait(lock, [&] { return detections_.empty() && detectionsRunning_ == 0; });
}

// The caller holds the entry's lock. The result is stored for each outcome, including no answer,
// so that the next load can reuse it; the inventory and the counters are kept only for a host that
// will be monitored.
void SnmpCollection::finishDetection(HostEntry& entry, const CCorvaneRead& configuration,
                                     MonitoredHost& host, int group, int position,
                                     const brellix::snmp::SnmpUser& credentials,
                                     std::int32_t version,
                                     std::unique_ptr<brellix::snmp::SnmpInventory> inventory) {
  using Found = HostEntry::Found;
  const std::string target = host.getAddressOrName();
  host.snmpVersion = version;
  entry.detectedTarget = target;
  entry.detectedCredentials = credentials;
  entry.detectedVersion = host.snmpVersion;
  entry.found = host.snmpVersion > 0 ? Found::Version : Found::NoAnswer;
  host.snmpDetection = ++entry.detectionSerial;
  LogDebug(3, "collectSnmpInformation: SNMP Version supported",
           target + " " + std::to_string(host.snmpVersion));
  // This runs before the Windows test sets the version to 0, so a Windows host that answered has
  // its error flag removed rather than set.
  writeSnmpErrorFlag(configuration, host, position);
  if (host.snmpVersion <= 0) return;
  if (inventory->isWindowsHost()) {
    LogDebug(1,
             "collectSnmpInformation: Remote host is running Windows, heartbeat monitor does not "
             "query remote Windows machines via SNMP.");
    host.snmpVersion = 0;
    entry.detectedVersion = 0;
    entry.found = Found::Windows;
    return;
  }
  writeEvent(kEventSnmpVersion, kTypeInformation,
             {target, versionText(host.snmpVersion), inventory->getSystemDescription()});
  entry.inventory = std::move(inventory);
  // Each successful detection starts with an empty collection, which works on the host poll of the
  // inventory stored just above. The two belong together and are replaced together.
  entry.collection = std::make_unique<PerformanceCounterCVCollection>(0, mibTranslator_.get(),
                                                                      heartbeatLog().get());
  entry.collection->shareHostPoll(entry.inventory->hostPoll());
  assignMonitoring(configuration, host, entry, group, position, credentials);
}

// Runs after a detection and again at each load that reuses one. Disk and process settings are
// replaced as a whole, while counters are merged into the existing collection.
void SnmpCollection::assignMonitoring(const CCorvaneRead& configuration, MonitoredHost& host,
                                      HostEntry& entry, int group, int position,
                                      const brellix::snmp::SnmpUser& credentials) {
  snmpAssignPerformanceCounters(configuration, host, entry, group, position, credentials);
  snmpLoadDiskspaceObjects(configuration, host, entry, group, position);
  entry.processSettings = snmpGetProcessMonitoringSettings(configuration, host, group, position);
}

void SnmpCollection::snmpAssignPerformanceCounters(const CCorvaneRead& configuration,
                                                   MonitoredHost& host, HostEntry& entry, int group,
                                                   int position,
                                                   const brellix::snmp::SnmpUser& credentials) {
  // Without a place in the configuration the packages cannot be looked up, and without a
  // collection there is nothing to fill.
  if (group < 0 || position < 0 || !entry.collection) return;
  const std::string target = host.getAddressOrName();
  const std::map<std::string, std::string> variables = configuration.GetVariables(group, position);
  const std::int32_t interval = configuration.globals().heartbeatInterval;
  std::vector<PerfmonCounterDefinition> definitions;
  for (int index : configuration.GetPackagesWithObject(group, position, kObjectPerfmon)) {
    const HealthPackage& package = configuration.healthPackage(index);
    if (!package.settings) continue;
    for (const PerfmonCounterDefinition& original : package.settings->perfmon.counters) {
      // Only counters with an SNMP object can be sampled remotely.
      if (original.snmpCounter.empty()) continue;
      // The package is shared by its hosts, so variables and intervals are changed in a copy.
      PerfmonCounterDefinition copy = original;
      copy.ResolveVariables(variables);
      copy.ApplySnmpCpuTotalInstance();
      // A counter cannot be sampled more often than its host is checked. With a heartbeat of 60 s
      // a counter set to 10 s is raised to 60 s and its database interval aligned to that; one set
      // to 300 s stays as it is.
      if (copy.monitoringInterval.getSeconds() < interval) {
        copy.monitoringInterval.setSeconds(interval);
        copy.AlignDatabaseInterval();
      }
      definitions.push_back(std::move(copy));
    }
  }
  for (const PerfmonCounterDefinition& definition : definitions) {
    LogDebug(1, formatText("Assigning system health performance counter %s to host %s\n",
                           definition.name.c_str(), target.c_str()));
    PerformanceCounterCV counter(definition, nullptr, target, host.name, credentials, true,
                                 host.snmpVersion, entry.collection->mibTranslator(),
                                 options_.clock);
    (void)entry.collection->addOrUpdate(counter);
  }
  // Counters whose definition is gone from the packages.
  const brellix::snmp::SnmpUser defaults;
  for (const PerformanceCounterCV& existing : entry.collection->getCounters()) {
    bool isWanted = false;
    for (const PerfmonCounterDefinition& definition : definitions) {
      // This object is built for its id only, so default credentials and a fixed version 2 are
      // enough for the comparison.
      PerformanceCounterCV candidate(definition, nullptr, target, host.name, defaults, true, 2,
                                     mibTranslator_.get());
      if (candidate.getId() == existing.getId()) {
        isWanted = true;
        break;
      }
    }
    if (!isWanted) {
      entry.collection->remove(existing);
      LogDebug(1, formatText("Performance counter %s on host %s appears to have been removed and "
                             "will no longer be monitored\n",
                             existing.getId().name.c_str(), target.c_str()));
    }
  }
}

void SnmpCollection::snmpLoadDiskspaceObjects(const CCorvaneRead& configuration,
                                              const MonitoredHost& host, HostEntry& entry,
                                              int group, int position) {
  if (group < 0 || position < 0) return;
  const std::vector<int> packages =
      configuration.GetPackagesWithObject(group, position, kObjectDiskSpace);
  LogDebug(1,
           formatText("%s: Host %s has %d disk space packages assigned", "snmpLoadDiskspaceObjects",
                      host.name.c_str(), static_cast<int>(packages.size())));
  std::vector<DiskspaceSettings> list;
  for (int index : packages) {
    const HealthPackage& package = configuration.healthPackage(index);
    if (!package.settings) continue;
    const DiskspaceBlock& block = package.settings->diskspace;
    // Such packages are included in the count logged above but add no limits.
    if (block.monitorAll == 0) continue;
    LogDebug(1, formatText("Disk space package %s is assigned to %s", package.name.c_str(),
                           host.name.c_str()));
    list.push_back(block.limits);
  }
  // Assigned even when empty: after the last disk package is taken away, the refresh finds no
  // settings and skips its disk check.
  entry.diskSettings = std::move(list);
}

std::vector<ProcessBlock> SnmpCollection::snmpGetProcessMonitoringSettings(
    const CCorvaneRead& configuration, const MonitoredHost& host, int group, int position) {
  std::vector<ProcessBlock> list;
  if (group < 0 || position < 0) return list;
  const std::vector<int> packages =
      configuration.GetPackagesWithObject(group, position, kObjectProcess);
  LogDebug(1, formatText("%s: Host %s has %d process monitoring packages assigned",
                         "snmpGetProcessMonitoringSettings", host.name.c_str(),
                         static_cast<int>(packages.size())));
  for (int index : packages) {
    const HealthPackage& package = configuration.healthPackage(index);
    if (!package.settings || package.settings->process.processes.empty()) continue;
    LogDebug(1, formatText("Process Monitoring package %s is assigned to %s", package.name.c_str(),
                           host.name.c_str()));
    // Each host needs its own copy of the block, because refreshSnmpInformation keeps the time of
    // the last check in it.
    list.push_back(package.settings->process);
  }
  return list;
}

// ----- refresh -----

void SnmpCollection::checkSnmpOvertime(MonitoredHost& host, std::int64_t start, bool increment,
                                       bool report, std::int64_t budgetSeconds) {
  // The count grows by one for each refresh that ends over time and goes back to 0 after one that
  // completes. At 3 a notice is written, at 8 the version becomes 0 and the host is no longer
  // queried, and the counts between do nothing. A call without increment only acts on the count as
  // it stands.
  if (increment) ++host.snmpOvertimeCount;
  if (host.snmpOvertimeCount == 3) {
    // Once per run of over-time refreshes, also when the next refresh sees the count again.
    if (!host.snmpOvertimeReported) {
      writeEvent(kEventSnmpOvertime, kTypeInformation,
                 {host.name, std::to_string(options_.clock() - start),
                  std::to_string(budgetSeconds), "3"});
      host.snmpOvertimeReported = true;
    }
  } else if (host.snmpOvertimeCount == 8 && host.snmpVersion > 0) {
    if (report) writeEvent(kEventSnmpSwitchedOff, kTypeWarning, {host.name, "8"});
    host.snmpVersion = 0;
  }
}

void SnmpCollection::refreshSnmpInformation(
    const std::string& target, MonitoredHost& host, std::int64_t start,
    const std::function<void(const MonitoredHost&)>& store) {
  std::shared_ptr<HostEntry> entry = findEntry(host.uuid);
  if (!entry) return;  // not set up, or set up before this host's data was dropped
  std::scoped_lock lock(entry->mutex);
  // Serial 0 in the entry means that no detection has finished yet. A listed host with serial 0
  // that meets an entry with serial 1 takes its version over here.
  if (entry->found != HostEntry::Found::Running && entry->detectionSerial != 0 &&
      host.snmpDetection != entry->detectionSerial) {
    // A detection that ran while the host list was in use: this refresh takes it over, and
    // the host check stores it with the host.
    host.snmpVersion = entry->detectedVersion;
    host.snmpDetection = entry->detectionSerial;
  }
  if (host.snmpVersion <= 0) return;
  // Acts on a count left by an earlier refresh before new requests are sent. That refresh may have
  // been cut off while its raised count was stored.
  checkSnmpOvertime(host, start, false, true);
  if (host.snmpVersion <= 0) return;
  if (!entry->inventory) return;
  brellix::snmp::SnmpInventory& inventory = *entry->inventory;
  // One time serves the four tests, so groups with the same last refresh and interval fall due
  // together. Up time has no test, as it is asked at each refresh.
  const std::int64_t now = options_.clock();
  const bool systemInfo = schedule_.isDue(target, SnmpSchedule::kSystemInfo, now);
  const bool disks = schedule_.isDue(target, SnmpSchedule::kDiskSpace, now);
  const bool interfaces = schedule_.isDue(target, SnmpSchedule::kInterfaces, now);
  const bool machines = schedule_.isDue(target, SnmpSchedule::kVirtualMachines, now);
  // A slow or flooding agent costs its own check up to the deadline, not the cycle: past it, the
  // refresh's requests fail at once and it ends as over time.
  const auto deadline = std::chrono::steady_clock::now() + options_.refreshDeadline;
  const brellix::system::performance::SnmpStopScope deadlineScope(
      [deadline] { return std::chrono::steady_clock::now() >= deadline; });
  // Rounded up for the event, which gives whole seconds: a deadline of 1500 ms is reported as 2.
  const std::int64_t deadlineSeconds =
      std::chrono::ceil<std::chrono::seconds>(options_.refreshDeadline).count();
  std::int64_t budget = kSnmpTimeBudgetSeconds;
  // Two limits apply: the deadline, counted from this refresh, and the budget, counted from the
  // caller's start. Hitting the deadline also changes the budget variable, so the event names the
  // limit that was exceeded.
  auto overTime = [&] {
    if (std::chrono::steady_clock::now() >= deadline) {
      budget = deadlineSeconds;
      return true;
    }
    return options_.clock() - start > kSnmpTimeBudgetSeconds;
  };

  if (inventory.isSnmpDisabled()) {
    LogDebug(3, target, "Generic SNMP error, not attempting to retrieve SNMP information");
    // The flag stays set on the host, so the warning is not repeated at the next check.
    if (host.snmpErrorFlag == 0) {
      host.snmpErrorFlag = 1;
      writeEvent(kEventSnmpSwitchedOff, kTypeWarning, {host.name, "8"});
    }
  } else {
    LogDebug(3, target,
             formatText("sysinfo=%d, uptime=%d, diskspace=%d, nics=%d, VMs=%d", systemInfo ? 1 : 0,
                        1, disks ? 1 : 0, interfaces ? 1 : 0, machines ? 1 : 0));
    // The refresh is counted as over time in advance and stored, then taken back once the requests
    // return. If they do not, the stored count stays one higher: a host at 7 is stored as 8, and
    // the next refresh switches it off before asking it again.
    ++host.snmpOvertimeCount;
    if (store) store(host);
    LogDebug(3, "Refresh SNMP information");
    (void)inventory.refresh(true, systemInfo, disks, interfaces, false, machines, false);
    LogDebug(3, "Refresh SNMP information done");
    --host.snmpOvertimeCount;
    if (store) store(host);
    // The marks carry the time after the requests, so a slow refresh does not shorten the pause
    // before the next. They are set before the over-time test, so a refresh that took too long
    // waits its full interval too.
    const std::int64_t after = options_.clock();
    if (systemInfo) schedule_.markRefreshed(target, SnmpSchedule::kSystemInfo, after);
    schedule_.markRefreshed(target, SnmpSchedule::kUpTime, after);
    if (disks) schedule_.markRefreshed(target, SnmpSchedule::kDiskSpace, after);
    if (interfaces) schedule_.markRefreshed(target, SnmpSchedule::kInterfaces, after);
    if (machines) schedule_.markRefreshed(target, SnmpSchedule::kVirtualMachines, after);
    if (overTime()) {
      checkSnmpOvertime(host, start, true, true, budget);
      return;
    }
    LogDebug(3, "Refresh performance counters for", target);
    // A false result has two meanings, told apart by the problem text below: empty when no counter
    // was due, otherwise the reason of a failure. Alerts are flushed only after a successful
    // refresh.
    if (entry->collection && entry->collection->refresh()) {
      if (eventLogger_) eventLogger_->flushAlerts(*entry->collection, 0);
      if (!entry->counterProblem.empty()) {
        LogDebug(2, "Performance counters refreshed again for " + target, entry->counterProblem);
        entry->counterProblem.clear();
      }
    } else if (entry->collection) {
      // A host that fails the same way at every check gives its reason once.
      const std::string& problem = entry->collection->lastRefreshProblem();
      if (problem.empty()) {
        LogDebug(3, "No performance counter due for", target);
      } else if (problem != entry->counterProblem) {
        LogDebug(2, "Error refreshing performance counters for " + target, problem);
        entry->counterProblem = problem;
      }
    }
  }
  if (overTime()) {
    checkSnmpOvertime(host, start, true, true, budget);
    return;
  }

  if (!entry->diskSettings.empty() &&
      options_.clock() - entry->lastDiskCheck > kDiskCheckInterval) {
    // Set before the request, so a host that fails to list its disks is not asked again until the
    // interval has passed. The initial 0 makes the first check due at once.
    entry->lastDiskCheck = options_.clock();
    LogDebug(3, "collectSnmpInformation", "Check disk space " + target);
    (void)inventory.refresh(false, false, true, false, false, false, false);
    std::vector<DiskRecord> list;
    for (const brellix::snmp::SnmpDiskSpace& disk : inventory.getDiskSpace()) {
      list.push_back({disk.mountPoint, disk.device, disk.totalMb, disk.availableMb});
    }
    // The agent reported more disks than the list holds, for example 300 against 256. The warning
    // is written once and becomes possible again after a check in which the list was complete.
    if (inventory.reportedDiskCount() > list.size()) {
      if (!entry->isDiskCutReported) {
        writeEvent(kEventSnmpTableCut, kTypeWarning,
                   {host.name, std::to_string(inventory.reportedDiskCount()),
                    std::to_string(list.size())});
        entry->isDiskCutReported = true;
      }
    } else {
      entry->isDiskCutReported = false;
    }
    LogDebug(3, "collectSnmpInformation",
             formatText("%d disks found on %s", static_cast<int>(list.size()), target.c_str()));
    // An empty list is taken as no answer rather than as a host without disks, and the limits are
    // not evaluated.
    if (!list.empty() && diskLogger_) diskLogger_->checkDisks(target, list, entry->diskSettings);
  }
  if (overTime()) {
    checkSnmpOvertime(host, start, true, true, budget);
    return;
  }

  // Taken by reference, since the time of the last check has to stay in the entry.
  for (ProcessBlock& record : entry->processSettings) {
    if (record.processes.empty()) continue;
    const std::int64_t checkNow = options_.clock();
    // Strictly greater: with an interval of 60 and a last check at 1000, the block is checked from
    // 1061 on.
    if (checkNow - record.lastCheck <= record.checkInterval) continue;
    record.lastCheck = checkNow;
    LogDebug(3, "collectSnmpInformation", "Check active processes " + target);
    (void)inventory.refresh(false, false, false, false, true, false, false);
    // A list cut by the deadline would report running processes as missing.
    if (overTime()) break;
    const std::vector<ProcessEntry> processes = inventory.getProcesses();
    // An empty list would make the watched processes look as if they had ended, so it is not
    // evaluated.
    if (!processes.empty() && processLogger_) {
      (void)processLogger_->checkProcesses(target, processes, record);
    }
  }
  // Also catches the break out of the loop above, which by itself counts nothing.
  if (overTime()) {
    checkSnmpOvertime(host, start, true, true, budget);
    return;
  }
  // Reached only when no stage ran over time, so the counts 3 and 8 stand for refreshes in a row.
  // Clearing the flag lets a later run of slow refreshes be reported again.
  host.snmpOvertimeCount = 0;
  host.snmpOvertimeReported = false;
  LogDebug(3, "collectSnmpInformation", "SNMP check is complete " + target);
}

}  // namespace brellix::corvane::heartbeat
