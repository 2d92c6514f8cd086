/*
 * Probes the routers of a cycle and answers whether a host behind them can be reached.
 * checkRouters drops the last results, probes a copy of the list and files each outcome under the
 * router's group or, for a router with address text, as includes of a filter; isRouterAvailable
 * reads both. Routers are added before checkRouters runs, as it copies the list once.
 */
#include "agentheartbeat/router_table.h"

#include <sstream>

#include "agentheartbeat/heartbeat_log.h"

namespace brellix::corvane::heartbeat {

void RouterTable::clearRouters() {
  std::scoped_lock lock(mutex_);
  routers_.clear();
}

void RouterTable::addRouter(const MonitoredHost& host) {
  std::scoped_lock lock(mutex_);
  routers_.push_back(host);
}

void RouterTable::checkRouters(const std::function<std::int32_t(MonitoredHost&)>& check,
                               const std::atomic<bool>& stopRequested) {
  std::vector<MonitoredHost> routers;
  {
    std::scoped_lock lock(mutex_);
    routerStates_.clear();
    unreachable_->disableAllowAll();
    unreachable_->clear();
    routers = routers_;
  }
  // The probes run without the lock; no worker asks the table before this returns.
  for (MonitoredHost& router : routers) {
    if (stopRequested) break;
    const std::int32_t status = check(router);
    // Of the three states just 1 makes isRouterAvailable refuse a host, so a status other than
    // Error and Ok leaves the group reachable.
    const std::int32_t state = status == Error ? 1 : status == Ok ? 2 : 0;
    std::scoped_lock lock(mutex_);
    if (!router.routedAddresses.empty()) {
      if (state != 1) continue;
      std::stringstream parts(router.routedAddresses);
      std::string part;
      while (std::getline(parts, part, ',')) {
        // The text "a,,b" gives two includes; one the filter refuses is logged and the rest still
        // count.
        if (part.empty()) continue;
        if (auto added = unreachable_->addInclude(part); !added) {
          LogDebug(1, "RouterTable::checkRouters: " + router.name, added.toString());
        }
      }
    } else {
      routerStates_[router.groupIndex] = state;
    }
  }
}

bool RouterTable::isRouter(const MonitoredHost& host) const {
  std::scoped_lock lock(mutex_);
  for (const MonitoredHost& router : routers_) {
    if (router.name == host.name) return true;
  }
  return false;
}

bool RouterTable::isRouterAvailable(const MonitoredHost& host) const {
  std::scoped_lock lock(mutex_);
  auto state = routerStates_.find(host.groupIndex);
  if (state != routerStates_.end() && state->second == 1) return false;
  // A filter without includes allows nothing once allow-all is off.
  return !(!unreachable_->isAllowAll() && unreachable_->isAllowed(host.getRoutingAddress()));
}

}  // namespace brellix::corvane::heartbeat
