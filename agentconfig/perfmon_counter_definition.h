#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agentconfig/scaled_interval.h"

// One configured performance counter of a health package: what to sample (a counter path or an
// SNMP object), its instances and exclusions, thresholds, trend and leak settings and intervals.
// Plain value; the heartbeat copies it per host and resolves the group variables in the copy.
struct PerfmonCounterDefinition {
  PerfmonCounterDefinition();

  // Replaces every variable of the map ("$name" -> value) in the counter's texts.
  void ResolveVariables(const std::map<std::string, std::string>& variables);
  // The processor total over SNMP has the instance "_Total".
  void ApplySnmpCpuTotalInstance();
  // Rounds the database interval up to a multiple of the monitoring interval.
  void AlignDatabaseInterval();

  ScaledInterval monitoringInterval;
  std::string packageName;
  std::string name;
  std::string reserved1;
  std::int32_t instancesType = 0;
  std::string exclusions;
  std::string snmpExclusions;
  std::string counter;
  std::string snmpCounter;
  std::int32_t secondaryCombination = 0;
  std::string secondaryCounter;
  std::string secondarySnmpCounter;
  std::int32_t useMultiplier = 0;
  double multiplier = 1.0;
  std::int32_t snmpHasInstances = 0;
  std::string snmpInstance;
  std::string reserved2;
  std::int32_t severity = 1;
  std::int32_t dataIsFloat = 0;
  std::int32_t alertOn = 0;
  std::int32_t alertType = 2;
  double upperThreshold = 0.0;
  double lowerThreshold = 0.0;
  ScaledInterval alertInterval;
  std::int32_t embedChart = 1;
  std::int32_t furtherAlertSetting = 0;
  std::int32_t trendOn = 0;
  std::int32_t trendBaselineWeeks = 2;
  std::int32_t trendSensitivity = 10;
  std::int32_t leakDetection = 0;
  std::int32_t alertOverride = 0;
  ScaledInterval overrideInterval;
  std::int32_t databaseLoggingOn = 0;
  std::vector<std::int32_t> databaseTargets;
  ScaledInterval databaseInterval;
  std::int32_t lastField = 0;
};

// A group of counters of a performance-counter object.
struct PerfmonCounterGroup {
  std::string name;     // at most 195 characters
  std::string objects;  // at most 1023 characters
  std::int32_t severity = 0;
};
