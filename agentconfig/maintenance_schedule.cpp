#include "agentconfig/maintenance_schedule.h"

#include <ctime>

namespace {

constexpr std::int64_t kFiletimeEpochOffsetSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
constexpr int kLastSecondOfDay = 86399;

bool weekdayMarked(std::int32_t mask, int weekday) {
  return weekday >= 0 && weekday <= 6 && (static_cast<std::uint32_t>(mask) >> weekday & 1u) != 0;
}

bool dayOfMonthMarked(std::int32_t mask, int day) {
  return day >= 1 && day <= 31 && (static_cast<std::uint32_t>(mask) >> day & 1u) != 0;
}

// The calendar day before `now`'s, found by calendar arithmetic so that a 23- or 25-hour day at
// a daylight-saving change still yields the previous date. Its time is noon, which exists on
// every day.
LocalMoment previousDay(const LocalMoment& now) {
  std::time_t tt = static_cast<std::time_t>(now.time);
  std::tm local{};
  LocalMoment day;
  if (::localtime_r(&tt, &local) == nullptr) return day;
  local.tm_mday -= 1;
  local.tm_hour = 12;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  std::time_t noon = std::mktime(&local);
  if (noon == static_cast<std::time_t>(-1)) return day;
  return LocalMoment::fromTime(noon);
}

bool nthMatches(const MaintenanceSchedule& s, const LocalMoment& day) {
  return s.nthWeekdayOfMonth == 0 ||
         isNthWeekdayOfMonth(day.weekday, s.nthWeekdayOfMonth, day.time);
}

}  // namespace

std::uint64_t MaintenanceSchedule::fixedStart() const {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fixedStartHigh)) << 32 |
         static_cast<std::uint32_t>(fixedStartLow);
}

std::uint64_t MaintenanceSchedule::fixedEnd() const {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fixedEndHigh)) << 32 |
         static_cast<std::uint32_t>(fixedEndLow);
}

std::uint64_t localFiletime(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  if (::localtime_r(&tt, &local) == nullptr) return 0;
  // The local fields read as if they were UTC give the wall-clock seconds since 1970.
  const std::int64_t wall = static_cast<std::int64_t>(::timegm(&local));
  if (wall + kFiletimeEpochOffsetSeconds < 0) return 0;
  return static_cast<std::uint64_t>(wall + kFiletimeEpochOffsetSeconds) * 10000000u;
}

LocalMoment LocalMoment::fromTime(std::int64_t t) {
  LocalMoment m;
  m.time = t;
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  if (::localtime_r(&tt, &local) == nullptr) return m;
  m.weekday = local.tm_wday;
  m.dayOfMonth = local.tm_mday;
  m.hour = local.tm_hour;
  m.minute = local.tm_min;
  m.second = local.tm_sec;
  m.filetime = localFiletime(t);
  return m;
}

bool isNthWeekdayOfMonth(int weekday, int n, std::int64_t t) {
  if (t == 0) return false;
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  if (::localtime_r(&tt, &local) == nullptr) return false;
  if (local.tm_wday != weekday) return false;
  return (local.tm_mday + 6) / 7 == n;
}

bool isScheduleActive(const MaintenanceSchedule& s, const LocalMoment& now) {
  if (s.type == 0) {
    return s.fixedStart() <= now.filetime && now.filetime < s.fixedEnd();
  }
  const int current = now.hour * 3600 + now.minute * 60 + now.second;
  const int start = s.startHour * 3600 + s.startMinute * 60 + s.startSecond;
  int end = s.endHour * 3600 + s.endMinute * 60 + s.endSecond;
  if (end == 0) end = kLastSecondOfDay;

  auto dayMatches = [&s](const LocalMoment& day) {
    return (weekdayMarked(s.daysOfWeek, day.weekday) ||
            dayOfMonthMarked(s.daysOfMonth, day.dayOfMonth)) &&
           nthMatches(s, day);
  };

  if (end >= start) {
    return start <= current && current <= end && dayMatches(now);
  }
  // The window crosses midnight: its evening part belongs to today, its morning part to the day
  // the window started on.
  if (current >= start) return dayMatches(now);
  if (current <= end) return dayMatches(previousDay(now));
  return false;
}
