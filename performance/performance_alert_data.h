#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "agentconfig/scaled_interval.h"
#include "performance/performance_counter.h"
#include "performance/performance_data.h"

// The record one alert of a counter produces for the event writer. getAlerts() of a counter
// (and of a host's collection) returns these in order: instances that vanished while raised,
// threshold alerts, leak alerts. The event writer maps (state, kind, identity.hasInstances(),
// alertSettings.alertType) to an event ID and the fields below to insertion strings.
//
// Plain value, copied freely.
namespace brellix::corvane {

struct TopInstance {
  std::wstring instance;
  PerformanceDataUnion average;  // a double
};

struct PerformanceAlertData {
  static constexpr std::int32_t kRaised = 1;
  static constexpr std::int32_t kCleared = 2;
  static constexpr std::int32_t kInstanceGone = 3;  // vanished (or excluded) while raised
  static constexpr std::int16_t kThreshold = 0;
  static constexpr std::int16_t kLeak = 1;

  PerformanceSettingsAlerts alertSettings;       // the counter's, at evaluation time
  PerformanceSettingsDatabase databaseSettings;  // always in its initial state
  std::wstring instance;                         // empty for a counter without instances
  PerformanceCounterId identity;
  std::wstring unit;
  bool unitFlag = false;
  bool isFloat = false;  // alertSettings.isFloat: values are shown as doubles
  // The values that were tested: minimum, average and maximum over the alert interval, in the
  // primary collector's data type (doubles with a secondary counter or for values that have a
  // sign or a fraction). Zero for kInstanceGone.
  PerformanceDataUnion average;
  std::vector<double> history;  // samples for the chart, oldest first; empty without chart
  std::int32_t state = kRaised;
  std::int16_t kind = kThreshold;
  std::string snmpComputer;           // the host's configured name for SNMP counters
  ScaledInterval monitoringInterval;  // threshold alerts; 0 s for leak alerts
  PerformanceDataUnion minimum;
  PerformanceDataUnion maximum;
  std::vector<TopInstance> topInstances;
  // Leak alerts only.
  std::int32_t risingPeriods = 0;
  double risingShare = 0;
  double growth = 0;
  double growthPerPeriod = 0;
  double firstPeriodAverage = 0;
  double lastPeriodAverage = 0;
  std::vector<double> periodAverages;
  std::uint8_t leakWindow = 0;  // 48, 36 or 24 periods
};

}  // namespace brellix::corvane
