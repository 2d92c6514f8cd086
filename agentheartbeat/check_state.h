#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brellix::corvane::heartbeat {

// The status of one check.
enum HostStatus : std::int32_t {
  Error = 0,
  Warning = 1,
  Ok = 2,
  Unknown = 3,
  RouterError = 4,
};

// What a check looks at; also the kind field of the status file.
enum CheckKind : std::int32_t {
  KindAgent = 0,
  KindPing = 1,
  KindTcpPort = 2,
};

enum AlertType : std::int32_t {
  AlertNone = 0,
  AlertChange = 1,
  AlertRepeat = 2,
};

// "Error", "Warning", "Ok", "Unknown", "Router Error"; empty for any other value.
std::string hostStatusText(std::int32_t status);

// The state of one check of one host (its ping, its agent or one TCP port): the last results,
// the failures in a row, whether an alert stands, and the time spent failing inside maintenance
// windows. Decides, after each result, whether an event is due. A plain value, copied with its
// host record; one thread at a time.
class CheckState {
 public:
  CheckState(std::int32_t requiredErrorCount, std::int64_t repeatSeconds, std::int64_t now);
  CheckState() : CheckState(1, 0, 0) {}

  // Every field but the status before the change and the texts back to their start values.
  void reset(std::int32_t requiredErrorCount, std::int64_t repeatSeconds, std::int64_t now);
  void setThresholds(std::int32_t requiredErrorCount, std::int64_t repeatSeconds);
  void setResult(std::int32_t status, bool inMaintenance, const std::string& text,
                 std::int64_t now);
  AlertType getAlertType(std::int64_t now);
  bool hasChanged() const { return previousStatus != status; }
  const std::string& detailText() const { return status == Ok ? okText : errorText; }
  // A state read back from the status file: a restored error counts as a standing alert.
  void restore(std::int32_t status, std::int32_t maintenanceFlag, std::int32_t downtimeSeconds,
               std::int64_t now);

  std::int32_t previousStatus = Unknown;
  std::int32_t status = Unknown;
  std::int32_t statusBeforeChange = Unknown;
  std::int32_t previousMaintenance = 0;
  std::int32_t maintenance = 0;
  std::int32_t failureCount = 0;
  std::int32_t requiredErrorCount = 1;
  bool alerted = false;
  std::int64_t lastCheck = 0;
  std::int32_t maintenanceDowntime = 0;
  std::int64_t lastAlert = 0;
  std::int64_t repeatSeconds = 0;
  std::string errorText;
  std::string okText;
};

// The starts of a host's checks over the last window and whether each completed, from which the
// share of checks that completed is derived. A start is completed when the next thing recorded
// is a completion, and not when it is another start. The starts are counted in one-minute slots,
// so a history keeps its size however often the host is checked (a list of every start and
// completion grew for the first hour by two entries a check, and was copied with each host
// record); a start up to a minute older than the window may still count. A plain value that
// allocates nothing; one thread at a time.
class CheckHistory {
 public:
  void addStarted(std::int64_t time);
  void addCompleted(std::int64_t time);
  // Forgets the starts older than one window before `now` (one exactly a window old stays), to
  // the minute.
  void prune(std::int64_t now);
  // Percent of the checks in the window that completed; 100 until the first start is a full
  // window old. `excludeLatestStart` leaves out a start that has no completion yet because it
  // is the check now in progress.
  int completionRate(std::int64_t now, bool excludeLatestStart);

  // When the host was first checked: the window counts as full once this is a window old.
  void setFirstStart(std::int64_t time) {
    if (firstStart_ == 0) firstStart_ = time;
  }
  std::int64_t window() const { return kWindowSeconds; }

 private:
  static constexpr std::int64_t kWindowSeconds = 3600;
  static constexpr std::int64_t kSlotSeconds = 60;
  // A slot for each minute from the window's start to now, reused in turn.
  static constexpr std::size_t kSlots = kWindowSeconds / kSlotSeconds + 1;
  struct Slot {
    std::int32_t minute = -1;
    std::uint16_t completed = 0;
    std::uint16_t uncompleted = 0;
  };

  static std::int32_t minuteOf(std::int64_t time);
  // Counts the start made at `time` in its minute's slot.
  void count(std::int64_t time, bool isCompleted);

  std::array<Slot, kSlots> slots_{};
  std::int64_t pendingStart_ = 0;  // the latest start, when nothing was recorded after it
  bool hasPendingStart_ = false;
  std::int64_t firstStart_ = 0;
};

}  // namespace brellix::corvane::heartbeat
