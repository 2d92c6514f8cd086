#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "performance/math_parser.h"
#include "performance/performance_base.h"
#include "performance/performance_counterspec.h"
#include "performance/snmp_host_poll.h"
#include "performance/snmp_session.h"

// The collector of a counter computed from SNMP objects of a host: an expression of the parser
// language in which OIDs stand for values ("1.3.6.1.2.1.2.2.1.10.2 * 8"). Each refresh reads
// every OID of the expression (one value, or one per table row when the counter has an
// instance walk), turns Counter32 and Counter64 readings into per-second increases since the
// previous refresh, and evaluates the expression per instance with each OID bound to its value
// as a variable (never by pasting values into the text).
//
// The requests go through a SnmpHostPoll: the collector's own, or one the host's counter
// collection shares among its collectors so that a refresh reads the host's values in a few
// requests over one session.
//
// SNMP failures are never thrown: they set the error flag and the error text and leave the
// instance without a value. Used by one thread at a time (the host's check thread).
namespace brellix::system::performance {

class PerformanceSnmp : public PerformanceBase {
 public:
  PerformanceSnmp(const PerformanceCounterSpec& spec, std::uint32_t windowCapacity,
                  logging::LoggingFile* logger,
                  std::chrono::milliseconds requestTimeout = kSnmpRequestTimeout);
  ~PerformanceSnmp() override;

  std::vector<InstanceValue> getUpdatedValues(bool& error, bool returnValues) override;
  ValueUnit getValueUnit() const override { return {}; }
  bool isValid() const override;

  // Starts the refresh's requests on the collector's own poll (a shared poll is started by its
  // owner); false when version 3 set-up failed (the requests are still sent).
  bool openSession();
  // Sends the requests through `poll`, which its owner starts and fills for each refresh.
  void setHostPoll(std::shared_ptr<SnmpHostPoll> poll);
  const SnmpTargetSettings& target() const { return target_; }
  std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }
  // The OIDs a refresh reads with single GetRequests (none when the counter walks instances).
  std::vector<std::string> singleValueOids() const;
  SnmpValue getSingleValue(const std::string& oid);
  // The rows below baseOid, keyed by their index (the OID components after baseOid); at most
  // 100 rows or requests, time-outs retried up to three times in a row.
  std::map<std::string, SnmpValue> getMultipleValues(const std::string& baseOid);
  void logValue(std::int32_t level, const std::string& component, const std::string& text,
                const std::string& detail, double number = 0);

  static constexpr int kMaxGetNextRequests = 100;

 private:
  // What one OID contributes to an instance's evaluation.
  bool resolveReading(const std::string& instance, const std::string& oid, const SnmpValue& value,
                      std::int64_t queryTime, std::string& text);

  PerformanceCounterSpec spec_;
  CMathParser parser_;
  std::vector<std::string> oids_;           // distinct OIDs of the expression, in text order
  std::vector<std::string> variableNames_;  // the parser variable of each OID
  bool isSingleOid_ = false;                // the expression is one OID and nothing else
  std::map<std::string, std::map<std::string, PerformanceDataUnion>> previousValues_;
  std::map<std::string, std::int64_t> previousQueryTimes_;
  bool isBackwards_ = false;  // a counter of this reading was below its previous value
  std::map<std::string, std::int64_t> queryTimes_;  // of the refresh in progress
  SnmpTargetSettings target_;
  std::shared_ptr<SnmpHostPoll> poll_;
  bool isPollShared_ = false;
  std::chrono::milliseconds requestTimeout_;
};

}  // namespace brellix::system::performance
