#include "agentheartbeat/check_state.h"

namespace brellix::corvane::heartbeat {

std::string hostStatusText(std::int32_t status) {
  switch (status) {
    case Error:
      return "Error";
    case Warning:
      return "Warning";
    case Ok:
      return "Ok";
    case Unknown:
      return "Unknown";
    case RouterError:
      return "Router Error";
    default:
      return "";
  }
}

CheckState::CheckState(std::int32_t requiredErrorCount, std::int64_t repeatSeconds,
                       std::int64_t now) {
  reset(requiredErrorCount, repeatSeconds, now);
}

void CheckState::reset(std::int32_t requiredErrors, std::int64_t repeat, std::int64_t now) {
  previousStatus = Unknown;
  status = Unknown;
  previousMaintenance = 0;
  maintenance = 0;
  failureCount = 0;
  requiredErrorCount = requiredErrors < 1 ? 1 : requiredErrors;
  alerted = false;
  lastCheck = 0;
  maintenanceDowntime = 0;
  lastAlert = now;
  repeatSeconds = repeat;
}

void CheckState::setThresholds(std::int32_t requiredErrors, std::int64_t repeat) {
  requiredErrorCount = requiredErrors < 1 ? 1 : requiredErrors;
  repeatSeconds = repeat;
}

void CheckState::setResult(std::int32_t newStatus, bool inMaintenance, const std::string& text,
                           std::int64_t now) {
  if (newStatus != status) statusBeforeChange = status;
  if (newStatus == Ok) {
    if (status == Ok) maintenanceDowntime = 0;
    okText = text;
    failureCount = 0;
  } else {
    errorText = text;
    if (!inMaintenance) {
      ++failureCount;
    } else if (lastCheck > 0 && (previousMaintenance == 1 || maintenance == 1)) {
      maintenanceDowntime += static_cast<std::int32_t>(now - lastCheck);
    }
  }
  previousStatus = status;
  previousMaintenance = maintenance;
  status = newStatus;
  maintenance = inMaintenance ? 1 : 0;
  lastCheck = now;
}

AlertType CheckState::getAlertType(std::int64_t now) {
  if (maintenance == 1) {
    return previousMaintenance != 1 && status == Ok ? AlertChange : AlertNone;
  }
  if (status == RouterError) return AlertNone;
  if (status != Ok &&
      ((!alerted && failureCount == requiredErrorCount) || (alerted && previousStatus != status))) {
    alerted = true;
    lastAlert = now;
    return AlertChange;
  }
  if (status != Ok && failureCount >= requiredErrorCount && repeatSeconds > 0 &&
      now >= lastAlert + repeatSeconds) {
    lastAlert = now;
    return AlertRepeat;
  }
  if (previousStatus != status && alerted && status == Ok) {
    alerted = false;
    return AlertChange;
  }
  return AlertNone;
}

void CheckState::restore(std::int32_t restoredStatus, std::int32_t maintenanceFlag,
                         std::int32_t downtimeSeconds, std::int64_t now) {
  maintenanceDowntime = downtimeSeconds;
  setResult(restoredStatus, maintenanceFlag == 1, "", now);
  if (restoredStatus == Error) alerted = true;
}

void CheckHistory::prune(std::int64_t now) {
  auto kept = entries_.begin();
  while (kept != entries_.end() && kept->time < now - window_) ++kept;
  entries_.erase(entries_.begin(), kept);
}

int CheckHistory::completionRate(std::int64_t now, bool excludeLatestStart) {
  prune(now);
  if (entries_.empty() || firstStart_ == 0 || now - firstStart_ < window_) return 100;
  std::size_t end = entries_.size();
  if (excludeLatestStart && !entries_.back().isCompleted) --end;
  int completed = 0;
  int uncompleted = 0;
  bool visited = false;
  std::size_t i = 0;
  while (i < end) {
    if (entries_[i].isCompleted) {
      ++i;  // a completion without its start
      continue;
    }
    visited = true;
    if (i + 1 < end && entries_[i + 1].isCompleted) {
      ++completed;
      i += 2;
    } else {
      ++uncompleted;
      ++i;
    }
  }
  if (!visited || uncompleted == 0) return 100;
  const double share = static_cast<double>(uncompleted) / (uncompleted + completed) * 100.0;
  return static_cast<int>(100.0 - share);
}

}  // namespace brellix::corvane::heartbeat
