#pragma once

#include <cstdint>
#include <string>

#include "servicecore/user_account.h"

// The records of SNMP requests shared by the session layer, the collectors and the inventory.
namespace brellix::system::performance {

// SNMP versions as stored everywhere: 1 SNMPv1, 2 SNMPv2c, 3 SNMPv3.
inline constexpr std::int32_t kSnmpVersion1 = 1;
inline constexpr std::int32_t kSnmpVersion2c = 2;
inline constexpr std::int32_t kSnmpVersion3 = 3;

// The SNMP target of a performance collector.
struct SnmpTargetSettings {
  std::string host;
  std::string displayName;  // the host's name in debug lines
  std::string oidExpression;
  std::string instanceOid;   // empty: no instances
  std::string instanceName;  // the fixed instance name without an instance OID
  snmp::SnmpUser credentials;
  std::int32_t version = kSnmpVersion2c;
};

// SMI value types as codes.
enum SnmpValueType : std::int32_t {
  kSnmpOctetString = 0,
  kSnmpInteger = 1,
  kSnmpCounter32 = 2,
  kSnmpCounter64 = 3,
  kSnmpObjectId = 4,
  kSnmpIpAddress = 5,
  kSnmpGauge32 = 6,
  kSnmpTimeTicks = 7,
  kSnmpOther = 8,
};

// The code of an ASN.1 tag (2 INTEGER, 4 OCTET STRING, 6 OID, 64 IpAddress, 65 Counter32,
// 66 Gauge32, 67 TimeTicks, 70 Counter64; anything else 8).
std::int32_t snmpValueTypeFromTag(std::int32_t tag);

// One value as a request returned it.
struct SnmpValue {
  std::string text;
  std::int32_t type = -1;  // SnmpValueType, -1 when no value came
  bool error = false;
};

}  // namespace brellix::system::performance
