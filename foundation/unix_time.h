#pragma once

#include <cstdint>

namespace brellix {

// Seconds since 1970-01-01 00:00 UTC by the system clock, the time the configuration, the state
// files and the event log record. The clock may step; measure intervals with a steady clock.
// Safe from any thread.
std::int64_t secondsSince1970();

}  // namespace brellix
