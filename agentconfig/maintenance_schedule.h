#pragma once

#include <cstdint>
#include <vector>

// One maintenance window of a group or a computer; a plain value copied into the heartbeat's
// host records. Type 0 is a fixed window between two local wall-clock FILETIMEs (100 ns units
// since 1601-01-01, each split in two 32-bit halves); any other type recurs on the marked days
// between two times of day.
struct MaintenanceSchedule {
  std::int32_t type = 0;
  std::int32_t fixedStartLow = 0;
  std::int32_t fixedStartHigh = 0;
  std::int32_t fixedEndLow = 0;
  std::int32_t fixedEndHigh = 0;
  std::int32_t daysOfWeek = 0;   // bit d: weekday d, 0 Sunday .. 6 Saturday
  std::int32_t daysOfMonth = 0;  // bit d: day d of the month, 1 .. 31
  std::int32_t startHour = 0;
  std::int32_t startMinute = 0;
  std::int32_t startSecond = 0;
  std::int32_t endHour = 0;  // an end of 0:00:00 means 23:59:59
  std::int32_t endMinute = 0;
  std::int32_t endSecond = 0;
  std::int32_t nthWeekdayOfMonth = 0;  // 0 every matching day, n only the n-th in its month

  std::uint64_t fixedStart() const;
  std::uint64_t fixedEnd() const;
};

// The heartbeat settings of a group, or a computer's own: which checks run, their parameters and
// the maintenance windows.
struct ComputerMaintenance {
  std::int32_t agentCheck = 0;
  std::int32_t agentSuspensionCheck = 0;
  std::int32_t ping = 0;
  std::int32_t pingToDatabase = 0;
  std::int32_t pingPackets = 0;
  std::int32_t pingPacketSize = 0;
  std::int32_t pingSuccessRate = 0;
  std::int32_t pingReplyTimeLimit = 0;
  std::int32_t tcpCheck = 0;
  std::vector<std::uint16_t> tcpPorts;
  std::int32_t tcpTimeout = 0;
  std::int32_t pingRequired = 0;
  std::int32_t requiredErrorCount = 0;
  std::int32_t repeatFailed = 0;
  std::vector<MaintenanceSchedule> schedules;

  ComputerMaintenance() { tcpPorts.reserve(6); }
};

// The local wall-clock reading of one instant, as the schedule test needs it.
struct LocalMoment {
  std::int64_t time = 0;       // seconds since 1970 (UTC)
  std::uint64_t filetime = 0;  // local wall-clock time as a FILETIME
  int weekday = 0;             // 0 Sunday
  int dayOfMonth = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;

  // Reads `t` in the current time zone.
  static LocalMoment fromTime(std::int64_t t);
};

// The local wall clock of `t` as a FILETIME (100 ns units since 1601-01-01).
std::uint64_t localFiletime(std::int64_t t);

// True when `t` falls, in local time, on the given weekday and that weekday is the n-th of its
// month (days 1-7 the first, 8-14 the second, ...). False for t = 0.
bool isNthWeekdayOfMonth(int weekday, int n, std::int64_t t);

// True when the schedule's window contains the moment. A recurring window that crosses
// midnight belongs to the day it starts on: after midnight the previous calendar day's weekday,
// day of the month and n-th occurrence decide.
bool isScheduleActive(const MaintenanceSchedule& schedule, const LocalMoment& now);
