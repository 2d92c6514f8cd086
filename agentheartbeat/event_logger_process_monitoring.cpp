/*
 * Checks a host's running processes against the required entries of its package and writes events
 * for shortages and recoveries. For each entry, checkProcesses counts the matches without the
 * lock, then takes it to compare the count with the stored alert state and queue a record. The
 * queued records are written after the loop, when no lock is held.
 */
#include "agentheartbeat/event_logger_process_monitoring.h"

#include <ctime>

#include "agentheartbeat/event_logger_diskspace.h"
#include "agentheartbeat/heartbeat_events.h"
#include "foundation/string_helpers.h"
#include "foundation/unix_time.h"
#include "servicecore/logging.h"

namespace brellix::corvane::heartbeat {

namespace {

constexpr std::uint16_t kCategory = 4;
constexpr std::uint32_t kEventTooFew = 10401;
constexpr std::uint32_t kEventEnoughAgain = 10402;

}  // namespace

EventLoggerProcessMonitoring::EventLoggerProcessMonitoring(std::function<std::int64_t()> clock)
    : clock_(clock ? std::move(clock) : &brellix::secondsSince1970),
      eventWriter_(newHeartbeatEventWriter(kCategory)) {}

EventLoggerProcessMonitoring::~EventLoggerProcessMonitoring() = default;

int EventLoggerProcessMonitoring::checkProcesses(const std::string& target,
                                                 const std::vector<ProcessEntry>& processes,
                                                 const ProcessBlock& record) {
  const std::int64_t now = clock_();
  struct Pending {
    std::uint32_t eventId;
    brellix::logging::ReportType type;
    std::vector<std::string> strings;
  };
  std::vector<Pending> pending;
  for (const ProcessEntry& e : record.processes) {
    // The lowered patterns also form the state key, so entries that differ only in case share one
    // state.
    const std::string pattern = brellix::toLowerCopy(e.name);
    const std::string commandPattern = brellix::toLowerCopy(e.commandLine);
    int found = 0;
    for (const ProcessEntry& p : processes) {
      if (!brellix::wildcardMatch(p.name, pattern)) continue;
      // An entry without a command line accepts any process whose name matches.
      if (!commandPattern.empty() && !brellix::wildcardMatch(p.commandLine, commandPattern)) {
        continue;
      }
      ++found;
    }
    // The line breaks keep neighbouring fields from running together. The count is part of the
    // key, so changing it starts a fresh state.
    const std::string key =
        target + '\n' + pattern + '\n' + commandPattern + '\n' + std::to_string(e.count);
    std::scoped_lock lock(mutex_);
    AlertState& state = states_[key];
    if (found < e.count) {
      // The first shortage is reported at once. With alertSeconds 600, one reported at 1000 is due
      // again from 1600. A required count of 0 never gets here.
      if (state.alerted == 0 || state.lastAlert <= now - record.alertSeconds) {
        pending.push_back({kEventTooFew,
                           eventTypeOfSeverity(record.eventlog),
                           {pattern, std::to_string(found), std::to_string(e.count), target}});
        state.lastAlert = now;
      }
      state.alerted = 1;
    } else if (state.alerted == 1) {
      pending.push_back({kEventEnoughAgain,
                         brellix::logging::ReportType::Information,
                         {pattern, std::to_string(found), target}});
      // lastAlert can stay, because a cleared flag alone makes the next shortage due.
      state.alerted = 0;
    }
  }
  for (const Pending& r : pending) {
    for (const std::string& text : r.strings) eventWriter_->setString(-1, text);
    (void)eventWriter_->report(r.eventId, r.type, 0);
  }
  return static_cast<int>(record.processes.size());
}

}  // namespace brellix::corvane::heartbeat
