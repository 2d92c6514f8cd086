#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "servicecore/completed_item_list.h"
#include "servicecore/daemon_wrapper_platform.h"

namespace brellix {
namespace logging {
class LoggingFile;
}
namespace corvane {
class QueueManager;
namespace configuration {
class ConfigurationCorvaneNetworkServices;
}
}  // namespace corvane
}  // namespace brellix

namespace brellix::daemon {

// The stop, exited, running and ready flags of one listener. The supervisor sets stop requested
// and, when it starts the listener's thread, running; the listener sets ready once it has
// applied its first configuration (its sockets are bound, or their failure is reported); the
// thread's end sets exited and ready and clears running.
//
// Threads: any thread; waitForStop lets a listener sleep until its stop is requested, and
// waitUntilReady the supervisor until the listener is ready.
struct ListenerControl {
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> exited{false};
  std::atomic<bool> running{false};
  std::atomic<bool> ready{false};

  void requestStop();
  // True when a stop was requested before `timeout` passed.
  bool waitForStop(std::chrono::milliseconds timeout);
  void markReady();
  // True when the listener is ready, not running, or asked to stop, before `deadline`.
  bool waitUntilReady(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// What a listener's thread routine is given: its flags and the service's objects, which the
// thread co-owns for as long as it runs.
struct ListenerContext {
  std::shared_ptr<ListenerControl> control;
  std::shared_ptr<corvane::configuration::ConfigurationCorvaneNetworkServices> configuration;
  std::shared_ptr<corvane::QueueManager> queueManager;
  // The service's text log, a process-wide object.
  logging::LoggingFile* textLog = nullptr;
};

// A listener's thread routine: runs until its stop is requested or its configuration leaves it
// without work. The supervisor counts the thread in the shell's thread count and sets its flags.
using ListenerRoutine = std::function<void(const ListenerContext&)>;

struct ListenerRoutines {
  ListenerRoutine syslog;
  ListenerRoutine snmp;
  ListenerRoutine arp;
};

// The supervisor of the network services: the start-up of the process-wide objects (event
// source, text log, queue manager, configuration), the loop that starts each listener whose
// configuration gives it work and asks the others to stop, the shutdown that stops them and
// writes event 115, and the final clean-up. The one instance of the service shell; main()
// hands the process to `runMain`.
//
// Threads: startupRoutine runs on the service thread (or the main thread in console mode),
// mainShutdownRoutine on the thread of the stop request, each listener on a thread of its own
// that the supervisor owns.
class DaemonImplementation : public DaemonWrapperPlatform {
 public:
  static constexpr std::chrono::seconds kPassInterval{3};
  // The longest wait for the listeners of the first pass before the service reports itself
  // running all the same: below the 30 s in which the service manager expects the report.
  static constexpr std::chrono::seconds kListenersReadyWait{20};
  // How long the clean-up waits, after the queue's shutdown, for a listener that did not end in
  // time: its worker takes nothing more by then, so one that was only slow ends.
  static constexpr std::chrono::seconds kLeftListenerWait{2};

  DaemonImplementation(logging::LoggingFile& textLog, ListenerRoutines routines);
  ~DaemonImplementation() override;

  // What runMain returns when the service could not start in the chosen mode (the shell's error
  // text is then printed), when the stop left received records in the buffer files for the next
  // start, and when it lost some (received records it could neither store nor keep, or could not
  // read in a damaged buffer file), whether or not others wait; the text log and standard error
  // say how many.
  static constexpr int kExitNotStarted = 1;
  static constexpr int kExitRecordsNotStored = 2;
  static constexpr int kExitRecordsLost = 3;

  // main(): mode, outputs, start, wait, clean-up. 0, or one of the codes above.
  int runMain(int argc, char** argv);

  void startupRoutine() override;
  void mainShutdownRoutine() override;

  bool initAll();
  void registerEventSource();
  bool initLogFile(const QString& header);
  void startQueueManager();
  bool initReadConfiguration();
  // Gives the text log the level of a re-read "debuglevel_ns" and says so when it changed: on
  // the configuration's poll, like every other setting.
  void applyChangedDebugLevel();
  void toggleSyslogDaemon();
  void toggleSnmpDaemon();
  void toggleArpDaemon();
  // Stops what is left and hands what the queues still hold to the buffer files; 0 when every
  // record received was stored, else kExitRecordsNotStored or kExitRecordsLost.
  int cleanupAll();

  void setOutputs(bool isFileOutput, bool isConsoleOutput);
  bool isReadyToExit() const { return isReadyToExit_; }
  // How long the shutdown waits for listeners at most, counted from the stop request.
  void setListenerStopBudget(std::chrono::milliseconds budget) { listenerStopBudget_ = budget; }

  // Null until the start-up has made them and after the clean-up.
  std::shared_ptr<corvane::configuration::ConfigurationCorvaneNetworkServices> configuration()
      const;
  std::shared_ptr<corvane::QueueManager> queueManager() const;

 private:
  enum Listener { kSyslog = 0, kSnmp = 1, kArp = 2 };

  void toggle(Listener listener, bool isLogged);
  bool hasWork(Listener listener) const;
  void startListener(Listener listener);
  // Waits until every listener the first pass started is ready (at most kListenersReadyWait).
  void waitForListenersReady();
  // Why received records could be kept nowhere (the event log refuses this process for good and
  // no buffer file can be made); empty when they can. An event log refused alone is said on
  // standard error and in the text log.
  // `waiting` is set to why received records wait in buffer files while it runs, if they do.
  std::string recordsRefusal(std::string& waiting) const;
  // Why no listener has work (the configuration key cannot be read, or enables none); empty
  // when one has.
  std::string idleReason() const;
  // Why the service keeps no text log in this run, and, for a service under an account of its
  // own whose log folder is missing, the step that makes it; empty while it keeps one.
  std::string textLogProblem() const;
  // Why what the event log refuses for now would have nowhere to wait in this run (no buffer
  // file can be made), with the same step for a missing folder; empty while it has.
  std::string bufferFolderProblem() const;
  // What the operator does about a configuration key that cannot be read with error `code`.
  std::string configurationKeyRemedy(std::uint32_t code) const;
  bool isRunningAtStart() const override { return false; }
  void log(const char* component, std::int32_t level, const std::string& text) const;
  // Joins the threads of listeners that have ended; true when none is left running.
  bool joinEndedListeners();

  logging::LoggingFile& textLog_;
  const ListenerRoutines routines_;
  bool isFileOutput_ = false;
  bool isConsoleOutput_ = false;

  // Set by the start-up thread, read by the stop request's thread; guarded by objectsMutex_.
  mutable std::mutex objectsMutex_;
  std::shared_ptr<corvane::configuration::ConfigurationCorvaneNetworkServices> configuration_;
  std::shared_ptr<corvane::QueueManager> queueManager_;
  std::array<std::shared_ptr<ListenerControl>, 3> controls_;
  std::array<std::thread, 3> threads_;

  // Wakes the supervisor loop, the shutdown's wait for the listeners and runMain's wait.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> isReadyToExit_{false};
  std::atomic<bool> isCleanedUp_{false};
  std::chrono::milliseconds listenerStopBudget_{std::chrono::seconds(8)};
};

}  // namespace brellix::daemon
