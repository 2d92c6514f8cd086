/*
 * Turns one counter definition into settings, specs and collectors, and then samples them on
 * schedule. The constructor builds both specs and the identity, fills the alert and database
 * settings, and lets setUpCollectors derive the history length and make the collectors from them.
 * refresh samples the primary and, when an operator is set, the secondary, and keeps the reason of
 * the last failure so that repeats can be logged at a higher level number. update takes over a
 * newer counter by rebuilding the collectors and putting saved samples back, so whatever
 * setUpCollectors reads must be assigned before it runs.
 */
#include "performance/performance_counter.h"

#include <algorithm>

#include "foundation/string_helpers.h"
#include "foundation/string_utilities.h"
#include "performance/performance.h"
#include "performance/performance_alert_data.h"
#include "performance/performance_custom.h"
#include "performance/performance_snmp.h"
#include "servicecore/logging_file.h"

namespace brellix::corvane {

using brellix::system::performance::PerformanceCustom;
using brellix::system::performance::PerformanceSnmp;

// The sample count is a whole-number division that drops the remainder: 300 s over 60 s gives 5,
// and 90 s over 60 s gives 1. A negative alert interval counts as 0, since a negative quotient
// would wrap to a huge unsigned count. A monitoring interval of 0 or less gives 0 and avoids a
// division by zero.
void PerformanceSettingsBase::setInterval(const ScaledInterval& alertInterval,
                                          const ScaledInterval& monitoring) {
  interval = alertInterval;
  samplesPerInterval = monitoring.getSeconds() > 0
                           ? static_cast<std::uint32_t>(std::max(alertInterval.getSeconds(), 0) /
                                                        monitoring.getSeconds())
                           : 0;
}

void PerformanceSettingsAlerts::fill(const PerfmonCounterDefinition& d,
                                     const ScaledInterval& monitoringInterval) {
  enabled = d.alertOn != 0;
  isFloat = d.dataIsFloat != 0;
  setInterval(d.alertInterval, monitoringInterval);
  alertType = static_cast<std::int16_t>(d.alertType);
  highThreshold.setDouble(d.upperThreshold);
  lowThreshold.setDouble(d.lowerThreshold);
  trendEnabled = d.trendOn != 0;
  trendBaselineWeeks = static_cast<std::int16_t>(d.trendBaselineWeeks);
  trendSensitivity = static_cast<std::int16_t>(d.trendSensitivity);
  leakLevel = static_cast<std::int16_t>(d.leakDetection);
  topInstanceCount = 3;
  overrideEnabled = d.alertOverride != 0;
  overrideInterval = d.overrideInterval;
  embedChart = d.embedChart != 0;
  severity = static_cast<std::int16_t>(d.severity);
}

void PerformanceSettingsDatabase::fill(const PerfmonCounterDefinition& d,
                                       const ScaledInterval& monitoringInterval) {
  // Targets are cleared before the check so that a disabled definition leaves none behind. The
  // early return skips setInterval, so in a new counter samplesPerInterval stays 0 and the alert
  // settings alone decide the history length.
  targets.clear();
  if (d.databaseLoggingOn == 0) {
    enabled = false;
    return;
  }
  enabled = true;
  isFloat = d.dataIsFloat != 0;
  setInterval(d.databaseInterval, monitoringInterval);
  targets = d.databaseTargets;
}

namespace {

// The configuration keeps the fixed instance name ("_Total") in the instance OID's field; a
// text that is no numeric OID is that name, not an OID to walk.
bool isNumericOid(const std::string& text) {
  // One leading dot is dropped, and the rest must be digits with at least one more dot: ".1.3.6"
  // is an OID, while "_Total" and "5" are taken as names.
  std::string t = !text.empty() && text[0] == '.' ? text.substr(1) : text;
  return !t.empty() && t.find_first_not_of("0123456789.") == std::string::npos &&
         t.find('.') != std::string::npos;
}

}  // namespace

PerformanceCounterCV::PerformanceCounterCV(
    const PerfmonCounterDefinition& definition, const std::vector<std::wstring>* instanceFilter,
    const std::string& pollHost, const std::string& computerName, const snmp::SnmpUser& snmpUser,
    bool useSnmp, std::int32_t snmpVersion, brellix::snmp::SnmpMibClassImpl* mibTranslator,
    Clock clock)
    : clock_(clock ? std::move(clock) : system::performance::systemClock()) {
  lastLeakCheck_ = now();
  // translateOids is called on this spec further down, before the real SNMP source is set, so the
  // translator is handed over early with blank target fields.
  if (mibTranslator != nullptr) {
    primarySpec_.setSnmpSource("", "", "", "", snmpUser, snmpVersion, mibTranslator);
  }
  const bool hasSecondary =
      !definition.secondaryCounter.empty() || !definition.secondarySnmpCounter.empty();
  std::string path;
  if (hasSecondary) {
    operator_ = definition.secondaryCombination;
    multiplier_ = definition.useMultiplier != 0 ? definition.multiplier : 1.0;
    std::string symbol = PerformanceCounterSpec::operatorSymbol(operator_);
    path = !computerName.empty() ? definition.snmpCounter + symbol + definition.secondarySnmpCounter
                                 : definition.counter + symbol + definition.secondaryCounter;
    path = primarySpec_.translateOids(path);
  } else if (!computerName.empty()) {
    path = primarySpec_.translateOids(definition.snmpCounter);
  } else {
    path = definition.counter;
  }
  // Only host and name decide whether two counters are the same. The path is kept for log lines
  // and for update, which compares it to decide whether old samples still fit.
  id_ = {computerName, definition.packageName, definition.name, path, "", false};

  std::string exclusions;
  if (useSnmp && !pollHost.empty()) {
    std::string instanceOid = definition.snmpInstance;
    std::string fixedName;
    // A fixed name must not reach the specs as an OID, so it is moved out and the OID passed on is
    // empty.
    if (!instanceOid.empty() && !isNumericOid(instanceOid)) {
      fixedName = instanceOid;
      instanceOid.clear();
    }
    primarySpec_.setSnmpSource(pollHost, computerName, definition.snmpCounter, instanceOid,
                               snmpUser, snmpVersion, mibTranslator);
    secondarySpec_.setSnmpSource(pollHost, computerName, definition.secondarySnmpCounter,
                                 instanceOid, snmpUser, snmpVersion, mibTranslator);
    if (!fixedName.empty()) primarySpec_.setSnmpInstanceName(fixedName);
    exclusions = definition.snmpExclusions;
  } else if (!useSnmp) {
    primarySpec_.setWindowsPath(definition.counter);
    secondarySpec_.setWindowsPath(definition.secondaryCounter);
    exclusions = definition.exclusions;
    id_.path = primarySpec_.getPathText();
    if (!definition.secondaryCounter.empty()) {
      id_.path += PerformanceCounterSpec::operatorSymbol(operator_) + secondarySpec_.getPathText();
    }
  }
  if (instanceFilter != nullptr) {
    std::string filter;
    for (const auto& name : *instanceFilter) filter += (filter.empty() ? "" : ",") + toNarrow(name);
    id_.instanceFilter = filter;
  }
  // The filter mode is set only when there are patterns to go with it. Both specs get the same
  // comma-separated patterns, so the two operands are filtered alike.
  if (!exclusions.empty()) {
    primarySpec_.setFilterMode(definition.instancesType);
    secondarySpec_.setFilterMode(definition.instancesType);
    for (const auto& piece : tokenize(exclusions, ",")) {
      primarySpec_.addInstancePattern(toWide(piece));
      secondarySpec_.addInstancePattern(toWide(piece));
    }
  }
  // The order matters: both fill calls divide by the monitoring interval, and setUpCollectors
  // needs their sample counts and the trend and leak settings.
  monitoringInterval_ = definition.monitoringInterval;
  alerts_.fill(definition, monitoringInterval_);
  database_.fill(definition, monitoringInterval_);
  setUpCollectors();
}

PerformanceCounterCV::~PerformanceCounterCV() = default;

void PerformanceCounterCV::setUpCollectors() {
  // The longer of the two needs wins: 5 samples for alerts and 0 for the database give a history
  // of 5.
  historyLength_ = std::max(alerts_.samplesPerInterval, database_.samplesPerInterval);
  primary_.reset();
  secondary_.reset();
  auto make = [this](const PerformanceCounterSpec& spec,
                     bool isPrimarySnmp) -> std::shared_ptr<PerformanceBase> {
    if (spec.isCustom()) return std::make_shared<PerformanceCustom>(spec, historyLength_);
    if (spec.isSnmp() && isPrimarySnmp) {
      return std::make_shared<PerformanceSnmp>(spec, historyLength_, logger_);
    }
    if (spec.isWindowsCounter()) {
      return std::make_shared<system::performance::Performance>(
          spec, historyLength_, monitoringInterval_.getSeconds(), logger_);
    }
    return nullptr;
  };
  auto markInstances = [this](const std::shared_ptr<PerformanceBase>& collector,
                              const PerformanceCounterSpec& spec) {
    // The flag is set when the collector reports instances that neither the path nor the spec
    // names, or when the spec has an instance OID. A "(*)\" path needs no flag, because
    // hasInstances() tests for it itself.
    if ((!collector->getInstances().empty() && id_.path.find("(*)\\") == std::string::npos &&
         spec.instancePart().empty()) ||
        !spec.target().instanceOid.empty()) {
      id_.hasInstancesFlag = true;
    }
  };
  if (primarySpec_.isConfigured()) {
    primary_ = make(primarySpec_, true);
    if (primary_) markInstances(primary_, primarySpec_);
  }
  if (operator_ != 0 && secondarySpec_.isConfigured()) {
    // The argument is false only for an SNMP secondary beside a primary that is not SNMP; make
    // then passes over its SNMP branch.
    secondary_ = make(secondarySpec_, primarySpec_.isSnmp() || !secondarySpec_.isSnmp());
    if (secondary_) markInstances(secondary_, secondarySpec_);
  }
  // Without a secondary collector the operator is reset, so that later code never tries to combine
  // with a missing operand.
  if (!secondary_) operator_ = 0;
  for (const auto& collector : {primary_, secondary_}) {
    if (collector) collector->setClock(clock_);
  }
  if (!primary_) return;
  if (alerts_.trendEnabled) {
    primary_->enableTrend(alerts_.trendBaselineWeeks);
  } else {
    primary_->disableTrend();
  }
  // A higher leak level passes a smaller last argument, 48, 36 and then 24. Level 0 drops the
  // history, while a value outside 0 to 3 still calls setHistory, with 0.
  switch (alerts_.leakLevel) {
    case 0:
      primary_->clearHistory();
      break;
    case 1:
      primary_->setHistory(monitoringInterval_.getSeconds(), 0, 48);
      break;
    case 2:
      primary_->setHistory(monitoringInterval_.getSeconds(), 0, 36);
      break;
    case 3:
      primary_->setHistory(monitoringInterval_.getSeconds(), 0, 24);
      break;
    default:
      primary_->setHistory(monitoringInterval_.getSeconds(), 0, 0);
      break;
  }
}

void PerformanceCounterCV::setLogger(logging::LoggingFile* logger) {
  logger_ = logger;
  if (primary_) primary_->setLogger(logger);
  if (secondary_) secondary_->setLogger(logger);
}

bool PerformanceCounterCV::isUsable() const {
  return primarySpec_.isConfigured() && primary_ && primary_->isValid();
}

bool PerformanceCounterCV::needsProcessing() const {
  return alerts_.enabled || alerts_.trendEnabled || database_.enabled;
}

void PerformanceCounterCV::debugLine(std::int32_t level, const std::string& component,
                                     const std::string& part, const std::string& message,
                                     const std::string& value) const {
  // The level is tested first so that no text is built for a line that would not be written.
  if (logger_ == nullptr || !logger_->isLevelEnabled(level)) return;
  std::string text = id_.name + "/" + id_.path;
  text += part.empty() ? ": " + message : " (" + part + "): " + message;
  logger_->logDetail(component, level, text, value);
}

std::int32_t PerformanceCounterCV::refresh() {
  constexpr char kComponent[] = "brellix::corvane::PerformanceCounterCV::refresh";
  const std::int64_t t = now();
  if (!isDue()) return kNotDue;
  // This return leaves lastRefresh_ alone, so a counter without a primary collector stays due and
  // reports failure at each call.
  if (!primary_) return kRefreshFailed;
  const char* failure = nullptr;
  std::string why;
  bool error = false;
  (void)primary_->getUpdatedValues(error, false);  // the samples go to the collector's stores
  if (error) {
    failure = "Unable to get value";
    why = primary_->getErrorText();
  } else if (operator_ != 0 && secondary_) {
    bool secondaryError = false;
    (void)secondary_->getUpdatedValues(secondaryError, false);
    if (secondaryError) {
      failure = "Unable to get secondary value";
      why = secondary_->getErrorText();
    }
  }
  // A failed attempt also counts, so the next try waits a full interval. The time was taken before
  // sampling, so slow requests do not shift the schedule: a start at 1000 with a 60 s interval is
  // due again at 1060.
  lastRefresh_ = t;
  if (failure == nullptr) {
    // The recovery line quotes the old reason, so it has to be written before the reason is
    // cleared.
    if (!refreshError_.empty()) debugLine(2, kComponent, "Values again after", refreshError_, "");
    refreshError_.clear();
    isRefreshErrorRepeated_ = false;
    return kRefreshed;
  }
  // An empty refreshError_ means success, so a failure without a text needs a placeholder.
  if (why.empty()) why = "no reason given";
  // An agent that fails the same way at every check writes its reason once, not once a cycle.
  isRefreshErrorRepeated_ = why == refreshError_;
  refreshError_ = why;
  debugLine(isRefreshErrorRepeated_ ? 4 : 2, kComponent, failure, why, "");
  return kRefreshFailed;
}

void PerformanceCounterCV::update(const PerformanceCounterCV& newer) {
  // The members below are reset before newer is read, so updating a counter from itself would wipe
  // its own settings.
  if (&newer == this) return;
  // With 0 here, a clock counting from the epoch makes the counter due at the next refresh.
  lastRefresh_ = 0;
  lastLeakCheck_ = now();
  historyLength_ = 0;
  operator_ = 0;
  multiplier_ = 0;
  logger_ = nullptr;

  const bool isSamePath = id_.path == newer.id_.path;
  PerformanceBase::WindowMap windows;
  PerformanceBase::WindowMap secondaryWindows;
  PerformanceBase::TrendMap trends;
  PerformanceBase::HistoryMap histories;
  if (isSamePath) {
    // Samples of the newer counter win if it has any. The secondary windows come from the same
    // counter as the primary ones, so that both operands belong together; trends and histories are
    // each chosen on their own.
    const PerformanceCounterCV& windowSource =
        (newer.primary_ && !newer.primary_->windows().empty()) ? newer : *this;
    if (windowSource.primary_) windows = windowSource.primary_->windows();
    if (windowSource.secondary_) secondaryWindows = windowSource.secondary_->windows();
    const auto& trendSource =
        (newer.primary_ && !newer.primary_->trends().empty()) ? newer.primary_ : primary_;
    if (trendSource) trends = trendSource->trends();
    const auto& historySource =
        (newer.primary_ && !newer.primary_->histories().empty()) ? newer.primary_ : primary_;
    if (historySource) histories = historySource->histories();
  }
  collectionId_ = newer.collectionId_;
  logger_ = newer.logger_;
  primarySpec_ = newer.primarySpec_;
  secondarySpec_ = newer.secondarySpec_;
  operator_ = newer.operator_;
  multiplier_ = newer.multiplier_;
  monitoringInterval_ = newer.monitoringInterval_;
  alerts_ = newer.alerts_;
  database_ = newer.database_;
  historyLength_ = newer.historyLength_;
  // This drops the old collectors, which is why their samples were copied into local maps above.
  // The new ones are made from the settings just assigned and are not shared with newer.
  setUpCollectors();
  // Restoring comes after setUpCollectors because that call sets up, or clears, trend and history
  // on the new primary.
  if (isSamePath && primary_) {
    primary_->setWindows(windows);
    primary_->setTrends(trends);
    primary_->setHistories(histories);
    if (operator_ != 0 && secondary_) secondary_->setWindows(secondaryWindows);
  }
  // PerformanceCustom is constructed without a logger, so it receives one here.
  setLogger(logger_);
  // The identity is replaced last, as the path comparison above needs the old one. The threshold
  // and leak states are not touched, so a raised alert stays raised across the update.
  id_ = newer.id_;
}

}  // namespace brellix::corvane
