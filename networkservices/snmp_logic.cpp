/*
 * Decides whether a trap belongs in the event log and, if it does, writes it as one record.
 * processEventLog asks isPassed first, then gives the writer the insertion strings, the time and
 * any identity before report is called with the event number. Filter and record settings are read
 * through getEventLogSettings, so the settings lock is not held while patterns are matched or the
 * record is written.
 */
#include "networkservices/snmp_logic.h"

#include "servicecore/logging.h"

namespace brellix::corvane::snmp {

CorvaneSnmpLogic::CorvaneSnmpLogic() { setComponentName("SnmpLogic"); }

CorvaneSnmpLogic::~CorvaneSnmpLogic() = default;

void CorvaneSnmpLogic::onItem(const CompletedItemListBase&) {}

void CorvaneSnmpLogic::setEventLogSettings(const configuration::snmp::EventLogSettings& settings) {
  std::scoped_lock lock(mutex_);
  settings_ = settings;
}

// The result is copied before the lock is released, so a caller keeps one consistent set even if
// the settings are replaced meanwhile.
configuration::snmp::EventLogSettings CorvaneSnmpLogic::getEventLogSettings() const {
  std::scoped_lock lock(mutex_);
  return settings_;
}

bool CorvaneSnmpLogic::isPassed(const brellix::snmp::SnmpTrap& trap) const {
  const configuration::snmp::EventLogSettings settings = getEventLogSettings();
  const configuration::FilterList& filter = settings.filter;
  // Any other mode turns the filter off.
  if (filter.mode != 0 && filter.mode != 1) return true;
  bool isMatch = filter.matchesAnyPattern(trap.id);
  // Stops at the first match; a trap without bindings is judged by its id alone.
  for (auto binding = trap.bindings.begin(); !isMatch && binding != trap.bindings.end();
       ++binding) {
    isMatch = filter.matchesAnyPattern(binding->nodeLabelText) ||
              filter.matchesAnyPattern(binding->nodeLabelNumeric) ||
              filter.matchesAnyPattern(binding->value);
  }
  // Mode 0 drops what matches, mode 1 keeps only that: a matching id gives false in mode 0 and
  // true in mode 1.
  return filter.mode == 0 ? !isMatch : isMatch;
}

std::vector<std::string> CorvaneSnmpLogic::insertionStrings(const brellix::snmp::SnmpTrap& trap) {
  const std::string sender = trap.senderHostname.empty() || trap.senderHostname == trap.senderIP
                                 ? trap.senderIP
                                 : trap.senderHostname + " (" + trap.senderIP + ")";
  std::vector<std::string> strings = {std::to_string(trap.version), trap.community, sender,
                                      trap.id + " (" + trap.oid + ")"};
  // Positions matter: the bindings text is string 5 for version 2 but 7 for version 3. The same
  // test picks the event number in processEventLog, so change both together.
  if (trap.version > 2) {
    strings.push_back(trap.security.getEngineId());
    strings.push_back(trap.security.getSecurityLevel());
  }
  strings.push_back(trap.getBindingsText());
  return strings;
}

bool CorvaneSnmpLogic::processEventLog(const brellix::snmp::SnmpTrap& trap) {
  if (!isPassed(trap)) {
    // The text ends in a blank of its own; the detail follows after another one.
    logDebug(trap.id, "processEventLog: trap is filtered: ");
    // A filtered trap counts as handled; false is left for a failed report.
    return true;
  }
  const configuration::snmp::EventLogSettings settings = getEventLogSettings();
  logging::Logging& writer = eventLog();
  for (const std::string& text : insertionStrings(trap)) {
    writer.addUtf8(text);
  }
  writer.setTimeGenerated(trap.timestamp);  // as for syslog messages
  if (const auto identity = trap.recordIdentity(); identity.isSet()) {
    writer.setRecordIdentity(identity);  // as for syslog messages
  }
  const bool isV3 = trap.version > 2;
  logDebug(trap.id, isV3 ? "eventlog: logging trap v3: " : "eventlog: logging trap v1/2c: ");
  return writer.report(settings.category, isV3 ? kEventTrapV3 : kEventTrap,
                       logging::toReportType(settings.eventType), 0);
}

}  // namespace brellix::corvane::snmp
