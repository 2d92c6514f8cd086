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
    EXPECT_EQ(window.admit(steps[i].first, "a"), steps[i].second);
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
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(window.admit(t, "a"));
    EXPECT_FALSE(window.admit(t + c.seconds - 1, "a")) << "the last second of the window";
    EXPECT_TRUE(window.admit(t + c.seconds, "a")) << "the first second of the next window";
    EXPECT_EQ(window.windowStart(), t + c.seconds);
    EXPECT_EQ(window.windowEnd(), t + 2 * c.seconds);
  }
}

TEST(MessageRateWindow, EdgesOfTheLimits) {
  MessageRateWindow zeroMax;
  zeroMax.configure(0, 1, 2);
  EXPECT_FALSE(zeroMax.admit(10, "a"));
  EXPECT_FALSE(zeroMax.admit(100, "a"));

  MessageRateWindow zeroLength;  // covers the one second it started in
  zeroLength.configure(1, 0, 2);
  EXPECT_TRUE(zeroLength.admit(10, "a"));
  EXPECT_FALSE(zeroLength.admit(10, "a"));
  EXPECT_TRUE(zeroLength.admit(11, "a"));

  MessageRateWindow reconfigured;  // new limits keep the running window
  reconfigured.configure(1, 60, 2);
  EXPECT_TRUE(reconfigured.admit(10, "a"));
  reconfigured.configure(2, 60, 2);
  EXPECT_EQ(reconfigured.windowStart(), 10);
  EXPECT_TRUE(reconfigured.admit(11, "a"));
  EXPECT_FALSE(reconfigured.admit(12, "a"));
}

// Senders that come one after another, each sending far more than the limit, in one window: a
// later sender is never kept out by an earlier one. Each ends with its fair share of the places
// (within one), none passes more than the limit, and all together pass at most the limit times
// 1 + 1/2 + ... + 1/k.
TEST(MessageRateWindow, ASenderThatFilledTheWindowKeepsNoLaterOneOut) {
  constexpr std::int64_t kLimit = 60;
  const std::int64_t t = 1'700'000'000;
  for (const int senders : {2, 3, 4, 7}) {
    SCOPED_TRACE(std::to_string(senders) + " senders");
    MessageRateWindow window;
    window.configure(kLimit, 1, 0);
    std::vector<std::int64_t> passed(static_cast<std::size_t>(senders));
    double bound = 0;
    for (int s = 0; s < senders; ++s) {
      bound += static_cast<double>(kLimit) / (s + 1);
      const std::string sender = "10.0.0." + std::to_string(s + 1);
      MessageRateWindow::Ticket ticket;
      for (int i = 0; i < 3 * kLimit; ++i) {
        if (window.admit(t, sender, false, ticket)) ++passed[static_cast<std::size_t>(s)];
      }
      EXPECT_GE(passed[static_cast<std::size_t>(s)], kLimit / (s + 1) - 1) << sender;
    }
    std::int64_t total = 0;
    for (int s = 0; s < senders; ++s) {
      const std::string sender = "10.0.0." + std::to_string(s + 1);
      EXPECT_LE(passed[static_cast<std::size_t>(s)], kLimit) << sender;
      EXPECT_NEAR(static_cast<double>(window.heldBy(sender)), static_cast<double>(kLimit) / senders,
                  1.0)
          << sender;
      total += passed[static_cast<std::size_t>(s)];
    }
    EXPECT_LE(static_cast<double>(total), bound + senders);
    EXPECT_EQ(window.count(), 3 * kLimit * senders);
  }
}

// However many senders take places in turn, a window passes at most eight limits in all. The
// addresses told apart never reach that: each keeps its share. Local accounts beside them do,
// and later senders are refused until the next window, which starts afresh.
TEST(MessageRateWindow, AWindowPassesAtMostItsStatedTotal) {
  constexpr std::int64_t kLimit = 10000;
  constexpr std::int64_t kTotal = 8 * kLimit;
  const std::int64_t t = 1'700'000'000;
  MessageRateWindow window;
  window.configure(kLimit, 1, 0);
  std::int64_t total = 0;
  // Each sends until it is refused.
  const auto flood = [&](const std::string& sender, bool isAccount) {
    std::int64_t passed = 0;
    while (passed < 3 * kLimit && window.admit(t, sender, isAccount)) ++passed;
    total += passed;
    return passed;
  };
  const auto senders = static_cast<int>(MessageRateWindow::kMaxSendersApart);
  for (int s = 0; s < senders; ++s) {
    const std::string sender = "10." + std::to_string(s / 256) + ".0." + std::to_string(s % 256);
    EXPECT_GE(flood(sender, false), kLimit / (s + 1) - 1) << sender;
  }
  EXPECT_LT(total, kTotal) << "the addresses told apart keep their shares";
  for (int s = 0; s < senders && total < kTotal; ++s) flood("local uid " + std::to_string(s), true);
  EXPECT_EQ(total, kTotal) << "past the total every message waits for the next window";
  EXPECT_FALSE(window.admit(t, "local uid 0", true));
  EXPECT_FALSE(window.admit(t, "192.0.2.1"));
  EXPECT_TRUE(window.admit(t + 60, "10.0.0.0"));
  EXPECT_EQ(window.heldBy("10.0.0.0"), 1);
}

// The sender that holds the most gives way, one place at a time, only to a sender that holds at
// least two fewer; a sender that gave a place gets none back in the window.
TEST(MessageRateWindow, AFullWindowTakesFromTheSenderThatHoldsTheMost) {
  MessageRateWindow window;
  window.configure(10, 1, 0);
  const std::int64_t t = 1'700'000'000;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(window.admit(t, "a"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(window.admit(t, "b"));
  EXPECT_FALSE(window.admit(t, "a")) << "every place is held";
  EXPECT_TRUE(window.admit(t, "c"));  // from a: 6, 3, 1
  EXPECT_TRUE(window.admit(t, "c"));  // from a: 5, 3, 2
  EXPECT_TRUE(window.admit(t, "c"));  // from a: 4, 3, 3
  EXPECT_FALSE(window.admit(t, "c")) << "no sender holds two more than c's next";
  EXPECT_FALSE(window.admit(t, "b"));
  EXPECT_TRUE(window.admit(t, "d"));  // from a: 3, 3, 3, 1
  EXPECT_EQ(window.heldBy("a"), 3);
  EXPECT_EQ(window.heldBy("d"), 1);
  EXPECT_FALSE(window.admit(t, "a")) << "a gave places; it gets none back";
  // The next window starts afresh, whatever a ticket of the old one says.
  MessageRateWindow::Ticket ticket;
  EXPECT_TRUE(window.admit(t + 60, "a", false, ticket));
  EXPECT_EQ(window.heldBy("a"), 1);
  EXPECT_EQ(window.heldBy("d"), 0);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(window.admit(t + 60, "a", false, ticket));
  EXPECT_FALSE(window.admit(t + 60, "a", false, ticket));
  EXPECT_TRUE(window.admit(t + 60, "b"));
}

// A limit lowered below the places held keeps them, and a new sender still takes from the one
// that holds the most; a limit raised frees places for everyone.
TEST(MessageRateWindow, AChangedLimitKeepsTheSharesOfTheRunningWindow) {
  MessageRateWindow window;
  window.configure(100, 1, 0);
  const std::int64_t t = 1'700'000'000;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(window.admit(t, "a"));
  window.configure(20, 1, 0);
  EXPECT_FALSE(window.admit(t, "a"));
  EXPECT_TRUE(window.admit(t, "b"));
  EXPECT_EQ(window.heldBy("a"), 49);
  window.configure(200, 1, 0);
  EXPECT_TRUE(window.admit(t, "a"));
  EXPECT_EQ(window.heldBy("a"), 50);
}

// Past kMaxSendersApart senders of a kind in a window, the others of that kind share one entry:
// a flood of forged addresses costs bounded memory and does not crowd out a local account,
// which is counted apart from addresses.
TEST(MessageRateWindow, SendersPastTheCapShareOneEntryOfTheirKind) {
  const std::size_t cap = MessageRateWindow::kMaxSendersApart;
  MessageRateWindow window;
  window.configure(static_cast<std::uint32_t>(cap + 10), 1, 0);
  const std::int64_t t = 1'700'000'000;
  for (std::size_t i = 0; i < cap + 10; ++i) {
    ASSERT_TRUE(window.admit(t, "address " + std::to_string(i))) << i;
  }
  EXPECT_EQ(window.heldBy("other senders"), 10);
  EXPECT_EQ(window.heldBy("address " + std::to_string(cap)), 0) << "not told apart";
  EXPECT_FALSE(window.admit(t, "address " + std::to_string(cap + 11))) << "one of the others";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(window.admit(t, "local uid 0", true));
  EXPECT_EQ(window.heldBy("local uid 0"), 5);
  EXPECT_EQ(window.heldBy("other senders"), 5);
}

}  // namespace
}  // namespace brellix::syslog
