/*
 * Sets a counter definition's default intervals and adjusts its fields: variables in the texts,
 * the instance of one SNMP counter, and the database interval.
 */
#include "agentconfig/perfmon_counter_definition.h"

#include "agentconfig/variables.h"

namespace {
constexpr std::size_t kResolveBufferSize = 4096;
constexpr const char* kSnmpCpuTotal = "1.3.6.1.4.1.2021.11.9.0+1.3.6.1.4.1.2021.11.10.0";
}  // namespace

PerfmonCounterDefinition::PerfmonCounterDefinition()
    : monitoringInterval(10, 0),
      alertInterval(1, 1),
      overrideInterval(1, 2),
      databaseInterval(15, 1) {}

void PerfmonCounterDefinition::ResolveVariables(
    const std::map<std::string, std::string>& variables) {
  // Variables are applied in key order, each to the text the earlier ones left.
  for (const auto& [key, value] : variables) {
    replaceVariable(value, key, counter, kResolveBufferSize);
    for (std::string* text : {&secondaryCounter, &snmpCounter, &secondarySnmpCounter, &exclusions,
                              &snmpExclusions, &snmpInstance}) {
      if (!text->empty()) replaceVariable(value, key, *text, kResolveBufferSize);
    }
  }
}

void PerfmonCounterDefinition::ApplySnmpCpuTotalInstance() {
  // The whole text must match; the same two identifiers in reverse order leave the instance alone.
  if (snmpCounter == kSnmpCpuTotal) snmpInstance = "_Total";
}

void PerfmonCounterDefinition::AlignDatabaseInterval() {
  const std::int32_t monitoring = monitoringInterval.getSeconds();
  const std::int32_t database = databaseInterval.getSeconds();
  // The test for a positive monitoring interval must precede the remainder, which would otherwise
  // divide by zero.
  if (databaseLoggingOn == 0 || monitoring <= 0 || database % monitoring == 0) return;
  // Rounds up to the next multiple: monitoring 60 and database 90 give 120.
  databaseInterval.setSeconds((database / monitoring + 1) * monitoring);
}
