/*
 * Brings the list of monitored hosts in line with a loaded configuration and hands the records out
 * to other threads. A load first drops hosts whose names are gone, then walks the members of the
 * monitored groups and updates or adds one record per name, with settings merged from the group
 * and the computer. snapshot() gives out copies, and storeCheckedHost() takes a checked copy back
 * if the uuid still matches. hosts_ and byName_ change under one mutex and must agree: byName_
 * holds positions in hosts_, so whatever moves records has to rebuild it.
 */
#include "agentheartbeat/host_list.h"

#include <unordered_set>

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/heartbeat_log.h"
#include "foundation/string_helpers.h"

namespace brellix::corvane::heartbeat {

// Where a computer is listed, from tables built once per load: the first monitored group that
// lists a computer of that name or address, and the first group of any type with its position
// there (what the SNMP set-up reads the host's packages from). The configuration's own
// searches walk every computer and every group, which for 11,000 hosts costs seconds.
class HostList::GroupLookup {
 public:
  struct Place {
    int group = -1;
    int position = -1;
  };

  // emplace leaves an existing key alone, so the first group in configuration order wins in both
  // tables. A computer in group 0 with type 0 and in group 2 with type 1 gets 2 from groupOf, but
  // group 0 from placeOf.
  explicit GroupLookup(const CCorvaneRead& configuration) {
    // Up to two keys per computer, its name and its address.
    firstPlace_.reserve(2 * static_cast<std::size_t>(configuration.computerCount()));
    for (int g = 0; g < configuration.groupCount(); ++g) {
      // A group without heartbeat monitoring would take the host out of every cycle.
      const bool isMonitored = configuration.group(g).groupType != 0;
      const auto& members = configuration.group(g).members;
      for (std::size_t m = 0; m < members.size(); ++m) {
        const ComputerEntry* computer = configuration.computer(members[m]);
        if (computer == nullptr) continue;
        // m also counts members without a computer entry, so the position stays a valid index into
        // the group's member list.
        const Place place{g, static_cast<int>(m)};
        for (const std::string* text : {&computer->name, &computer->address}) {
          if (text->empty()) continue;
          const std::string key = foldHostName(*text);
          if (isMonitored) firstGroup_.emplace(key, g);
          firstPlace_.emplace(key, place);
        }
      }
    }
  }

  int groupOf(const std::string& text) const {
    auto found = firstGroup_.find(foldHostName(text));
    return found == firstGroup_.end() ? -1 : found->second;
  }

  Place placeOf(const std::string& text) const {
    auto found = firstPlace_.find(foldHostName(text));
    return found == firstPlace_.end() ? Place{} : found->second;
  }

 private:
  std::unordered_map<std::string, int> firstGroup_;    // folded name or address -> group
  std::unordered_map<std::string, Place> firstPlace_;  // folded name or address -> place
};

std::string foldHostName(const std::string& name) { return brellix::toLowerCopy(name); }

std::vector<std::string> HostList::configurationInitComputers(const CCorvaneRead& configuration,
                                                              std::int64_t now,
                                                              const SnmpSetup& snmpSetup) {
  std::vector<std::string> removed;
  // Goes first because it rebuilds byName_, which the loop below searches and extends.
  getAndRemoveUnusedHosts(configuration, removed);
  {
    // After the removal every host is a configured computer with a name of its own, so the list
    // never outgrows the computer table; growing step by step would move every record again.
    std::scoped_lock lock(mutex_);
    const auto computers = static_cast<std::size_t>(configuration.computerCount());
    hosts_.reserve(computers);
    byName_.reserve(computers);
  }
  const GroupLookup lookup(configuration);
  for (int g = 0; g < configuration.groupCount(); ++g) {
    const ComputerGroup& group = configuration.group(g);
    if (group.groupType == 0) continue;
    LogDebug(1, formatText("ConfigurationInitComputers: Group: %s (%d)", group.name.c_str(), g));
    for (int j = 0; j < group.memberCount(); ++j) {
      const int computerIndex = group.members[static_cast<std::size_t>(j)];
      const ComputerEntry* computer = configuration.computer(computerIndex);
      if (computer == nullptr) continue;
      // Both the flag and an override are needed. An override without the flag leaves the group's
      // settings in force and adds only its maintenance schedules, further down.
      const bool isOwnSettings = computer->heartbeatCustomize != 0 && computer->heartbeatOverride;
      HeartbeatSettings settings(isOwnSettings ? *computer->heartbeatOverride : group.heartbeat);
      if (isOwnSettings) {
        LogDebug(3, "Computer has heartbeat settings");
        if (!group.heartbeat.schedules.empty()) {
          LogDebug(3, "Group has a maintenance schedule, apply it to computer");
          // Schedules add up instead of replacing each other: one of the computer's own and two of
          // the group give three. The other branch does the same from the group's side.
          settings.schedules.insert(settings.schedules.end(), group.heartbeat.schedules.begin(),
                                    group.heartbeat.schedules.end());
        }
      } else {
        if (computer->heartbeatOverride && !computer->heartbeatOverride->schedules.empty()) {
          LogDebug(3, "Computer has a maintenance schedules");
          const auto& own = computer->heartbeatOverride->schedules;
          settings.schedules.insert(settings.schedules.end(), own.begin(), own.end());
        }
      }
      // Written before the settings move into the host record, logged after its own lines.
      const std::string line = formatText(
          "ConfigurationInitComputers: Computer %d: %s (%d) "
          "[%d|%d][%d|%d:%d-%d-%d-%d-%d|%d]",
          j, computer->name.c_str(), g, settings.pingRequired, settings.requiredErrorCount,
          settings.agentCheck, settings.ping, settings.pingToDatabase, settings.pingPackets,
          settings.pingPacketSize, settings.pingSuccessRate, settings.pingReplyTimeLimit,
          settings.tcpCheck);
      // A computer in two monitored groups gets here twice in one load: the first pass adds its
      // record, the second finds it by name and updates it.
      computerAddUpdate(configuration, lookup, computerIndex, j, g, std::move(settings), now,
                        snmpSetup);
      LogDebug(1, line);
    }
  }
  LogDebug(1, "ConfigurationInitComputers: Log done");
  return removed;
}

void HostList::computerAddUpdate(const CCorvaneRead& configuration, const GroupLookup& lookup,
                                 int computerIndex, int position, int groupIndex,
                                 HeartbeatSettings settings, std::int64_t now,
                                 const SnmpSetup& snmpSetup) {
  // The caller has already skipped members without an entry, so the pointer is not null here.
  const ComputerEntry& computer = *configuration.computer(computerIndex);
  const std::string credentialsId = configuration.GetAuthenticationId(computerIndex, groupIndex);
  const std::int64_t repeatSeconds = configuration.globals().hbMaxNotificationSeconds;
  // Read now, because settings is moved into the record before the thresholds are set.
  const std::int32_t requiredErrors = settings.requiredErrorCount;
  const std::string routerText = computer.routerName.value_or("");

  auto setUpSnmp = [&](MonitoredHost& host) {
    // Looks at the record and not at the configuration, so both fields must be filled in before
    // this is called; the two paths below do that.
    if (host.settings.agentCheck == 0 && host.snmpErrorFlag == 0) {
      // Searches by the configured address when there is one, else by the name. Computers that
      // share an address therefore get the place of the first one listed.
      const GroupLookup::Place place = lookup.placeOf(host.getAddressOrName());
      if (snmpSetup) snmpSetup(host, place.group, place.position);
    } else {
      LogDebug(1, "ComputerAddUpdate: Do not initialize SNMP for this host", host.name);
    }
  };

  // A unique_lock, because both paths have to let go of the mutex before the SNMP set-up and the
  // add path takes it again.
  std::unique_lock lock(mutex_);
  auto found = byName_.find(foldHostName(computer.name));
  if (found != byName_.end()) {
    MonitoredHost& host = hosts_[static_cast<std::size_t>(found->second)];
    host.settings = std::move(settings);
    // setThresholds and not reset: a known host goes through a reload with its state, and reset is
    // kept for new records.
    host.checkResults.pingState.setThresholds(requiredErrors, repeatSeconds);
    host.checkResults.agentState.setThresholds(requiredErrors, repeatSeconds);
    for (std::uint16_t port : host.settings.tcpPorts) {
      // Only a port that is new to this host gets a fresh state, starting at now; a port known
      // from before keeps its state and takes the new limits.
      auto state = host.checkResults.portStates.find(port);
      if (state == host.checkResults.portStates.end()) {
        host.checkResults.portStates.emplace(port, CheckState(requiredErrors, repeatSeconds, now));
      } else {
        state->second.setThresholds(requiredErrors, repeatSeconds);
      }
    }
    host.credentialsId = credentialsId;
    // Taken from the lookup and not from groupIndex, so a computer in several monitored groups
    // stays with the first of them, whichever group this pass came from.
    host.groupIndex = lookup.groupOf(computer.name);
    host.address = computer.address;
    host.snmpErrorFlag = computer.snmpError;
    // A router text removed from the configuration no longer makes the host a router.
    host.routedAddresses = routerText;
    // Copied while the lock is held, since the iterator into byName_ should not be used after the
    // unlock.
    const int index = found->second;
    lock.unlock();
    // The set-up may talk to the host: it runs without the lock, on the caller's thread, while
    // no check runs (the owner holds the cycle lock).
    setUpSnmp(hosts_[static_cast<std::size_t>(index)]);
    LogDebug(3, formatText("ComputerAddUpdate: Updating existing computer %s at pos %d",
                           computer.name.c_str(), index));
    return;
  }
  lock.unlock();

  // Built and set up without the lock: until push_back no other thread can reach this record.
  MonitoredHost host;
  host.settings = std::move(settings);
  host.name = computer.name;
  host.snmpErrorFlag = computer.snmpError;
  host.listPosition = position;
  host.groupIndex = groupIndex;
  host.address = computer.address;
  host.routedAddresses = routerText;
  host.credentialsId = credentialsId;
  host.checkResults.pingState.reset(requiredErrors, repeatSeconds, now);
  host.checkResults.agentState.reset(requiredErrors, repeatSeconds, now);
  for (std::uint16_t port : host.settings.tcpPorts) {
    host.checkResults.portStates[port].reset(requiredErrors, repeatSeconds, now);
  }
  setUpSnmp(host);
  LogDebug(1, "ComputerAddUpdate: Added computer " + host.name);
  lock.lock();
  // The size before push_back is the position the new record will get: with 3 hosts in the list it
  // is 3. Both steps stay under one lock, so no reader finds a name without its record.
  byName_.emplace(foldHostName(host.name), static_cast<int>(hosts_.size()));
  hosts_.push_back(std::move(host));
}

void HostList::getAndRemoveUnusedHosts(const CCorvaneRead& configuration,
                                       std::vector<std::string>& removed) {
  // Collected before the lock is taken, which keeps the time other threads wait short. The names
  // are folded as in byName_, so a change of letter case alone does not remove a host.
  std::unordered_set<std::string> configured;
  for (int i = 0; i < configuration.computerCount(); ++i) {
    if (const ComputerEntry* computer = configuration.computer(i)) {
      configured.insert(foldHostName(computer->name));
    }
  }
  std::scoped_lock lock(mutex_);
  std::vector<MonitoredHost> kept;
  kept.reserve(hosts_.size());
  // Kept records are moved in their old order, so they keep their uuid and check results.
  for (MonitoredHost& host : hosts_) {
    if (configured.count(foldHostName(host.name)) != 0) {
      kept.push_back(std::move(host));
    } else {
      removed.push_back(host.name);
    }
  }
  hosts_ = std::move(kept);
  // Positions shift when a host goes: without the one at 1, the host at 3 is now at 2, and the old
  // index would name the wrong record.
  rebuildIndex();
  for (const std::string& name : removed) {
    LogDebug(3, "getAndRemoveUnusedHosts: Computer removed from configuration", name);
  }
}

void HostList::rebuildIndex() {
  byName_.clear();
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    byName_.emplace(foldHostName(hosts_[i].name), static_cast<int>(i));
  }
}

void HostList::storeCheckedHost(const MonitoredHost& host, const std::atomic<bool>* abandoned) {
  std::scoped_lock lock(mutex_);
  if (abandoned != nullptr && *abandoned) return;
  if (host.listPosition < 0 || static_cast<std::size_t>(host.listPosition) >= hosts_.size()) return;
  // The position alone proves nothing after a removal, as another host may stand there now; the
  // uuid decides. A copy that no longer fits is dropped silently.
  MonitoredHost& target = hosts_[static_cast<std::size_t>(host.listPosition)];
  // A reload may have moved the hosts since the copy was taken.
  if (target.uuid != host.uuid) return;
  // Replaces the whole record, settings included, not just the check results.
  target = host;
}

// The index holds only until the list changes next, because the lock is released on return.
int HostList::findHostIndexByName(const std::string& name) const {
  std::scoped_lock lock(mutex_);
  auto found = byName_.find(foldHostName(name));
  return found == byName_.end() ? -1 : found->second;
}

std::size_t HostList::size() const {
  std::scoped_lock lock(mutex_);
  return hosts_.size();
}

// Copies every record under the lock. Changes to the copies do not reach the list by themselves.
std::vector<MonitoredHost> HostList::snapshot() const {
  std::scoped_lock lock(mutex_);
  return hosts_;
}

// The mutex is not recursive, so body must not call other members of this list. It must not add,
// remove, reorder or rename records either, since byName_ is not rebuilt afterwards.
void HostList::withHosts(const std::function<void(std::vector<MonitoredHost>&)>& body) {
  std::scoped_lock lock(mutex_);
  body(hosts_);
}

// Both go together, so that no name is left pointing at a missing record.
void HostList::clear() {
  std::scoped_lock lock(mutex_);
  hosts_.clear();
  byName_.clear();
}

}  // namespace brellix::corvane::heartbeat
