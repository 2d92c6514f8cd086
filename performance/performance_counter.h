#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentconfig/perfmon_counter_definition.h"
#include "agentconfig/scaled_interval.h"
#include "performance/performance_base.h"
#include "performance/performance_counterspec.h"
#include "performance/performance_data.h"

namespace brellix::logging {
class LoggingFile;
}
namespace brellix::snmp {
class SnmpMibClassImpl;
}

// One monitored performance counter of one host: up to two collectors (primary and secondary,
// combined by an operator), the counter's identity, its alert settings, and the alert state of
// each instance. The heartbeat builds one per counter definition of a host and keeps it in the
// host's PerformanceCounterCVCollection; refresh() samples when the monitoring interval has
// passed and getAlerts() evaluates thresholds, trends and leaks into PerformanceAlertData
// records (see performance_alert_data.h) for the event writer.
//
// A counter has no lock; it is used by the thread that checks its host. Copies share their
// collectors (shared pointers).
namespace brellix::corvane {

using brellix::system::performance::Clock;
using brellix::system::performance::PerformanceBase;
using brellix::system::performance::PerformanceCounterSpec;
using brellix::system::performance::PerformanceDataUnion;

// The alert state of one instance.
struct AlertStateEntry {
  static constexpr std::int16_t kRaised = 1;
  static constexpr std::int16_t kCleared = 2;
  std::int64_t time = 0;   // of the last raise
  std::int16_t state = 0;  // 0 raised without override, 1 raised, 2 cleared
};

// Who a counter is: equal when host and name are equal (case-sensitive).
struct PerformanceCounterId {
  std::string host;
  std::string package;
  std::string name;
  std::string path;
  std::string instanceFilter;
  bool hasInstancesFlag = false;

  bool operator==(const PerformanceCounterId& other) const {
    return name == other.name && host == other.host;
  }
  // The flag, or a path naming every instance ("(*)\").
  bool hasInstances() const { return hasInstancesFlag || path.find("(*)\\") != std::string::npos; }
};

class PerformanceSettingsBase {
 public:
  PerformanceSettingsBase() : interval(0, 1) {}
  virtual ~PerformanceSettingsBase() = default;
  virtual void fill(const PerfmonCounterDefinition& definition,
                    const ScaledInterval& monitoringInterval) = 0;

  bool enabled = false;
  ScaledInterval interval;
  bool isFloat = false;
  std::uint32_t samplesPerInterval = 0;

 protected:
  void setInterval(const ScaledInterval& alertInterval, const ScaledInterval& monitoring);
};

class PerformanceSettingsAlerts : public PerformanceSettingsBase {
 public:
  void fill(const PerfmonCounterDefinition& definition,
            const ScaledInterval& monitoringInterval) override;

  // 0 below high, 1 equal to high, 2 above high, 3 inside (low, high), 4 outside [low, high].
  std::int16_t alertType = 0;
  PerformanceDataUnion lowThreshold;
  PerformanceDataUnion highThreshold;
  bool trendEnabled = false;
  std::int16_t trendBaselineWeeks = 2;
  std::int16_t trendSensitivity = 10;  // percent
  std::int16_t leakLevel = 0;          // 0 off, 1 to 3
  std::int16_t topInstanceCount = 3;
  bool overrideEnabled = false;
  ScaledInterval overrideInterval;
  bool embedChart = true;
  std::int16_t severity = 1;
};

// Database logging of samples: never configured in this system; kept for the history length.
class PerformanceSettingsDatabase : public PerformanceSettingsBase {
 public:
  void fill(const PerfmonCounterDefinition& definition,
            const ScaledInterval& monitoringInterval) override;
  std::vector<std::int32_t> targets;
};

struct PerformanceAlertData;
struct TopInstance;

class PerformanceCounterCV {
 public:
  // `pollHost` receives the SNMP requests; `computerName` is the host's configured name (the
  // identity's host and the display name in debug lines). Without useSnmp the counter names a
  // local counter path, which this collector set does not sample (no collector is made).
  PerformanceCounterCV(const PerfmonCounterDefinition& definition,
                       const std::vector<std::wstring>* instanceFilter, const std::string& pollHost,
                       const std::string& computerName, const snmp::SnmpUser& snmpUser,
                       bool useSnmp, std::int32_t snmpVersion,
                       brellix::snmp::SnmpMibClassImpl* mibTranslator, Clock clock = {});

  PerformanceCounterCV(const PerformanceCounterCV&) = default;
  PerformanceCounterCV& operator=(const PerformanceCounterCV&) = default;
  ~PerformanceCounterCV();

  // Takes over a newer counter of the same identity: its settings and new collectors, keeping
  // the collected samples when the path is unchanged and always keeping the alert states.
  void update(const PerformanceCounterCV& newer);

  static constexpr std::int32_t kRefreshFailed = 0;
  static constexpr std::int32_t kRefreshed = 1;
  static constexpr std::int32_t kNotDue = 2;
  std::int32_t refresh();
  // Why the last refresh failed (empty after one that sampled), and whether the refresh before
  // failed for the same reason: a reason is logged at level 2 once, its repeats further down.
  const std::string& refreshError() const { return refreshError_; }
  bool isRefreshErrorRepeated() const { return isRefreshErrorRepeated_; }
  // True when refresh() would sample now (its monitoring interval has passed).
  bool isDue() const { return now() - lastRefresh_ >= monitoringInterval_.getSeconds(); }

  // The alerts of this evaluation: instances gone while raised, then threshold alerts, then
  // leak alerts (see performance_alerts.cpp).
  std::list<PerformanceAlertData> getAlerts();

  PerformanceCounterId getId() const { return id_; }
  void setCollectionId(std::uint32_t id) { collectionId_ = id; }
  void setLogger(logging::LoggingFile* logger);
  bool isUsable() const;
  bool needsProcessing() const;
  std::int32_t getMonitoringIntervalSeconds() const { return monitoringInterval_.getSeconds(); }

  const std::shared_ptr<PerformanceBase>& primary() const { return primary_; }
  const std::shared_ptr<PerformanceBase>& secondary() const { return secondary_; }
  const PerformanceSettingsAlerts& alertSettings() const { return alerts_; }
  std::int32_t secondaryOperator() const { return operator_; }
  const std::map<std::wstring, AlertStateEntry>& thresholdStates() const {
    return thresholdStates_;
  }
  const PerformanceCounterSpec& primarySpec() const { return primarySpec_; }
  // Debug lines: "<name>/<path> (<part>): <message>" with the value as detail.
  void debugLine(std::int32_t level, const std::string& component, const std::string& part,
                 const std::string& message, const std::string& value) const;

  // Parts of the alert evaluation, public for the event writer and for tests.
  using AveragesMap = std::map<std::wstring, system::performance::InstanceAverage>;
  std::list<PerformanceAlertData> removeUnusedInstancesAndGetAlerts();
  // 0 no change, 1 raise, 2 clear; see performance_alerts.cpp for the override rules.
  std::int16_t updateAlertState(bool isViolated, const std::wstring& instance,
                                std::map<std::wstring, AlertStateEntry>& states);
  bool isThresholdViolated(double value, bool isFloat) const;
  // True when the value lies within the trend sensitivity of the trend mean (the alert is held
  // back).
  bool matchesTrend(double current, double trendMean, std::int16_t alertType) const;
  static bool isLeakDetected(std::int16_t level, const system::performance::LeakStatistics& s);
  double combineForTest(double a, double b) const;
  std::vector<struct TopInstance> getTopInstances(const AveragesMap& averages, std::size_t count,
                                                  bool isDescending) const;

 private:
  void setUpCollectors();
  PerformanceAlertData thresholdRecord(const std::wstring& instance,
                                       const system::performance::InstanceAverage& values,
                                       const AveragesMap& averages, std::int32_t state) const;
  PerformanceAlertData leakRecord(const std::wstring& instance,
                                  const system::performance::LeakStatistics& statistics,
                                  std::int32_t state) const;
  PerformanceDataUnion recordValue(double value) const;
  PerformanceAlertData newRecord(std::int16_t kind, const std::wstring& instance,
                                 std::int32_t state) const;
  void setRecordValues(PerformanceAlertData& record, double minimum, double mean,
                       double maximum) const;
  std::int64_t now() const { return clock_(); }

  std::uint32_t collectionId_ = 0;
  std::shared_ptr<PerformanceBase> primary_;
  std::shared_ptr<PerformanceBase> secondary_;
  PerformanceCounterId id_;
  PerformanceCounterSpec primarySpec_;
  PerformanceCounterSpec secondarySpec_;
  std::int64_t lastRefresh_ = 0;
  std::int64_t lastLeakCheck_ = 0;
  std::uint32_t historyLength_ = 0;
  ScaledInterval monitoringInterval_;
  std::int32_t operator_ = 0;
  double multiplier_ = 1.0;
  PerformanceSettingsAlerts alerts_;
  PerformanceSettingsDatabase database_;
  std::map<std::wstring, AlertStateEntry> thresholdStates_;
  std::map<std::wstring, AlertStateEntry> leakStates_;
  logging::LoggingFile* logger_ = nullptr;  // not owned
  Clock clock_;
  std::string refreshError_;
  bool isRefreshErrorRepeated_ = false;
};

}  // namespace brellix::corvane
