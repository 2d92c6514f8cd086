/*
 * Builds the monitor's event records and decides which check alerts deserve one. logToEventlog
 * takes a CheckState after its alert type is known, passes it through the maintenance,
 * unchanged-status and settings tests, and hands the surviving text to write. write reports the
 * record and remembers whether writing currently fails, so that only a change is logged. The
 * writer factory also serves the disk-space and process loggers, each with its own category.
 */
#include "agentheartbeat/heartbeat_events.h"

#include <algorithm>
#include <cctype>

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/monitored_host.h"
#include "servicecore/logging.h"

namespace brellix::corvane::heartbeat {

namespace {

constexpr std::uint16_t kCategory = 12;

std::string upperStatusText(std::int32_t status) {
  std::string text = hostStatusText(status);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

brellix::logging::ReportType eventTypeOfSetting(std::int32_t setting) {
  if (setting == 0) return kTypeInformation;
  if (setting == 1) return kTypeWarning;
  return kTypeError;
}

std::unique_ptr<brellix::logging::Logging> newHeartbeatEventWriter(std::uint16_t category) {
  auto writer = std::make_unique<brellix::logging::Logging>(L"Corvane", category);
  // Records the store takes no writes for now wait in the writer; what it drops is said here.
  writer->setFailureLog([](const std::string& line) { LogDebug(0, "HeartbeatEvents", line); });
  return writer;
}

HeartbeatEvents::HeartbeatEvents() : writer_(newHeartbeatEventWriter(kCategory)) {}

HeartbeatEvents::~HeartbeatEvents() = default;

bool HeartbeatEvents::write(std::uint32_t eventId, brellix::logging::ReportType type,
                            const std::vector<std::string>& strings) {
  for (const std::string& text : strings) writer_->setString(-1, text);
  const bool isWritten = writer_->report(eventId, type, 0);
  {
    std::scoped_lock lock(failingMutex_);
    // Equal means no change: a success while not failing, or a failure while already failing.
    // Otherwise the flag flips under the lock, so one thread logs each transition, and the logging
    // itself happens after the lock is released.
    if (isWritten == !isFailing_) return isWritten;
    isFailing_ = !isWritten;
  }
  // Only the change is logged: a full disk would otherwise repeat the line for every host.
  if (isWritten) {
    LogDebug(0, "HeartbeatEvents", "event records are written again");
  } else {
    LogDebug(0, "HeartbeatEvents",
             "event " + std::to_string(eventId) +
                 " was not written: " + writer_->lastStatus().toString());
  }
  return isWritten;
}

bool HeartbeatEvents::logToEventlog(const MonitoredHost& host, const CheckState& state,
                                    CheckKind kind, std::uint16_t port, AlertType alert,
                                    const CCorvaneRead& configuration, std::int64_t now) {
  LogDebugNumber(2, "LogToEventlog: Start", host.listPosition);
  // Asks the configuration about this moment rather than reading state.maintenance, which
  // describes the time of the last result.
  if (configuration.IsInMaintenance(host.groupIndex, &host.settings, -1, now) != 0) {
    LogDebugNumber(3, "LogToEventlog: Host is in maintenance mode", host.listPosition);
    return false;
  }
  std::uint32_t eventId = kind == KindAgent  ? kEventAgentChange
                          : kind == KindPing ? kEventPingChange
                                             : kEventPortChange;
  // The offset applies alike to the three kinds: a repeated ping alert becomes 11050.
  if (alert == AlertRepeat) eventId += kRepeatOffset;
  // previousStatus would not do here: when three errors are required, it is already Error at the
  // alert, and the test for equal texts below would discard the event. statusBeforeChange still
  // holds Ok.
  const std::string oldText = upperStatusText(state.statusBeforeChange);
  const std::string newText = upperStatusText(state.status);
  LogDebug(
      3, "LogToEventlog: " + oldText + " -> " + newText + ", AlertType = " + std::to_string(alert));
  // A repeat is exempt because it reports a standing condition, not a change.
  if (alert != AlertRepeat && oldText == newText) return true;

  const GlobalSettings& globals = configuration.globals();
  // Stays -1 when neither branch applies, which means that no event is wanted.
  std::int32_t setting = -1;
  if (globals.heartbeatEventlogPositive < 3 && state.status == Ok) {
    LogDebugNumber(2, "LogToEventlog: Log error -> ok to event log",
                   globals.heartbeatEventlogPositive);
    setting = globals.heartbeatEventlogPositive;
  } else if ((globals.heartbeatEventlogNegative < 3 && state.status != Ok) ||
             alert == AlertRepeat) {
    LogDebugNumber(2, "LogToEventlog: Log ok -> error to event log",
                   globals.heartbeatEventlogNegative);
    setting = globals.heartbeatEventlogNegative;
  }
  if (setting < 0) return true;
  std::string groupName;
  // An index outside the groups leaves the name empty but keeps its place in the list, so the
  // later strings do not shift.
  if (host.groupIndex >= 0 && host.groupIndex < configuration.groupCount()) {
    groupName = configuration.group(host.groupIndex).name;
  }
  std::vector<std::string> strings = {host.name, groupName, oldText, newText, state.detailText()};
  // Appended last so that the first five strings mean the same for each kind of check.
  if (kind == KindTcpPort) strings.push_back(std::to_string(port));
  (void)write(eventId, eventTypeOfSetting(setting), strings);
  // A failed write also ends here: false tells the caller only about maintenance, and write logs
  // the failure itself.
  return true;
}

}  // namespace brellix::corvane::heartbeat
