#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "servicecore/user_account.h"

// One SNMP session with one host over net-snmp's single-session API: GetRequest and
// GetNextRequest of one object, GetRequests of many objects (split and retried as the agent
// needs) and GetBulkRequests, values rendered as text with their ASN.1 tag. A session belongs
// to one owner (an inventory or a collector) on one thread; sessions of different owners may be
// used on different threads at once. The process-wide net-snmp lock is held only while a
// message is built or parsed, never while the session waits for its peer.
//
// Version 1 and 2c (and anything below 3) send the community; version 3 sets the user and the
// authentication and privacy settings the credentials name (no password: noAuthNoPriv) and runs
// engine discovery, once more after a second when it fails.
namespace brellix::system::performance {

// The error code of a request that got no answer in time.
inline constexpr std::int32_t kSnmpTimeoutError = 301;
inline constexpr std::chrono::milliseconds kSnmpRequestTimeout{5000};
// The error-status of an answer that would not fit in a message.
inline constexpr std::int32_t kSnmpTooBig = 1;
// How many variables one GetRequest of getMany carries at most.
inline constexpr std::size_t kSnmpVariablesPerRequest = 48;
// The most of a string value that is kept, far above what the tables read here hold (a display
// string has at most 255 bytes): a longer one is cut there, so that an agent can fill neither
// the memory nor the logs.
inline constexpr std::size_t kSnmpValueLimit = 2048;

// While it lives, every request of the calling thread's sessions first asks `isStopped`; once it
// says so, requests fail at once as time-outs ("stopped") without being sent, so walks, tables
// and counter refreshes end between two requests. Scopes nest, and any of them stops the thread's
// requests: a deadline set inside a check does not hide the check's own stop.
class SnmpStopScope {
 public:
  explicit SnmpStopScope(std::function<bool()> isStopped);
  ~SnmpStopScope();
  SnmpStopScope(const SnmpStopScope&) = delete;
  SnmpStopScope& operator=(const SnmpStopScope&) = delete;

  // True when one of the calling thread's scopes says stop.
  static bool isThreadStopped();

 private:
  std::function<bool()> isStopped_;
  SnmpStopScope* outer_;
};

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

enum class SnmpRequestKind { Get, GetNext, GetBulk };

// The answer to one request with all its variables.
struct SnmpAnswer {
  bool isOk = false;           // an answer arrived
  std::int32_t errorCode = 0;  // as in SnmpResponse
  std::string errorText;
  std::int32_t errorStatus = 0;      // the answer's error-status
  std::int32_t errorIndex = 0;       // the variable it names, counted from 1
  std::vector<SnmpResponse> values;  // the answer's variables in order
};

// What a log line shows of a value an agent sent: the value itself when short, else its first
// kSnmpLoggedBytes bytes and its length, so that long values cannot fill the log.
inline constexpr std::size_t kSnmpLoggedBytes = 64;
std::string snmpValueForLog(const std::string& value);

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

  std::int32_t version() const { return version_; }

  SnmpResponse get(const std::string& oid);
  SnmpResponse getNext(const std::string& oid);
  // One request for all `oids` (GetBulk: each a starting point, `maxRepetitions` successors).
  SnmpAnswer send(SnmpRequestKind kind, const std::vector<std::string>& oids,
                  int maxRepetitions = 0);
  // The value of each OID, in order, as get() would return it, asked `perRequest` at a time:
  // a tooBig answer halves the requests, and a request failed by one of its variables
  // (noSuchName in version 1, genErr) is asked again one value at a time. After a time-out
  // the OIDs not yet asked fail with it without being sent.
  std::vector<SnmpResponse> getMany(const std::vector<std::string>& oids,
                                    std::size_t perRequest = kSnmpVariablesPerRequest);
  // Requests sent so far (retries of a request not counted).
  std::uint64_t requestCount() const { return requestCount_; }

 private:
  SnmpResponse single(SnmpRequestKind kind, const std::string& oid);

  std::string host_;
  std::int32_t version_;
  std::uint64_t requestCount_ = 0;
  void* session_ = nullptr;  // net-snmp single session; null when it could not be opened
  // Requests given up at a stop: net-snmp may call back into their state until the session closes.
  std::vector<std::shared_ptr<void>> abandoned_;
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
