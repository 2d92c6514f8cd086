#include "networkservices/refusal_summary.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace brellix::network {
namespace {

std::vector<std::string> texts(const std::vector<RefusalSummary::Line>& lines) {
  std::vector<std::string> result;
  for (const RefusalSummary::Line& line : lines) result.push_back(line.text);
  return result;
}

TEST(RefusalSummary, ManySendersCostBoundedMemoryAndStillGetSummedUp) {
  RefusalSummary summary({60, 2});
  const std::int64_t start = 1000;
  EXPECT_EQ(texts(summary.note("10.0.0.1", "flood", 2, "first 1", start)),
            std::vector<std::string>{"first 1"});
  EXPECT_EQ(texts(summary.note("10.0.0.2", "flood", 2, "first 2", start)),
            std::vector<std::string>{"first 2"});
  // Beyond two pairs every sender is counted as "other senders", which opens once.
  EXPECT_EQ(texts(summary.note("10.0.0.3", "flood", 2, "first 3", start + 1)),
            std::vector<std::string>{"first 3"});
  for (int i = 4; i < 100; ++i) {
    EXPECT_TRUE(summary.note("10.0.0." + std::to_string(i), "flood", 2, "x", start + 2).empty());
  }
  EXPECT_TRUE(summary.note("10.0.0.1", "flood", 2, "x", start + 59).empty());
  EXPECT_TRUE(summary.expire(start + 59).empty());

  const std::vector<RefusalSummary::Line> ended = summary.expire(start + 60);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, 2);
  EXPECT_EQ(ended[0].text, "Refused 1 more message from 10.0.0.1 in the last 60 seconds: flood");
  EXPECT_EQ(texts(summary.flush()),
            std::vector<std::string>{
                "Refused 96 more messages from other senders in the last 60 seconds: flood"});
  EXPECT_EQ(texts(summary.note("10.0.0.1", "flood", 2, "again", start + 61)),
            std::vector<std::string>{"again"});
}

TEST(RefusalSummary, AClockSetBackEndsThePeriod) {
  RefusalSummary summary;
  EXPECT_EQ(summary.note("10.0.0.1", "r", 4, "first", 5000).size(), 1u);
  EXPECT_TRUE(summary.note("10.0.0.1", "r", 4, "first", 5001).empty());
  EXPECT_EQ(texts(summary.note("10.0.0.1", "r", 4, "first", 100)),
            (std::vector<std::string>{
                "Refused 1 more message from 10.0.0.1 in the last 60 seconds: r", "first"}));
}

// Each IPv4 address is a sender of its own, a loopback one too: an authorised and an
// unauthorised loopback address are summed up apart. What a sender picks beyond its address
// (the reason's words, more addresses past the cap) makes no new entry: past the cap every pair
// shares one entry.
TEST(RefusalSummary, EachAddressIsSummedUpApartUpToTheCap) {
  RefusalSummary summary({60, 3});
  const std::int64_t start = 1000;
  std::size_t written = 0;
  for (int i = 0; i < 10; ++i) {
    written += summary.note("127.0.0.1", "flood", 2, "local", start).size();
    written += summary.note("127.0.0.2", "not authorised", 4, "unauthorised", start).size();
  }
  EXPECT_EQ(written, 2u) << "one first line per address";
  written += summary.note("10.0.0.1", "flood", 2, "remote", start).size();
  for (int i = 2; i < 200; ++i) {
    const std::string sender = "10.0.1." + std::to_string(i);
    written += summary.note(sender, "flood", 2, "x", start).size();
    written += summary.note(sender, "not authorised", 2, "y", start).size();
  }
  EXPECT_EQ(written, 4u) << "past the cap, one shared entry whatever the reason";
  EXPECT_EQ(texts(summary.flush()),
            (std::vector<std::string>{
                "Refused 9 more messages from 127.0.0.1 in the last 60 seconds: flood",
                "Refused 9 more messages from 127.0.0.2 in the last 60 seconds: not authorised",
                "Refused 395 more messages from other senders in the last 60 seconds: several "
                "reasons"}));
}

// The level chooses how much is told, never whether: below a refusal's own level its senders are
// not told apart, and its lines are written at the level every log writes. First lines and the
// "more" counts add up to the refusals noted, at every level.
TEST(RefusalSummary, EveryLevelSaysEveryRefusalWithTheDetailItAsksFor) {
  struct Case {
    std::int32_t logLevel;
    std::vector<std::string> lines;
    std::vector<std::int32_t> levels;
  };
  const std::vector<Case> cases = {
      {0,
       {"unauthorised 10.0.0.1", "over the limit 10.0.0.1",
        "Refused 2 more messages in the last 60 seconds: not authorised",
        "Refused 1 more message in the last 60 seconds: the limit is reached"},
       {0, 0, 0, 0}},
      {1,
       {"unauthorised 10.0.0.1", "over the limit 10.0.0.1",
        "Refused 2 more messages in the last 60 seconds: not authorised",
        "Refused 1 more message in the last 60 seconds: the limit is reached"},
       {0, 0, 0, 0}},
      {3,
       {"unauthorised 10.0.0.1", "over the limit 10.0.0.1", "over the limit 10.0.0.2",
        "Refused 2 more messages in the last 60 seconds: not authorised"},
       {0, 2, 2, 0}},
      {4,
       {"unauthorised 10.0.0.1", "unauthorised 10.0.0.2", "over the limit 10.0.0.1",
        "over the limit 10.0.0.2",
        "Refused 1 more message from 10.0.0.1 in the last 60 seconds: not authorised"},
       {4, 4, 2, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("log level " + std::to_string(c.logLevel));
    RefusalSummary summary;
    summary.setLevelCheck([&](std::int32_t level) { return level <= c.logLevel; });
    std::vector<RefusalSummary::Line> lines;
    const auto note = [&](const std::string& sender, platform::FixedText reason, std::int32_t level,
                          const std::string& firstLine) {
      for (RefusalSummary::Line& line : summary.note(sender, reason, level, firstLine, 1000)) {
        lines.push_back(std::move(line));
      }
    };
    note("10.0.0.1", "not authorised", 4, "unauthorised 10.0.0.1");
    note("10.0.0.1", "not authorised", 4, "unauthorised 10.0.0.1");
    note("10.0.0.2", "not authorised", 4, "unauthorised 10.0.0.2");
    note("10.0.0.1", "the limit is reached", 2, "over the limit 10.0.0.1");
    note("10.0.0.2", "the limit is reached", 2, "over the limit 10.0.0.2");
    for (RefusalSummary::Line& line : summary.flush()) lines.push_back(std::move(line));
    EXPECT_EQ(texts(lines), c.lines);
    std::vector<std::int32_t> levels;
    for (const RefusalSummary::Line& line : lines) levels.push_back(line.level);
    EXPECT_EQ(levels, c.levels);
  }
}

// A period open when the log's level changes loses none of its refusals: its summary is written
// at the level every log writes when the log no longer writes the level it was noted with, and
// the refusals after the change are counted at the detail of the new level.
TEST(RefusalSummary, ALevelChangeLosesNoRefusalOfTheOpenPeriod) {
  for (const auto& [from, to] :
       std::vector<std::pair<std::int32_t, std::int32_t>>{{4, 0}, {0, 4}}) {
    SCOPED_TRACE("from level " + std::to_string(from) + " to " + std::to_string(to));
    std::int32_t logLevel = from;
    RefusalSummary summary;
    summary.setLevelCheck([&](std::int32_t level) { return level <= logLevel; });
    std::vector<RefusalSummary::Line> lines;
    // Each line as the log takes it: at a level it writes when the line is handed out.
    const auto take = [&](std::vector<RefusalSummary::Line> more) {
      for (RefusalSummary::Line& line : more) {
        EXPECT_LE(line.level, logLevel) << line.text << " would be left out";
        lines.push_back(std::move(line));
      }
    };
    for (int i = 0; i < 5; ++i) take(summary.note("10.0.0.1", "not authorised", 4, "first", 1000));
    logLevel = to;
    for (int i = 0; i < 5; ++i) take(summary.note("10.0.0.1", "not authorised", 4, "first", 1010));
    take(summary.expire(1060));
    take(summary.expire(1070));
    std::size_t refused = 0;
    for (const RefusalSummary::Line& line : lines) {
      std::smatch match;
      static const std::regex kMore("Refused ([0-9]+) more");
      refused += std::regex_search(line.text, match, kMore) ? std::stoul(match[1].str()) : 1;
    }
    EXPECT_EQ(refused, 10u) << ::testing::PrintToString(texts(lines));
  }
}

// Lines about received traffic: the first few of a kind a minute, then one count.
TEST(RefusalSummary, TracedLinesAreWrittenUpToTheirShareOfAPeriodAndCounted) {
  RefusalSummary traced(RefusalSummary::tracedLines());
  std::size_t written = 0;
  for (int i = 0; i < 1000; ++i) {
    written += traced.note({}, "TCP syslog ok", 4, "TCP syslog ok", 1000).size();
    written += traced.note({}, "UDP syslog ok", 4, "UDP syslog ok", 1000).size();
  }
  EXPECT_EQ(written, 2 * RefusalSummary::kTracedLinesPerPeriod);
  const std::vector<RefusalSummary::Line> ended = traced.expire(1060);
  EXPECT_EQ(texts(ended), (std::vector<std::string>{
                              "Left out 984 more lines in the last 60 seconds: TCP syslog ok",
                              "Left out 984 more lines in the last 60 seconds: UDP syslog ok"}));
  EXPECT_EQ(ended.front().level, 4);
}

}  // namespace
}  // namespace brellix::network
