#include "networkservices/refusal_summary.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace brellix::network
