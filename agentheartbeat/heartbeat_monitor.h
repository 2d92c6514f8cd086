#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "agentheartbeat/host_check.h"
#include "platform/status.h"
#include "platform/wake_event.h"

class CCorvaneRead;

namespace platform {
class NamedLock;
}

namespace brellix::corvane::heartbeat {

class AgentChecker;
class HeartbeatEvents;
class HostList;
struct HostQueue;
class MailQueue;
class MxCache;
class RouterTable;
class SnmpCollection;
class StatusFile;
class ThreadDispatcher;

// What the monitor is given instead of reaching for it, so tests can swap in clocks and probes.
struct MonitorOptions {
  // Seconds since 1970: for texts, events and the status file only.
  std::function<std::int64_t()> clock;
  // Seconds on a clock that never steps: every duration, deadline and hang test.
  std::function<std::int64_t()> steadyClock;
  // The system's up time in seconds; 0 when it cannot be read.
  std::function<std::int32_t()> uptimeSeconds;
  // The state of the local agent service "Corvane" (1 to 7, or an error number).
  std::function<int()> localAgentState;
  // Restarts the service through the service manager; empty in console mode, where a restart is
  // only logged and reported.
  std::function<void()> restartService;
  // Progress texts for the service manager ("STATUS="); none after a stop request but the last,
  // "Stopped", once a started monitor has shut down.
  std::function<void(const std::string&)> reportStatus;
  // The name the service manager runs it under; empty in a console.
  std::string serviceName;
  // Probes and the seams of the agent check and the SNMP refresh (see CheckServices); the probes
  // default to the real ones.
  std::function<ProbeOutcome(const std::string&, const HeartbeatSettings&)> ping;
  std::function<ProbeOutcome(const std::string&, std::uint16_t)> tcpProbe;
  std::function<ProbeOutcome(MonitoredHost&, const std::atomic<bool>&)> agentCheck;
  std::function<void(MonitoredHost&, std::int64_t,
                     const std::function<void(const MonitoredHost&)>&)>
      snmpRefresh;
  // The wait for each SNMP answer (5 s when zero).
  std::chrono::milliseconds snmpRequestTimeout{0};
  // The most one host's SNMP refresh may take (30 s when zero).
  std::chrono::milliseconds snmpRefreshDeadline{0};
  // The alert mail when the local agent is found stopped (with the configuration in use); true
  // once it went out. By default the mail to the target "hb_alert_action". Called on the mail
  // thread, never in a cycle.
  std::function<bool(const CCorvaneRead&)> localAgentStoppedMail;
  // The first pause before a failed alert mail is tried again (1 minute when zero); it doubles
  // up to an hour.
  std::chrono::milliseconds mailRetryPause{0};
};

// The heartbeat monitor service: loads the configuration, keeps the host list, runs a monitoring
// cycle at start and then once per interval, restarts itself when it hangs, and takes new
// configurations dropped into the product folder.
//
// Threads: `start` and `run` belong to the service thread; `requestStop` may be called from any
// thread; `shutdown` runs on the thread of the stop after `run` has returned (it joins the timer,
// the folder watcher and every worker before it frees anything). Inside: `cycleLock` spans a
// cycle and a reload, so the two never overlap; the timer reads only copies (interval, times).
class HeartbeatMonitor {
 public:
  explicit HeartbeatMonitor(MonitorOptions options);
  ~HeartbeatMonitor();
  HeartbeatMonitor(const HeartbeatMonitor&) = delete;
  HeartbeatMonitor& operator=(const HeartbeatMonitor&) = delete;

  // The start up to the first cycle: the pending registry file, the first configuration load,
  // the threads and the host list. Fails with 1610 when the configuration is not usable, and
  // with the folder's or the lock's own error when the instance lock cannot be made or another
  // monitor holds it (1056).
  platform::Status start();
  // The monitoring loop; returns once a stop was requested.
  void run();
  void requestStop();
  void shutdown();

  // Loads the configuration; a failed reload keeps the one in use. Call under the cycle lock.
  bool configurationRead(bool reload);
  // Imports a registry file; see the drop file's rules in the .cpp. True when imported or empty.
  bool importRegistry(const std::filesystem::path& file, bool deleteSubtrees);
  // One monitoring cycle (takes the cycle lock).
  void runCycle();
  void waitForBootDelay();
  // `now` is a steady-clock second, as are the times the setters below take.
  bool mainServiceIsFrozen(std::int64_t now) const;
  bool threadsAreStalled(std::int64_t now) const;
  void restartService();
  // One step of the timer: signal a cycle unless a reload runs, then the hang tests.
  void timerTick();
  // Handles the drop file if it is there: import, delete or reject, reload.
  void handleDropFile();

  bool isStopRequested() const { return *stopRequested_; }
  bool hasMainLoopExited() const { return hasMainLoopExited_; }
  std::int32_t intervalSeconds() const { return intervalSeconds_.load(); }
  std::shared_ptr<const CCorvaneRead> configuration() const;
  HostList& hosts() { return *hosts_; }
  StatusFile& statusFile() { return *statusFile_; }
  SnmpCollection& snmp() { return *snmp_; }
  std::uint64_t cycleCount() const { return cycleCount_.load(); }
  // How often the folder watcher began to wait for a drop file written in place to stay the same.
  std::uint64_t dropFileSettles() const { return dropFileSettles_.load(); }
  void setLastCycleCompletion(std::int64_t time) { lastCycleCompletion_ = time; }
  void setExpectedCompletion(std::int64_t time) { expectedCompletionForTest_ = time; }
  void signalMainEvent();

 private:
  void threadTimer(std::stop_token stop);
  void threadMonitorRegistry(std::stop_token stop);
  bool waitForMainEvent();
  std::shared_ptr<CheckServices> checkServices() const;
  void status(const std::string& text);
  // Brings the host list up to date with the configuration in use (under the cycle lock).
  void initComputers();

  MonitorOptions options_;
  std::shared_ptr<std::atomic<bool>> stopRequested_ = std::make_shared<std::atomic<bool>>(false);
  // Requested with stopRequested_: ends the checks' waits for name servers.
  std::stop_source stopSource_;
  std::shared_ptr<HostList> hosts_;
  std::shared_ptr<StatusFile> statusFile_;
  std::shared_ptr<HeartbeatEvents> events_;
  std::shared_ptr<RouterTable> routers_;
  std::shared_ptr<SnmpCollection> snmp_;
  std::shared_ptr<AgentChecker> agents_;
  std::unique_ptr<MxCache> mxCache_;
  // After the mail cache, which its thread uses: it goes first.
  std::unique_ptr<MailQueue> mail_;
  std::shared_ptr<HostQueue> queue_;
  std::unique_ptr<ThreadDispatcher> dispatcher_;
  std::unique_ptr<platform::NamedLock> instanceLock_;

  // cycleLock: a cycle or a reload.
  std::mutex cycleLock_;
  // Guarded by configurationMutex_ (read by the threads without the cycle lock).
  mutable std::mutex configurationMutex_;
  std::shared_ptr<const CCorvaneRead> configuration_;

  std::atomic<std::int32_t> intervalSeconds_{300};
  std::atomic<bool> configurationReloading_{false};
  std::atomic<std::int64_t> lastCycleCompletion_{0};
  std::atomic<std::int64_t> expectedCompletionForTest_{0};
  std::atomic<bool> isRestartRequested_{false};
  std::atomic<std::uint64_t> cycleCount_{0};
  std::atomic<std::uint64_t> dropFileSettles_{0};
  std::atomic<bool> hasMainLoopExited_{false};
  bool hasStarted_ = false;  // set by start, read by shutdown after the service thread ended
  bool isShutDown_ = false;  // on the thread of the stop
  bool agentStoppedAlerted_ = false;
  bool agentStoppedEventWritten_ = false;
  std::string localComputerName_;
  // Why its event records wait in files rather than reach the log, for the whole run (the
  // manager reads a service's sources at its start); empty when they reach it.
  std::string recordsWaiting_;
  // Why no ping could start in this process, as a check last found it; said in the status at
  // the end of the cycle and cleared there. Shared with the workers, which may outlive a cycle.
  struct PingRefusal {
    std::mutex mutex;
    std::string reason;  // guarded by mutex
  };
  std::shared_ptr<PingRefusal> pingRefusal_ = std::make_shared<PingRefusal>();

  // mainEvent: set by the timer, consumed at the top of each cycle.
  std::mutex eventMutex_;
  std::condition_variable_any eventChanged_;
  bool isMainEventSet_ = true;

  // Ends the folder watcher's wait; none when it could not be made.
  std::optional<platform::WakeEvent> wake_;
  std::jthread timer_;
  std::jthread registryWatcher_;
};

}  // namespace brellix::corvane::heartbeat
