#include "agentheartbeat/event_logger_diskspace.h"

#include <ctime>
#include <set>

#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "foundation/unix_time.h"
#include "servicecore/logging.h"

namespace brellix::corvane::heartbeat {

namespace {

constexpr std::uint16_t kCategory = 5;
// The alert states one host may hold (each a disk and a limit).
constexpr std::size_t kMaxDiskStates = 1024;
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

namespace {

template <typename Table, typename Key>
bool isAlerted(const Table& table, const Key& key) {
  auto found = table.find(key);
  return found != table.end() && found->second;
}

}  // namespace

EventLoggerDiskspace::EventLoggerDiskspace(std::int32_t repeatSeconds,
                                           std::function<std::int64_t()> clock)
    : repeatSeconds_(repeatSeconds),
      clock_(clock ? std::move(clock) : &brellix::secondsSince1970),
      eventWriter_(newHeartbeatEventWriter(kCategory)) {}

EventLoggerDiskspace::~EventLoggerDiskspace() = default;

void EventLoggerDiskspace::checkDisks(const std::string& target,
                                      const std::vector<DiskRecord>& disks,
                                      const std::vector<DiskspaceSettings>& settingsList) {
  if (disks.empty()) return;
  const std::int64_t now = clock_();
  std::vector<Pending> pending;
  std::size_t forgotten = 0;
  {
    std::scoped_lock lock(mutex_);
    DiskAlertState& state = alertStates_[target];
    for (const DiskRecord& d : disks) {
      // A disk that reports no size (a removable drive without medium) has no free share.
      if (d.totalMb <= 0) continue;
      for (const DiskspaceSettings& s : settingsList) {
        if (s.percentLimitOn != 0) {
          const auto percent = static_cast<std::int32_t>(static_cast<double>(d.freeMb) /
                                                         static_cast<double>(d.totalMb) * 100.0);
          const auto key = std::make_pair(d.name, static_cast<std::uint64_t>(s.percentLimit));
          std::vector<std::string> strings = {d.name,
                                              std::to_string(s.percentLimit),
                                              std::to_string(percent),
                                              std::to_string(d.freeMb),
                                              d.description,
                                              target};
          const brellix::logging::ReportType type = eventTypeOfSeverity(s.percentLimitLog);
          if (static_cast<std::uint32_t>(percent) < static_cast<std::uint32_t>(s.percentLimit)) {
            std::int64_t& last = state.percentLastAlert[key];
            if (last <= now - repeatSeconds_) {
              pending.push_back({kEventPercentLow, type, std::move(strings)});
              state.percentAlerted[key] = true;
              last = now;
            }
          } else if (isAlerted(state.percentAlerted, key)) {
            pending.push_back({kEventPercentRecovered, type, std::move(strings)});
            state.percentAlerted[key] = false;
            state.percentLastAlert[key] = 0;
          }
        }
        if (s.absoluteLimitOn != 0) {
          const std::int64_t limitMb = s.GetAbsoluteLimitInMB();
          const auto key = std::make_pair(d.name, s.absoluteLimitBytes);
          std::vector<std::string> strings = {d.name, std::to_string(limitMb),
                                              std::to_string(d.freeMb), d.description, target};
          const brellix::logging::ReportType type = eventTypeOfSeverity(s.absoluteLimitLog);
          const auto free = static_cast<std::uint64_t>(static_cast<std::uint32_t>(d.freeMb));
          const auto total = static_cast<std::uint64_t>(static_cast<std::uint32_t>(d.totalMb));
          const auto limit = static_cast<std::uint64_t>(limitMb);
          // A disk not larger than the limit is never alerted.
          if (free < limit && total > limit) {
            std::int64_t& last = state.absoluteLastAlert[key];
            if (last <= now - repeatSeconds_) {
              pending.push_back({kEventAbsoluteLow, type, std::move(strings)});
              state.absoluteAlerted[key] = true;
              last = now;
            }
          } else if (isAlerted(state.absoluteAlerted, key)) {
            pending.push_back({kEventAbsoluteRecovered, type, std::move(strings)});
            state.absoluteAlerted[key] = false;
            state.absoluteLastAlert[key] = 0;
          }
        }
      }
    }
    // A host that renames its disks at every check would grow the tables for the service's
    // life: past the bound, only the disks of this report keep their state.
    if (state.percentLastAlert.size() + state.percentAlerted.size() +
            state.absoluteLastAlert.size() + state.absoluteAlerted.size() >
        kMaxDiskStates) {
      std::set<std::string> names;
      for (const DiskRecord& d : disks) names.insert(d.name);
      auto isGone = [&names](const auto& entry) { return names.count(entry.first.first) == 0; };
      forgotten = std::erase_if(state.percentLastAlert, isGone) +
                  std::erase_if(state.percentAlerted, isGone) +
                  std::erase_if(state.absoluteLastAlert, isGone) +
                  std::erase_if(state.absoluteAlerted, isGone);
    }
  }
  // A disk whose state went is alerted afresh should it come back, and never seen to recover.
  if (forgotten > 0) {
    LogDebugNumber(1,
                   "checkDisks: " + target + ": alert states of disks it no longer reports dropped",
                   static_cast<std::int64_t>(forgotten));
  }
  for (const Pending& record : pending) {
    for (const std::string& text : record.strings) eventWriter_->setString(-1, text);
    (void)eventWriter_->report(record.eventId, record.type, 0);
  }
}

}  // namespace brellix::corvane::heartbeat
