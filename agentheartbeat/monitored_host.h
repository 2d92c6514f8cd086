#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "agentconfig/maintenance_schedule.h"
#include "agentheartbeat/check_state.h"

namespace brellix::corvane::heartbeat {

// The effective heartbeat settings of a host: its group's, or the computer's own override.
using HeartbeatSettings = ComputerMaintenance;

// What the checks of a host keep between cycles.
struct HostCheckResults {
  std::int32_t lastRoundtrip = -1;  // ms; -1 when the last ping got no answer or did not run
  CheckState pingState;
  CheckState agentState;
  std::map<std::uint16_t, CheckState> portStates;
  bool allChecksOk = false;

  // The port's state; a port seen first here gets one with one failure required and no repeat.
  CheckState& portState(std::uint16_t port);
  bool anyPortNotOk() const;
  // False when there is no port state or some port is Ok.
  bool noPortOk() const;
};

// One monitored computer, kept across configuration reloads. The host list owns the records;
// the host queue and the check workers hold copies (a copy keeps the uuid).
struct MonitoredHost {
  MonitoredHost();

  // The configured address, else the name: what the probes are aimed at.
  const std::string& getAddressOrName() const { return address.empty() ? name : address; }
  // The configured address, else the resolved one: what the router table tests.
  const std::string& getRoutingAddress() const {
    return address.empty() ? resolvedAddress : address;
  }
  // Switches the agent check off at the fifth time-out in a row.
  void disableAgentAfterTimeouts();

  std::string uuid;
  std::int32_t snmpVersion = 0;
  std::uint8_t snmpErrorFlag = 0;
  std::int32_t snmpOvertimeCount = 0;
  // Set once event 11012 was written for the current run of over-time refreshes.
  bool snmpOvertimeReported = false;
  // Which finished SNMP version detection of the host this record took its version from.
  std::uint64_t snmpDetection = 0;
  std::int32_t agentTimeouts = 0;
  CheckHistory checkHistory;
  std::string name;
  std::string address;
  std::string resolvedAddress;
  std::int32_t groupIndex = -1;
  std::string routedAddresses;  // "a.b.c.d" or "a.b.c.d/n", separated by ","
  std::int32_t listPosition = -1;
  std::int32_t repeatCheck = 0;
  std::string credentialsId;
  std::int32_t lastCheckDuration = 0;
  HeartbeatSettings settings;
  HostCheckResults checkResults;
  std::tm lastCheckLocalTime{};
  std::int64_t lastCheckTime = 0;
};

}  // namespace brellix::corvane::heartbeat
