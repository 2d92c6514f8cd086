/*
 * Tests when maintenance windows are active, along with the interval and week-slot helpers. The
 * builders below turn wall-clock times into schedules, and localTime turns them into the moments
 * to check. The schedule tests run in Berlin time, because windows follow the local clock and have
 * to stay right on days of 23 and 25 hours. The process-wide TZ setting is shared state, so the
 * fixture puts it back after each test.
 */
#include "agentconfig/maintenance_schedule.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "agentconfig/scaled_interval.h"
#include "testsupport/temp_dir.h"

namespace {

// Runs the tests of one fixture in a time zone with daylight-saving changes.
class BerlinTime : public ::testing::Test {
 protected:
  // The variable is already set when the fixture is constructed; tzset makes the C library take it
  // up.
  void SetUp() override { ::tzset(); }
  void TearDown() override {
    // TZ must be restored before tzset runs, or the library would read Berlin again and keep it
    // for later tests.
    tz_.reset();
    ::tzset();
  }
  std::unique_ptr<testsupport::ScopedEnv> tz_ =
      std::make_unique<testsupport::ScopedEnv>("TZ", "Europe/Berlin");
};

// Converts a local wall-clock time to seconds since 1970. With isDst at -1 mktime decides about
// daylight saving itself; 1 and 0 pick the first and the second pass of an hour that occurs twice
// in autumn. A failure gives -1.
std::int64_t localTime(int y, int mo, int d, int h, int mi, int s, int isDst = -1) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = isDst;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// Gives the wall-clock digits as a FILETIME, without applying a zone: timegm reads the fields as
// if they were UTC. The sum moves the start from 1970 to 1601, and the factor turns seconds into
// units of 100 nanoseconds.
std::uint64_t wallFiletime(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return (static_cast<std::uint64_t>(::timegm(&tm)) + 11644473600u) * 10000000u;
}

// Builds a recurring schedule from seconds since midnight. In daysWeek bit 0 is Sunday; in
// daysMonth the bit number is the day, so 1 << 15 marks the 15th. An end earlier than the start
// runs into the next day.
MaintenanceSchedule recurring(int startSeconds, int endSeconds, int daysWeek, int daysMonth,
                              int nth = 0) {
  MaintenanceSchedule s;
  s.type = 1;
  s.daysOfWeek = daysWeek;
  s.daysOfMonth = daysMonth;
  s.startHour = startSeconds / 3600;
  // Evaluated from left to right: 5400 % 3600 is 1800, and 1800 / 60 gives minute 30.
  s.startMinute = startSeconds % 3600 / 60;
  s.startSecond = startSeconds % 60;
  s.endHour = endSeconds / 3600;
  s.endMinute = endSeconds % 3600 / 60;
  s.endSecond = endSeconds % 60;
  s.nthWeekdayOfMonth = nth;
  return s;
}

// Builds a one-time schedule. Each 64-bit time is split into two signed halves, and a low half of
// 0x80000000 or more becomes negative, so the halves have to be joined again as unsigned values.
MaintenanceSchedule fixed(std::uint64_t start, std::uint64_t end) {
  MaintenanceSchedule s;
  s.type = 0;
  s.fixedStartLow = static_cast<std::int32_t>(start & 0xFFFFFFFFu);
  s.fixedStartHigh = static_cast<std::int32_t>(start >> 32);
  s.fixedEndLow = static_cast<std::int32_t>(end & 0xFFFFFFFFu);
  s.fixedEndHigh = static_cast<std::int32_t>(end >> 32);
  return s;
}

constexpr int kSun = 1 << 0, kMon = 1 << 1, kTue = 1 << 2, kWed = 1 << 3, kSat = 1 << 6;
constexpr int kHour = 3600;

struct Case {
  const char* what;
  MaintenanceSchedule schedule;
  std::int64_t when;
  bool active;
};

TEST_F(BerlinTime, SchedulesMatchTheirWindows) {
  // March 2026: Monday the 9th, Tuesday the 10th; daylight saving starts Sunday the 29th at
  // 02:00 (a 23-hour day) and ends Sunday 25 October at 03:00 (a 25-hour day).
  const MaintenanceSchedule mondayNight = recurring(22 * kHour, 6 * kHour, kMon, 0);
  // Equal start and end times stand for the whole day, from 00:00:00 to 23:59:59, not for an empty
  // window.
  const MaintenanceSchedule wednesdayAllDay = recurring(0, 0, kWed, 0);
  const MaintenanceSchedule fifteenthNight = recurring(23 * kHour, 2 * kHour, 0, 1 << 15);
  // The 5 selects 29 March, as the Sundays of that month are the 1st, 8th, 15th, 22nd and 29th.
  // Half past midnight on the 30th still belongs to the night that began on the 29th.
  const MaintenanceSchedule lastSundayNight = recurring(22 * kHour, 1 * kHour, kSun, 0, 5);
  const MaintenanceSchedule secondTuesday = recurring(8 * kHour, 18 * kHour, kTue, 0, 2);
  // This night runs from Saturday the 28th into the spring change, where the clock jumps from
  // 02:00 to 03:00. The window still ends at 03:00 on the clock, after three real hours instead of
  // four.
  const MaintenanceSchedule saturdayNight = recurring(23 * kHour, 3 * kHour, kSat, 0);
  const MaintenanceSchedule sundayEarly = recurring(1 * kHour, 3 * kHour, kSun, 0);
  const MaintenanceSchedule acrossSpringChange =
      fixed(wallFiletime(2026, 3, 29, 1, 30), wallFiletime(2026, 3, 29, 3, 30));

  // Past midnight a night window is judged by the day it began, so Monday 05:00 is outside Monday
  // night and Tuesday 05:00 is inside. The two kinds differ at their end: a recurring window
  // includes its end second (03:00:00 is active, 03:00:01 is not), while a fixed one is already
  // over at its end.
  const std::vector<Case> cases = {
      {"Monday night, Monday 23:00", mondayNight, localTime(2026, 3, 9, 23, 0, 0), true},
      {"Monday night, Tuesday 05:00", mondayNight, localTime(2026, 3, 10, 5, 0, 0), true},
      {"Monday night, Monday 05:00", mondayNight, localTime(2026, 3, 9, 5, 0, 0), false},
      {"Monday night, Tuesday 23:00", mondayNight, localTime(2026, 3, 10, 23, 0, 0), false},
      {"Monday night, Monday noon", mondayNight, localTime(2026, 3, 9, 12, 0, 0), false},
      {"Monday night, at its start", mondayNight, localTime(2026, 3, 9, 22, 0, 0), true},
      {"Monday night, just before", mondayNight, localTime(2026, 3, 9, 21, 59, 59), false},
      {"Monday night, just after", mondayNight, localTime(2026, 3, 10, 6, 0, 1), false},
      {"all day, first second", wednesdayAllDay, localTime(2026, 3, 11, 0, 0, 0), true},
      {"all day, last second", wednesdayAllDay, localTime(2026, 3, 11, 23, 59, 59), true},
      {"all day, next day", wednesdayAllDay, localTime(2026, 3, 12, 0, 0, 0), false},
      {"15th night, evening", fifteenthNight, localTime(2026, 3, 15, 23, 30, 0), true},
      {"15th night, next morning", fifteenthNight, localTime(2026, 3, 16, 1, 0, 0), true},
      {"15th night, own morning", fifteenthNight, localTime(2026, 3, 15, 1, 0, 0), false},
      {"15th night, 16th evening", fifteenthNight, localTime(2026, 3, 16, 23, 30, 0), false},
      {"last Sunday night, evening", lastSundayNight, localTime(2026, 3, 29, 22, 30, 0), true},
      {"last Sunday night after the 23-hour day", lastSundayNight, localTime(2026, 3, 30, 0, 30, 0),
       true},
      {"fourth Sunday night, next morning", lastSundayNight, localTime(2026, 3, 23, 0, 30, 0),
       false},
      {"second Tuesday", secondTuesday, localTime(2026, 3, 10, 12, 0, 0), true},
      {"first Tuesday", secondTuesday, localTime(2026, 3, 3, 12, 0, 0), false},
      {"third Tuesday", secondTuesday, localTime(2026, 3, 17, 12, 0, 0), false},
      {"Saturday night into the spring change", saturdayNight, localTime(2026, 3, 29, 1, 30, 0),
       true},
      {"Saturday night past the lost hour", saturdayNight, localTime(2026, 3, 29, 3, 0, 0), true},
      {"Saturday night, Sunday 03:00:01", saturdayNight, localTime(2026, 3, 29, 3, 0, 1), false},
      {"autumn change, first 02:30", sundayEarly, localTime(2026, 10, 25, 2, 30, 0, 1), true},
      {"autumn change, second 02:30", sundayEarly, localTime(2026, 10, 25, 2, 30, 0, 0), true},
      {"autumn change, 03:30", sundayEarly, localTime(2026, 10, 25, 3, 30, 0), false},
      {"fixed, inside before the change", acrossSpringChange, localTime(2026, 3, 29, 1, 45, 0),
       true},
      {"fixed, inside after the change", acrossSpringChange, localTime(2026, 3, 29, 3, 15, 0),
       true},
      {"fixed, at its end", acrossSpringChange, localTime(2026, 3, 29, 3, 30, 0), false},
      {"fixed, before it", acrossSpringChange, localTime(2026, 3, 29, 1, 29, 59), false},
      {"no days marked", recurring(0, 0, 0, 0), localTime(2026, 3, 9, 12, 0, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Catches a moment that mktime could not convert, before it is taken for a real time.
    ASSERT_NE(c.when, -1);
    EXPECT_EQ(isScheduleActive(c.schedule, LocalMoment::fromTime(c.when)), c.active);
  }
}

TEST_F(BerlinTime, NthWeekdayCountsFromTheStartOfTheMonth) {
  // The arguments are weekday, count and time. The 10th is a Tuesday, and (10 - 1) / 7 + 1 = 2
  // makes it the second one.
  EXPECT_TRUE(isNthWeekdayOfMonth(2, 2, localTime(2026, 3, 10, 12, 0, 0)));
  EXPECT_FALSE(isNthWeekdayOfMonth(2, 1, localTime(2026, 3, 10, 12, 0, 0)));
  EXPECT_FALSE(isNthWeekdayOfMonth(3, 2, localTime(2026, 3, 10, 12, 0, 0)));
  EXPECT_TRUE(isNthWeekdayOfMonth(0, 5, localTime(2026, 3, 29, 12, 0, 0)));
  // Time 0 is 1 January 1970 in Berlin, the first Thursday of its month, so the calendar alone
  // would give true. The false result shows that 0 is not accepted as a time.
  EXPECT_FALSE(isNthWeekdayOfMonth(4, 1, 0));
}

TEST_F(BerlinTime, LocalFiletimeFollowsTheWallClock) {
  // One real hour apart across the spring change, two hours apart on the wall clock.
  const std::int64_t before = localTime(2026, 3, 29, 1, 30, 0);
  // One hour after 01:30 the clock shows 03:30, so the results differ by 7200 seconds in units of
  // 100 nanoseconds.
  EXPECT_EQ(localFiletime(before + 3600) - localFiletime(before), 2ull * 3600u * 10000000u);
  EXPECT_EQ(localFiletime(before), wallFiletime(2026, 3, 29, 1, 30));
}

// Scale 0 counts seconds, 1 minutes and 2 hours. With the unknown scale 7 the class keeps the
// number as seconds, whereas the free function gives 0 for the unknown scale 3.
TEST(ScaledInterval, DerivesSecondsFromTheScale) {
  EXPECT_EQ(ScaledInterval(90, 1).getSeconds(), 5400);
  EXPECT_EQ(ScaledInterval(90, 0).getSeconds(), 90);
  EXPECT_EQ(ScaledInterval(90, 7).getSeconds(), 90);
  EXPECT_EQ(ScaledInterval(2, 2).getSeconds(), 7200);
  ScaledInterval d;
  EXPECT_EQ(d.scale(), 1);
  EXPECT_EQ(d.getSeconds(), 0);
  EXPECT_EQ(scaledSeconds(5, 3), 0);
  // The product with 3600 does not fit in 32 bits, so the result stops at the largest int instead
  // of wrapping to a negative number.
  EXPECT_EQ(scaledSeconds(2147483647, 2), 2147483647);
}

TEST(ScaledInterval, ElapsedTestsCompareWithNow) {
  // The functions read the clock themselves, a little after this line. The margins allow for that:
  // 121 seconds are already past the limit of 120, and a start 5 seconds ahead would need 125
  // seconds to pass before its check failed.
  const std::int64_t now = std::time(nullptr);
  EXPECT_TRUE(hasIntervalElapsed(now - 121, ScaledInterval(2, 1)));
  EXPECT_FALSE(hasIntervalElapsed(now + 5, ScaledInterval(2, 1)));
  EXPECT_TRUE(hasSecondsElapsed(now - 300, 120));
  EXPECT_FALSE(hasSecondsElapsed(now + 5, 120));
}

TEST_F(BerlinTime, WeekSlotsStepBackAcrossDayAndWeek) {
  WeekSlot s = WeekSlot::fromTime(localTime(2026, 3, 9, 13, 47, 0));
  // The fields are weekday, hour and ten-minute part of the hour: Monday is 1, and minute 47 falls
  // in part 4.
  EXPECT_EQ(s, (WeekSlot{1, 13, 4}));
  // Stepping back from the first slot of Sunday borrows from each field in turn and ends in the
  // last slot of Saturday, 23:50.
  EXPECT_EQ((WeekSlot{0, 0, 0}).previous(), (WeekSlot{6, 23, 5}));
  EXPECT_EQ((WeekSlot{3, 5, 0}).previous(), (WeekSlot{3, 4, 5}));
  EXPECT_EQ((WeekSlot{3, 5, 2}).previous(), (WeekSlot{3, 5, 1}));
  EXPECT_TRUE((WeekSlot{3, 5, 2}) != (WeekSlot{3, 5, 1}));
}

}  // namespace
