/*
 * Runs one cycle of host checks on a pool of pthreads. Workers take hosts from a shared queue,
 * check them and store the results in the host list, while the dispatcher's wait loop gives up
 * checks that run too long and adds workers where checks hold up the queue. The two sides meet in
 * a co-owned state per worker: the worker publishes its host and the start of its check, the
 * dispatcher sets the stop and abandon flags. A cycle needs a filled queue, then startThreads,
 * waitUntilCompleteAndAdjustThreads and stopThreads in that order. Time limits are measured on the
 * steady clock; the wall clock serves the check history and the log.
 */
#include "agentheartbeat/thread_dispatcher.h"

#include <algorithm>
#include <cstring>

#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/host_list.h"

namespace brellix::corvane::heartbeat {

void HostQueue::push(MonitoredHost host) {
  std::scoped_lock lock(mutex);
  hosts.push_back(std::move(host));
}

// The answer may be out of date once the lock is released. That does no harm to the dispatcher: a
// worker started for a host that another one has just taken finds the queue empty and returns.
std::size_t HostQueue::size() {
  std::scoped_lock lock(mutex);
  return hosts.size();
}

// What a running thread owns. It shares these objects instead of pointing at its ThreadCheckHost,
// because a worker that was given up may run on after that object is destroyed.
struct ThreadCheckHost::Context {
  std::shared_ptr<const CheckServices> services;
  std::shared_ptr<HostQueue> queue;
  std::shared_ptr<WorkerState> state;
  std::function<void()> onFinished;
};

ThreadCheckHost::ThreadCheckHost(std::shared_ptr<const CheckServices> services,
                                 std::shared_ptr<HostQueue> queue, std::function<void()> onFinished)
    : services_(std::move(services)),
      queue_(std::move(queue)),
      onFinished_(std::move(onFinished)) {}

// Blocks until the thread has ended, unless leave() has handed the thread on or it was joined
// before.
ThreadCheckHost::~ThreadCheckHost() {
  requestStop();
  join();
}

bool ThreadCheckHost::start() {
  // A raw pointer, since pthread_create passes only a void*. On success the new thread owns it and
  // frees it in run(); on failure it is deleted here.
  auto* context = new Context{services_, queue_, state_, onFinished_};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  const int rc = pthread_create(&thread_, &attributes, &ThreadCheckHost::run, context);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete context;
    LogDebug(0, "ThreadCheckHost: pthread_create",
             std::string(std::strerror(rc)) + " (errno " + std::to_string(rc) + ")");
    // No thread will set this flag, and the dispatcher would otherwise wait for a worker that
    // never ran.
    state_->finished = true;
    return false;
  }
  isStarted_ = true;
  return true;
}

void ThreadCheckHost::requestStop() { state_->stopRequested = true; }

void ThreadCheckHost::abandon() {
  state_->abandoned = true;
  state_->stopRequested = true;
}

// The started flag makes a second call do nothing; joining the same pthread twice is undefined.
void ThreadCheckHost::join() {
  if (!isStarted_) return;
  isStarted_ = false;
  pthread_join(thread_, nullptr);
}

// Joins the worker unless it was abandoned and still runs. In that case the handle goes to the
// caller, who must join or detach it, since this object no longer will.
std::optional<ThreadCheckHost::Left> ThreadCheckHost::leave() {
  if (!isStarted_ || !state_->abandoned || state_->finished) {
    join();
    return std::nullopt;
  }
  LogDebug(1, "ThreadCheckHost: an aborted worker is left to end on its own",
           state_->currentHost());
  isStarted_ = false;
  return Left{thread_, state_};
}

// An exception must not leave a thread's entry function, so a failed check is logged and ends this
// worker. The finished flag is set before the callback: the dispatcher woken by it tests that
// flag, and would go back to sleep if it were still false.
void* ThreadCheckHost::run(void* raw) {
  std::unique_ptr<Context> context(static_cast<Context*>(raw));
  try {
    doWork(*context);
  } catch (const std::exception& e) {
    LogDebug(0, "ThreadCheckHost::doWork", e.what());
  }
  context->state->checkStart = 0;
  context->state->finished = true;
  if (context->onFinished) context->onFinished();
  return nullptr;
}

void ThreadCheckHost::doWork(Context& context) {
  const CheckServices& services = *context.services;
  WorkerState& state = *context.state;
  state.setCurrentHost("");
  for (;;) {
    if (state.stopRequested || *services.stopRequested) return;
    MonitoredHost host;
    {
      // Held only while a host is taken, so the checks themselves run side by side.
      std::scoped_lock lock(context.queue->mutex);
      if (context.queue->hosts.empty()) return;
      host = std::move(context.queue->hosts.front());
      context.queue->hosts.pop_front();
    }
    if (host.name.empty() || host.groupIndex < 0) return;
    const std::int64_t now = services.clock();
    const std::int64_t startedSteady = services.steadyClock();
    host.checkHistory.setFirstStart(now);
    host.checkHistory.addStarted(now);
    // The check that starts now has no completion yet: it is not counted against the host.
    const int rate = host.checkHistory.completionRate(now, true);
    if (rate < 100) {
      LogDebug(3, "ThreadCheckHost::doWork:Current failure count", host.name);
      LogDebugNumber(3, "ThreadCheckHost::doWork:Current completion rate", rate);
    }
    // At a rate of 85 the event reports 15 percent failed. Switching off both checks also keeps a
    // repeat of this host in the same cycle from writing the event again, as the condition needs
    // one of them on.
    if (rate < 90 && (host.settings.agentCheck != 0 || host.snmpVersion != 0)) {
      host.settings.agentCheck = 0;
      host.snmpVersion = 0;
      (void)services.events->write(
          kEventCompletionRateLow, kTypeWarning,
          {host.name, std::to_string(100 - rate), std::to_string(host.checkHistory.window())});
    }
    services.hosts->storeCheckedHost(host, &state.abandoned);

    state.setCurrentHost(host.name);
    // Non-zero tells the dispatcher that a check runs. The host name is set first, so a dispatcher
    // that sees this time names the right host in its event.
    state.checkStart = startedSteady;
    (void)CheckHostStatus(services, state, host, false);
    state.checkStart = 0;
    if (state.abandoned) return;

    // A failed host gets one more try, at the back of the queue; its second pass ends in the other
    // branch whatever the result. This worker loops on, so the repeat finds a taker even if the
    // other workers have already ended.
    if (!host.checkResults.allChecksOk && host.settings.repeatFailed != 0 &&
        host.repeatCheck == 0) {
      host.repeatCheck = 1;
      context.queue->push(std::move(host));
    } else {
      host.repeatCheck = 0;
      services.hosts->storeCheckedHost(host, &state.abandoned);
    }
  }
}

ThreadDispatcher::ThreadDispatcher(std::shared_ptr<const CheckServices> services,
                                   std::shared_ptr<HostQueue> queue)
    : services_(std::move(services)), queue_(std::move(queue)) {}

ThreadDispatcher::~ThreadDispatcher() {
  stopThreads();
  joinLeftWorkers(kLeftWorkerWait);
}

// With a zero wait this only joins the workers that have finished and keeps the rest for a later
// call. With a positive wait it gives them that long, then detaches those still running.
void ThreadDispatcher::joinLeftWorkers(std::chrono::milliseconds wait) {
  if (left_.empty()) return;
  for (const ThreadCheckHost::Left& left : left_) left.state->stopRequested = true;
  {
    std::unique_lock lock(*wakeMutex_);
    wake_->wait_for(lock, wait, [&] {
      return std::all_of(left_.begin(), left_.end(), [](const ThreadCheckHost::Left& left) {
        return left.state->finished.load();
      });
    });
  }
  // The wake-up lock must be released by now: a worker sets its finished flag before it takes that
  // lock to notify, so a join under the lock could block for ever.
  std::erase_if(left_, [](const ThreadCheckHost::Left& left) {
    if (!left.state->finished) return false;
    pthread_join(left.thread, nullptr);
    return true;
  });
  if (wait.count() > 0 && !left_.empty()) {
    // Past the wait nothing ends it: it co-owns what it touches, and the log outlives it.
    LogDebugNumber(0, "ThreadDispatcher: aborted workers still running at the end",
                   static_cast<std::int64_t>(left_.size()));
    for (const ThreadCheckHost::Left& left : left_) pthread_detach(left.thread);
    left_.clear();
  }
}

// With 30 hosts, 50 configured threads and automatic sizing, 30 / 6 gives 5 workers, or 7 after
// two were added. With a fixed 50 and 3 hosts the last line cuts the count to 3. No hosts still
// give one worker.
int ThreadDispatcher::workerCount(bool configAuto, int configuredThreadCount, int hostCount,
                                  int addedThreads) {
  int n = configAuto ? std::min(configuredThreadCount, hostCount / 6 + addedThreads)
                     : configuredThreadCount;
  if (n > kMaxThreads) {
    n = kMaxThreads;
  } else if (n <= 0) {
    n = 1;
  }
  // More workers than hosts would only find the queue empty.
  return std::min(n, std::max(1, hostCount));
}

void ThreadDispatcher::startThreads() {
  joinLeftWorkers(std::chrono::milliseconds(0));
  cycleStart_ = services_->steadyClock();
  hostCount_ = static_cast<int>(queue_->size());
  const int n = workerCount(configAuto, configuredThreadCount, hostCount_, addedThreads_);
  // Needs the host count set above, from which the expected completion is worked out.
  setupCheckpointTimestamps(n);
  freeWorkersWanted_ = n;
  LogDebugNumber(3, "ThreadDispatcher: Initial thread count", n);
  for (int i = 0; i < n; ++i) {
    threads_.push_back(std::make_unique<ThreadCheckHost>(services_, queue_, wakeUp()));
    aborted_.push_back(false);
  }
  for (auto& worker : threads_) (void)worker->start();
}

std::function<void()> ThreadDispatcher::wakeUp() const {
  // Holds the wake-up objects, not the dispatcher: an abandoned worker may finish after the
  // dispatcher is gone. The lock orders the notification after the dispatcher's test.
  return [mutex = wakeMutex_, wake = wake_] {
    std::scoped_lock lock(*mutex);
    wake->notify_all();
  };
}

// Sets two separate limits: past the deadline automatic sizing may add workers, while the expected
// completion allows 160 seconds per host, shared among the workers, and at least 480. So 30 hosts
// on 5 workers get 960 seconds, and 3 hosts on 3 workers get 480 rather than 160.
void ThreadDispatcher::setupCheckpointTimestamps(int workers) {
  const std::int64_t now = services_->steadyClock();
  cycleDeadline_ = now + heartbeatInterval;
  std::int64_t span = 480;
  if (workers > 0) {
    span = std::max<std::int64_t>(480, static_cast<std::int64_t>(hostCount_) * 160 / workers);
  }
  expectedCompletion_ = now + span;
  // The log shows wall-clock times; the checkpoints themselves never step with the wall clock.
  const std::int64_t wallNow = services_->clock();
  LogDebugNumber(2, "setupCheckpointTimestamps: Time Now", wallNow);
  LogDebugNumber(2, "setupCheckpointTimestamps: Expected completion time is", wallNow + span);
  LogDebugNumber(2, "setupCheckpointTimestamps: Diff", span);
}

std::int64_t ThreadDispatcher::waitUntilCompleteAndAdjustThreads() {
  for (;;) {
    bool allDone = true;
    const std::int64_t now = services_->steadyClock();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      ThreadCheckHost& worker = *threads_[i];
      const auto& state = worker.state();
      if (state->finished || aborted_[i]) continue;
      const std::int64_t started = state->checkStart;
      // Zero means the worker is between hosts, which still counts as busy. A check is given up
      // only beyond the limit: at 160 seconds it goes on, at 161 it is aborted.
      if (started == 0 || now - started <= kCheckTimeLimit) {
        allDone = false;
        continue;
      }
      LogDebugNumber(1,
                     "ThreadDispatcher::waitUntilCompleteAndAdjustThreads: A host scan had to be "
                     "aborted due to an internal timeout",
                     static_cast<std::int64_t>(i));
      LogDebugNumber(1, "ThreadDispatcher::waitUntilCompleteAndAdjustThreads: Scan Duration",
                     now - started);
      const std::string step = state->currentCheck();
      LogDebug(1, "ThreadDispatcher::waitUntilCompleteAndAdjustThreads: Current check", step);
      (void)services_->events->write(kEventCheckAborted, kTypeWarning,
                                     {state->currentHost(), std::to_string(kCheckTimeLimit), step});
      // Under the host list's lock, which every store of the worker takes and then tests the
      // flag, so nothing the worker stores lands after this.
      services_->hosts->withHosts([&](std::vector<MonitoredHost>&) { worker.abandon(); });
      // From here on the worker counts as done for this cycle, and later rounds skip it, so its
      // event is written once.
      aborted_[i] = true;
    }
    if (allDone) break;
    // A stop ends the checks that wait (each looks at its worker's flag), not only the queue.
    if (services_->stopRequested && *services_->stopRequested) {
      for (auto& worker : threads_) worker->requestStop();
    } else {
      relieveWaitingChecks(now);
    }
    const std::int64_t wallNow = services_->clock();
    LogDebug(2, "ThreadDispatcher: configAuto=" + std::to_string(configAuto) +
                    ", now=" + std::to_string(wallNow) +
                    ", expected=" + std::to_string(wallNow + cycleDeadline_ - now) +
                    ", hosts=" + std::to_string(hostCount_));
    if (configAuto && now > cycleDeadline_ && threadCount() < hostCount_ && addThread()) {
      LogDebug(2, "ThreadDispatcher: Scan is taking too long, adding thread");
    }
    std::unique_lock lock(*wakeMutex_);
    // A hanging check notifies nobody, so the one-second timeout is what brings the loop back to
    // look at the time limits.
    wake_->wait_for(lock, std::chrono::seconds(1), [&] {
      for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (!threads_[i]->state()->finished && !aborted_[i]) return false;
      }
      return true;
    });
  }
  LogDebug(2, "ThreadDispatcher: All threads completed");
  cycleEnd_ = services_->steadyClock();
  return cycleEnd_;
}

// Adds at most one worker per ten seconds: after one at 1000 the next is possible at 1010. The
// raised count also enters the automatic size of the next startThreads.
bool ThreadDispatcher::addThread() {
  const std::int64_t now = services_->steadyClock();
  if (threadCount() >= kMaxThreads) return false;
  if (lastThreadAdded_ > now - 10) return false;
  LogDebug(3, "ThreadDispatcher::addThread");
  ++addedThreads_;
  ++freeWorkersWanted_;
  (void)startWorker();
  lastThreadAdded_ = now;
  return true;
}

// Keeps as many workers free as the cycle started with, while hosts are queued. With one wanted
// and its check waiting, none is free, so one worker is added and the loop stops. Unlike
// addThread, this leaves the size of later cycles alone.
void ThreadDispatcher::relieveWaitingChecks(std::int64_t now) {
  int waiting = 0;
  int free = 0;
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    const auto& state = threads_[i]->state();
    if (state->finished || aborted_[i]) continue;
    const std::int64_t started = state->checkStart;
    if (started != 0 && now - started >= kWaitingCheckSeconds) {
      ++waiting;
    } else {
      ++free;
    }
  }
  const int limit = std::min(kMaxThreads, std::max(1, hostCount_));
  while (waiting > 0 && free < freeWorkersWanted_ && threadCount() < limit && queue_->size() > 0) {
    LogDebugNumber(2, "ThreadDispatcher: checks wait, adding a worker for the queue", waiting);
    if (!startWorker()) return;
    // Counted at once, because the new worker may not have taken its host yet and the queue would
    // still look full.
    ++free;
  }
}

// Both vectors grow together, as the wait loop uses one index for a worker and its aborted flag.
bool ThreadDispatcher::startWorker() {
  threads_.push_back(std::make_unique<ThreadCheckHost>(services_, queue_, wakeUp()));
  aborted_.push_back(false);
  return threads_.back()->start();
}

// Workers given up move to the left list instead of being joined, so one hanging check does not
// hold up the end of the cycle. A second call finds no workers and changes nothing.
void ThreadDispatcher::stopThreads() {
  // Ask all first, then wait for all, so the waits overlap.
  for (auto& worker : threads_) worker->requestStop();
  for (auto& worker : threads_) {
    if (auto left = worker->leave()) left_.push_back(std::move(*left));
  }
  threads_.clear();
  aborted_.clear();
  expectedCompletion_ = 0;
}

}  // namespace brellix::corvane::heartbeat
