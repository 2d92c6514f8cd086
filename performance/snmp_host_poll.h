#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "performance/snmp_session.h"

// The SNMP requests of one host's refresh, shared by the collectors of that host's counters:
// one session, kept from refresh to refresh (with its discovered SNMPv3 engine) as long as it
// works, and the values a refresh will read, fetched together in a few GetRequests before the
// collectors ask for them one by one. Walks go out as GetBulkRequests on version 2c and 3 and as
// GetNextRequests on version 1.
//
// Used by one thread at a time (the thread that refreshes the host), which may share it between
// the host's inventory and its counters; the session is closed with the last owner.
namespace brellix::system::performance {

class SnmpHostPoll {
 public:
  SnmpHostPoll(std::string host, std::int32_t version, snmp::SnmpUser credentials,
               std::chrono::milliseconds timeout);
  SnmpHostPoll(const SnmpHostPoll&) = delete;
  SnmpHostPoll& operator=(const SnmpHostPoll&) = delete;

  // True when requests for this host, version and credentials can go through this poll.
  bool serves(const std::string& host, std::int32_t version,
              const snmp::SnmpUser& credentials) const;

  // Starts a refresh: forgets the values fetched before and opens a new session when a request
  // since the last one failed other than by a time-out (an agent that restarted may have a new
  // engine), or when its SNMPv3 set-up failed. False when version 3 set-up failed (the requests
  // are still sent).
  bool beginRefresh();
  // Fetches these values (duplicates asked once) for the get() calls of this refresh.
  void prefetch(const std::vector<std::string>& oids);
  // The value of `oid`: the fetched one of this refresh, else one GetRequest.
  SnmpResponse get(const std::string& oid);
  // The next values of a walk after `oid`: up to `limit` from one GetBulkRequest, or one from a
  // GetNextRequest in version 1.
  SnmpAnswer next(const std::string& oid, int limit);

  std::uint64_t requestCount() const { return session_ ? session_->requestCount() + sent_ : sent_; }

  // The session itself, for an owner that sends its own requests through it (the host's
  // inventory); such an owner tells each outcome to noteAnswer().
  SNMPManager& session();
  // A failure other than a time-out (a refused or unreadable answer, a session whose SNMPv3
  // set-up failed) opens a new session at the next refresh. A time-out alone keeps the session:
  // a silent host's engine has not changed, and a new session would wait out discovery too.
  void noteAnswer(bool isOk, std::int32_t errorCode) {
    if (!isOk && errorCode != kSnmpTimeoutError) hasFailed_ = true;
  }

 private:
  std::string host_;
  std::int32_t version_;
  snmp::SnmpUser credentials_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<SNMPManager> session_;
  std::uint64_t sent_ = 0;  // by sessions already closed
  bool hasFailed_ = false;
  std::map<std::string, SnmpResponse> fetched_;
};

// True when both name the same SNMP access (community or user, passwords and algorithms).
bool isSameSnmpAccess(const snmp::SnmpUser& a, const snmp::SnmpUser& b);

}  // namespace brellix::system::performance
