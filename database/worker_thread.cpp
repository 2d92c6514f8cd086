/*
 * Starts and joins one owned thread at a time under mutex_; the body clears running_ last, which
 * lets start() begin another run.
 */
#include "database/worker_thread.h"

#include <exception>

namespace brellix::sql {

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::start() {
  std::scoped_lock guard(mutex_);
  if (running_.load()) return;
  // A finished thread stays joinable, and assigning over it would terminate the process.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  thread_ = std::thread([this] {
    try {
      doWork();
    } catch (const std::exception& error) {
      onUnhandledError(error.what());
    } catch (...) {
      onUnhandledError("unknown exception");
    }
    running_ = false;
  });
}

void WorkerThread::join() {
  std::scoped_lock guard(mutex_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace brellix::sql
