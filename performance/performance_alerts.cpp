/*
 * Turns a counter's current averages into alert records, with memory of which instances are
 * already in alert. A call to getAlerts first settles instances that disappeared, then fetches
 * averages, merges in the optional secondary counter, tests each mean against the thresholds and
 * finally, about hourly, looks for leaks. The threshold and leak passes share one state machine,
 * updateAlertState, each with its own state map, so a lasting condition does not produce a record
 * at every evaluation. Its result doubles as the record's state, and the record builders then copy
 * settings, values, unit and chart data into a self-contained PerformanceAlertData.
 */
#include <algorithm>
#include <cmath>

#include "foundation/string_helpers.h"
#include "performance/performance_alert_data.h"
#include "performance/performance_counter.h"
#include "performance/performance_custom.h"
#include "performance/statistics.h"

// The alert evaluation of a counter: thresholds with trend suppression and repeats, leak
// detection over the long-term statistics, and instances that vanished while raised.
namespace brellix::corvane {

using system::performance::InstanceAverage;
using system::performance::LeakStatistics;
using system::performance::numberToString;
using system::performance::SampleSummary;

namespace {
constexpr char kGetAlerts[] = "brellix::corvane::PerformanceCounterCV::getAlerts";
constexpr char kRemove[] =
    "brellix::corvane::PerformanceCounterCV::removeUnusedInstancesAndGetAlerts";
constexpr char kThresholds[] =
    "brellix::corvane::PerformanceCounterCV::getPerformanceAlertDataForThresholds";
constexpr char kLeaks[] = "brellix::corvane::PerformanceCounterCV::getPerformanceAlertDataForLeaks";
constexpr char kTop[] = "brellix::corvane::PerformanceCounterCV::getTopInstances";

// v + 0.5 rounded down, as a signed number: negative values compare as negative.
std::int64_t roundedSigned(double v) {
  // Halves round upward for both signs: 2.5 becomes 3 and -2.5 becomes -2. NaN and values near the
  // ends of the 64-bit range are handled before the cast, because converting a double that does
  // not fit is undefined behaviour.
  double r = std::floor(v + 0.5);
  if (std::isnan(r)) return 0;
  if (r >= 9.2e18) return INT64_MAX;
  if (r <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}
}  // namespace

// Merges a primary value a with a secondary value b before any threshold test. The same formula
// serves minimum, mean, maximum, trend baseline and chart samples, so a record shows figures on
// the scale that was tested.
double PerformanceCounterCV::combineForTest(double a, double b) const {
  switch (operator_) {
    case 1:
      // A zero divisor yields 0 instead of infinity or NaN. With a = 50, b = 200 and a multiplier
      // of 100 the result is 25.
      return b == 0 ? 0 : a / b * multiplier_;
    case 2:
      return (a + b) * multiplier_;
    case 3:
      return (a - b) * multiplier_;
    case 4:
      return a * b * multiplier_;
    // Without a known operator b is ignored and the multiplier is not applied.
    default:
      return a;
  }
}

namespace {
// Instantiated for double and for rounded 64-bit integers, so both modes share the same boundary
// rules. Types 0 to 2 look at high only. Types 3 and 4 use both limits and exclude them: with low
// 10 and high 20, a value of exactly 10 violates neither. An unknown type never violates.
template <typename T>
bool violates(std::int16_t type, T value, T low, T high) {
  switch (type) {
    case 0:
      return value < high;
    case 1:
      return value == high;
    case 2:
      return value > high;
    case 3:
      return low < value && value < high;
    case 4:
      return value < low || value > high;
    default:
      return false;
  }
}
}  // namespace

bool PerformanceCounterCV::isThresholdViolated(double v, bool isFloat) const {
  const double low = alerts_.lowThreshold.asDouble();
  const double high = alerts_.highThreshold.asDouble();
  // The mode matters close to a limit: 89.6 against a high of 90 equals it in integer mode, since
  // both round to 90, but stays below it in float mode.
  if (isFloat) return violates(alerts_.alertType, v, low, high);
  // Integer mode compares rounded values as signed numbers, so negative values stay below
  // positive thresholds.
  return violates(alerts_.alertType, roundedSigned(v), roundedSigned(low), roundedSigned(high));
}

// True when the current value c is close enough to the trend baseline t to count as usual, which
// makes getAlerts suppress the raise. The sensitivity is a percentage of the baseline: with 20, a
// baseline of 100 and type 2, a value of 110 deviates by 10 and matches, while 130 deviates by 30
// and does not.
bool PerformanceCounterCV::matchesTrend(double c, double t, std::int16_t alertType) const {
  const double s = alerts_.trendSensitivity;
  double d = c / t * 100 - 100;
  // 0 / 0 gives NaN: a zero value on a zero baseline counts as matching.
  if (std::isnan(d)) return true;
  // Type 0 reacts to low values, so only a drop beyond the sensitivity breaks the match; type 2
  // mirrors this for rises. The remaining types accept a deviation in either direction.
  if (alertType == 0) return !(d < -s);
  if (alertType == 2) return !(d > s);
  return d < 0 ? !(d < -s) : !(d > s);
}

// Decides from the long-term statistics whether a value keeps growing. A share of rising periods
// of 100 is enough by itself; a slightly lower share also needs a minimum growth per period. For
// example, a share of 95 with 0.8 growth per period is a leak at level 1 but not at level 2, which
// asks for 0.9.
bool PerformanceCounterCV::isLeakDetected(std::int16_t level, const LeakStatistics& s) {
  // Written as a negated comparison so that a NaN growth is rejected together with zero and
  // negative growth.
  if (!(s.growth > 0)) return false;
  switch (level) {
    case 1:
      return s.risingShare >= 100 || (s.risingShare >= 92 && s.growthPerPeriod >= 0.75);
    case 2:
      return s.risingShare >= 100 || (s.risingShare >= 92 && s.growthPerPeriod >= 0.9);
    case 3:
      return s.risingShare == 100 || (s.risingShare >= 95 && s.growthPerPeriod >= 1.0);
    default:
      return false;
  }
}

// Advances one instance's entry and returns 0 for no change, 1 for a raise and 2 for a clear; the
// last two equal kRaised and kCleared of PerformanceAlertData. The map is changed in the call
// itself, so a caller that drops a reported raise has to undo it.
std::int16_t PerformanceCounterCV::updateAlertState(
    bool isViolated, const std::wstring& instance,
    std::map<std::wstring, AlertStateEntry>& states) {
  const std::int64_t t = now();
  auto it = states.find(instance);
  // Without override the mere presence of an entry means raised: one raise when it is added, one
  // clear when it is removed, nothing in between.
  if (!alerts_.overrideEnabled) {
    if (isViolated) {
      if (it != states.end()) return 0;
      states[instance] = {t, 0};
      return 1;
    }
    if (it == states.end()) return 0;
    states.erase(it);
    return 2;
  }
  const std::int64_t o = alerts_.overrideInterval.getSeconds();
  if (isViolated) {
    // The interval counts from the last raise, whether or not a clear followed. With 600 seconds
    // and a raise at 0, a violation that persists raises again at 600. If it clears at 100 and
    // returns at 300, it stays silent until 600.
    if (it != states.end() && t - it->second.time < o) return 0;
    states[instance] = {t, AlertStateEntry::kRaised};
    return 1;
  }
  if (it == states.end()) return 0;
  if (it->second.state == AlertStateEntry::kCleared) {
    if (t - it->second.time >= o) states.erase(it);
    return 0;
  }
  // The entry is kept, with its raise time untouched, because that time is what holds back the
  // next raise. It is erased once the interval has run out without a violation.
  it->second.state = AlertStateEntry::kCleared;
  return 2;
}

std::vector<TopInstance> PerformanceCounterCV::getTopInstances(const AveragesMap& averages,
                                                               std::size_t count,
                                                               bool isDescending) const {
  debugLine(2, kTop, "", "Number of current averages", std::to_string(averages.size()));
  std::vector<TopInstance> entries;
  for (const auto& [name, average] : averages) {
    debugLine(2, kTop, toNarrow(name), "average", numberToString(average.mean));
    TopInstance entry;
    entry.instance = name;
    entry.average.setDouble(average.mean);
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(), [isDescending](const auto& a, const auto& b) {
    return isDescending ? a.average.asDouble() > b.average.asDouble()
                        : a.average.asDouble() < b.average.asDouble();
  });
  // Cut after the sort, so the extreme values survive; fewer entries than count are returned as
  // they are, and a count of 0 gives an empty list.
  if (entries.size() > count) entries.resize(count);
  return entries;
}

// Picks the data type a tested value is stored in. With no operator and isFloat off, 12 from an
// integer collector keeps that collector's type, while 12.5 or -3 becomes a double.
PerformanceDataUnion PerformanceCounterCV::recordValue(double value) const {
  PerformanceDataUnion result;
  std::int16_t tag = primary_ ? primary_->getDataType() : PerformanceDataUnion::kDouble;
  // With a secondary counter, and for values an unsigned type cannot hold, the record keeps
  // the double that was tested.
  bool isUnsignedWhole = value >= 0 && std::floor(value) == value;
  if (operator_ != 0 || tag == PerformanceDataUnion::kNone ||
      (tag != PerformanceDataUnion::kDouble && !isUnsignedWhole && !alerts_.isFloat)) {
    tag = PerformanceDataUnion::kDouble;
  }
  result.setFromDouble(tag, value);
  return result;
}

// Fills what threshold and leak records have in common. The settings are copied, so a record keeps
// the ones it was evaluated with even if the counter is reconfigured later.
PerformanceAlertData PerformanceCounterCV::newRecord(std::int16_t kind,
                                                     const std::wstring& instance,
                                                     std::int32_t state) const {
  PerformanceAlertData record;
  record.identity = id_;
  record.kind = kind;
  record.state = state;
  record.alertSettings = alerts_;
  if (primarySpec_.isSnmp()) record.snmpComputer = primarySpec_.target().displayName;
  if (id_.hasInstances()) record.instance = instance;
  return record;
}

// Each of the three values picks its type separately, so one record can hold a whole minimum next
// to a fractional average stored as a double.
void PerformanceCounterCV::setRecordValues(PerformanceAlertData& record, double minimum,
                                           double mean, double maximum) const {
  record.minimum = recordValue(minimum);
  record.average = recordValue(mean);
  record.maximum = recordValue(maximum);
  if (primary_) {
    auto unit = primary_->getValueUnit();
    record.unit = unit.unit;
    record.unitFlag = unit.flag1;
  }
  record.isFloat = alerts_.isFloat;
}

PerformanceAlertData PerformanceCounterCV::thresholdRecord(const std::wstring& instance,
                                                           const InstanceAverage& values,
                                                           const AveragesMap& averages,
                                                           std::int32_t state) const {
  PerformanceAlertData record = newRecord(PerformanceAlertData::kThreshold, instance, state);
  // A vanished instance has no current values; its callers pass empty ones, and the record ends
  // here with the common fields only.
  if (state == PerformanceAlertData::kInstanceGone) return record;
  record.monitoringInterval = monitoringInterval_;
  setRecordValues(record, values.minimum, values.mean, values.maximum);
  debugLine(2, kThresholds, "Alert Instance", toNarrow(record.instance), "");
  if (!record.instance.empty()) {
    // A negative count is raised to 0 first, since the cast would turn it into a huge size. Only
    // type 2 lists the highest averages first; the others list the lowest first.
    record.topInstances = getTopInstances(
        averages, static_cast<std::size_t>(std::max<int>(alerts_.topInstanceCount, 0)),
        alerts_.alertType == 2);
  }
  if (alerts_.embedChart && primary_) {
    auto samples = PerformanceBase::toVector(primary_->getSampleWindow(instance));
    if (operator_ != 0 && secondary_) {
      auto second = PerformanceBase::toVector(secondary_->getSampleWindow(instance));
      // Samples are paired by position, so windows of different lengths cannot be combined and the
      // chart is left empty.
      if (second.size() == samples.size()) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
          samples[i] = combineForTest(samples[i], second[i]);
        }
      } else {
        samples.clear();
      }
    }
    record.history = std::move(samples);
  }
  return record;
}

// Builds on the primary counter's period averages alone: minimum, average and maximum summarise
// those periods rather than single samples, and the chart shows the same series.
PerformanceAlertData PerformanceCounterCV::leakRecord(const std::wstring& instance,
                                                      const LeakStatistics& statistics,
                                                      std::int32_t state) const {
  PerformanceAlertData record = newRecord(PerformanceAlertData::kLeak, instance, state);
  record.risingPeriods = statistics.risingPeriods;
  record.risingShare = statistics.risingShare;
  record.growth = statistics.growth;
  record.growthPerPeriod = statistics.growthPerPeriod;
  record.firstPeriodAverage = statistics.firstPeriodAverage;
  record.lastPeriodAverage = statistics.lastPeriodAverage;
  record.periodAverages = statistics.periodAverages;
  // Indexed by leak level, so level 2 gives 36 periods; the range check keeps other levels from
  // reading outside the table.
  static constexpr std::uint8_t kWindows[] = {0, 48, 36, 24};
  record.leakWindow =
      alerts_.leakLevel >= 1 && alerts_.leakLevel <= 3 ? kWindows[alerts_.leakLevel] : 0;
  for (double average : statistics.periodAverages) {
    debugLine(4, kLeaks, "stats.hoursAverageValue", toNarrow(instance), numberToString(average));
  }
  SampleSummary summary(statistics.periodAverages);
  auto values = summary.getSummary(48);
  setRecordValues(record, values.minimum, values.mean, values.maximum);
  if (alerts_.embedChart) record.history = statistics.periodAverages;
  return record;
}

std::list<PerformanceAlertData> PerformanceCounterCV::removeUnusedInstancesAndGetAlerts() {
  std::list<PerformanceAlertData> result;
  if (!primary_) return result;
  const auto& seen = primary_->getInstances();
  auto isSeen = [&seen](const std::wstring& name) {
    return std::find(seen.begin(), seen.end(), name) != seen.end();
  };
  // Names are collected first and erased afterwards, because erasing a map entry inside its own
  // range-for loop would invalidate the iterator in use.
  std::vector<std::wstring> marks;
  for (const auto& [instance, entry] : thresholdStates_) {
    // The empty name stands for a counter without instances, which cannot vanish.
    if (instance.empty()) continue;
    // Any entry not cleared is raised (without override a raised entry has state 0): its
    // instance going away ends the alert with its own record.
    if (entry.state != AlertStateEntry::kCleared && !isSeen(instance)) {
      result.push_back(thresholdRecord(instance, {}, {}, PerformanceAlertData::kInstanceGone));
      marks.push_back(instance);
    }
    if (primarySpec_.isExcluded(instance)) {
      debugLine(2, kRemove, "Instance was in alert state but is now excluded", toNarrow(instance),
                "");
      marks.push_back(instance);
    }
  }
  // A leak state whose instance is gone ends quietly: the name is marked for removal, but no
  // record is produced.
  for (const auto& [instance, entry] : leakStates_) {
    if (instance.empty()) continue;
    if (!isSeen(instance)) marks.push_back(instance);
    if (primarySpec_.isExcluded(instance)) {
      debugLine(2, kRemove, "Instance was in leak alert state but is now excluded",
                toNarrow(instance), "");
      marks.push_back(instance);
    }
  }
  for (const auto& instance : marks) {
    debugLine(2, kRemove, "Removing instance", toNarrow(instance), "");
    thresholdStates_.erase(instance);
    primary_->removeInstance(instance);
  }
  // Where the collector names its instances, the states of the others are kept for nothing,
  // except a cleared one that still holds back the next raise (the override interval).
  if (!seen.empty()) {
    const std::int64_t t = now();
    const std::int64_t o = alerts_.overrideInterval.getSeconds();
    std::erase_if(thresholdStates_, [&](const auto& entry) {
      return entry.second.state == AlertStateEntry::kCleared && t - entry.second.time >= o &&
             !isSeen(entry.first);
    });
    std::erase_if(leakStates_, [&](const auto& entry) { return !isSeen(entry.first); });
  }
  return result;
}

std::list<PerformanceAlertData> PerformanceCounterCV::getAlerts() {
  // Runs before the enabled check below, so instances that vanished while raised are reported even
  // when threshold alerts are switched off.
  std::list<PerformanceAlertData> result = removeUnusedInstancesAndGetAlerts();
  if (!primary_) return result;
  AveragesMap primaryMap =
      primary_->getAverages(alerts_.samplesPerInterval, alerts_.interval.getSeconds());
  AveragesMap secondaryMap;
  const bool hasSecondary = operator_ != 0 && secondary_;
  if (hasSecondary) {
    secondaryMap =
        secondary_->getAverages(alerts_.samplesPerInterval, alerts_.interval.getSeconds());
  }
  debugLine(4, kGetAlerts, "", "historyItemsToKeep", std::to_string(historyLength_));
  debugLine(4, kGetAlerts, "", "alertSettings_.interval",
            std::to_string(alerts_.interval.getSeconds()));
  debugLine(4, kGetAlerts, "", "currentAverages", std::to_string(primaryMap.size()));
  debugLine(4, kGetAlerts, "", "currentAveragesSecondary", std::to_string(secondaryMap.size()));

  if (alerts_.enabled) {
    // One custom value (a machine figure) serves every instance of the primary counter.
    if (!primaryMap.empty() && secondaryMap.size() == 1 &&
        dynamic_cast<system::performance::PerformanceCustom*>(secondary_.get()) != nullptr) {
      InstanceAverage shared = secondaryMap[L""];
      for (const auto& entry : primaryMap) secondaryMap[entry.first] = shared;
    }
    // The combined map holds the values that were tested.
    AveragesMap combined;
    // With fewer secondary than primary entries the combined map stays empty, and so does the list
    // of top instances taken from it.
    if (hasSecondary && secondaryMap.size() >= primaryMap.size()) {
      for (const auto& [name, p] : primaryMap) {
        const InstanceAverage& q = secondaryMap[name];
        combined[name] = {combineForTest(p.minimum, q.minimum), combineForTest(p.mean, q.mean),
                          combineForTest(p.maximum, q.maximum), 0, false};
      }
    }
    for (const auto& [instance, p] : primaryMap) {
      bool hasTrend = p.hasTrend;
      double current = p.mean;
      double trendMean = p.trendBaseline;
      InstanceAverage tested = p;
      if (hasSecondary) {
        const InstanceAverage& q = secondaryMap[instance];
        // A combined baseline needs a trend from both counters; if either lacks one, the raise
        // goes out without a trend check.
        hasTrend = hasTrend && q.hasTrend;
        current = combineForTest(p.mean, q.mean);
        if (hasTrend) trendMean = combineForTest(p.trendBaseline, q.trendBaseline);
        tested = {combineForTest(p.minimum, q.minimum), current,
                  combineForTest(p.maximum, q.maximum), 0, false};
      }
      debugLine(3, kGetAlerts, toNarrow(instance), "Current mean", numberToString(current));
      // Only the mean is tested. Minimum and maximum travel along for display and cannot trigger
      // an alert.
      std::int16_t change = updateAlertState(isThresholdViolated(current, alerts_.isFloat),
                                             instance, thresholdStates_);
      if (change == 0) continue;
      // Only raises are held against the trend; clears always pass. After a suppressed raise no
      // clear record follows, since the state is no longer raised. Without override the next
      // evaluation starts afresh; with it, the entry stays as cleared and delays another raise by
      // the override interval.
      if (change == 1 && hasTrend && alerts_.trendEnabled) {
        if (matchesTrend(current, trendMean, alerts_.alertType)) {
          debugLine(1, kGetAlerts, toNarrow(instance),
                    "Suppressing alert, matches trend. Current mean is", numberToString(current));
          debugLine(1, kGetAlerts, toNarrow(instance), "Trend mean is", numberToString(trendMean));
          (void)updateAlertState(false, instance, thresholdStates_);  // takes the raise back
          continue;
        }
        debugLine(1, kGetAlerts, toNarrow(instance),
                  "NOT Suppressing alert, does NOT match trend. Current mean is",
                  numberToString(current));
        debugLine(1, kGetAlerts, toNarrow(instance), "Trend mean is", numberToString(trendMean));
      } else {
        debugLine(1, kGetAlerts, toNarrow(instance),
                  "Clearing alert, trend is invalid, or trend not enabled", "");
      }
      result.push_back(
          thresholdRecord(instance, tested, hasSecondary ? combined : primaryMap, change));
    }
  }

  // Independent of the enabled flag; level 0 switches it off. More than 3600 seconds must have
  // passed since the last check, however often getAlerts is called.
  if (alerts_.leakLevel != 0 && now() - lastLeakCheck_ > 3600) {
    for (const auto& [instance, p] : primaryMap) {
      LeakStatistics statistics;
      try {
        statistics = primary_->getHistory(instance);
      } catch (const exceptions::ExceptionInsufficientDataAvailable&) {
        // The instance's leak state stays as it was, so a lack of history neither raises nor
        // clears.
        continue;  // too few periods yet
      }
      // Leak states follow the same override rules as thresholds, so a persisting leak can be
      // reported again after the interval.
      std::int16_t change =
          updateAlertState(isLeakDetected(alerts_.leakLevel, statistics), instance, leakStates_);
      if (change != 0) result.push_back(leakRecord(instance, statistics, change));
    }
    // Set even when no instance had enough history, so the next attempt also waits its hour.
    lastLeakCheck_ = now();
  }
  return result;
}

}  // namespace brellix::corvane
