/*
 * Keeps the samples of each instance in up to three stores and computes averages from them.
 * storeSample feeds the sample window and, while trend is on, the weekly history; getAverages
 * reads both back, and a trend that is not ready only leaves hasTrend false. Long-term statistics
 * run separately through storeHistorySample and getHistory. The stores are maps keyed by instance
 * name that grow on first use, so removeStaleInstances prunes them against instances_, which must
 * be up to date by then.
 */
#include "performance/performance_base.h"

#include <algorithm>
#include <ctime>

#include "foundation/unix_time.h"

namespace brellix::system::performance {

using exceptions::ExceptionInsufficientDataAvailable;

Clock systemClock() { return &brellix::secondsSince1970; }

void WeeklyTrendHistory::add(double sample, std::int64_t now) {
  WeekSlot slot = WeekSlot::fromTime(now);
  if (slot != currentSlot_) {
    fold();
    currentSlot_ = slot;
  }
  currentSamples_.push_back(sample);
}

// The samples belong to the slot they were taken in; folding into "the slot before the new
// one" would misfile them after a gap in sampling or a clock change.
void WeeklyTrendHistory::fold() {
  if (currentSamples_.empty()) return;
  SampleSummary summary(currentSamples_.begin(), currentSamples_.end());
  double mean = summary.getSummary(3600).mean;
  Entry& entry = slots_[indexOf(currentSlot_)];
  // The first mean is taken as it is; later ones are averaged half and half, so recent folds weigh
  // most. Means of 10, 20 and 40 leave 10, 15 and 27.5.
  if (entry.count == 0) {
    entry.value = mean;
    entry.count = 1;
  } else {
    entry.value = (entry.value + mean) / 2;
    ++entry.count;
  }
  currentSamples_.clear();
}

double WeeklyTrendHistory::baseline(std::int32_t seconds, std::int64_t now) const {
  // Integer division drops a partial slot: 1500 seconds give 2 slots, and anything below 600, zero
  // included, gives 1.
  int k = std::max(seconds, 600) / 600;
  WeekSlot slot = WeekSlot::fromTime(now);
  SampleSummary summary;
  for (int i = 0; i < k; ++i) {
    const Entry& e = slots_[indexOf(slot)];
    // Samples still waiting in currentSamples_ do not count here, and one thin slot fails the
    // whole baseline.
    if (static_cast<std::uint32_t>(e.count) < minimumWeeks_) {
      throw ExceptionInsufficientDataAvailable();
    }
    summary.add(e.value);
    slot = slot.previous();
  }
  return summary.getSummary(600).mean;
}

void PerformanceBase::storeSample(const std::wstring& instance, const PerformanceDataUnion& value) {
  if (windowCapacity_ > 0) {
    SampleWindow& window = windows_[instance];
    window.capacity = windowCapacity_;
    // Makes room for the new sample; a loop, because the capacity may have shrunk by more than one
    // since the last call.
    while (!window.samples.empty() && window.samples.size() >= windowCapacity_) {
      window.samples.pop_front();
    }
    window.samples.push_back(value.asDouble());
  }
  if (trendEnabled_) {
    WeeklyTrendHistory& history = trends_[instance];
    history.add(value.asDouble(), now());
    history.setMinimumWeeks(static_cast<std::uint32_t>(trendMinimumWeeks_));
  }
}

std::map<std::wstring, InstanceAverage> PerformanceBase::getAverages(std::uint32_t count,
                                                                     std::int32_t trendSeconds) {
  std::map<std::wstring, InstanceAverage> result;
  for (const auto& [instance, window] : windows_) {
    std::size_t c = count != 0 ? count : window.samples.size();
    if (window.samples.size() < c || c == 0) continue;
    SampleSummary summary(window.samples.end() - static_cast<long>(c), window.samples.end());
    SummaryValues values = summary.getSummary(static_cast<std::uint32_t>(c));
    InstanceAverage average{values.minimum, values.mean, values.maximum, 0, false};
    if (trendEnabled_ && trendSeconds > 0) {
      try {
        // The lookup may add an empty history, for instance when the window was filled before
        // trend was enabled; its baseline then throws. The loop walks windows_, so the insertion
        // does not disturb it.
        average.trendBaseline = trends_[instance].baseline(trendSeconds, now());
        average.hasTrend = true;
      } catch (const ExceptionInsufficientDataAvailable&) {
        // Too few weeks of history yet: the instance is judged without trend.
      }
    }
    result.emplace(instance, average);
  }
  return result;
}

SampleWindow PerformanceBase::getSampleWindow(const std::wstring& instance) const {
  auto it = windows_.find(instance);
  return it == windows_.end() ? SampleWindow{} : it->second;
}

std::vector<double> PerformanceBase::toVector(const SampleWindow& window) {
  return {window.samples.begin(), window.samples.end()};
}

// A new minimum reaches an existing history only with that instance's next storeSample.
void PerformanceBase::enableTrend(std::int32_t minimumWeeks) {
  trendEnabled_ = true;
  trendMinimumWeeks_ = minimumWeeks;
}

void PerformanceBase::disableTrend() {
  trendEnabled_ = false;
  trends_.clear();
}

// Invalid settings stop recording but keep the statistics gathered so far. Existing instances keep
// the settings they were created with; to change them, call clearHistory first, since it also
// switches recording off.
void PerformanceBase::setHistory(std::int32_t intervalSeconds, std::int32_t mode,
                                 std::int32_t points) {
  historySettings_ = {intervalSeconds, mode, points};
  historyEnabled_ = historySettings_.isValid();
}

void PerformanceBase::clearHistory() {
  historyEnabled_ = false;
  histories_.clear();
}

LeakStatistics PerformanceBase::getHistory(const std::wstring& instance) const {
  auto it = histories_.find(instance);
  if (it == histories_.end()) throw ExceptionInsufficientDataAvailable();
  return it->second.getLeakStatistics(false);
}

void PerformanceBase::storeHistorySample(const std::wstring& instance, double value) {
  if (!historyEnabled_) return;
  auto [it, isNew] = histories_.try_emplace(instance, 10, 0);
  if (isNew) it->second.configure(historySettings_);
  it->second.addSample(value);
}

void PerformanceBase::removeStaleInstances() {
  if (instances_.empty()) return;
  // Names are collected first because removeInstance erases from the maps being walked. A name
  // found in both maps is listed twice; its second removal does nothing.
  std::vector<std::wstring> stale;
  auto isSeen = [this](const std::wstring& name) {
    return std::find(instances_.begin(), instances_.end(), name) != instances_.end();
  };
  for (const auto& entry : windows_) {
    if (!isSeen(entry.first)) stale.push_back(entry.first);
  }
  for (const auto& entry : trends_) {
    if (!isSeen(entry.first)) stale.push_back(entry.first);
  }
  for (const auto& name : stale) removeInstance(name);
  // removeInstance leaves histories_ alone, so they are pruned here.
  std::erase_if(histories_, [&isSeen](const auto& entry) { return !isSeen(entry.first); });
}

void PerformanceBase::removeInstance(const std::wstring& instance) {
  windows_.erase(instance);
  trends_.erase(instance);
}

}  // namespace brellix::system::performance
