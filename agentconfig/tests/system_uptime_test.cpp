/*
 * Compares SystemUptime with the kernel's own figure, read just before and just after the call.
 */
#include "agentconfig/system_uptime.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

double procUptime() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  in >> seconds;
  return seconds;
}

TEST(SystemUptime, MatchesProcUptime) {
  SystemUptime uptime;
  double before = procUptime();
  std::int32_t seconds = uptime.getUptimeInSeconds();
  double after = procUptime();
  EXPECT_EQ(uptime.getErrorText(), "");
  EXPECT_EQ(uptime.getCounterPath(), "\\System\\System Up Time");
  // The two readings enclose the result, and one second of slack on each side allows for different
  // rounding.
  EXPECT_GE(seconds, static_cast<std::int32_t>(before) - 1);
  EXPECT_LE(seconds, static_cast<std::int32_t>(after) + 1);
  // The entry points and the path are kept for later calls.
  EXPECT_GE(uptime.getUptimeInSeconds(), seconds);
}

}  // namespace
