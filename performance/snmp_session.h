#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "servicecore/user_account.h"

// One SNMP session with one host over net-snmp's single-session API: GetRequest and
// GetNextRequest of one object at a time, values rendered as text with their ASN.1 tag. A
// session belongs to one owner (an inventory or a collector) on one thread; sessions of
// different owners may be used on different threads at once.
//
// Version 1 and 2c (and anything below 3) send the community; version 3 sets the user and the
// authentication and privacy settings the credentials name (no password: noAuthNoPriv) and runs
// engine discovery, once more after a second when it fails.
namespace brellix::system::performance {

// The error code of a request that got no answer in time.
inline constexpr std::int32_t kSnmpTimeoutError = 301;
inline constexpr std::chrono::milliseconds kSnmpRequestTimeout{5000};

struct SnmpResponse {
  bool isOk = false;             // an answer arrived
  std::int32_t errorCode = 0;    // 301 time-out, else net-snmp's error number (when !isOk)
  std::string errorText;         // what failed, for logs
  std::int32_t errorStatus = 0;  // the answer's error-status
  std::string oid;               // returned OID, numeric dotted
  std::int32_t asnTag = 0;       // ASN.1 tag of the value
  std::string text;              // the value as text
  std::string bytes;             // the raw bytes of an OCTET STRING
  bool isEndOfView = false;      // noSuchObject, noSuchInstance or endOfMibView
};

// The numeric components of a dotted OID (a leading dot is ignored).
std::vector<std::uint32_t> oidComponents(const std::string& oid);
// True when `oid` lies below `base` (component prefix, not text prefix).
bool isBelow(const std::vector<std::uint32_t>& oid, const std::vector<std::uint32_t>& base);
// The components of `oid` after those of `base`, dotted: a table row's index.
std::string indexAfter(const std::vector<std::uint32_t>& oid, std::size_t baseLength);

// RFC 3416 name of an error-status ("noError", "noSuchName", "genErr", ...).
std::string snmpErrorStatusName(std::int32_t status);

class SnmpSession {
 public:
  // Opens the session; `isConfigured()` tells whether version 3 set-up (discovery) worked.
  SnmpSession(const std::string& host, std::int32_t version, const snmp::SnmpUser& credentials,
              std::chrono::milliseconds timeout = kSnmpRequestTimeout);
  virtual ~SnmpSession();
  SnmpSession(const SnmpSession&) = delete;
  SnmpSession& operator=(const SnmpSession&) = delete;

  // False only when version 3 engine discovery failed twice (or the host cannot be used).
  bool isConfigured() const { return isConfigured_; }
  const std::string& host() const { return host_; }

  SnmpResponse get(const std::string& oid);
  SnmpResponse getNext(const std::string& oid);

 private:
  SnmpResponse request(int pduType, const std::string& oid);

  std::string host_;
  std::int32_t version_;
  void* session_ = nullptr;  // net-snmp single session; null when it could not be opened
  bool isConfigured_ = false;
  std::string openError_;
};

}  // namespace brellix::system::performance

namespace brellix::snmp {
// The session of a host's inventory.
class SNMPAgent : public brellix::system::performance::SnmpSession {
 public:
  using SnmpSession::SnmpSession;
};
}  // namespace brellix::snmp

namespace brellix::system::performance {
// The session of an SNMP collector.
class SNMPManager : public SnmpSession {
 public:
  using SnmpSession::SnmpSession;
};
}  // namespace brellix::system::performance
