#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "performance/performance_alert_data.h"
#include "performance/performance_counter.h"

// The performance counters of one monitored host, at most one per identity (name and host), in
// the order they were added. The heartbeat adds or updates a counter per definition, removes
// those whose definition is gone, refreshes the collection on each check of the host and then
// hands getAlerts() to the event writer. A refresh reads the SNMP values of all due counters
// together, through one SnmpHostPoll per target (host, version and credentials) kept from
// refresh to refresh; a target no counter uses any more loses its poll and session. No lock:
// one host is handled by one thread at a time.
namespace brellix::system::performance {
class SnmpHostPoll;
}

namespace brellix::corvane {

class PerformanceCounterCVCollection {
 public:
  PerformanceCounterCVCollection(std::uint32_t id, brellix::snmp::SnmpMibClassImpl* mibTranslator,
                                 logging::LoggingFile* logger);
  ~PerformanceCounterCVCollection();
  PerformanceCounterCVCollection(const PerformanceCounterCVCollection&) = delete;
  PerformanceCounterCVCollection& operator=(const PerformanceCounterCVCollection&) = delete;

  // False for a counter that cannot sample; true (and nothing stored) for one that needs no
  // processing; otherwise adds it or updates the stored counter of the same identity.
  bool addOrUpdate(const PerformanceCounterCV& counter);
  void remove(const PerformanceCounterCV& counter);
  // True when at least one counter collected new values.
  bool refresh();
  // After a refresh without new values: "<counter path>: <reason>" of the first counter that
  // failed, or empty when none was due.
  const std::string& lastRefreshProblem() const { return lastRefreshProblem_; }
  std::list<PerformanceAlertData> getAlerts();
  std::vector<PerformanceCounterCV> getCounters() const { return counters_; }
  brellix::snmp::SnmpMibClassImpl* mibTranslator() const { return mibTranslator_; }
  void setLogger(logging::LoggingFile* logger) { logger_ = logger; }
  // A session the host already keeps (its inventory's): counters of its target send through it
  // instead of opening their own.
  void shareHostPoll(std::shared_ptr<system::performance::SnmpHostPoll> poll) {
    sharedPoll_ = std::move(poll);
  }

 private:
  int find(const PerformanceCounterId& id) const;
  void log(std::int32_t level, const char* component, const std::string& text,
           const std::string& detail) const;

  std::uint32_t id_;
  brellix::snmp::SnmpMibClassImpl* mibTranslator_;  // not owned
  // Hands the due SNMP collectors their target's poll and fetches their values.
  void prepareSnmpRequests();

  std::vector<PerformanceCounterCV> counters_;
  std::string lastRefreshProblem_;
  logging::LoggingFile* logger_;  // not owned; may be null
  std::vector<std::shared_ptr<system::performance::SnmpHostPoll>> polls_;
  std::shared_ptr<system::performance::SnmpHostPoll> sharedPoll_;
};

}  // namespace brellix::corvane
