#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

namespace brellix::daemon {

// The stop request's deadline: the waits of the stop sequence end this long after the request.
inline constexpr std::chrono::seconds kStopDeadline{10};

// The part of the service shell that does not depend on how the process is run: the service's
// names, the mode decision, the flags the service routine and the stop sequence share, and the
// stop sequence itself. A program has exactly one instance (a static object built before main);
// the control handlers reach it through `instance`.
//
// Threads: the flags, the thread count and the error text may be read and changed from any
// thread. `startupRoutine` runs on the service thread (service mode) or the main thread (console
// mode); the stop sequence runs on the thread that receives the stop request.
class DaemonWrapperBase {
 public:
  DaemonWrapperBase(std::string serviceName, std::string executableName, std::string programName);
  virtual ~DaemonWrapperBase();
  DaemonWrapperBase(const DaemonWrapperBase&) = delete;
  DaemonWrapperBase& operator=(const DaemonWrapperBase&) = delete;

  // Runs the service: in console mode `startupRoutine` on the calling thread, in service mode
  // under the service manager. False when the process cannot run in the chosen mode.
  virtual bool start() = 0;
  // Runs the stop sequence; true.
  virtual bool requestStop() = 0;
  // The long-running body of the service.
  virtual void startupRoutine() = 0;
  // What must happen when a stop is requested; returns when every listener thread has ended.
  virtual void mainShutdownRoutine() = 0;
  // A control request of the service manager (1: stop).
  virtual void handleControl(std::uint32_t controlCode) = 0;
  // Reports the service stopped.
  virtual void shutdownAndCleanup() = 0;

  // True for service mode: a first argument "--daemon" forces it and "--nodaemon" forbids it
  // (exact, case-sensitive); otherwise the program runs in the console only when argv[0],
  // unchanged, equals the executable or the program name ignoring case.
  bool isServiceMode(int argc, const char* const* argv) const;

  bool isRunAsService() const { return runAsService_; }
  void setRunAsService(bool runAsService) { runAsService_ = runAsService; }
  bool isStopRequested() const { return stopRequested_; }
  void setStopRequested();
  bool isMainRoutineStopped() const { return mainRoutineStopped_; }
  // The service routine's last step.
  void setMainRoutineStopped();
  std::uint32_t threadCount() const { return threadCount_; }
  void incrementThreadCount();
  void decrementThreadCount();
  // Calendar seconds of the stop request and its deadline; 0 before any request.
  std::int64_t stopTime() const { return stopTime_; }
  std::int64_t stopDeadline() const { return stopDeadline_; }

  const std::string& serviceName() const { return serviceName_; }
  const std::string& executableName() const { return executableName_; }
  const std::string& programName() const { return programName_; }
  // What the shell recorded of its failures.
  std::string errorText() const;

  // The process's one instance, or null.
  static DaemonWrapperBase* instance();

 protected:
  // The stop sequence shared by `requestStop`, the stop control and the console handler.
  void runStopSequence();
  void appendError(const std::string& text);
  // Waits until the main routine has stopped or the stop deadline has passed; true if it stopped.
  bool waitForMainRoutine();
  // The stop deadline on the steady clock.
  std::chrono::steady_clock::time_point stopDeadlineSteady() const;

 private:
  std::string serviceName_;
  std::string executableName_;
  std::string programName_;

  std::atomic<bool> runAsService_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> mainRoutineStopped_{false};
  std::atomic<std::uint32_t> threadCount_{0};
  std::atomic<std::int64_t> stopTime_{0};
  std::atomic<std::int64_t> stopDeadline_{0};

  // Wakes the stop sequence's waits when a flag or the thread count changes.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::ostringstream errorText_;
  std::chrono::steady_clock::time_point stopDeadlineSteady_{};
};

}  // namespace brellix::daemon
