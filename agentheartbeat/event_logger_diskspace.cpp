/*
 * Compares each reported disk with every enabled percent and absolute limit and writes events for
 * shortages and recoveries. checkDisks works in two phases: under the lock it updates the alert
 * states and collects the due records, and after releasing it passes them to the event writer. A
 * state belongs to one target, disk name and limit value, which is how repeats are spaced and
 * recoveries are recognised. Each non-empty report gets a number that is stamped on its disks, and
 * forgetOldDisks uses the stamps to choose which states to drop.
 */
#include "agentheartbeat/event_logger_diskspace.h"

#include <algorithm>
#include <ctime>

#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "foundation/unix_time.h"
#include "servicecore/logging.h"

namespace brellix::corvane::heartbeat {

namespace {

constexpr std::uint16_t kCategory = 5;
constexpr std::uint32_t kEventPercentLow = 10500;
constexpr std::uint32_t kEventAbsoluteLow = 10501;
constexpr std::uint32_t kEventPercentRecovered = 10550;
constexpr std::uint32_t kEventAbsoluteRecovered = 10551;

}  // namespace

brellix::logging::ReportType eventTypeOfSeverity(std::int32_t severity) {
  using brellix::logging::ReportType;
  if (severity == 0) return ReportType::Information;
  if (severity == 1) return ReportType::Warning;
  return ReportType::Error;
}

EventLoggerDiskspace::EventLoggerDiskspace(std::int32_t repeatSeconds,
                                           std::function<std::int64_t()> clock)
    : repeatSeconds_(repeatSeconds),
      clock_(clock ? std::move(clock) : &brellix::secondsSince1970),
      eventWriter_(newHeartbeatEventWriter(kCategory)) {}

// Defined here because the header only declares Logging, and deleting it through the unique_ptr
// needs the complete type.
EventLoggerDiskspace::~EventLoggerDiskspace() = default;

void EventLoggerDiskspace::checkDisks(const std::string& target,
                                      const std::vector<DiskRecord>& disks,
                                      const std::vector<DiskspaceSettings>& settingsList) {
  // An empty list does not count as a report, so the stored disks neither age nor recover.
  if (disks.empty()) return;
  const std::int64_t now = clock_();
  std::vector<Pending> pending;
  std::size_t forgotten = 0;
  {
    std::scoped_lock lock(mutex_);
    HostState& host = alertStates_[target];
    // Advanced before the loop so that this report's disks carry the newest number and
    // forgetOldDisks passes them over.
    const std::uint64_t report = ++host.reports;
    for (const DiskRecord& d : disks) {
      DiskState& disk = host.disks[d.name];
      // Stamped before the size check, so a drive without medium still counts as reported and
      // keeps its alert states.
      disk.lastReport = report;
      // A disk that reports no size (a removable drive without medium) has no free share.
      if (d.totalMb <= 0) continue;
      for (const DiskspaceSettings& s : settingsList) {
        if (s.percentLimitOn != 0) {
          // The share is cut to a whole percent before the comparison: 995 MB free of 10000 MB is
          // 9.95, becomes 9, and is below a limit of 10.
          const auto percent = static_cast<std::int32_t>(static_cast<double>(d.freeMb) /
                                                         static_cast<double>(d.totalMb) * 100.0);
          std::vector<std::string> strings = {d.name,
                                              std::to_string(s.percentLimit),
                                              std::to_string(percent),
                                              std::to_string(d.freeMb),
                                              d.description,
                                              target};
          const brellix::logging::ReportType type = eventTypeOfSeverity(s.percentLimitLog);
          const auto limit = static_cast<std::uint64_t>(s.percentLimit);
          if (static_cast<std::uint32_t>(percent) < static_cast<std::uint32_t>(s.percentLimit)) {
            // The limit value is the key, so a changed limit starts with a fresh state, and two
            // settings with the same limit share one. With a positive repeat interval, the second
            // of them adds no duplicate record in the same pass.
            LimitState& state = disk.percent[limit];
            // With a repeat interval of 3600, an alert at 10000 is due again from 13600 on. A new
            // state has lastAlert 0, which makes the first shortage due at once under a clock
            // counting from 1970.
            if (state.lastAlert <= now - repeatSeconds_) {
              pending.push_back({kEventPercentLow, type, std::move(strings)});
              state.isAlerted = true;
              // Set only when a record is queued; moving it at every low reading would keep
              // pushing the next repeat away.
              state.lastAlert = now;
            }
          } else if (auto found = disk.percent.find(limit);
                     found != disk.percent.end() && found->second.isAlerted) {
            pending.push_back({kEventPercentRecovered, type, std::move(strings)});
            // Clearing lastAlert as well lets the next shortage alert at once instead of waiting
            // out the old interval.
            found->second = LimitState{};
          }
        }
        if (s.absoluteLimitOn != 0) {
          const std::int64_t limitMb = s.GetAbsoluteLimitInMB();
          std::vector<std::string> strings = {d.name, std::to_string(limitMb),
                                              std::to_string(d.freeMb), d.description, target};
          const brellix::logging::ReportType type = eventTypeOfSeverity(s.absoluteLimitLog);
          // Going through 32 unsigned bits before widening keeps a negative figure from being
          // sign-extended; it compares as a value of at least 2147483648.
          const auto free = static_cast<std::uint64_t>(static_cast<std::uint32_t>(d.freeMb));
          const auto total = static_cast<std::uint64_t>(static_cast<std::uint32_t>(d.totalMb));
          const auto limit = static_cast<std::uint64_t>(limitMb);
          // A disk not larger than the limit is never alerted.
          if (free < limit && total > limit) {
            // Keyed by the configured bytes, while the comparison and the event text use
            // megabytes.
            LimitState& state = disk.absolute[s.absoluteLimitBytes];
            if (state.lastAlert <= now - repeatSeconds_) {
              pending.push_back({kEventAbsoluteLow, type, std::move(strings)});
              state.isAlerted = true;
              state.lastAlert = now;
            }
          } else if (auto found = disk.absolute.find(s.absoluteLimitBytes);
                     found != disk.absolute.end() && found->second.isAlerted) {
            pending.push_back({kEventAbsoluteRecovered, type, std::move(strings)});
            found->second = LimitState{};
          }
        }
      }
    }
    // Must run under the lock, since host refers into alertStates_, and after the loop, once this
    // report's disks are stamped.
    forgotten = forgetOldDisks(host);
  }
  // A disk whose state went is alerted afresh should it come back, and never seen to recover.
  if (forgotten > 0) {
    LogDebugNumber(1,
                   "checkDisks: " + target + ": alert states of disks it no longer reports dropped",
                   static_cast<std::int64_t>(forgotten));
  }
  for (const Pending& record : pending) {
    // The strings of a record are set and reported by the same thread, in the order in which they
    // were listed above.
    for (const std::string& text : record.strings) eventWriter_->setString(-1, text);
    (void)eventWriter_->report(record.eventId, record.type, 0);
  }
}

std::size_t EventLoggerDiskspace::forgetOldDisks(HostState& host) {
  if (host.disks.size() <= kMaxDisksPerHost) return 0;
  // Only disks of earlier reports go, the longest unreported first (by name among those of one
  // report); the inventory cuts a report well below the bound.
  std::vector<std::pair<std::uint64_t, std::map<std::string, DiskState>::iterator>> byAge;
  for (auto it = host.disks.begin(); it != host.disks.end(); ++it) {
    if (it->second.lastReport != host.reports) byAge.emplace_back(it->second.lastReport, it);
  }
  // The map yields names in order and the stable sort keeps that order among disks with equal
  // report numbers.
  std::stable_sort(byAge.begin(), byAge.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t forgotten = 0;
  for (const auto& [report, it] : byAge) {
    // Checked before each removal, so no more go than needed: of 300 disks, 250 of them current,
    // 44 go and 6 old ones stay. If the latest report alone exceeds the bound, all its disks stay.
    if (host.disks.size() <= kMaxDisksPerHost) break;
    // Erasing from a map leaves the other iterators valid, so the rest of byAge can still be used.
    host.disks.erase(it);
    ++forgotten;
  }
  return forgotten;
}

std::size_t EventLoggerDiskspace::diskStateCount(const std::string& target) {
  std::scoped_lock lock(mutex_);
  // Looks the target up without creating a state for an unknown host.
  auto found = alertStates_.find(target);
  return found == alertStates_.end() ? 0 : found->second.disks.size();
}

}  // namespace brellix::corvane::heartbeat
