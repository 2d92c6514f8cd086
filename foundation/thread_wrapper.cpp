#include "foundation/thread_wrapper.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <optional>
#include <system_error>

namespace brellix {

std::jthread replaceEndedThread(std::jthread& slot, std::function<void()> body) {
  std::jthread started(std::move(body));
  std::swap(started, slot);
  return started;
}

// Everything the worker thread touches besides the derived object; co-owned by the thread.
struct ThreadWrapper::State {
  std::atomic<bool> running{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<std::uint32_t> threadId{0};
  std::atomic<std::thread::id> workerId{};
  std::atomic<std::int64_t> stopTimeoutSeconds{10};
  std::stop_source stopSource;

  std::mutex mutex;
  // Guarded by mutex.
  bool signalled = false;
  std::optional<std::chrono::steady_clock::time_point> stopRequestedAt;
  std::string workerError;
  std::condition_variable_any wake;
  std::condition_variable ended;
};

ThreadWrapper::ThreadWrapper() : state_(std::make_shared<State>()) {}

ThreadWrapper::~ThreadWrapper() {
  std::scoped_lock control(controlMutex_);
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    // The worker dropped the last reference to a shared-owned object after doWork() returned;
    // its thread is about to end and cannot join itself.
    thread_.detach();
    return;
  }
  // A detached worker that is destroying its shared-owned object has cleared its flag already.
  stopAndWaitLocked();
}

void ThreadWrapper::start() {
  std::scoped_lock control(controlMutex_);
  if (state_->running.exchange(true)) return;
  // The last worker has cleared its flag and is on its way out.
  if (thread_.joinable()) thread_.join();
  std::shared_ptr<ThreadWrapper> keepAlive = weak_from_this().lock();
  try {
    thread_ = std::jthread(
        [state = state_, keepAlive = std::move(keepAlive), this] { run(state, this); });
  } catch (const std::system_error& e) {
    // Not running: a flag left set would make stop() and the destructor wait for nothing.
    state_->running = false;
    std::scoped_lock lock(state_->mutex);
    state_->workerError = std::string("thread creation failed: ") + e.what();
  }
}

void ThreadWrapper::run(const std::shared_ptr<State>& state, ThreadWrapper* self) {
  state->workerId = std::this_thread::get_id();
  state->threadId = static_cast<std::uint32_t>(::gettid());
  state->running = true;
  std::string error;
  try {
    self->doWork();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  if (!error.empty()) {
    std::cerr << "ThreadWrapper: worker thread " << state->threadId.load()
              << " ended by an exception: " << error << std::endl;
  }
  {
    std::scoped_lock lock(state->mutex);
    if (!error.empty()) state->workerError = error;
    state->running = false;
    state->workerId = std::thread::id();
  }
  state->ended.notify_all();
}

bool ThreadWrapper::stop() {
  std::scoped_lock control(controlMutex_);
  if (!state_->running) {
    if (thread_.joinable()) thread_.join();
    return true;
  }
  requestStop();
  if (onWorkerThread()) return false;

  const std::int64_t timeout = state_->stopTimeoutSeconds;
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    // The steady clock: a step of the wall clock neither stretches nor cuts the wait.
    const auto deadline = *state_->stopRequestedAt + std::chrono::seconds(timeout);
    ended = state_->ended.wait_until(lock, deadline, [this] { return !state_->running; });
  }
  if (ended) {
    if (thread_.joinable()) thread_.join();
    return true;
  }
  std::cerr << "ThreadWrapper: worker thread " << state_->threadId.load() << " did not end within "
            << timeout << " s of the stop request; it is left running" << std::endl;
  if (thread_.joinable()) thread_.detach();
  return false;
}

void ThreadWrapper::waitForEnd() {
  std::scoped_lock control(controlMutex_);
  if (onWorkerThread()) return;
  stopAndWaitLocked();
}

void ThreadWrapper::requestStop() {
  {
    std::scoped_lock lock(state_->mutex);
    if (!state_->stopRequestedAt) state_->stopRequestedAt = std::chrono::steady_clock::now();
  }
  state_->stopRequested = true;
  state_->stopSource.request_stop();
  signal();
}

void ThreadWrapper::stopAndWaitLocked() {
  if (state_->running) {
    requestStop();
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [this] { return !state_->running; });
  }
  if (thread_.joinable()) thread_.join();
}

bool ThreadWrapper::isStopRequested() const { return state_->stopRequested; }

bool ThreadWrapper::isRunning() const { return state_->running; }

std::uint32_t ThreadWrapper::getThreadId() const { return state_->threadId; }

std::string ThreadWrapper::getWorkerError() const {
  std::scoped_lock lock(state_->mutex);
  return state_->workerError;
}

std::chrono::seconds ThreadWrapper::getStopTimeout() const {
  return std::chrono::seconds(state_->stopTimeoutSeconds.load());
}

void ThreadWrapper::setStopTimeout(std::chrono::seconds timeout) {
  state_->stopTimeoutSeconds = timeout.count();
}

void ThreadWrapper::signal() {
  {
    std::scoped_lock lock(state_->mutex);
    state_->signalled = true;
  }
  state_->wake.notify_one();
}

bool ThreadWrapper::waitForSignal(std::chrono::milliseconds timeout) {
  std::stop_token token = state_->stopSource.get_token();
  std::unique_lock lock(state_->mutex);
  state_->wake.wait_for(lock, token, timeout, [this] { return state_->signalled; });
  if (state_->signalled) {
    state_->signalled = false;
    return true;
  }
  return token.stop_requested();
}

std::stop_token ThreadWrapper::getStopToken() const { return state_->stopSource.get_token(); }

// Meaningful while a worker runs: its id is then unique.
bool ThreadWrapper::onWorkerThread() const {
  return state_->workerId.load() == std::this_thread::get_id();
}

}  // namespace brellix
