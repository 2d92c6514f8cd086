#include "servicecore/daemon_wrapper_platform.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "foundation/exceptions.h"
#include "platform/services/readiness.h"
#include "platform/services/stop_signals.h"
#include "platform/status.h"

namespace brellix::daemon {
namespace {

std::atomic<DaemonWrapperPlatform*> thePlatformInstance{nullptr};

constexpr std::uint32_t kServiceWin32 = 0x30;
constexpr std::uint32_t kAcceptStopAndShutdown = 5;

}  // namespace

DaemonWrapperPlatform::DaemonWrapperPlatform(std::string serviceName, std::string executableName,
                                             std::string programName)
    : DaemonWrapperBase(std::move(serviceName), std::move(executableName), std::move(programName)) {
  thePlatformInstance = this;
}

DaemonWrapperPlatform::~DaemonWrapperPlatform() {
  endConsoleThread();
  if (serviceThread_.joinable()) {
    {
      std::scoped_lock lock(threadMutex_);
      isDispatcherDone_ = true;
    }
    threadChanged_.notify_all();
    serviceThread_.join();
  }
  DaemonWrapperPlatform* self = this;
  thePlatformInstance.compare_exchange_strong(self, nullptr);
}

ServiceStatusReport DaemonWrapperPlatform::serviceStatus() const {
  std::scoped_lock lock(statusMutex_);
  return serviceStatus_;
}

void DaemonWrapperPlatform::setState(std::uint32_t state) {
  std::scoped_lock lock(statusMutex_);
  serviceStatus_.currentState = state;
  serviceStatus_.checkPoint = 0;
  serviceStatus_.waitHint = 0;
}

std::uint32_t DaemonWrapperPlatform::reportStatus() {
  std::string fields;
  const platform::services::ReadinessNotifier* handle;
  {
    std::scoped_lock lock(statusMutex_);
    handle = statusHandle_.get();
    switch (serviceStatus_.currentState) {
      case kServiceStartPending:
        fields = "STATUS=Start pending";
        break;
      case kServiceRunning:
        fields = "READY=1\nSTATUS=" + (runningText_.empty() ? "Running" : runningText_);
        break;
      case kServiceStopPending:
        fields = "STOPPING=1\nSTATUS=Stop pending";
        break;
      case kServiceStopped:
        fields = "STATUS=Stopped";
        break;
      default:
        fields = "STATUS=State " + std::to_string(serviceStatus_.currentState);
        break;
    }
  }
  if (handle == nullptr) return platform::win32::kInvalidHandle;
  platform::Status sent = handle->notify(fields);
  return sent.code();
}

void DaemonWrapperPlatform::runStartupRoutine() {
  startupRoutine();
  {
    std::scoped_lock lock(threadMutex_);
    isRoutineReturned_ = true;
  }
  threadChanged_.notify_all();
}

void DaemonWrapperPlatform::endIfRoutineStuck() {
  std::unique_lock lock(threadMutex_);
  if (threadChanged_.wait_until(lock, stopDeadlineSteady() + stopGrace_,
                                [this] { return isRoutineReturned_; })) {
    return;
  }
  std::fprintf(stderr,
               "%s: the service routine did not end within %lld s of the stop request; "
               "ending the process\n",
               serviceName().c_str(), static_cast<long long>((kStopDeadline + stopGrace_).count()));
  std::fflush(stderr);
  // Destructors would free what the stuck routine still uses; end as the system would.
  std::_Exit(EXIT_FAILURE);
}

bool DaemonWrapperPlatform::start() {
  if (!isRunAsService()) {
    runStartupRoutine();
    return true;
  }
  auto connection = platform::services::ReadinessNotifier::fromEnvironment();
  if (!connection) {
    appendError("ERROR: StartServiceCtrlDispatcher error " +
                brellix::errorCodeToString(connection.status().code()) +
                " in brellix::daemon::DaemonWrapperPlatform::start");
    return false;
  }
  auto signals = platform::services::StopSignalWatcher::open();
  if (!signals) {
    appendError("ERROR: StartServiceCtrlDispatcher error " +
                brellix::errorCodeToString(signals.status().code()) +
                " in brellix::daemon::DaemonWrapperPlatform::start");
    return false;
  }
  dispatcherConnection_ =
      std::make_unique<platform::services::ReadinessNotifier>(std::move(*connection));
  signals_ = std::move(*signals);
  serviceThread_ = std::thread([this] { serviceMain(); });

  // The dispatcher: the first stop signal is the stop control; once it has been handled the
  // stopped state is reported and the dispatcher returns. Later stop signals (a second
  // `kill`, the manager's death signal) are taken and dropped meanwhile, as in a console.
  std::thread laterSignals;
  if (signals_->wait() != 0) {
    laterSignals = std::thread([this] {
      while (signals_->wait() != 0) {
      }
    });
    serviceControlHandler(kServiceControlStop);
  }

  {
    std::scoped_lock lock(threadMutex_);
    isDispatcherDone_ = true;
  }
  threadChanged_.notify_all();
  if (isStopRequested()) endIfRoutineStuck();
  serviceThread_.join();
  if (laterSignals.joinable()) {
    signals_->interrupt();
    laterSignals.join();
  }
  return true;
}

bool DaemonWrapperPlatform::setupServiceControlHandler() {
  if (!dispatcherConnection_) {
    appendError(
        "ERROR: RegisterServiceCtrlHandler failed in "
        "brellix::daemon::DaemonWrapperPlatform::setupServiceControlHandler(" +
        brellix::errorCodeToString(platform::win32::kFailedServiceControllerConnect) + ")");
    return false;
  }
  std::scoped_lock lock(statusMutex_);
  statusHandle_ = std::make_unique<platform::services::ReadinessNotifier>(*dispatcherConnection_);
  return true;
}

void DaemonWrapperPlatform::serviceMain() {
  if (!setupServiceControlHandler()) {
    // Without a handler nothing can stop this service; let the dispatcher return.
    if (signals_) signals_->interrupt();
    return;
  }
  {
    std::scoped_lock lock(statusMutex_);
    serviceStatus_.serviceType = kServiceWin32;
    serviceStatus_.controlsAccepted = kAcceptStopAndShutdown;
    serviceStatus_.win32ExitCode = 0;
    serviceStatus_.serviceSpecificExitCode = 0;
  }
  setState(kServiceStartPending);
  (void)reportStatus();  // an unreported intermediate state changes nothing
  if (isRunningAtStart()) reportRunning();

  runStartupRoutine();

  // Like the service thread of the system this replaces, stay until the process ends: here,
  // until the dispatcher has finished.
  std::unique_lock lock(threadMutex_);
  threadChanged_.wait(lock, [this] { return isDispatcherDone_; });
}

namespace {

// A status is one line of the readiness protocol.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

void DaemonWrapperPlatform::reportRunning(const std::string& statusText) {
  {
    std::scoped_lock lock(statusMutex_);
    if (statusHandle_ == nullptr || serviceStatus_.currentState != kServiceStartPending) return;
    serviceStatus_.currentState = kServiceRunning;
    serviceStatus_.checkPoint = 0;
    serviceStatus_.waitHint = 0;
    runningText_ = oneLine(statusText);
  }
  // A manager that does not hear it ends the start with its own error; nothing to add here.
  (void)reportStatus();
}

void DaemonWrapperPlatform::updateRunningStatus(const std::string& statusText) {
  const platform::services::ReadinessNotifier* handle;
  std::string line = oneLine(statusText);
  {
    std::scoped_lock lock(statusMutex_);
    runningText_ = line;
    if (serviceStatus_.currentState != kServiceRunning) return;
    handle = statusHandle_.get();
  }
  // A status the manager does not hear changes nothing of the service's work.
  if (handle != nullptr) (void)handle->notify("STATUS=" + (line.empty() ? "Running" : line));
}

void DaemonWrapperPlatform::refuseStart(const std::string& reason) {
  const std::string line = oneLine(reason);
  const platform::services::ReadinessNotifier* handle;
  {
    std::scoped_lock lock(statusMutex_);
    startRefusal_ = line;
    handle = statusHandle_.get();
  }
  // Without a manager to tell, the caller says it on standard error.
  if (handle != nullptr) (void)handle->notify("STATUS=" + line);
  if (isRunAsService() && signals_) signals_->interrupt();
}

void DaemonWrapperPlatform::reportEndStatus(const std::string& statusText) {
  const platform::services::ReadinessNotifier* handle;
  {
    std::scoped_lock lock(statusMutex_);
    handle = statusHandle_.get();
  }
  // A manager that does not hear it has the exit status still.
  if (handle != nullptr) (void)handle->notify("STATUS=" + oneLine(statusText));
}

std::string DaemonWrapperPlatform::startRefusal() const {
  std::scoped_lock lock(statusMutex_);
  return startRefusal_;
}

void DaemonWrapperPlatform::handleControl(std::uint32_t controlCode) {
  if (controlCode != kServiceControlStop) return;
  setState(kServiceStopPending);
  bool hasHandle;
  {
    std::scoped_lock lock(statusMutex_);
    hasHandle = statusHandle_ != nullptr;
  }
  if (hasHandle) (void)reportStatus();  // as with the start, only the stopped report counts
  runStopSequence();
}

void DaemonWrapperPlatform::serviceControlHandler(std::uint32_t controlCode) {
  if (DaemonWrapperPlatform* self = thePlatformInstance) self->handleControl(controlCode);
}

bool DaemonWrapperPlatform::requestStop() {
  runStopSequence();
  return true;
}

void DaemonWrapperPlatform::shutdownAndCleanup() {
  bool hasHandle;
  {
    std::scoped_lock lock(statusMutex_);
    serviceStatus_.win32ExitCode = 0;
    serviceStatus_.currentState = kServiceStopped;
    serviceStatus_.checkPoint = 0;
    serviceStatus_.waitHint = 0;
    hasHandle = statusHandle_ != nullptr;
  }
  if (!hasHandle) return;
  if (std::uint32_t code = reportStatus(); code != platform::win32::kSuccess) {
    appendError(
        "ERROR: SetServiceStatus error in "
        "brellix::daemon::DaemonWrapperPlatform::shutdownAndCleanup - " +
        brellix::errorCodeToString(code));
  }
}

bool DaemonWrapperPlatform::consoleControlHandler(std::uint32_t controlType) {
  if (controlType != kCtrlCEvent && controlType != kCtrlBreakEvent) return false;
  DaemonWrapperPlatform* self = thePlatformInstance;
  if (self == nullptr) return false;
  self->runStopSequence();
  return true;
}

void DaemonWrapperPlatform::endConsoleThread() {
  if (!consoleThread_.joinable()) return;
  signals_->interrupt();
  consoleThread_.join();
}

void DaemonWrapperPlatform::endConsoleThreadAtExit() {
  if (DaemonWrapperPlatform* self = thePlatformInstance) self->endConsoleThread();
}

bool DaemonWrapperPlatform::installConsoleControlHandler() {
  if (signals_) return true;
  auto signals = platform::services::StopSignalWatcher::open();
  if (!signals) {
    appendError("ERROR: console control handler: " + signals.status().toString());
    return false;
  }
  signals_ = std::move(*signals);
  // The one instance is a static object: a stop sequence still running on the console thread
  // when `main` returns must end before exit destroys the object under it. Handlers registered
  // now run before the destructors of objects built earlier.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(&DaemonWrapperPlatform::endConsoleThreadAtExit); });
  consoleThread_ = std::thread([this] {
    bool isHandled = false;
    while (const int sig = signals_->wait()) {
      // One stop sequence per process; later signals while it runs or after it are dropped.
      if (isHandled) continue;
      isHandled = true;
      if (consoleControlHandler(sig == SIGINT ? kCtrlCEvent : kCtrlBreakEvent)) {
        endIfRoutineStuck();
      }
    }
  });
  return true;
}

}  // namespace brellix::daemon
