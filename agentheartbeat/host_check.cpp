/*
 * Checks one monitored host from name lookup to SNMP refresh and turns each probe's outcome into a
 * state, event records and a status-file update. CheckHostStatus drives the order: lookup,
 * maintenance, router, ping, agent, TCP ports, then SNMP for a host without the agent check. Ping,
 * agent and port outcomes go through setResult, which updates the state before processHistory
 * looks at it. The worker's record is private until store copies it to the shared host list, so
 * stop and abandon flags are tested again after the slow steps.
 */
#include "agentheartbeat/host_check.h"

#include <chrono>
#include <ctime>

#include "agentconfig/corvane_read.h"
#include "agentconfig/dns_resolver.h"
#include "agentconfig/ping.h"
#include "agentconfig/ping_probe.h"
#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/host_list.h"
#include "agentheartbeat/router_table.h"
#include "agentheartbeat/status_file.h"
#include "performance/snmp_session.h"
#include "platform/visible_text.h"

namespace brellix::corvane::heartbeat {

namespace {

constexpr int kPingDelayMs = 150;
// The TCP probe's fixed time-out; the configured "TcpTimeout" is carried but not used.
constexpr std::uint16_t kTcpTimeoutSeconds = 4;
// The longest reason a failed ping start gives a check.
constexpr std::size_t kDetailBytes = 127;

// Three flags end a check: the worker's own stop, its abandonment and the service-wide stop. One
// is enough, and they are read afresh on each call, so an answer from before a slow probe says
// nothing about the time after it.
bool isStopped(const CheckServices& services, const WorkerState& worker) {
  return worker.stopRequested || worker.abandoned || *services.stopRequested;
}

// The flag goes in by address, so the list can read its value at the moment of storing rather than
// one taken before the call.
void store(const CheckServices& services, const WorkerState& worker, const MonitoredHost& host) {
  // A check given up by the dispatcher must not overwrite what a later check stored.
  services.hosts->storeCheckedHost(host, &worker.abandoned);
}

// Records an event and a status-file rewrite as the new result asks.
void processHistory(const CheckServices& services, const WorkerState& worker, MonitoredHost& host,
                    CheckState& state, CheckKind kind, std::uint16_t port) {
  const std::int64_t now = services.clock();
  const AlertType alert = state.getAlertType(now);
  // The event log and the status file are decided separately: a result may ask for an event
  // without a changed state, or the reverse.
  if (alert != AlertNone) {
    LogDebug(2, host.name, "ProcessHistory: Potentially log to event log");
    const GlobalSettings& globals = services.configuration->globals();
    // Events are left out here only when both settings are 3. With 3 for positive and 1 for
    // negative, the call is still made, whichever way the result went.
    if (!(globals.heartbeatEventlogPositive == 3 && globals.heartbeatEventlogNegative == 3)) {
      services.events->logToEventlog(host, state, kind, port, alert, *services.configuration, now);
    }
  }
  if (state.hasChanged()) {
    // The file is written from the host list: bring this host's record there first.
    store(services, worker, host);
    // Tested after the store because the dispatcher may have given the check up by then; the list
    // may then lack this result, and the file would be rewritten from another record.
    if (!worker.abandoned) {
      (void)services.statusFile->update(host.name, *services.hosts, *services.configuration, false);
    }
  }
}

// The order matters: getAlertType and hasChanged in processHistory judge the state as setResult
// has just left it.
void setResult(const CheckServices& services, const WorkerState& worker, MonitoredHost& host,
               CheckState& state, std::int32_t status, bool inMaintenance,
               const std::string& detail, CheckKind kind, std::uint16_t port) {
  state.setResult(status, inMaintenance, detail, services.clock());
  processHistory(services, worker, host, state, kind, port);
}

}  // namespace

// Whole seconds are cut off and 1 is added, so a clock that has run for 0.4 s gives 1 and not 0.
// The value is good for differences only; it is not a time of day.
std::int64_t steadyClockSeconds() {
  const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(sinceStart).count() + 1;
}

void WorkerState::setCurrentCheck(std::string step) {
  std::scoped_lock lock(mutex_);
  currentCheck_ = std::move(step);
}

void WorkerState::setCurrentHost(std::string name) {
  std::scoped_lock lock(mutex_);
  currentHost_ = std::move(name);
}

// Returns a copy made under the mutex, so the caller's text stays whole while the worker moves on
// to its next step.
std::string WorkerState::currentCheck() const {
  std::scoped_lock lock(mutex_);
  return currentCheck_;
}

std::string WorkerState::currentHost() const {
  std::scoped_lock lock(mutex_);
  return currentHost_;
}

// Sends echoes until SendEcho returns 0, then judges the statistics. Loss is tested before delay,
// so a host with both reports the loss. With a required rate of 80, a rate of 60 gives Warning and
// "40% packets lost", while a rate of 0 gives Error.
ProbeOutcome pingHost(const std::string& target, const HeartbeatSettings& settings) {
  ProbeOutcome outcome;
  CPing ping(target, settings.pingPackets, 0, settings.pingPacketSize, kPingDelayMs);
  if (!ping.IsReady()) {
    LogDebug(0, target, ping.GetErrorText());
    outcome.detail = platform::shortenText(ping.GetErrorText(), kDetailBytes);
    // Separates a ping that could not start in this process from a host that did not answer; no
    // echo has been sent at this point.
    outcome.isRefusedHere = ping.IsPingingRefused();
    return outcome;
  }
  while (ping.SendEcho() != 0) {
  }
  unsigned int average = 0, maximum = 0, minimum = 0;
  int rate = 0;
  ping.GetStatistics(average, maximum, minimum, rate);
  LogDebug(1, formatText("CHS: [%s] Ping Statistics: %u:%u:%u:%d, Required success rate: %d, "
                         "Max roundtrip: %d",
                         target.c_str(), average, maximum, minimum, rate, settings.pingSuccessRate,
                         settings.pingReplyTimeLimit));
  // Without a reply there is no measured average, so the round trip keeps its default instead of
  // showing 0 ms.
  if (rate != 0) outcome.roundtripMs = static_cast<std::int32_t>(average);
  if (rate < settings.pingSuccessRate) {
    outcome.status = rate > 0 ? Warning : Error;
    outcome.detail = formatText("%d%% packets lost", 100 - rate);
    LogDebug(0, target, "CHS: Ping ERROR");
  } else if (static_cast<std::int64_t>(average) > settings.pingReplyTimeLimit) {
    outcome.status = Warning;
    outcome.detail = formatText("Packets delayed (%u ms)", average);
    LogDebug(0, target, "CHS: Ping ERROR");
  } else {
    outcome.status = Ok;
    outcome.detail = formatText("Ping Successful (Rate:%d%%, Avg:%ums, Max:%ums, Min:%ums)", rate,
                                average, maximum, minimum);
    LogDebug(3, outcome.detail);
  }
  return outcome;
}

// The verdict comes from isOk after the single attempt, not from what next returns. On both
// failure paths only the detail is filled in, and the status stays at ProbeOutcome's default.
ProbeOutcome probeTcp(const std::string& target, std::uint16_t port) {
  ProbeOutcome outcome;
  brellix::windows_specific::ping::Ping probe(target, port, kTcpTimeoutSeconds, 1, false, false);
  LogDebug(1, target, "Ping/TCP object initialized");
  if (!probe.isAddressValid()) {
    // Say why: the resolver's text, and which port the check was for.
    outcome.detail = probe.getErrorText() + " (TCP Port: " + std::to_string(port) + ")";
    return outcome;
  }
  LogDebug(1, target, "TCP is ready, start check");
  (void)probe.next();
  LogDebug(1, target, "Check is done");
  if (probe.isOk()) {
    outcome.status = Ok;
    outcome.detail = "TCP Port: " + std::to_string(port) + " is open";
  } else {
    outcome.detail = probe.getErrorText() + " (TCP Port: " + std::to_string(port) + ")";
  }
  LogDebug(1, target, "Result is verified");
  return outcome;
}

// The return value is the ping's status, or RouterError; agent, port and SNMP outcomes reach only
// the host record. It is Unknown when no ping ran or a stop came before it. With isRouter set, the
// function ends after the ping and changes neither the ping state nor the host list.
std::int32_t CheckHostStatus(const CheckServices& services, WorkerState& worker,
                             MonitoredHost& host, bool isRouter) {
  const std::int64_t start = services.clock();
  worker.setCurrentCheck("INIT");
  std::int32_t result = Unknown;
  const std::string target = host.getAddressOrName();
  HostCheckResults& results = host.checkResults;
  HeartbeatSettings& settings = host.settings;

  // The probes take the address found here, and a name the resolver failed on fails them with
  // its reason, so a host given by name costs one wait for the name server a check, not one per
  // probe.
  std::string probeTarget = target;
  // Stays empty when the host has a configured address or the lookup worked. If the lookup gives
  // neither an address nor a reason, the probes run with the name itself.
  std::string lookupError;
  if (host.address.empty()) {
    brellix::network::DnsResolver resolver;
    const std::string resolved = resolver.getAddressByName(host.name, services.stop);
    if (!resolved.empty()) {
      host.resolvedAddress = resolved;
      probeTarget = resolved;
    } else {
      lookupError = resolver.getErrorText();
      // No probe runs on this host in this check: the text log says why.
      if (!lookupError.empty()) LogDebug(0, target, "CHS: the name lookup failed: " + lookupError);
    }
    if (isStopped(services, worker)) return result;  // the lookup may have ended for the stop
  }
  // Only the first pass resets the flag; a repeat pass runs just some of the checks and must not
  // wipe out a failure found earlier.
  if (host.repeatCheck == 0) results.allChecksOk = true;
  host.lastCheckTime = start;
  const std::time_t startTime = static_cast<std::time_t>(start);
  ::localtime_r(&startTime, &host.lastCheckLocalTime);
  LogDebug(0, formatText("CHS: %s: RepeatFailed: %d, PingStatus: %d", target.c_str(),
                         settings.repeatFailed, results.pingState.status));

  // Asked once, for the start time, so every result of this check is treated alike even if a
  // maintenance window begins or ends while it runs.
  const int maintenance =
      services.configuration->IsInMaintenance(host.groupIndex, &settings, -1, start);
  const bool inMaintenance = maintenance != 0;
  LogDebugNumber(3, "CHS: Check Maintenance done, check routers now", maintenance);

  // A host that is itself a router skips this test. For others, an unreachable router ends the
  // check with no probe sent, and the enabled checks get RouterError instead of a failure of their
  // own.
  if (!isRouter && !services.routers->isRouter(host)) {
    if (!services.routers->isRouterAvailable(host)) {
      LogDebug(1, formatText("Router for host %s is not available", target.c_str()));
      const std::string text = "Router is unreachable";
      if (settings.ping != 0) {
        setResult(services, worker, host, results.pingState, RouterError, inMaintenance, text,
                  KindPing, 0);
      }
      if (settings.agentCheck != 0) {
        setResult(services, worker, host, results.agentState, RouterError, inMaintenance, text,
                  KindAgent, 0);
      }
      for (std::uint16_t port : settings.tcpPorts) {
        setResult(services, worker, host, results.portState(port), RouterError, inMaintenance, text,
                  KindTcpPort, port);
      }
      return RouterError;
    }
    LogDebug(1, formatText("Router for host %s is available", target.c_str()));
  }

  // Ping.
  const bool runPing =
      settings.ping != 0 &&
      (host.repeatCheck == 0 || (settings.repeatFailed != 0 && results.pingState.status != Ok));
  if (runPing) {
    worker.setCurrentCheck("PING");
    const ProbeOutcome ping =
        lookupError.empty()
            ? services.ping(probeTarget, settings)
            : ProbeOutcome{Error,
                           platform::shortenText("gethostbyname: " + lookupError, kDetailBytes)};
    results.lastRoundtrip = ping.roundtripMs;
    result = ping.status;
    // An abandoned check must not write events for a result nobody waits for any more. The store
    // below needs no such test, since it passes the flag along.
    if (!isRouter && !worker.abandoned) {
      setResult(services, worker, host, results.pingState, ping.status, inMaintenance, ping.detail,
                KindPing, 0);
    }
    if (!isRouter) store(services, worker, host);
  } else {
    LogDebug(1, target, "CHS: Do not check ping for this host");
  }
  if (isRouter || isStopped(services, worker)) return result;

  // With the ping switched off its status says nothing, so the checks that require it run.
  const bool pingBlocks =
      settings.pingRequired != 0 && settings.ping != 0 && results.pingState.status != Ok;

  // Agent.
  const bool runAgent =
      settings.agentCheck != 0 && services.agentCheck &&
      (host.repeatCheck == 0 || (settings.repeatFailed != 0 && results.agentState.status == Error));
  // A repeat pass runs the agent check again only for a state of Error, whereas the ping is
  // repeated for any state but Ok.
  if (runAgent) {
    ProbeOutcome agent{Unknown, "Ping Dependency Failed", -1};
    if (!pingBlocks) {
      worker.setCurrentCheck("AGENT");
      agent = services.agentCheck(host, worker.stopRequested);
    }
    // An outcome that arrives after a stop is dropped, because the stop itself may have cut the
    // agent check short.
    if (isStopped(services, worker)) return result;
    setResult(services, worker, host, results.agentState, agent.status, inMaintenance, agent.detail,
              KindAgent, 0);
    if (agent.status != Ok) results.allChecksOk = false;
    store(services, worker, host);
  }
  if (isStopped(services, worker)) return result;

  // TCP ports.
  const bool runTcp =
      settings.tcpCheck != 0 &&
      (host.repeatCheck == 0 || (settings.repeatFailed != 0 && results.anyPortNotOk()));
  if (runTcp) {
    LogDebug(1, target, "Monitor TCP now");
    worker.setCurrentCheck("TCP");
    for (std::uint16_t port : settings.tcpPorts) {
      if (isStopped(services, worker)) break;
      ProbeOutcome outcome{Unknown, "Ping Dependency Failed", -1};
      // The ping dependency comes first: if it blocks, the port gets Unknown even when the lookup
      // failed too. Otherwise a failed lookup gives each port Error with the resolver's reason,
      // and no connection is tried.
      if (!pingBlocks && !lookupError.empty()) {
        outcome = {Error, lookupError + " (TCP Port: " + std::to_string(port) + ")"};
      } else if (!pingBlocks) {
        outcome = services.tcpProbe(probeTarget, port);
      }
      // Leaves only the loop: ports finished before the stop are still stored below, and the port
      // just probed is discarded.
      if (isStopped(services, worker)) break;
      setResult(services, worker, host, results.portState(port), outcome.status, inMaintenance,
                outcome.detail, KindTcpPort, port);
    }
    store(services, worker, host);
    LogDebug(3, formatText("[%s] CHS:TCP Check done", target.c_str()));
  }
  if (isStopped(services, worker)) return result;

  // SNMP, for a host without agent monitoring.
  if (settings.agentCheck == 0) {
    // When ping is not required, an open port serves as the sign of life. If ports 22 and 80 both
    // failed, the refresh is skipped; if either is Ok, it runs.
    const bool blocked = pingBlocks || (settings.pingRequired == 0 && results.noPortOk());
    if (!blocked && services.snmpRefresh) {
      worker.setCurrentCheck("SNMP");
      // A stop ends the refresh between two requests, not after its walks.
      const brellix::system::performance::SnmpStopScope stopScope(
          [&] { return isStopped(services, worker); });
      // Must run while stopScope is alive. Records handed to the callback pass through store, so a
      // refresh given up halfway is held to the same rule as the other checks.
      services.snmpRefresh(host, start,
                           [&](const MonitoredHost& copy) { store(services, worker, copy); });
    }
  }

  const std::int64_t end = services.clock();
  host.lastCheckDuration = static_cast<std::int32_t>(end - start);
  LogDebug(2, formatText("Host check for %s (%s) took %d seconds", host.name.c_str(),
                         host.address.c_str(), host.lastCheckDuration));
  // Reached only by a check that ran to its end; a stop or an unreachable router returns earlier
  // and adds no entry.
  host.checkHistory.addCompleted(end);
  return result;
}

}  // namespace brellix::corvane::heartbeat
