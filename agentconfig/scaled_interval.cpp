/*
 * Turns configured durations into seconds, tests whether a duration has passed, and places times
 * in ten-minute slots of the local week. ScaledInterval computes its seconds when it is set, so
 * the elapsed check only reads the stored product. An unknown unit counts as seconds there but
 * yields 0 in scaledSeconds.
 */
#include "agentconfig/scaled_interval.h"

#include <limits>

#include "foundation/unix_time.h"

void ScaledInterval::set(std::int16_t value, std::int16_t scale) {
  value_ = value;
  scale_ = scale;
  switch (scale) {
    case 1:
      seconds_ = value * 60;
      break;
    case 2:
      seconds_ = value * 3600;
      break;
    default:
      seconds_ = value;
      break;
  }
}

void ScaledInterval::setSeconds(std::int32_t seconds) {
  // The 16-bit value stops at 32767 while seconds_ keeps the full number: 40000 gives value()
  // 32767 and getSeconds() 40000.
  value_ = seconds > std::numeric_limits<std::int16_t>::max()
               ? std::numeric_limits<std::int16_t>::max()
               : static_cast<std::int16_t>(seconds);
  scale_ = 0;
  seconds_ = seconds;
}

std::int32_t scaledSeconds(std::int64_t value, std::int64_t scale) {
  std::int64_t seconds = 0;
  switch (scale) {
    case 0:
      seconds = value;
      break;
    case 1:
      seconds = value * 60;
      break;
    case 2:
      seconds = value * 3600;
      break;
    default:
      return 0;
  }
  // Registry numbers are 32-bit; a product beyond that saturates instead of wrapping.
  if (seconds > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (seconds < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(seconds);
}

bool hasIntervalElapsed(std::int64_t t, const ScaledInterval& interval) {
  // Strictly less: with t 100 and 60 seconds this is false at 160 and true from 161.
  return t < brellix::secondsSince1970() - interval.getSeconds();
}

bool hasSecondsElapsed(std::int64_t t, std::int16_t seconds) {
  return t < brellix::secondsSince1970() - seconds;
}

WeekSlot WeekSlot::fromTime(std::int64_t t) {
  WeekSlot slot;
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  // On failure the slot keeps its defaults, Sunday 00:00.
  if (::localtime_r(&tt, &local) == nullptr) return slot;
  slot.weekday = static_cast<std::int16_t>(local.tm_wday);
  slot.hour = static_cast<std::int16_t>(local.tm_hour);
  slot.slot = static_cast<std::int16_t>(local.tm_min / 10);
  return slot;
}

WeekSlot WeekSlot::previous() const {
  WeekSlot p = *this;
  // Borrows from slot to hour to weekday, so Sunday 00:00 becomes Saturday 23:50.
  if (--p.slot >= 0) return p;
  p.slot = 5;
  if (--p.hour >= 0) return p;
  p.hour = 23;
  if (--p.weekday < 0) p.weekday = 6;
  return p;
}
