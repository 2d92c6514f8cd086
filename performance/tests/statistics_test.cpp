/*
 * Feeds short sample series to the long-term and summary statistics and compares the results with
 * known figures. A long-term object is configured first and then given samples, which it groups
 * into period averages; the rise and leak figures come from those averages. The summary and text
 * helpers need no such set-up.
 */
#include "performance/statistics.h"

#include <gtest/gtest.h>

#include <vector>

namespace brellix::system::performance {
namespace {

using exceptions::ExceptionInsufficientDataAvailable;

TEST(LongTermStatistics, HourlyPeriodsFillTheWindowBeforeLeakFiguresAnswer) {
  LongTermStatistics stats(10, 0);
  stats.configure({600, 0, 24});
  // Six samples at an interval of 600 make one period of 3600, so there is one average; a rise
  // needs two to compare.
  for (int i = 0; i < 6; ++i) stats.addSample(1);
  EXPECT_EQ(stats.periodAverages().size(), 1u);
  EXPECT_THROW(stats.isRising(), ExceptionInsufficientDataAvailable);
  for (int i = 0; i < 6; ++i) stats.addSample(2);
  EXPECT_TRUE(stats.isRising());
  // 24 periods of 6 samples need 144. The 12 above and the 131 added here make 143, one short.
  for (int sample = 12; sample < 143; ++sample) {
    stats.addSample(sample);
    EXPECT_THROW(stats.getLeakStatistics(false), ExceptionInsufficientDataAvailable);
  }
  stats.addSample(143);
  LeakStatistics leak = stats.getLeakStatistics(false);
  EXPECT_EQ(leak.periodAverages.size(), 24u);
  for (int i = 0; i < 60; ++i) stats.addSample(1000);
  EXPECT_EQ(stats.getLeakStatistics(false).periodAverages.size(), 24u);
}

TEST(LongTermStatistics, LeakFiguresFromRiseAndNoFallFlags) {
  LongTermStatistics stats(1, 2);  // one sample per period
  stats.configure({1, 2, 4});
  for (double v : {10.0, 12.0, 12.0, 14.0}) stats.addSample(v);
  // Four periods give three steps: up, level, up. Two of three rise, 66.6667 percent; growth is 14
  // - 10 = 4, and 4 / 3 is 13.3333 percent of the first average, 10.
  LeakStatistics rise = stats.getLeakStatistics(false);
  EXPECT_EQ(rise.risingPeriods, 2);
  EXPECT_NEAR(rise.risingShare, 66.6667, 1e-3);
  EXPECT_EQ(rise.growth, 4);
  EXPECT_NEAR(rise.growthPerPeriod, 13.3333, 1e-3);
  EXPECT_EQ(rise.firstPeriodAverage, 10);
  EXPECT_EQ(rise.lastPeriodAverage, 14);
  // With the flag set the level step counts too: three of three.
  EXPECT_EQ(stats.getLeakStatistics(true).risingShare, 100);

  LongTermStatistics falling(1, 2);
  falling.configure({1, 2, 4});
  for (double v : {10.0, 12.0, 13.0, 9.0}) falling.addSample(v);
  // The last average, 9, is below the first, 10, so growth is 0 and not -1.
  EXPECT_EQ(falling.getLeakStatistics(false).growth, 0);
  EXPECT_EQ(falling.getLeakStatistics(false).growthPerPeriod, 0);
}

TEST(LongTermStatistics, IntervalLongerThanAPeriodCountsEachSampleAsAPeriod) {
  for (auto settings : {HistorySettings{7200, 0, 2}, HistorySettings{120, 1, 2},
                        HistorySettings{0, 2, 2}, HistorySettings{60, 9, 2}}) {
    SCOPED_TRACE(settings.mode);
    LongTermStatistics stats;
    stats.configure(settings);
    stats.addSample(1);
    stats.addSample(3);
    EXPECT_EQ(stats.periodAverages().size(), 2u);
    EXPECT_TRUE(stats.isRising());
  }
}

TEST(SampleSummary, KeepsTheLastValuesSortedAndLeavesTheCallersDataAlone) {
  std::vector<double> values{5, 1, 4, 2};
  SampleSummary summary(values);
  // The last three values, 1, 4 and 2, are picked before sorting, so the 5 drops out although it
  // is the largest.
  SummaryValues s = summary.getSummary(3);
  EXPECT_EQ(s.minimum, 1);
  EXPECT_DOUBLE_EQ(s.mean, 7.0 / 3);
  EXPECT_EQ(s.maximum, 4);
  EXPECT_EQ(summary.values(), (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(values, (std::vector<double>{5, 1, 4, 2}));

  SampleSummary two(std::vector<double>{3, 1});
  s = two.getSummary(10);
  EXPECT_EQ(s.minimum, 1);
  EXPECT_EQ(s.mean, 2);
  EXPECT_EQ(s.maximum, 3);
  // A count of 0 empties the kept values, while the mean still reads 2 as after the call before.
  s = two.getSummary(0);
  EXPECT_TRUE(two.values().empty());
  EXPECT_EQ(s.mean, 2);
}

TEST(NumericHelpers, NumberTextsAndNarrowing) {
  EXPECT_EQ(numberToString(0.5), "0.5");
  EXPECT_EQ(numberToString(100), "100");
  EXPECT_EQ(numberToString(1234567), "1.23457e+06");
  EXPECT_EQ(wideToNarrow(L"a\u00e4"), "a\xe4");
  // Only the low byte of a wide character is kept: 0x20ac becomes 0xac.
  EXPECT_EQ(wideToNarrow(L"\u20ac"), "\xac");
}

}  // namespace
}  // namespace brellix::system::performance
