/*
 * Holds the flags, thread count and error text shared by the service routine and the stop
 * sequence, and runs that sequence. Stop flags and thread count change under one mutex, followed
 * by a notify that wakes the stop sequence's waits. A stop first fixes the deadline and raises the
 * flag, then calls the derived class's shutdown, waits for the main routine and the counted
 * threads, and ends with the derived class's cleanup.
 */
#include "servicecore/daemon_wrapper_base.h"

#include <strings.h>

#include <ctime>

#include "foundation/unix_time.h"

namespace brellix::daemon {
namespace {

std::atomic<DaemonWrapperBase*> theInstance{nullptr};

}  // namespace

DaemonWrapperBase::DaemonWrapperBase(std::string serviceName, std::string executableName,
                                     std::string programName)
    : serviceName_(std::move(serviceName)),
      executableName_(std::move(executableName)),
      programName_(std::move(programName)) {
  theInstance = this;
}

DaemonWrapperBase::~DaemonWrapperBase() {
  // A failed exchange overwrites its expected value, so it needs a local copy; the pointer is
  // cleared only while it still names this object.
  DaemonWrapperBase* self = this;
  theInstance.compare_exchange_strong(self, nullptr);
}

DaemonWrapperBase* DaemonWrapperBase::instance() { return theInstance; }

bool DaemonWrapperBase::isServiceMode(int argc, const char* const* argv) const {
  if (argc >= 2 && argv[1] != nullptr) {
    const std::string first = argv[1];
    if (first == "--daemon") return true;
    if (first == "--nodaemon") return false;
  }
  if (argc < 1 || argv[0] == nullptr) return true;
  // The whole argv[0], folder and all: a program started through a path runs as a service.
  return ::strcasecmp(argv[0], executableName_.c_str()) != 0 &&
         ::strcasecmp(argv[0], programName_.c_str()) != 0;
}

void DaemonWrapperBase::setStopRequested() {
  {
    // The flag is atomic, yet the lock is needed: without it, a waiter that has just tested its
    // condition could miss the notify and sleep on.
    std::scoped_lock lock(mutex_);
    stopRequested_ = true;
  }
  changed_.notify_all();
}

void DaemonWrapperBase::setMainRoutineStopped() {
  {
    std::scoped_lock lock(mutex_);
    mainRoutineStopped_ = true;
  }
  changed_.notify_all();
}

void DaemonWrapperBase::incrementThreadCount() {
  {
    std::scoped_lock lock(mutex_);
    ++threadCount_;
  }
  changed_.notify_all();
}

void DaemonWrapperBase::decrementThreadCount() {
  {
    std::scoped_lock lock(mutex_);
    --threadCount_;
  }
  changed_.notify_all();
}

std::string DaemonWrapperBase::errorText() const {
  std::scoped_lock lock(mutex_);
  return errorText_.str();
}

void DaemonWrapperBase::appendError(const std::string& text) {
  std::scoped_lock lock(mutex_);
  errorText_ << text;
}

std::chrono::steady_clock::time_point DaemonWrapperBase::stopDeadlineSteady() const {
  std::scoped_lock lock(mutex_);
  return stopDeadlineSteady_;
}

bool DaemonWrapperBase::waitForMainRoutine() {
  std::unique_lock lock(mutex_);
  // Before any stop request the deadline is the clock's epoch, so this returns at once with the
  // flag's present value.
  return changed_.wait_until(lock, stopDeadlineSteady_,
                             [this] { return mainRoutineStopped_.load(); });
}

void DaemonWrapperBase::runStopSequence() {
  const std::int64_t now = brellix::secondsSince1970();
  {
    std::scoped_lock lock(mutex_);
    stopTime_ = now;
    stopDeadline_ = now + kStopDeadline.count();
    stopDeadlineSteady_ = std::chrono::steady_clock::now() + kStopDeadline;
    stopRequested_ = true;
  }
  changed_.notify_all();

  // Called with mutex_ released, since the setters that threads use while ending take it too.
  mainShutdownRoutine();

  // The deadline counts from the request, so a slow mainShutdownRoutine leaves these waits less
  // time, or none.
  if (!waitForMainRoutine()) appendError("Shutdown timeout exceeded");
  {
    std::unique_lock lock(mutex_);
    // The result is ignored: threads still counted at the deadline don't hold up the cleanup.
    changed_.wait_until(lock, stopDeadlineSteady_, [this] { return threadCount_ == 0; });
  }
  shutdownAndCleanup();
}

}  // namespace brellix::daemon
