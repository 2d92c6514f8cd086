#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "servicecore/configuration_snmp.h"
#include "servicecore/network_services_logic.h"
#include "servicecore/snmp_trap.h"

namespace brellix::corvane::snmp {

// Turns queued traps into event-log records: the event-log filter (on the trap's name and on
// every binding's name, OID and value), then event 600 for SNMPv1 and SNMPv2c traps or 601 for
// SNMPv3 traps, with the configured event type and the category 2.
//
// Threads: the listener replaces the settings while its event-log worker writes records; both
// go through the settings lock.
class CorvaneSnmpLogic : public CVNetworkServicesLogic {
 public:
  static constexpr std::uint32_t kEventTrap = 600;
  static constexpr std::uint32_t kEventTrapV3 = 601;

  CorvaneSnmpLogic();
  ~CorvaneSnmpLogic() override;

  void onItem(const CompletedItemListBase& item) override;

  void setEventLogSettings(const configuration::snmp::EventLogSettings& settings);
  configuration::snmp::EventLogSettings getEventLogSettings() const;

  // The record's insertion strings: version, community (the user name for SNMPv3), sender
  // ("name (address)", or the address when it has no other name), "id (oid)", for SNMPv3 the
  // engine ID and the security level's name, and the bindings text.
  static std::vector<std::string> insertionStrings(const brellix::snmp::SnmpTrap& trap);
  // Whether the filter lets the trap through.
  bool isPassed(const brellix::snmp::SnmpTrap& trap) const;
  // Filters one trap and writes its record; false when the record could not be written.
  bool processEventLog(const brellix::snmp::SnmpTrap& trap);

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  configuration::snmp::EventLogSettings settings_;
};

}  // namespace brellix::corvane::snmp
