#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "agentheartbeat/monitored_host.h"

class CCorvaneRead;

namespace brellix::corvane::heartbeat {

class HeartbeatEvents;
class HostList;
class RouterTable;
class StatusFile;

// The outcome of one probe.
struct ProbeOutcome {
  std::int32_t status = Error;
  std::string detail;
  std::int32_t roundtripMs = -1;  // pings only
  // The probe cannot run in this process at all (a ping without an ICMP socket), whatever host.
  bool isRefusedHere = false;
};

// What a host check needs, shared by the cycle and every worker that runs checks. The workers
// co-own it, so a worker that is abandoned never touches freed state.
// The monotonic clock in whole seconds, never 0 (0 marks "no time" in the dispatcher).
std::int64_t steadyClockSeconds();

struct CheckServices {
  std::shared_ptr<const CCorvaneRead> configuration;
  std::shared_ptr<HostList> hosts;
  std::shared_ptr<StatusFile> statusFile;
  std::shared_ptr<HeartbeatEvents> events;
  std::shared_ptr<RouterTable> routers;
  std::shared_ptr<std::atomic<bool>> stopRequested;
  // Requested with stopRequested; ends a wait for a name server.
  std::stop_token stop;
  // Seconds since 1970, for texts, events and the recorded check times.
  std::function<std::int64_t()> clock;
  // Seconds on a clock that never steps (never 0), for every duration and deadline.
  std::function<std::int64_t()> steadyClock = steadyClockSeconds;

  // The probes; by default an ICMP echo series and one TCP connect.
  std::function<ProbeOutcome(const std::string& target, const HeartbeatSettings&)> ping;
  std::function<ProbeOutcome(const std::string& target, std::uint16_t port)> tcpProbe;
  // The agent-service check of a host; when empty the agent step is skipped.
  std::function<ProbeOutcome(MonitoredHost& host, const std::atomic<bool>& stop)> agentCheck;
  // The SNMP refresh of a host without agent monitoring; when empty nothing is refreshed. It
  // writes the host back through `store` (which does nothing once the check was given up).
  std::function<void(MonitoredHost& host, std::int64_t checkStart,
                     const std::function<void(const MonitoredHost&)>& store)>
      snmpRefresh;
};

// What the dispatcher sees of a worker's current check, and what tells the check that it was
// given up. Shared between the worker thread and the dispatcher.
struct WorkerState {
  std::atomic<bool> stopRequested{false};
  // Set when the dispatcher gave the check up: it then records and writes back nothing.
  std::atomic<bool> abandoned{false};
  std::atomic<bool> finished{false};
  // The steady-clock second the current check began; 0 between checks.
  std::atomic<std::int64_t> checkStart{0};

  void setCurrentCheck(std::string step);
  void setCurrentHost(std::string name);
  std::string currentCheck() const;
  std::string currentHost() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::string currentCheck_;
  std::string currentHost_;
};

// The default probes.
ProbeOutcome pingHost(const std::string& target, const HeartbeatSettings& settings);
ProbeOutcome probeTcp(const std::string& target, std::uint16_t port);

// Checks one host once: name resolution, maintenance, the router in front of it, then ping,
// agent, TCP ports and the SNMP refresh, recording each result in its check state and raising
// the events and status-file rewrites that follow. Returns the ping's status (3 when it did not
// run, 4 when the host's router is down). With `isRouter` only the ping runs and nothing is
// recorded in the ping state.
std::int32_t CheckHostStatus(const CheckServices& services, WorkerState& worker,
                             MonitoredHost& host, bool isRouter);

}  // namespace brellix::corvane::heartbeat
