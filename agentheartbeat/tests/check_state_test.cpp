#include "agentheartbeat/check_state.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator, which takes malloc's place; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace brellix::corvane::heartbeat {
namespace {

struct Step {
  std::int32_t status;
  bool inMaintenance;
  std::int64_t time;
  AlertType expected;
};

TEST(CheckState, AlertsFollowFailuresRepeatsAndRecoveries) {
  struct Case {
    const char* what;
    std::int32_t requiredErrors;
    std::int64_t repeatSeconds;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"alert at the third failure, repeat after the interval",
       3,
       100,
       {{Error, false, 10, AlertNone},
        {Error, false, 20, AlertNone},
        {Error, false, 30, AlertChange},
        {Error, false, 40, AlertNone},
        {Error, false, 131, AlertRepeat}}},
      {"change between failures, then recovery",
       1,
       0,
       {{Error, false, 10, AlertChange},
        {Warning, false, 20, AlertChange},
        {Ok, false, 30, AlertChange},
        {Ok, false, 40, AlertNone}}},
      {"failure inside maintenance counts nothing",
       1,
       0,
       {{Error, true, 10, AlertNone}, {Error, true, 20, AlertNone}}},
      {"router errors never alert", 1, 0, {{RouterError, false, 10, AlertNone}}},
      {"entering maintenance while healthy",
       1,
       0,
       {{Ok, false, 10, AlertNone}, {Ok, true, 20, AlertChange}, {Ok, true, 30, AlertNone}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckState state(c.requiredErrors, c.repeatSeconds, 0);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.time);
      state.setResult(step.status, step.inMaintenance, "t", step.time);
      EXPECT_EQ(state.getAlertType(step.time), step.expected);
    }
  }
}

TEST(CheckState, MaintenanceDowntimeGrowsOnlyBetweenResultsInsideWindows) {
  CheckState state(1, 0, 0);
  state.setResult(Error, true, "down", 100);
  EXPECT_EQ(state.maintenanceDowntime, 0);
  EXPECT_EQ(state.failureCount, 0);
  state.setResult(Error, true, "down", 160);
  EXPECT_EQ(state.maintenanceDowntime, 60);
  state.setResult(Ok, false, "up", 200);
  state.setResult(Ok, false, "up", 210);
  EXPECT_EQ(state.maintenanceDowntime, 0);
  EXPECT_EQ(state.detailText(), "up");
}

TEST(CheckState, RestoredErrorStandsAsAnAlert) {
  CheckState error(1, 0, 0);
  error.restore(Error, 0, 5, 100);
  EXPECT_TRUE(error.alerted);
  error.setResult(Error, false, "still", 110);
  EXPECT_EQ(error.getAlertType(110), AlertNone) << "no second event after a restart";

  CheckState warning(1, 0, 0);
  warning.restore(Warning, 0, 0, 100);
  EXPECT_FALSE(warning.alerted);
  EXPECT_EQ(warning.failureCount, 1);
}

TEST(CheckHistory, CompletionRateCountsOnlyFinishedChecksOfAFullWindow) {
  struct Case {
    const char* what;
    int starts;
    int completed;
    bool firstStartAWindowAgo;
    int expected;
  };
  const std::vector<Case> cases = {
      {"13 starts, 12 completed, the last in progress", 13, 12, true, 100},
      {"13 starts, 11 completed, the last in progress", 13, 11, true, 91},
      {"13 starts, 10 completed, the last in progress", 13, 10, true, 83},
      {"a host not yet checked over a full window", 13, 1, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckHistory history;
    const std::int64_t base = 10000;
    history.setFirstStart(c.firstStartAWindowAgo ? base : base + 100);
    for (int i = 0; i < c.starts; ++i) {
      history.addStarted(base + i * 300);
      // The unfinished ones are the first; the last start is the check now in progress.
      if (i >= c.starts - 1 - c.completed && i < c.starts - 1)
        history.addCompleted(base + i * 300 + 5);
    }
    EXPECT_EQ(history.completionRate(base + 3600, true), c.expected);
  }
}

// The bytes the allocator has handed out and not taken back, process-wide.
std::size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A host checked every second for two hours, one check in ten never completing: its history
// holds no memory that grows with the checks, and its rate is that of the last hour.
TEST(CheckHistory, KeepsItsSizeHoweverOftenTheHostIsChecked) {
  CheckHistory history;
  const std::size_t before = allocatedBytes();
  const std::int64_t base = 100000;
  history.setFirstStart(base);
  for (std::int64_t t = base; t < base + 7200; ++t) {
    history.addStarted(t);
    if (t % 10 != 0) history.addCompleted(t);
  }
  const std::size_t after = allocatedBytes();
  // Room for what another thread of the test program may hold meanwhile; a list of the checks
  // of the last hour takes more than 100 KiB.
  EXPECT_LT(after > before ? after - before : 0, 64u * 1024) << before << " -> " << after;
  EXPECT_EQ(history.completionRate(base + 7200, false), 90);
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
