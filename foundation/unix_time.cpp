/*
 * Reads the system clock and cuts its time since the epoch to whole seconds.
 */
#include "foundation/unix_time.h"

#include <chrono>

namespace brellix {

std::int64_t secondsSince1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace brellix
