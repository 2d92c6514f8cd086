#include "agentheartbeat/thread_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_monitor.h"
#include "agentheartbeat/host_list.h"
#include "agentheartbeat/router_table.h"
#include "agentheartbeat/status_file.h"
#include "foundation/paths.h"
#include "testsupport/event_records.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat {
namespace {

TEST(ThreadDispatcher, SizesThePoolAndTheExpectedCompletion) {
  struct Case {
    int hosts;
    bool configAuto;
    int configured;
    int workers;
    std::int64_t span;
  };
  const std::vector<Case> cases = {
      {30, true, 50, 5, 960}, {3, false, 50, 3, 480},  {100, false, 300, 100, 480},
      {0, false, 50, 1, 480}, {0, false, 300, 1, 480}, {11000, false, 250, 250, 7040},
      {12, true, 0, 1, 1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hosts) + " hosts, " + std::to_string(c.configured));
    EXPECT_EQ(ThreadDispatcher::workerCount(c.configAuto, c.configured, c.hosts, 0), c.workers);
    const std::int64_t span =
        std::max<std::int64_t>(480, static_cast<std::int64_t>(c.hosts) * 160 / c.workers);
    EXPECT_EQ(span, c.span);
  }
}

// A dispatcher over one host whose ping hangs until released, on clocks the test moves: `now_`
// is the steady clock, `wall_` the wall clock.
class HungCheck : public ::testing::Test {
 protected:
  HungCheck() {
    brellix::paths::resetCorvaneRoot();
    services_->configuration = std::make_shared<CCorvaneRead>();
    services_->hosts = std::make_shared<HostList>();
    services_->statusFile =
        std::make_shared<StatusFile>(root_.path() / "status", [this] { return wall_.load(); });
    services_->events = std::make_shared<HeartbeatEvents>();
    services_->routers = std::make_shared<RouterTable>();
    services_->stopRequested = std::make_shared<std::atomic<bool>>(false);
    services_->clock = [this] {
      ++wallReads_;
      return wall_.load();
    };
    services_->steadyClock = [this] { return now_.load(); };
    services_->ping = [this](const std::string&, const HeartbeatSettings&) {
      std::unique_lock lock(mutex_);
      isPinging_ = true;
      ++pinging_;
      changed_.notify_all();
      // Ends at a release or, as a real probe does, at the service's stop.
      while (!changed_.wait_for(lock, std::chrono::milliseconds(200),
                                [&] { return isReleased_ || *services_->stopRequested; })) {
      }
      return ProbeOutcome{Ok, "late", 1};
    };
  }
  ~HungCheck() override {
    release();
    brellix::paths::resetCorvaneRoot();
  }
  void release() {
    std::scoped_lock lock(mutex_);
    isReleased_ = true;
    changed_.notify_all();
  }
  // A queue of pinged hosts of those names.
  static std::shared_ptr<HostQueue> queueOf(const std::vector<std::string>& names) {
    auto queue = std::make_shared<HostQueue>();
    for (const std::string& name : names) {
      MonitoredHost host;
      host.name = name;
      host.address = "127.0.0.1";
      host.groupIndex = 0;
      host.settings.ping = 1;
      queue->push(host);
    }
    return queue;
  }

  testsupport::TempRoot root_;
  std::atomic<std::int64_t> now_{1000000};
  std::atomic<std::int64_t> wall_{1700000000};
  std::atomic<int> wallReads_{0};
  std::shared_ptr<CheckServices> services_ = std::make_shared<CheckServices>();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool isPinging_ = false;
  int pinging_ = 0;
  bool isReleased_ = false;
};

TEST_F(HungCheck, CheckRunningTooLongIsAbortedOnceAndWritesNothingBack) {
  auto queue = std::make_shared<HostQueue>();
  MonitoredHost host;
  host.name = "stuck";
  host.address = "127.0.0.1";
  host.groupIndex = 0;
  host.listPosition = 0;
  host.settings.ping = 1;
  queue->push(host);
  services_->hosts->withHosts([&](std::vector<MonitoredHost>& list) { list.push_back(host); });
  ThreadDispatcher dispatcher(services_, queue);
  dispatcher.configAuto = false;
  dispatcher.configuredThreadCount = 5;
  dispatcher.startThreads();
  EXPECT_EQ(dispatcher.threadCount(), 1);
  EXPECT_EQ(dispatcher.expectedCompletion(), now_ + 480);
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return isPinging_; });
  }
  std::thread waiter([&] { (void)dispatcher.waitUntilCompleteAndAdjustThreads(); });
  now_ += 161;
  waiter.join();
  release();
  dispatcher.stopThreads();
  // The worker given up ends on its own (it then lets go of the services, which the test and
  // the dispatcher still hold), and writes its late result nowhere.
  ASSERT_TRUE(testsupport::waitFor([&] { return services_.use_count() == 2; }));
  EXPECT_EQ(services_->hosts->snapshot().at(0).checkResults.pingState.lastCheck, 0);
  const auto aborted = testsupport::readEvents({kEventCheckAborted});
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].strings, (std::vector<std::string>{"stuck", "160", "PING"}));
  EXPECT_EQ(dispatcher.expectedCompletion(), 0);
}

// A worker given up is no longer waited for by the cycle, but it does not outlive the
// dispatcher: at the stop its check ends and the dispatcher joins it.
TEST_F(HungCheck, AWorkerGivenUpIsJoinedBeforeTheDispatcherGoes) {
  // Threads of the process that started after `before` (one of the set-up's own may end
  // meanwhile, so a plain count would not do). A thread just joined stays listed until the
  // kernel has reaped it, a moment after the join returns, so a count is waited for.
  const auto tasks = [] {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      ids.insert(task.path().filename().string());
    }
    return ids;
  };
  const std::set<std::string> before = tasks();
  const auto threads = [&] {
    return std::ranges::count_if(tasks(),
                                 [&](const std::string& id) { return !before.contains(id); });
  };
  {
    ThreadDispatcher dispatcher(services_, queueOf({"stuck"}));
    dispatcher.configAuto = false;
    dispatcher.startThreads();
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return isPinging_; });
    }
    std::thread waiter([&] { (void)dispatcher.waitUntilCompleteAndAdjustThreads(); });
    now_ += 161;
    waiter.join();
    dispatcher.stopThreads();
    EXPECT_TRUE(testsupport::waitFor([&] { return threads() == 1; }))
        << "the worker given up still runs, and only it: " << threads();
    *services_->stopRequested = true;
  }
  // Joined, not left behind: the worker has let go of the services it held.
  EXPECT_EQ(services_.use_count(), 1);
  EXPECT_TRUE(testsupport::waitFor([&] { return threads() == 0; })) << threads();
}

TEST_F(HungCheck, WallClockStepsNeitherAbortNorHideAHungCheck) {
  // Two hosts and one worker, so a cycle taken for late would get a second worker.
  auto queue = queueOf({"stuck", "waiting"});
  ThreadDispatcher dispatcher(services_, queue);
  dispatcher.configAuto = true;
  dispatcher.configuredThreadCount = 5;
  dispatcher.startThreads();
  ASSERT_EQ(dispatcher.threadCount(), 1);
  const std::int64_t expected = dispatcher.expectedCompletion();
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return isPinging_; });
  }
  std::thread waiter([&] { (void)dispatcher.waitUntilCompleteAndAdjustThreads(); });
  // An NTP correction or an operator setting the time: forward, back, a day, a year.
  for (const std::int64_t step : {1200, -2400, 86400, -86400 * 365}) {
    SCOPED_TRACE(step);
    wall_ += step;
    // Two more rounds of the dispatcher's watch have seen the stepped clock.
    const int reads = wallReads_.load();
    ASSERT_TRUE(testsupport::waitFor([&] { return wallReads_ >= reads + 2; }));
    EXPECT_TRUE(testsupport::readEvents({kEventCheckAborted}).empty());
    EXPECT_EQ(dispatcher.threadCount(), 1) << "no worker was added for a late cycle";
    EXPECT_EQ(dispatcher.expectedCompletion(), expected);
  }
  now_ += 161;
  waiter.join();
  EXPECT_EQ(testsupport::readEvents({kEventCheckAborted}).size(), 1u) << "the hang is still found";
  release();
  dispatcher.stopThreads();
  ASSERT_TRUE(testsupport::waitFor([&] { return services_.use_count() == 2; }));
}

TEST_F(HungCheck, LateCycleGetsOneMoreWorkerEveryTenSeconds) {
  auto queue = queueOf({"slow0", "slow1", "slow2"});
  ThreadDispatcher dispatcher(services_, queue);
  dispatcher.configAuto = true;
  dispatcher.configuredThreadCount = 50;
  dispatcher.heartbeatInterval = 10;
  dispatcher.startThreads();
  std::thread waiter([&] { (void)dispatcher.waitUntilCompleteAndAdjustThreads(); });
  auto waitForPinging = [&](int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return pinging_ >= count; });
  };
  EXPECT_TRUE(waitForPinging(1));
  now_ += 11;  // past the cycle's deadline
  EXPECT_TRUE(waitForPinging(2)) << "a worker was added";
  now_ += 10;
  EXPECT_TRUE(waitForPinging(3)) << "and another one ten seconds later";
  release();
  waiter.join();
  EXPECT_EQ(dispatcher.threadCount(), 3);
  dispatcher.stopThreads();
}

// A check that waits does not hold the queue: one more worker takes the next host in its
// place, and none is added once every host has been taken.
TEST_F(HungCheck, AWaitingCheckGetsAWorkerInItsPlaceWhileHostsAreQueued) {
  ThreadDispatcher dispatcher(services_, queueOf({"slow0", "slow1", "slow2"}));
  dispatcher.configAuto = false;
  dispatcher.configuredThreadCount = 1;
  dispatcher.startThreads();
  std::thread waiter([&] { (void)dispatcher.waitUntilCompleteAndAdjustThreads(); });
  const auto pinging = [&] {
    std::scoped_lock lock(mutex_);
    return pinging_;
  };
  for (const int hosts : {1, 2, 3}) {
    SCOPED_TRACE(hosts);
    if (!testsupport::waitFor([&] { return pinging() == hosts; })) {
      ADD_FAILURE() << "hosts taken: " << pinging();
      break;
    }
    EXPECT_EQ(dispatcher.threadCount(), hosts);
    now_ += ThreadDispatcher::kWaitingCheckSeconds;
  }
  const int reads = wallReads_.load();
  EXPECT_TRUE(testsupport::waitFor([&] { return wallReads_ >= reads + 2; }));
  EXPECT_EQ(dispatcher.threadCount(), 3) << "no worker without a host to take";
  release();
  waiter.join();
  dispatcher.stopThreads();
}

TEST(HeartbeatMonitor, FrozenAndStalledTestsRestartOnce) {
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  std::atomic<std::int64_t> now{5000000};
  int restarts = 0;
  MonitorOptions options;
  options.steadyClock = [&] { return now.load(); };
  options.restartService = [&] { ++restarts; };
  {
    HeartbeatMonitor monitor(options);
    struct Case {
      std::int64_t sinceLastCycle;
      bool frozen;
    };
    // The interval stays at its default of 300 s until a configuration is loaded.
    for (const Case& c : std::vector<Case>{{0, false}, {900, false}, {901, true}}) {
      SCOPED_TRACE(c.sinceLastCycle);
      monitor.setLastCycleCompletion(now - c.sinceLastCycle);
      EXPECT_EQ(monitor.mainServiceIsFrozen(now), c.frozen);
    }
    monitor.setLastCycleCompletion(0);
    EXPECT_FALSE(monitor.mainServiceIsFrozen(now)) << "no cycle has completed yet";

    EXPECT_FALSE(monitor.threadsAreStalled(now)) << "no cycle runs";
    monitor.setExpectedCompletion(now + 10);
    EXPECT_FALSE(monitor.threadsAreStalled(now));
    now += 11;
    monitor.timerTick();
    monitor.timerTick();
    EXPECT_EQ(restarts, 1);
  }
  EXPECT_EQ(testsupport::readEvents({kEventSelfRestart}).size(), 1u);
  brellix::paths::resetCorvaneRoot();
}

TEST(HeartbeatMonitor, WallClockStepsDoNotRestartButAHangStillDoes) {
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  struct Case {
    const char* name;
    bool isCycleRunning;  // stalled test; otherwise the frozen test
    std::int64_t hangSeconds;
  };
  for (const Case& c : std::vector<Case>{{"frozen", false, 901}, {"stalled", true, 481}}) {
    SCOPED_TRACE(c.name);
    std::atomic<std::int64_t> wall{1700000000};
    std::atomic<std::int64_t> steady{4000};
    int restarts = 0;
    MonitorOptions options;
    options.clock = [&] { return wall.load(); };
    options.steadyClock = [&] { return steady.load(); };
    options.restartService = [&] { ++restarts; };
    HeartbeatMonitor monitor(options);
    if (c.isCycleRunning) {
      monitor.setExpectedCompletion(steady + 480);
    } else {
      monitor.setLastCycleCompletion(steady);
    }
    for (const std::int64_t step : {1200, -2400, 86400 * 365, -86400 * 730}) {
      SCOPED_TRACE(step);
      wall += step;
      monitor.timerTick();
      EXPECT_EQ(restarts, 0);
    }
    steady += c.hangSeconds;
    monitor.timerTick();
    EXPECT_EQ(restarts, 1) << "a real hang is still found";
  }
  EXPECT_EQ(testsupport::readEvents({kEventSelfRestart}).size(), 2u);
  brellix::paths::resetCorvaneRoot();
}

TEST(HeartbeatMonitor, BootDelayWaitsOutTheFirstThreeMinutesUnlessSkipped) {
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    testsupport::RegistryWriter registry;
    registry.setDword("Software\\brellix\\Corvane", "heartbeat_skip_boot_delay", skip ? 1 : 0);
    std::vector<std::int32_t> uptimes = {100, 150, 200};
    std::size_t reads = 0;
    MonitorOptions options;
    options.uptimeSeconds = [&] { return uptimes[std::min(reads++, uptimes.size() - 1)]; };
    HeartbeatMonitor monitor(options);
    monitor.waitForBootDelay();
    EXPECT_EQ(reads, skip ? 0u : 3u);
  }
  const auto waits = testsupport::readEvents({kEventBootDelay});
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].strings, std::vector<std::string>{"80"});
  brellix::paths::resetCorvaneRoot();
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
