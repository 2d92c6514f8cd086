#pragma once

#include <chrono>
#include <cstdint>

// The waits and life times of the network services, shortened together for tests.
//
// One setting of the tests, the environment variable CORVANE_NETWORK_SERVICES_TIME_DIVISOR (a
// whole number, 1 when unset or not a number of at least 1), divides the queue items' deadlines,
// the queue manager's cycle, the buffer monitor's sleep, the buffer writers' batch interval, the
// configuration poll and the supervisor's pass interval. Only the tests' build reads it
// (platform::testSetting): in any other build every wait keeps its normal length. In-process
// tests may set the divisor directly.
//
// Safe to call from any thread.
namespace brellix::corvane::timing {

inline constexpr char kTimeDivisorVariable[] = "CORVANE_NETWORK_SERVICES_TIME_DIVISOR";

// The divisor in force: the one set by setTimeDivisor, else the environment's, read once.
std::int64_t timeDivisor();

// Replaces the divisor (tests); 0 goes back to the environment's.
void setTimeDivisor(std::int64_t divisor);

// A wait divided by the divisor, at least 1 ms.
std::chrono::milliseconds scaled(std::chrono::milliseconds wait);

// A life time in whole seconds divided by the divisor, at least 1 s.
std::int64_t scaledSeconds(std::int64_t seconds);

}  // namespace brellix::corvane::timing
