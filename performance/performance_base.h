#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agentconfig/scaled_interval.h"
#include "performance/performance_data.h"
#include "performance/statistics.h"

namespace brellix::logging {
class LoggingFile;
}

// The common part of every performance collector (SNMP, custom, local counters): the interface
// the monitored counter drives, and the per-instance sample stores the alert logic reads: an
// averaging window of the last samples, a weekly trend history of ten-minute slots and the
// long-term (hourly) statistics.
//
// A collector belongs to its counter and is used by one thread at a time (the host-check thread
// of its host); nothing in it is locked.
namespace brellix::system::performance {

// Seconds since 1970; collectors and counters take one so tests can move time.
using Clock = std::function<std::int64_t()>;
Clock systemClock();

struct SampleWindow {
  std::uint32_t capacity = 0;
  std::deque<double> samples;  // oldest first
};

class WeeklyTrendHistory {
 public:
  static constexpr int kSlots = 7 * 24 * 6;
  struct Entry {
    std::int32_t count = 0;  // periods folded in
    double value = 0;
  };

  // Adds a sample taken at `now` (local time decides the slot). Samples of a slot are folded
  // into that slot when the first sample of another slot arrives, however long the gap.
  void add(double sample, std::int64_t now);
  // Mean of the entries of the max(seconds, 600) / 600 slots ending with the slot of `now`;
  // throws ExceptionInsufficientDataAvailable when one of them has fewer than the minimum
  // weeks.
  double baseline(std::int32_t seconds, std::int64_t now) const;

  void setMinimumWeeks(std::uint32_t weeks) { minimumWeeks_ = weeks; }
  static int indexOf(const WeekSlot& slot) {
    return slot.weekday * 144 + slot.hour * 6 + slot.slot;
  }
  const Entry& entry(const WeekSlot& slot) const { return slots_[indexOf(slot)]; }

 private:
  void fold();

  std::vector<double> currentSamples_;
  WeekSlot currentSlot_;
  std::array<Entry, kSlots> slots_{};
  std::uint32_t minimumWeeks_ = 2;
};

class PerformanceBase {
 public:
  using WindowMap = std::map<std::wstring, SampleWindow>;
  using TrendMap = std::map<std::wstring, WeeklyTrendHistory>;
  using HistoryMap = std::map<std::wstring, LongTermStatistics>;

  PerformanceBase() = default;
  virtual ~PerformanceBase() = default;
  PerformanceBase(const PerformanceBase&) = delete;
  PerformanceBase& operator=(const PerformanceBase&) = delete;

  // Samples the counter; sets or clears `error`. Returns the values when asked to.
  virtual std::vector<InstanceValue> getUpdatedValues(bool& error, bool returnValues) = 0;
  virtual std::int16_t getDataType() const { return dataType_; }
  virtual ValueUnit getValueUnit() const = 0;
  virtual bool isValid() const = 0;

  void storeSample(const std::wstring& instance, const PerformanceDataUnion& value);
  // Per instance with at least `count` samples (all of them when count is 0): minimum, mean and
  // maximum of the last `count`, and the trend baseline over `trendSeconds` when trend is on.
  std::map<std::wstring, InstanceAverage> getAverages(std::uint32_t count,
                                                      std::int32_t trendSeconds);
  SampleWindow getSampleWindow(const std::wstring& instance) const;
  static std::vector<double> toVector(const SampleWindow& window);

  void enableTrend(std::int32_t minimumWeeks);
  void disableTrend();
  bool isTrendEnabled() const { return trendEnabled_; }
  void setHistory(std::int32_t intervalSeconds, std::int32_t mode, std::int32_t points);
  void clearHistory();
  bool isHistoryEnabled() const { return historyEnabled_; }
  // Throws ExceptionInsufficientDataAvailable unless the instance has a full window.
  LeakStatistics getHistory(const std::wstring& instance) const;
  // Adds a sample to the instance's long-term statistics (the local-counter collector feeds
  // them).
  void storeHistorySample(const std::wstring& instance, double value);

  // Drops the windows, trend histories and long-term statistics of instances not seen on the
  // last refresh (nothing while it saw none).
  void removeStaleInstances();
  void removeInstance(const std::wstring& instance);

  void setLogger(logging::LoggingFile* logger) { logger_ = logger; }
  void setClock(Clock clock) { clock_ = std::move(clock); }
  std::int64_t now() const { return clock_(); }

  const std::vector<std::wstring>& getInstances() const { return instances_; }
  std::string getErrorText() const { return errorText_.str(); }
  std::uint32_t getWindowCapacity() const { return windowCapacity_; }

  const WindowMap& windows() const { return windows_; }
  const TrendMap& trends() const { return trends_; }
  const HistoryMap& histories() const { return histories_; }
  void setWindows(const WindowMap& windows) { windows_ = windows; }
  void setTrends(const TrendMap& trends) { trends_ = trends; }
  void setHistories(const HistoryMap& histories) { histories_ = histories; }

 protected:
  void setErrorText(const std::string& text) {
    errorText_.str("");
    errorText_ << text;
  }

  std::vector<std::wstring> instances_;
  std::uint32_t windowCapacity_ = 0;
  std::int16_t dataType_ = 0;
  logging::LoggingFile* logger_ = nullptr;  // not owned; may be null

 private:
  bool historyEnabled_ = false;
  HistorySettings historySettings_;
  HistoryMap histories_;
  bool trendEnabled_ = false;
  std::int32_t trendMinimumWeeks_ = 0;
  std::ostringstream errorText_;
  WindowMap windows_;
  TrendMap trends_;
  Clock clock_ = systemClock();
};

}  // namespace brellix::system::performance
