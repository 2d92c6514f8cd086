#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agentheartbeat/monitored_host.h"

class CCorvaneRead;

namespace brellix::corvane::heartbeat {

// The monitored hosts, one record per configured computer of the monitored groups, brought up to
// date after every configuration load: records that stay keep their check state, so a reload
// raises no alert again. Names match without regard to letter case through a hash map.
//
// Threads: `configurationInitComputers` runs while no check runs (the owner's cycle lock); the
// check workers write their copies back with `storeCheckedHost`; every member takes the host
// list lock (`hostListLock`) for as long as it touches the records, never across a probe.
class HostList {
 public:
  // The SNMP set-up of a host without agent monitoring (filled in with the SNMP collection),
  // with the first group that names the host's address or name (any group type) and the
  // host's position in it, or -1 and -1.
  using SnmpSetup = std::function<void(MonitoredHost&, int group, int position)>;

  // Removes the hosts the configuration no longer has, adds and updates the others; returns the
  // removed names. `repeatSeconds` is the repeat interval of alerts.
  std::vector<std::string> configurationInitComputers(const CCorvaneRead& configuration,
                                                      std::int64_t now,
                                                      const SnmpSetup& snmpSetup = {});

  // Writes a checked copy back to its place (`listPosition`), when that place still holds the
  // same host and `abandoned` (when given) is not set. The dispatcher sets that flag under the
  // same lock (see `withHosts`), so a check given up never writes after it was given up.
  void storeCheckedHost(const MonitoredHost& host, const std::atomic<bool>* abandoned = nullptr);
  // Index of the host of that name (ignoring case), or -1.
  int findHostIndexByName(const std::string& name) const;
  std::size_t size() const;
  std::vector<MonitoredHost> snapshot() const;
  // Runs `body` on the records under the lock; `body` must not block.
  void withHosts(const std::function<void(std::vector<MonitoredHost>&)>& body);
  void clear();

 private:
  class GroupLookup;
  void computerAddUpdate(const CCorvaneRead& configuration, const GroupLookup& lookup,
                         int computerIndex, int position, int groupIndex,
                         HeartbeatSettings settings, std::int64_t now, const SnmpSetup& snmpSetup);
  void getAndRemoveUnusedHosts(const CCorvaneRead& configuration,
                               std::vector<std::string>& removed);
  void rebuildIndex();

  // Guarded by mutex_ (hostListLock).
  mutable std::mutex mutex_;
  std::vector<MonitoredHost> hosts_;
  std::unordered_map<std::string, int> byName_;  // folded name -> first index
};

// The case-folded key of a host name.
std::string foldHostName(const std::string& name);

}  // namespace brellix::corvane::heartbeat
