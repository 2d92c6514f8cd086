#pragma once

#include <cstdint>
#include <ctime>

// A duration as configured: a value and its unit (0 seconds, 1 minutes, 2 hours), with the
// product in seconds kept beside them. Any other unit counts the value as seconds.
class ScaledInterval {
 public:
  ScaledInterval() = default;
  ScaledInterval(std::int16_t value, std::int16_t scale) { set(value, scale); }

  void set(std::int16_t value, std::int16_t scale);
  std::int32_t getSeconds() const { return seconds_; }
  std::int16_t value() const { return value_; }
  std::int16_t scale() const { return scale_; }

  // Sets the value in seconds directly (unit 0).
  void setSeconds(std::int32_t seconds);

 private:
  std::int16_t value_ = 0;
  std::int16_t scale_ = 1;
  std::int32_t seconds_ = 0;
};

// Seconds of a value in a unit as the health-package objects store it: 0 seconds (x1), 1 minutes
// (x60), 2 hours (x3600); any other unit gives 0.
std::int32_t scaledSeconds(std::int64_t value, std::int64_t scale);

// True when more than the interval has passed since `t`.
bool hasIntervalElapsed(std::int64_t t, const ScaledInterval& interval);
bool hasSecondsElapsed(std::int64_t t, std::int16_t seconds);

// A ten-minute slot of the week in local time.
struct WeekSlot {
  std::int16_t weekday = 0;  // 0 Sunday .. 6 Saturday
  std::int16_t hour = 0;
  std::int16_t slot = 0;  // minute / 10

  static WeekSlot fromTime(std::int64_t t);
  WeekSlot previous() const;
  bool operator!=(const WeekSlot& other) const {
    return weekday != other.weekday || hour != other.hour || slot != other.slot;
  }
  bool operator==(const WeekSlot& other) const { return !(*this != other); }
};
