#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "servicecore/daemon_wrapper_base.h"

namespace platform::services {
class ReadinessNotifier;
class StopSignalWatcher;
}  // namespace platform::services

namespace brellix::daemon {

// Control codes of the service manager.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
// Control types of the console handler: Ctrl+C and Ctrl+Break arrive as SIGINT (and a `kill` as
// SIGTERM); closing the terminal (SIGHUP) keeps its default and ends the process.
inline constexpr std::uint32_t kCtrlCEvent = 0;
inline constexpr std::uint32_t kCtrlBreakEvent = 1;
inline constexpr std::uint32_t kCtrlCloseEvent = 2;

// Service states the shell reports.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// The status record the shell reports to the service manager.
struct ServiceStatusReport {
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

// The service shell on this platform. In service mode the process was started by a service
// manager (cvsvcd, or systemd with Type=notify): `start` makes the calling thread the dispatcher,
// which runs `serviceMain` on a service thread and turns SIGTERM (and SIGINT) into the stop
// control; states go to the manager as readiness messages, and the manager sees the service
// stopped when the process ends. In console mode `installConsoleControlHandler` turns SIGINT
// and SIGTERM into the console handler's Ctrl+C on a thread of the shell.
//
// Either way the stop sequence runs on a thread, never in a signal handler, and is bounded: when
// the service routine has not returned a grace period after the stop deadline, the process ends
// without running its exit-time destructors, which the hung routine may still be using.
class DaemonWrapperPlatform : public DaemonWrapperBase {
 public:
  DaemonWrapperPlatform(std::string serviceName, std::string executableName,
                        std::string programName);
  ~DaemonWrapperPlatform() override;

  bool start() override;
  bool requestStop() override;
  void handleControl(std::uint32_t controlCode) override;
  void shutdownAndCleanup() override;

  // Connects the control handler to the service manager; false (with the reason in the error
  // text) when the process has no manager.
  bool setupServiceControlHandler();
  // The service entry point, run on the service thread.
  void serviceMain();
  // The control handler: passes the code to the one instance.
  static void serviceControlHandler(std::uint32_t controlCode);
  // The console handler: Ctrl+C and Ctrl+Break run the stop sequence (true); any other type
  // returns false so that the default handling ends the process.
  static bool consoleControlHandler(std::uint32_t controlType);
  // What `main` installs in console mode. Call it before the program starts other threads.
  bool installConsoleControlHandler();

  ServiceStatusReport serviceStatus() const;

  // Reports the running state (READY=1) to the service manager once, unless a stop came first,
  // with `statusText` (one line; empty: "Running") as what the service is doing. Does nothing
  // outside service mode. Safe from any thread.
  void reportRunning(const std::string& statusText = {});
  // Replaces the status text of a service that runs (as reportRunning's); the manager shows
  // the newest. Does nothing outside service mode or in another state. Safe from any thread.
  void updateRunningStatus(const std::string& statusText);
  // Ends a start that must not go on, from the startup routine before reportRunning: `reason`
  // (one line) becomes the service's last status, which the manager shows beside its exit
  // status, and the dispatcher returns without a stop request.
  void refuseStart(const std::string& reason);
  // The reason given to refuseStart; empty when the start was not refused. Any thread.
  std::string startRefusal() const;
  // Makes `statusText` (one line) the service's last status after its stop, which the manager
  // keeps in memory and shows beside its exit status: the one place a line such as what the stop
  // lost still reaches when the disk took neither the text log nor standard error. Does nothing
  // outside service mode. Safe from any thread.
  void reportEndStatus(const std::string& statusText);

 protected:
  // Whether the service receives as soon as its routine starts. A service that must first open
  // its listeners says no and calls reportRunning once they are open, so that the manager's
  // "running" means receiving.
  virtual bool isRunningAtStart() const { return true; }

  // How long after the stop deadline the service routine may take to return.
  std::chrono::seconds stopGrace_{5};

 private:
  // Sends the current status record; the manager's error when it cannot be sent.
  std::uint32_t reportStatus();
  void setState(std::uint32_t state);
  void runStartupRoutine();
  // Wakes the console thread and waits until it has finished any stop sequence it is running.
  void endConsoleThread();
  static void endConsoleThreadAtExit();
  // Ends the process when the service routine has not returned by the stop deadline plus grace.
  void endIfRoutineStuck();

  // Guarded by statusMutex_.
  mutable std::mutex statusMutex_;
  ServiceStatusReport serviceStatus_;
  std::unique_ptr<platform::services::ReadinessNotifier> statusHandle_;
  std::string startRefusal_;
  std::string runningText_;

  std::unique_ptr<platform::services::ReadinessNotifier> dispatcherConnection_;
  std::unique_ptr<platform::services::StopSignalWatcher> signals_;
  std::thread serviceThread_;
  std::thread consoleThread_;

  // Guarded by threadMutex_: the service thread waits for the dispatcher to finish before it
  // ends, as a service thread of the system it replaces blocks until the process ends.
  std::mutex threadMutex_;
  std::condition_variable threadChanged_;
  bool isDispatcherDone_ = false;
  bool isRoutineReturned_ = false;
};

}  // namespace brellix::daemon
