#include "foundation/critical_section.h"

#include <chrono>
#include <ctime>

namespace brellix {

bool enterCriticalSectionTimed(CriticalSection& section, std::int32_t seconds) {
  const std::int64_t now = std::time(nullptr);
  const std::int64_t deadline = now + seconds;
  if (now >= deadline) return false;
  // The deadline is a whole second of the calendar clock, so the wait lasts between
  // seconds - 1 and seconds.
  const auto until = std::chrono::system_clock::time_point(std::chrono::seconds(deadline));
  return section.try_lock_until(until);
}

}  // namespace brellix
