/*
 * Turns raw check results into alert decisions and into a completion percentage.
 * CheckState::setResult moves the last result into the previous fields before storing the new one,
 * and getAlertType compares the two, so it belongs once after each result; a second call can
 * report the same change again. CheckHistory works apart from that: it holds a start back until
 * the next start or completion settles its outcome, files it in a ring of minute slots, and sums
 * the slots on request.
 */
#include "agentheartbeat/check_state.h"

#include <algorithm>
#include <limits>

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
  // getAlertType waits for failureCount to equal this number, and the count is at least 1 after a
  // failure, so a 0 would never match.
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
  // Survives a run of equal results, unlike previousStatus: after Ok, Error, Error it is still Ok,
  // so a late alert can name where the run began.
  if (newStatus != status) statusBeforeChange = status;
  if (newStatus == Ok) {
    // status still holds the result before this one: the first Ok after a failure keeps the
    // downtime readable, the second in a row clears it.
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
  // Equality makes the threshold fire once: with three required errors, failures one and two
  // return AlertNone and the third alerts. While alerted, a move between failing statuses, such as
  // Warning to Error, alerts without a new count.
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
  // A recovery is reported only if an alert stood, so failures that stayed below the threshold end
  // silently.
  if (previousStatus != status && alerted && status == Ok) {
    alerted = false;
    return AlertChange;
  }
  return AlertNone;
}

void CheckState::restore(std::int32_t restoredStatus, std::int32_t maintenanceFlag,
                         std::int32_t downtimeSeconds, std::int64_t now) {
  maintenanceDowntime = downtimeSeconds;
  // The downtime is set first because setResult may add to it or clear it.
  setResult(restoredStatus, maintenanceFlag == 1, "", now);
  if (restoredStatus == Error) alerted = true;
}

std::int32_t CheckHistory::minuteOf(std::int64_t time) {
  // Rounds down below zero too, where plain division would round up: -1 gives minute -1, not 0.
  const std::int64_t minute =
      time >= 0 ? time / kSlotSeconds : -((-time + kSlotSeconds - 1) / kSlotSeconds);
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(minute, std::numeric_limits<std::int32_t>::min() + 1,
                               std::numeric_limits<std::int32_t>::max()));
}

void CheckHistory::count(std::int64_t time, bool isCompleted) {
  const std::int32_t minute = minuteOf(time);
  constexpr auto kSlotCount = static_cast<std::int64_t>(kSlots);
  // The second modulo keeps the index positive for negative minutes: -1 lands in slot 60. Minutes
  // 0 and 61 share slot 0.
  const auto index = static_cast<std::size_t>((minute % kSlotCount + kSlotCount) % kSlotCount);
  Slot& slot = slots_[index];
  // A slot that holds a later minute holds starts a window newer: this one is past the window.
  if (slot.minute > minute) return;
  if (slot.minute < minute) slot = Slot{minute, 0, 0};
  std::uint16_t& counted = isCompleted ? slot.completed : slot.uncompleted;
  if (counted < std::numeric_limits<std::uint16_t>::max()) ++counted;
}

void CheckHistory::addStarted(std::int64_t time) {
  // The start before, followed by another start, did not complete.
  if (hasPendingStart_) count(pendingStart_, false);
  pendingStart_ = time;
  hasPendingStart_ = true;
}

void CheckHistory::addCompleted(std::int64_t time) {
  (void)time;  // a completion counts for its start's minute
  // A completion that follows no start is passed over.
  if (hasPendingStart_) count(pendingStart_, true);
  hasPendingStart_ = false;
}

void CheckHistory::prune(std::int64_t now) {
  const std::int32_t first = minuteOf(now - kWindowSeconds);
  for (Slot& slot : slots_) {
    if (slot.minute < first) slot = Slot{};
  }
}

int CheckHistory::completionRate(std::int64_t now, bool excludeLatestStart) {
  prune(now);
  // Without setFirstStart the rate stays at 100.
  if (firstStart_ == 0 || now - firstStart_ < kWindowSeconds) return 100;
  int completed = 0;
  int uncompleted = 0;
  for (const Slot& slot : slots_) {
    completed += slot.completed;
    uncompleted += slot.uncompleted;
  }
  // The latest start, when it is not the check in progress, has no completion.
  if (hasPendingStart_ && !excludeLatestStart &&
      minuteOf(pendingStart_) >= minuteOf(now - kWindowSeconds)) {
    ++uncompleted;
  }
  // Also covers an empty window, which would divide zero by zero below.
  if (uncompleted == 0) return 100;
  const double share = static_cast<double>(uncompleted) / (uncompleted + completed) * 100.0;
  // The fraction is cut off: one uncompleted start among three gives 66.
  return static_cast<int>(100.0 - share);
}

}  // namespace brellix::corvane::heartbeat
