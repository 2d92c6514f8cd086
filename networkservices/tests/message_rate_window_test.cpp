#include "networkservices/message_rate_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brellix::syslog {
namespace {

TEST(MessageRateWindow, WindowLengthFollowsTheUnit) {
  struct Case {
    std::uint32_t length;
    std::uint32_t unit;
    std::int64_t seconds;
  };
  for (const Case& c : std::vector<Case>{{2, 0, 120},
                                         {2, 1, 7200},
                                         {2, 2, 2},
                                         {30, 7, 30},
                                         {4000000000u, 1, 4000000000LL * 3600}}) {
    SCOPED_TRACE(std::to_string(c.length) + " unit " + std::to_string(c.unit));
    MessageRateWindow window;
    window.configure(5, c.length, c.unit);
    EXPECT_EQ(window.lengthSeconds(), c.seconds);
  }
}

TEST(MessageRateWindow, LetsTheMaximumThroughPerWindow) {
  MessageRateWindow window;
  window.configure(2, 2, 2);  // 2 messages per 2 seconds
  const std::int64_t t = 1'700'000'000;
  // The window opened at t covers t and t+1; the first message after it opens the next one.
  std::vector<std::pair<std::int64_t, bool>> steps = {
      {t, true},      {t, true},     {t + 1, false}, {t + 2, true},   {t + 3, true},
      {t + 3, false}, {t + 4, true}, {t + 6, true},  {t - 100, true},  // a clock set back opens a
                                                                       // new window
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(window.admit(steps[i].first), steps[i].second);
  }
}

// A window of a minute (an hour) holds 60 (3,600) seconds of the clock: the limit refuses in its
// last second and admits again in the next one.
TEST(MessageRateWindow, AWindowIsAsLongAsItsLength) {
  struct Case {
    std::uint32_t length;
    std::uint32_t unit;
    std::int64_t seconds;
  };
  for (const Case& c : std::vector<Case>{{1, 0, 60}, {1, 1, 3600}, {30, 2, 30}}) {
    SCOPED_TRACE(std::to_string(c.seconds) + " seconds");
    MessageRateWindow window;
    window.configure(3, c.length, c.unit);
    const std::int64_t t = 1'700'000'000;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(window.admit(t));
    EXPECT_FALSE(window.admit(t + c.seconds - 1)) << "the last second of the window";
    EXPECT_TRUE(window.admit(t + c.seconds)) << "the first second of the next window";
    EXPECT_EQ(window.windowStart(), t + c.seconds);
    EXPECT_EQ(window.windowEnd(), t + 2 * c.seconds);
  }
}

TEST(MessageRateWindow, EdgesOfTheLimits) {
  MessageRateWindow zeroMax;
  zeroMax.configure(0, 1, 2);
  EXPECT_FALSE(zeroMax.admit(10));
  EXPECT_FALSE(zeroMax.admit(100));

  MessageRateWindow zeroLength;  // covers the one second it started in
  zeroLength.configure(1, 0, 2);
  EXPECT_TRUE(zeroLength.admit(10));
  EXPECT_FALSE(zeroLength.admit(10));
  EXPECT_TRUE(zeroLength.admit(11));

  MessageRateWindow reconfigured;  // new limits keep the running window
  reconfigured.configure(1, 60, 2);
  EXPECT_TRUE(reconfigured.admit(10));
  reconfigured.configure(2, 60, 2);
  EXPECT_EQ(reconfigured.windowStart(), 10);
  EXPECT_TRUE(reconfigured.admit(11));
  EXPECT_FALSE(reconfigured.admit(12));
}

}  // namespace
}  // namespace brellix::syslog
