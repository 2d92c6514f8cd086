#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentconfig/health_package.h"

namespace brellix::logging {
class Logging;
}

namespace brellix::corvane::heartbeat {

// Counts, for every required process of a host's process-monitoring package, the running
// processes that match it, and writes an event (source "Corvane", category 4) when there are too
// few (again after the package's repeat interval) and once when there are enough again.
//
// The alert state is kept per host and required process, so one host's recovery never follows
// another host's alert. Threads: called by every check worker at once; the state is guarded by
// one lock that is never held while a record is written.
class EventLoggerProcessMonitoring {
 public:
  explicit EventLoggerProcessMonitoring(std::function<std::int64_t()> clock = {});
  ~EventLoggerProcessMonitoring();
  EventLoggerProcessMonitoring(const EventLoggerProcessMonitoring&) = delete;
  EventLoggerProcessMonitoring& operator=(const EventLoggerProcessMonitoring&) = delete;

  // Returns the number of required processes examined.
  int checkProcesses(const std::string& target, const std::vector<ProcessEntry>& processes,
                     const ProcessBlock& record);

 private:
  struct AlertState {
    std::uint8_t alerted = 0;
    std::int64_t lastAlert = 0;
  };

  std::function<std::int64_t()> clock_;
  std::mutex mutex_;
  // Guarded by mutex_: target, name pattern, command-line pattern and count -> state.
  std::map<std::string, AlertState> states_;
  std::unique_ptr<brellix::logging::Logging> eventWriter_;
};

}  // namespace brellix::corvane::heartbeat
