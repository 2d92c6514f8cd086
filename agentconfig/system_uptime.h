#pragma once

#include <cstdint>
#include <string>

// The local system's up time in seconds from the "System Up Time" counter, read through the
// counter path localised from the performance indexes. One object per caller thread.
class SystemUptime {
 public:
  SystemUptime();

  // Seconds since boot; 0 on any failure, with the reason in getErrorText().
  std::int32_t getUptimeInSeconds();
  std::string getErrorText() const { return errorText_; }
  const std::string& getCounterPath() const { return counterPath_; }

 private:
  bool loadPdhFunctions();
  void localizeCounterPath();

  std::string counterPath_;
  std::string errorText_;
  bool entryPointsLoaded_ = false;
};
