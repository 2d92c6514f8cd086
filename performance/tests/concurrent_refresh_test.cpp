#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "performance/performance_counter_collection.h"
#include "performance/tests/snmpd_fixture.h"

namespace brellix::corvane {
namespace {

// Many hosts refreshed at once, as the heartbeat's host-check threads do: each thread owns one
// collection of 20 counters (v2c, and v3 on some threads). CORVANE_STRESS_SECONDS sets the
// length (a few seconds by default; the long run is made under ThreadSanitizer by hand).
TEST(ConcurrentRefresh, ManyHostThreadsRefreshTheirCountersAtOnce) {
  performance_test::SnmpdFixture snmpd;
  const char* seconds = std::getenv("CORVANE_STRESS_SECONDS");
  const auto duration = std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 3);
  constexpr int kThreads = 64;
  constexpr int kCounters = 20;
  // Two refreshes at least, so every counter also computes a rate, however slow the machine.
  constexpr int kMinRounds = 2;
  const char* const kOids[] = {"1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.2.2.1.10.1*8",
                               "1.3.6.1.2.1.25.1.1.0/100", "1.3.6.1.2.1.2.2.1.16.1",
                               "1.3.6.1.2.1.31.1.1.1.6.1"};
  std::atomic<long> refreshed{0};
  std::atomic<long> failed{0};
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      snmp::SnmpUser user;
      std::int32_t version = 2;
      user.community = "public";
      if (t % 16 == 0) {
        version = 3;
        user.community = "shauser";
        user.authPassword = SecretString("shapassword");
        user.privPassword = SecretString("aespassword");
      }
      std::int64_t now = 1800000000;
      PerformanceCounterCVCollection collection(0, nullptr, nullptr);
      for (int c = 0; c < kCounters; ++c) {
        PerfmonCounterDefinition d;
        d.name = "c" + std::to_string(c);
        d.snmpCounter = kOids[c % std::size(kOids)];
        d.monitoringInterval = ScaledInterval(60, 0);
        d.alertInterval = ScaledInterval(60, 0);
        d.alertOn = 1;
        d.upperThreshold = 1;
        collection.addOrUpdate(PerformanceCounterCV(d, nullptr, snmpd.host(),
                                                    "host" + std::to_string(t), user, true, version,
                                                    nullptr, [&now] { return now; }));
      }
      for (int round = 0; round < kMinRounds || std::chrono::steady_clock::now() < deadline;
           ++round) {
        now += 60;
        if (collection.refresh()) {
          ++refreshed;
        } else {
          ++failed;
        }
        (void)collection.getAlerts();
      }
    });
  }
  threads.clear();
  EXPECT_GE(refreshed.load(), kThreads * kMinRounds);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace brellix::corvane
