#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "servicecore/buffer_record.h"
#include "servicecore/completed_item_list.h"

namespace brellix::snmp {

// The SNMPv3 security of a received trap.
struct SnmpSecurityInfo {
  // 0, 1 or 2 as the receiver reports it; 0 for SNMPv1 and SNMPv2c.
  std::int32_t numSecurityLevel = 0;
  // securityLevelName of the level.
  std::string securityLevel;
  // "0x" and two upper-case hexadecimal digits per byte; empty for SNMPv1 and SNMPv2c.
  std::string engineID;

  std::string getEngineId() const { return engineID; }
  std::string getSecurityLevel() const { return securityLevel; }
};

// One variable binding of a trap.
struct SnmpTrapBinding {
  std::string nodeLabelNumeric;
  std::string nodeLabelText;
  std::string value;
  std::string strValueType;
};

// "No security", "Authentication only", "Authentication and Privacy" for 0 to 2, else
// "Unsupport security level".
std::string securityLevelName(std::int32_t level);

// One received SNMP trap on its way through the queue of the network services; written to a
// receiver's buffer file as a <trap> record when the receiver has not completed it in time, and
// rebuilt from that record later.
//
// Not synchronised apart from the completion record.
struct SnmpTrap : public CompletedItemListBase {
  SnmpTrap() = default;
  SnmpTrap(const SnmpTrap&) = default;
  SnmpTrap& operator=(const SnmpTrap&) = default;
  ~SnmpTrap() override = default;

  // Rebuilds a trap from one <trap> record: its fields (the level name derived from the level
  // number again), time-out `timeoutSeconds` and a new completion record whose only receiver is
  // the one the record names. Throws std::runtime_error when the record names no valid receiver.
  static SnmpTrap fromXmlRecord(const buffer_record::FieldMap& fields,
                                std::uint32_t timeoutSeconds);

  // One <trap> record per receiver that has not completed the trap, in receiver order.
  std::string toXml() const;
  // Empties every field (version and timestamp 0, no bindings, no security) and restarts the
  // completion record, keeping its receivers: the receiver reuses one trap for every message.
  void clear();
  // The bindings as event-log text: per binding, numbered from 1, "n: label (oid) = value"
  // and CR LF; empty without bindings.
  std::string getBindingsText() const;
  std::string toXmlRecord(const ReceiverId& receiver) const;

  // 1 (SNMPv1), 2 (SNMPv2c) or 3.
  std::int32_t version = 0;
  // The community; for SNMPv3 the user name.
  std::string community;
  std::string senderIP;
  std::string senderHostname;
  std::string id;
  std::string oid;
  // Seconds since 1970 (UTC) at reception.
  std::int64_t timestamp = 0;
  SnmpSecurityInfo security;
  std::vector<SnmpTrapBinding> bindings;
};

}  // namespace brellix::snmp
