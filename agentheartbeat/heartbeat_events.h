#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentheartbeat/check_state.h"
#include "servicecore/report_type.h"

class CCorvaneRead;

namespace brellix::logging {
class Logging;
}

namespace brellix::corvane::heartbeat {

struct MonitoredHost;

// Event ids of the heartbeat monitor (source "Corvane", category 12).
inline constexpr std::uint32_t kEventPingChange = 11000;
inline constexpr std::uint32_t kEventAgentChange = 11001;
inline constexpr std::uint32_t kEventPortChange = 11002;
inline constexpr std::uint32_t kEventBootDelay = 11004;
inline constexpr std::uint32_t kEventMonitoringStarts = 11005;
inline constexpr std::uint32_t kEventLocalAgentStopped = 11009;
inline constexpr std::uint32_t kEventSelfRestart = 11010;
inline constexpr std::uint32_t kEventCheckAborted = 11011;
inline constexpr std::uint32_t kEventCompletionRateLow = 11015;
inline constexpr std::uint32_t kRepeatOffset = 50;

// Record types.
inline constexpr auto kTypeInformation = brellix::logging::ReportType::Information;
inline constexpr auto kTypeWarning = brellix::logging::ReportType::Warning;
inline constexpr auto kTypeError = brellix::logging::ReportType::Error;

// The event writer of the heartbeat monitor: records under the source "Corvane" with category
// 12, written to the machine's event store. Safe from any thread: each record is built and
// written by the thread that reports it.
class HeartbeatEvents {
 public:
  HeartbeatEvents();
  ~HeartbeatEvents();
  HeartbeatEvents(const HeartbeatEvents&) = delete;
  HeartbeatEvents& operator=(const HeartbeatEvents&) = delete;

  // True when the record was written. The first failure of a run of failures is logged with
  // the store's reason, and so is the first success after it.
  bool write(std::uint32_t eventId, brellix::logging::ReportType type,
             const std::vector<std::string>& strings);

  // Turns an alert of a host's ping, agent or port check into an event (11000-11002, or
  // 11050-11052 for a repeat) typed by "HeartbeatEventlogPositive" for a recovery and
  // "HeartbeatEventlogNegative" otherwise. False when nothing was written because the host is in
  // a maintenance window; true otherwise, also when the settings say to write nothing.
  bool logToEventlog(const MonitoredHost& host, const CheckState& state, CheckKind kind,
                     std::uint16_t port, AlertType alert, const CCorvaneRead& configuration,
                     std::int64_t now);

 private:
  std::unique_ptr<brellix::logging::Logging> writer_;
  std::mutex failingMutex_;
  bool isFailing_ = false;  // guarded by failingMutex_
};

// An event writer under the source "Corvane" whose lines about records it had to keep or drop go
// to the heartbeat's text log.
std::unique_ptr<brellix::logging::Logging> newHeartbeatEventWriter(std::uint16_t category);

// 0 information, 1 warning, anything else error.
brellix::logging::ReportType eventTypeOfSetting(std::int32_t setting);

}  // namespace brellix::corvane::heartbeat
