/*
 * Tests the life of a worker thread through small classes derived from ThreadWrapper, each with
 * its own way of ending: on request, late, by itself or by an exception. start() runs doWork() on
 * a new thread, and stop() sets a flag, requests the stop token, signals the event and waits up to
 * a time-out. Tests wait for a counter or flag written by the worker before they act, because
 * start() may return before doWork() begins. Derived destructors call stop() themselves, since the
 * base destructor runs after the derived members are gone.
 */
#include "foundation/thread_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

namespace brellix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls every millisecond and gives up after the limit, so a worker that hangs fails the test
// instead of blocking it.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Honours the stop request: sleeps on its event until stopped, counting wake-ups.
class CooperativeWorker : public ThreadWrapper {
 public:
  // doWork() uses the two counters, so the thread must have ended before they are destroyed.
  ~CooperativeWorker() override { stop(); }

  std::atomic<int> runs{0};
  std::atomic<int> wakeUps{0};

 protected:
  void doWork() override {
    ++runs;
    while (!isStopRequested()) {
      // A stop request also makes waitForSignal() return true, so the flag is tested again to keep
      // the stop from counting as a wake-up.
      if (waitForSignal(10s) && !isStopRequested()) ++wakeUps;
    }
  }
};

// Ignores the stop request until the test opens its gate, then writes its own members.
class StubbornWorker : public ThreadWrapper {
 public:
  // The gate is shared with the test, so it stays valid even when the worker outlives the test's
  // own reference.
  explicit StubbornWorker(std::shared_ptr<std::atomic<bool>> gate) : gate_(std::move(gate)) {}
  ~StubbornWorker() override {
    if (!stop()) {
      // Tells an observer that stop() has timed out. It must be set before waitForEnd(), which has
      // no time limit and returns once the gate has been opened.
      stopReturned = true;
      waitForEnd();
    }
  }

  std::atomic<bool> stopReturned{false};
  std::atomic<bool> entered{false};

 protected:
  void doWork() override {
    entered = true;
    while (!*gate_) std::this_thread::sleep_for(1ms);
    // Growing the vector reallocates it several times, so the thread really uses memory owned by
    // the object.
    for (int i = 0; i < 1000; ++i) scratch_.push_back(i);
  }

 private:
  std::shared_ptr<std::atomic<bool>> gate_;
  std::vector<int> scratch_;
};

class ThrowingWorker : public ThreadWrapper {
 public:
  ~ThrowingWorker() override { stop(); }

 protected:
  void doWork() override { throw std::runtime_error("bad configuration"); }
};

class OneShotWorker : public ThreadWrapper {
 public:
  ~OneShotWorker() override { stop(); }
  std::atomic<int> runs{0};

 protected:
  void doWork() override { ++runs; }
};

TEST(ThreadWrapper, StopOnANeverStartedWorkerReturnsAtOnce) {
  CooperativeWorker worker;
  EXPECT_TRUE(worker.stop());
  // stop() returns before it requests anything when no worker runs, so the flag stays clear and a
  // later start is unaffected.
  EXPECT_FALSE(worker.isStopRequested());
  EXPECT_FALSE(worker.isRunning());
  EXPECT_EQ(worker.getThreadId(), 0u);
}

TEST(ThreadWrapper, CooperativeWorkerEndsWellBeforeTheTimeout) {
  CooperativeWorker worker;
  worker.start();
  ASSERT_TRUE(waitUntil([&] { return worker.runs == 1; }));
  EXPECT_TRUE(worker.isRunning());
  // The thread id is stored before doWork() is entered, so it is set once runs has become 1.
  EXPECT_NE(worker.getThreadId(), 0u);

  const auto begin = Clock::now();
  EXPECT_TRUE(worker.stop());
  // The worker wakes at once; stop() must not sit out its 10-second time-out.
  EXPECT_LT(Clock::now() - begin, 5s);
  EXPECT_FALSE(worker.isRunning());
  EXPECT_TRUE(worker.isStopRequested());
}

TEST(ThreadWrapper, SecondStartWhileRunningStartsNoSecondThread) {
  CooperativeWorker worker;
  worker.start();
  // start() exchanges the running flag and returns when it was already set.
  worker.start();
  ASSERT_TRUE(waitUntil([&] { return worker.runs >= 1; }));
  EXPECT_TRUE(worker.stop());
  EXPECT_EQ(worker.runs, 1);
}

TEST(ThreadWrapper, EventWakesTheWorkerOncePerSignal) {
  CooperativeWorker worker;
  worker.start();
  ASSERT_TRUE(waitUntil([&] { return worker.runs == 1; }));
  for (int i = 1; i <= 3; ++i) {
    worker.signal();
    // The event is a single flag, so two signals in quick succession could merge into one wake-up.
    // Each is awaited before the next is sent.
    ASSERT_TRUE(waitUntil([&] { return worker.wakeUps == i; })) << i;
  }
  EXPECT_TRUE(worker.stop());
  EXPECT_EQ(worker.wakeUps, 3);
}

TEST(ThreadWrapper, FinishedWorkerCanStartAgainButKeepsItsStopFlag) {
  OneShotWorker worker;
  worker.start();
  // Waiting for runs alone is not enough: a start() made while the flag is still set would be
  // ignored and runs would stay at 1.
  ASSERT_TRUE(waitUntil([&] { return worker.runs == 1 && !worker.isRunning(); }));
  worker.start();
  ASSERT_TRUE(waitUntil([&] { return worker.runs == 2 && !worker.isRunning(); }));

  CooperativeWorker stopped;
  stopped.start();
  ASSERT_TRUE(waitUntil([&] { return stopped.runs == 1; }));
  ASSERT_TRUE(stopped.stop());
  stopped.start();  // the flag is still set, so the loop ends at once
  ASSERT_TRUE(waitUntil([&] { return stopped.runs == 2 && !stopped.isRunning(); }));
  EXPECT_TRUE(stopped.isStopRequested());
}

TEST(ThreadWrapper, WorkerThatIgnoresStopIsReportedAndOutlivesItsOwner) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto worker = std::make_shared<StubbornWorker>(gate);
  worker->setStopTimeout(1s);
  worker->start();
  ASSERT_TRUE(waitUntil([&] { return worker->entered.load(); }));

  const auto begin = Clock::now();
  EXPECT_FALSE(worker->stop());
  // The deadline is counted from the stop request, which comes after begin, so less than one
  // second cannot pass.
  EXPECT_GE(Clock::now() - begin, 1s);
  EXPECT_TRUE(worker->isRunning());
  EXPECT_TRUE(worker->isStopRequested());

  // The owner lets go; the running thread keeps the object alive until doWork() returns, so its
  // writes after the gate opens land in live memory (AddressSanitizer would catch them otherwise).
  std::weak_ptr<StubbornWorker> watch = worker;
  worker.reset();
  // start() found a shared owner and gave the thread its own reference, which is now the last one.
  EXPECT_FALSE(watch.expired());
  *gate = true;
  // The object is then destroyed on its own worker thread. By that time the running flag is
  // cleared and the thread detached, so the destructor's stop() returns true without waiting.
  EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

TEST(ThreadWrapper, UnsharedWorkerIsWaitedForWhenDestroyed) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  // With a unique_ptr there is no shared owner for start() to copy, so the destructor has to hold
  // on until the thread is done.
  auto worker = std::make_unique<StubbornWorker>(gate);
  worker->setStopTimeout(1s);
  worker->start();
  ASSERT_TRUE(waitUntil([&] { return worker->entered.load(); }));
  StubbornWorker* raw = worker.get();
  // Reading through raw is valid because the destructor cannot finish before the gate opens, and
  // the opener does not touch the worker after that.
  std::jthread opener([&gate, raw] {
    while (!raw->stopReturned) std::this_thread::sleep_for(1ms);
    *gate = true;
  });
  worker.reset();  // stop() gives up after 1 s, then waitForEnd() holds on until the gate opens
  EXPECT_TRUE(*gate);
}

TEST(ThreadWrapper, ExceptionFromWorkerIsKeptForTheOwner) {
  ThrowingWorker worker;
  EXPECT_EQ(worker.getWorkerError(), "");
  worker.start();
  // The error text is stored before the running flag is cleared, so it can be read as soon as this
  // wait succeeds.
  ASSERT_TRUE(waitUntil([&] { return !worker.isRunning(); }));
  EXPECT_EQ(worker.getWorkerError(), "bad configuration");
}

TEST(ThreadWrapper, DestroyingARunningWorkerStopsIt) {
  auto worker = std::make_unique<CooperativeWorker>();
  worker->start();
  ASSERT_TRUE(waitUntil([&] { return worker->runs == 1; }));
  worker.reset();
  // The check is that reset() returns at all; a worker left waiting would block it.
  SUCCEED();
}

TEST(ThreadWrapper, StopTokenIsRequestedByStop) {
  class TokenWorker : public ThreadWrapper {
   public:
    ~TokenWorker() override { stop(); }
    std::atomic<bool> sawStop{false};
    std::atomic<bool> entered{false};

   protected:
    void doWork() override {
      std::stop_token token = getStopToken();
      entered = true;
      std::mutex mutex;
      std::condition_variable_any idle;
      std::unique_lock lock(mutex);
      // The predicate is never true, so the wait ends only through the token. The mutex and
      // condition are local and nobody notifies them.
      idle.wait(lock, token, [] { return false; });
      sawStop = token.stop_requested();
    }
  };
  TokenWorker worker;
  worker.start();
  ASSERT_TRUE(waitUntil([&] { return worker.entered.load(); }));
  EXPECT_TRUE(worker.stop());
  // stop() returned true, so the thread has been joined and sawStop has its final value.
  EXPECT_TRUE(worker.sawStop);
}

}  // namespace
}  // namespace brellix
