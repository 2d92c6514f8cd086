#include "servicecore/repeated_lines.h"

#include <gtest/gtest.h>

namespace brellix::logging {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<RepeatedLines::Line>;

// Lines of two hosts interleaved, on a clock the test moves: each line is written once per
// window and its repeats go out as one count, when it comes again after the window or when the
// window is looked at.
TEST(RepeatedLines, ALineIsWrittenOncePerWindowAndItsRepeatsAsOneCount) {
  std::chrono::steady_clock::time_point now{};
  RepeatedLines repeats(600s, RepeatedLines::kCapacity, [&] { return now; });
  Lines counts;
  EXPECT_TRUE(repeats.admit("hostA", "timeout", counts));
  EXPECT_TRUE(repeats.admit("hostB", "timeout", counts)) << "another host's line";
  for (int check = 0; check < 5; ++check) {
    now += 10s;
    EXPECT_FALSE(repeats.admit("hostA", "timeout", counts));
    EXPECT_FALSE(repeats.admit("hostB", "timeout", counts));
    repeats.takeEnded(counts);
  }
  EXPECT_TRUE(repeats.admit("hostA", "refused", counts)) << "another line of the same host";
  EXPECT_TRUE(counts.empty());

  now += 600s;
  EXPECT_TRUE(repeats.admit("hostA", "timeout", counts)) << "a new window";
  EXPECT_EQ(counts, (Lines{{"hostA", "timeout (repeated 5 more times)"}}));
  counts.clear();
  repeats.takeEnded(counts);
  EXPECT_EQ(counts, (Lines{{"hostB", "timeout (repeated 5 more times)"}}))
      << "the other ended windows; a line without repeats gives no count";
  counts.clear();
  EXPECT_FALSE(repeats.admit("hostA", "timeout", counts));
  repeats.takeEnded(counts, true);
  EXPECT_EQ(counts, (Lines{{"hostA", "timeout (repeated 1 more time)"}})) << "at the end";
}

TEST(RepeatedLines, LongLinesAreCountedWithTheirStartAndLinesPastTheCapacityAreWritten) {
  RepeatedLines repeats(600s, 1);
  Lines counts;
  const std::string longText(60000, 'x');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(repeats.admit("h", longText, counts), i == 0);
  EXPECT_TRUE(repeats.admit("h", longText + "y", counts)) << "same start, not the same line";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(repeats.admit("other", "line", counts)) << "untracked";
  repeats.takeEnded(counts, true);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].second,
            std::string(RepeatedLines::kKeptText, 'x') + "... (repeated 2 more times)");
}

}  // namespace
}  // namespace brellix::logging
