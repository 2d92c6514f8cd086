/*
 * Looks up and sums up the port states of a host, gives each new record its uuid, and switches off
 * an agent check that keeps timing out.
 */
#include "agentheartbeat/monitored_host.h"

#include "agentheartbeat/heartbeat_log.h"
#include "foundation/string_utilities.h"

namespace brellix::corvane::heartbeat {

CheckState& HostCheckResults::portState(std::uint16_t port) {
  auto it = portStates.find(port);
  if (it == portStates.end()) it = portStates.emplace(port, CheckState(1, 0, 0)).first;
  return it->second;
}

bool HostCheckResults::anyPortNotOk() const {
  // With port 80 Ok and port 443 not, this is true and noPortOk() is false.
  for (const auto& [port, state] : portStates) {
    if (state.status != Ok) return true;
  }
  return false;
}

bool HostCheckResults::noPortOk() const {
  if (portStates.empty()) return false;
  for (const auto& [port, state] : portStates) {
    if (state.status == Ok) return false;
  }
  return true;
}

// The uuid only tells the records of this process apart, and a start-up makes one per host.
MonitoredHost::MonitoredHost() : uuid(brellix::generateLocalUuidString()) {}

void MonitoredHost::disableAgentAfterTimeouts() {
  // Acts at exactly 5; the zero lasts until new settings are stored in the record.
  if (agentTimeouts == 5) {
    LogDebug(1, "Agent monitoring is disabled for host", name);
    settings.agentCheck = 0;
  }
}

}  // namespace brellix::corvane::heartbeat
