#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agentheartbeat/host_check.h"

namespace brellix::corvane::heartbeat {

// The copies of the hosts a cycle checks, first in first out. Guarded by its own lock
// (`hostQueueLock`): the count test and the pop are one lock section.
struct HostQueue {
  std::mutex mutex;
  std::deque<MonitoredHost> hosts;

  void push(MonitoredHost host);
  std::size_t size();
};

// One check worker: a thread with a small stack that takes hosts from the queue and checks them
// until the queue is empty. The thread co-owns everything it touches (services, queue, its own
// state), so a worker the dispatcher gives up ends on its own and writes nothing back; the
// dispatcher still joins it.
class ThreadCheckHost {
 public:
  static constexpr std::size_t kStackBytes = 256 * 1024;

  ThreadCheckHost(std::shared_ptr<const CheckServices> services, std::shared_ptr<HostQueue> queue,
                  std::function<void()> onFinished);
  ~ThreadCheckHost();
  ThreadCheckHost(const ThreadCheckHost&) = delete;
  ThreadCheckHost& operator=(const ThreadCheckHost&) = delete;

  // False (logged) when the thread cannot be created.
  bool start();
  // Asks the worker to stop at its next step boundary.
  void requestStop();
  // Gives the worker up: its current check records nothing; the thread is left to end alone.
  void abandon();
  // Waits for the thread.
  void join();
  // A thread given up and still running: its handle, to be joined once it ended. None when it
  // was not given up or has ended (then it is joined here).
  struct Left {
    pthread_t thread;
    std::shared_ptr<WorkerState> state;
  };
  std::optional<Left> leave();

  const std::shared_ptr<WorkerState>& state() const { return state_; }

 private:
  struct Context;
  static void* run(void* context);
  static void doWork(Context& context);

  std::shared_ptr<const CheckServices> services_;
  std::shared_ptr<HostQueue> queue_;
  std::function<void()> onFinished_;
  std::shared_ptr<WorkerState> state_ = std::make_shared<WorkerState>();
  pthread_t thread_{};
  bool isStarted_ = false;
};

// Sizes and runs the check workers of a cycle, watches them once a second (aborting a check that
// has run longer than 160 s, adding a worker when a dynamic count is on and the cycle is late)
// and keeps the cycle's time checkpoints.
//
// A check that waits (a silent SSH host, a slow command or SNMP agent) does not hold the hosts
// queued behind it: while hosts are queued and a check has run `kWaitingCheckSeconds`, the
// dispatcher starts workers until as many as the cycle's count are free for the queue again.
// It looks once a second, so behind checks that wait a queued host waits up to about 6 s for its
// worker. A check under 5 s counts as free: behind hosts whose checks each end sooner, a queued
// host waits up to about 6 s for every round of the cycle's count before it.
// Every worker is owned and joined alike; a cycle never runs more than 250 of them, nor more
// than it has hosts.
//
// Every checkpoint is a second of the services' steady clock, so a step of the wall clock neither
// aborts a check nor hides a hung one.
//
// A worker given up is not waited for by the cycle; it is joined once it has ended, at the
// latest when the dispatcher goes, which waits up to `kLeftWorkerWait` for it (its checks end at
// the stop), so no thread outlives the service.
//
// Threads: `startThreads`, `waitUntilCompleteAndAdjustThreads` and `stopThreads` run on the
// service thread; `expectedCompletion` may be read from any thread.
class ThreadDispatcher {
 public:
  static constexpr int kMaxThreads = 250;
  static constexpr std::int64_t kCheckTimeLimit = 160;
  static constexpr std::int64_t kWaitingCheckSeconds = 5;
  static constexpr std::chrono::seconds kLeftWorkerWait{10};

  ThreadDispatcher(std::shared_ptr<const CheckServices> services, std::shared_ptr<HostQueue> queue);
  ~ThreadDispatcher();

  // The worker count of a cycle: never above 250 nor above the number of hosts (at least 1).
  static int workerCount(bool configAuto, int configuredThreadCount, int hostCount,
                         int addedThreads);

  void startThreads();
  std::int64_t waitUntilCompleteAndAdjustThreads();
  void stopThreads();

  bool configAuto = true;
  int configuredThreadCount = 5;
  int heartbeatInterval = 180;

  int hostCount() const { return hostCount_; }
  int threadCount() const { return static_cast<int>(threads_.size()); }
  std::int64_t cycleStart() const { return cycleStart_; }
  std::int64_t cycleEnd() const { return cycleEnd_; }
  std::int64_t cycleDeadline() const { return cycleDeadline_; }
  std::int64_t expectedCompletion() const { return expectedCompletion_.load(); }

  // Replaces the check services for the next cycle (after a configuration reload).
  void setServices(std::shared_ptr<const CheckServices> services) {
    services_ = std::move(services);
  }

 private:
  void setupCheckpointTimestamps(int workers);
  // Joins the workers given up that have ended, waiting up to `wait` for the others.
  void joinLeftWorkers(std::chrono::milliseconds wait);
  bool addThread();
  // Starts workers in place of those whose checks wait, while hosts are queued.
  void relieveWaitingChecks(std::int64_t now);
  // Starts one more worker; false (logged) when no thread could be created.
  bool startWorker();
  std::function<void()> wakeUp() const;

  std::shared_ptr<const CheckServices> services_;
  std::shared_ptr<HostQueue> queue_;
  std::vector<std::unique_ptr<ThreadCheckHost>> threads_;
  std::vector<bool> aborted_;
  std::vector<ThreadCheckHost::Left> left_;
  int hostCount_ = 0;
  int addedThreads_ = 0;
  // The workers the cycle keeps free for the queue: the initial count and those added late.
  int freeWorkersWanted_ = 0;
  std::int64_t cycleStart_ = 0;
  std::int64_t cycleEnd_ = 0;
  std::int64_t cycleDeadline_ = 0;
  std::atomic<std::int64_t> expectedCompletion_{0};
  std::int64_t lastThreadAdded_ = 0;

  // Wakes the dispatcher's wait when a worker finishes.
  std::shared_ptr<std::mutex> wakeMutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> wake_ = std::make_shared<std::condition_variable>();
};

}  // namespace brellix::corvane::heartbeat
