/*
 * Tests the tagged number type and the sample keeping of PerformanceBase without a real data
 * source. FixedCollector lets a test push samples through storeSample and read them back as
 * averages, windows or weekly trend slots. The trend tests also replace the clock with a local
 * variable and fix the time zone, because slots are chosen by local weekday, hour and ten-minute
 * step.
 */
#include "performance/performance_base.h"

#include <gtest/gtest.h>

#include <ctime>

#include "testsupport/temp_dir.h"

namespace brellix::system::performance {
namespace {

using exceptions::ExceptionInsufficientDataAvailable;

// A collector whose samples the test hands in.
class FixedCollector : public PerformanceBase {
 public:
  explicit FixedCollector(std::uint32_t capacity) { windowCapacity_ = capacity; }
  // Has nothing to deliver, as the tests call storeSample directly.
  std::vector<InstanceValue> getUpdatedValues(bool&, bool) override { return {}; }
  ValueUnit getValueUnit() const override { return {}; }
  bool isValid() const override { return true; }
  // Sets the list that removeStaleInstances compares the stored windows with.
  void setInstances(std::vector<std::wstring> names) { instances_ = std::move(names); }
};

PerformanceDataUnion u32(std::uint32_t v) {
  PerformanceDataUnion d;
  d.setUInt32(v);
  return d;
}
PerformanceDataUnion u64(std::uint64_t v) {
  PerformanceDataUnion d;
  d.setUInt64(v);
  return d;
}
PerformanceDataUnion dbl(double v) {
  PerformanceDataUnion d;
  d.setDouble(v);
  return d;
}

// Seconds since 1970 of a local time in the zone in force.
std::int64_t localTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Lets mktime work out whether daylight saving applies on that date; a fixed 0 or 1 would move
  // the result by an hour in part of the year.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

class ScopedTimeZone {
 public:
  // The member sets TZ before the body runs, so tzset already reads the new zone.
  explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  testsupport::ScopedEnv env_;
};

TEST(PerformanceDataUnion, ArithmeticKeepsTagsAndWraps) {
  // Unsigned subtraction wraps: 5 - 7 gives 2^32 - 2 = 4294967294 and keeps the 32-bit tag. With
  // mixed operands the wider type wins, and a double wins over an integer.
  auto d = PerformanceDataUnion::difference(u32(5), u32(7));
  EXPECT_EQ(d.tag(), PerformanceDataUnion::kUInt32);
  EXPECT_EQ(d.asUInt32(), 4294967294u);
  EXPECT_EQ(PerformanceDataUnion::difference(u64(5), u32(7)).tag(), PerformanceDataUnion::kUInt64);
  EXPECT_EQ(PerformanceDataUnion::difference(u32(5), dbl(7)).asDouble(), -2);
  EXPECT_EQ(PerformanceDataUnion::quotient(u32(10), 4).asUInt32(), 2u);
  // A zero divisor gives 0 with the tag of the dividend instead of a fault, so an average over no
  // samples stays usable.
  auto zero = PerformanceDataUnion::quotient(u64(10), 0);
  EXPECT_EQ(zero.tag(), PerformanceDataUnion::kUInt64);
  EXPECT_EQ(zero.asUInt64(), 0u);
  EXPECT_TRUE(PerformanceDataUnion::greaterOrEqual(u32(4294967295u), u32(1)));
  // Conversion to an integer rounds halves up, 2.5 to 3, and a negative value ends at 0 instead of
  // wrapping.
  EXPECT_EQ(dbl(2.5).asUInt32(), 3u);
  EXPECT_EQ(dbl(-0.7).asUInt32(), 0u);
  PerformanceDataUnion f;
  f.setFromDouble(PerformanceDataUnion::kUInt32, 12.5);
  EXPECT_EQ(f.asUInt32(), 13u);
  auto v = u32(10);
  v.divideBy(0);
  EXPECT_EQ(v.tag(), PerformanceDataUnion::kUInt32);
  EXPECT_EQ(v.asUInt32(), 0u);
}

TEST(PerformanceBase, AveragingWindowKeepsTheLastSamples) {
  FixedCollector collector(3);
  // The fourth sample pushes out the first, which leaves 2, 3, 4 with a mean of 3.
  for (std::uint32_t v : {1, 2, 3, 4}) collector.storeSample(L"a", u32(v));
  EXPECT_EQ(PerformanceBase::toVector(collector.getSampleWindow(L"a")),
            (std::vector<double>{2, 3, 4}));
  auto all = collector.getAverages(0, 0);
  ASSERT_EQ(all.count(L"a"), 1u);
  EXPECT_EQ(all[L"a"].minimum, 2);
  EXPECT_EQ(all[L"a"].mean, 3);
  EXPECT_EQ(all[L"a"].maximum, 4);
  // An instance with three samples is left out of the result when five are asked for.
  EXPECT_TRUE(collector.getAverages(5, 0).empty());

  collector.storeSample(L"b", u32(1));
  collector.removeStaleInstances();  // empty instance list keeps everything
  EXPECT_EQ(collector.windows().size(), 2u);
  collector.setInstances({L"b"});
  collector.removeStaleInstances();
  EXPECT_EQ(collector.windows().size(), 1u);
  EXPECT_THROW(collector.getHistory(L"b"), ExceptionInsufficientDataAvailable);
}

TEST(PerformanceBase, TrendSamplesFoldIntoTheSlotTheyWereTakenIn) {
  ScopedTimeZone zone("UTC");
  FixedCollector collector(10);
  std::int64_t now = 0;
  // The collector reads now by reference, so assigning to it moves the collector's clock.
  collector.setClock([&now] { return now; });
  collector.enableTrend(1);
  // Sunday 2026-12-13 10:05, 10:08, then 10:12: the first two fold into (Sunday, 10, 0).
  now = localTime(2026, 12, 13, 10, 5);
  collector.storeSample(L"i", u32(10));
  now = localTime(2026, 12, 13, 10, 8);
  collector.storeSample(L"i", u32(20));
  now = localTime(2026, 12, 13, 10, 12);
  collector.storeSample(L"i", u32(99));
  const auto& history = collector.trends().at(L"i");
  // The count is 1 although two samples went in: it counts the folded slot, whose value is their
  // mean, (10 + 20) / 2 = 15. Folding happens when a sample of a later slot arrives, here the one
  // at 10:12.
  EXPECT_EQ(history.entry({0, 10, 0}).count, 1);
  EXPECT_EQ(history.entry({0, 10, 0}).value, 15);
  // After a gap of hours the 10:10 sample still lands in its own slot, not the one before 14:00.
  now = localTime(2026, 12, 13, 14, 1);
  collector.storeSample(L"i", u32(1));
  EXPECT_EQ(collector.trends().at(L"i").entry({0, 10, 1}).value, 99);
  EXPECT_EQ(collector.trends().at(L"i").entry({0, 13, 5}).count, 0);

  // A baseline over 300 s uses the one current slot; 1,800 s three slots.
  now = localTime(2026, 12, 13, 10, 14);
  // The clock is set back for reading only; no sample is stored after this point, so the folded
  // slots stay as they are.
  auto averages = collector.getAverages(0, 300);
  EXPECT_TRUE(averages[L"i"].hasTrend);
  EXPECT_EQ(averages[L"i"].trendBaseline, 99);
  averages = collector.getAverages(0, 1800);
  EXPECT_FALSE(averages[L"i"].hasTrend);  // 09:50 has no week yet
}

TEST(PerformanceBase, TrendSlotsFollowLocalTimeAcrossDaylightSavingChanges) {
  ScopedTimeZone zone("Europe/Berlin");
  FixedCollector collector(10);
  std::int64_t now = 0;
  collector.setClock([&now] { return now; });
  collector.enableTrend(1);
  // 2026-03-29: clocks jump from 02:00 to 03:00. Samples at 01:55 and 03:01 local.
  now = localTime(2026, 3, 29, 1, 55);
  collector.storeSample(L"i", u32(7));
  now = localTime(2026, 3, 29, 3, 1);
  collector.storeSample(L"i", u32(8));
  now = localTime(2026, 3, 29, 3, 11);
  // Stored only to close the 03:00 slot; its own value 9 is not folded yet.
  collector.storeSample(L"i", u32(9));
  const auto& history = collector.trends().at(L"i");
  EXPECT_EQ(history.entry({0, 1, 5}).value, 7);
  EXPECT_EQ(history.entry({0, 3, 0}).value, 8);
  // Ten minutes before 03:01 on the wall clock would be 02:51, a time that does not exist on this
  // day, so that slot has to stay empty.
  EXPECT_EQ(history.entry({0, 2, 5}).count, 0);
}

}  // namespace
}  // namespace brellix::system::performance
