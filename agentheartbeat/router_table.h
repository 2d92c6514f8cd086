#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "agentconfig/ip_address_filter.h"
#include "agentheartbeat/monitored_host.h"

namespace brellix::corvane::heartbeat {

// The routers of one monitoring cycle and what their checks found: a group's router that is down
// marks its whole group, a host with router text that is down marks the addresses and networks
// it names. Rebuilt every cycle.
//
// Threads: the service thread fills and checks it; the check workers ask it. Its lock is never
// held across a probe.
class RouterTable {
 public:
  void clearRouters();
  void addRouter(const MonitoredHost& host);
  // Checks every router with `check` (which returns the ping's HostStatus) and records the
  // result; stops early once `stopRequested` is set.
  void checkRouters(const std::function<std::int32_t(MonitoredHost&)>& check,
                    const std::atomic<bool>& stopRequested);
  bool isRouter(const MonitoredHost& host) const;
  bool isRouterAvailable(const MonitoredHost& host) const;

 private:
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::map<std::int32_t, std::int32_t> routerStates_;  // group -> 0 unknown, 1 down, 2 up
  std::vector<MonitoredHost> routers_;
  brellix::ipaddressfilter::IpAddressFilter unreachable_;
};

}  // namespace brellix::corvane::heartbeat
