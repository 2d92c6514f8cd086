/*
 * Samples an SNMP expression for one target, either as a single value or once per instance. The
 * constructor rewrites the expression so that its OIDs are parser variables; each refresh then
 * reads the instance names, reads all OIDs, turns counters into rates and evaluates the expression
 * per instance. Rates need state from the refresh before: previousValues_ per instance and OID,
 * and previousQueryTimes_ per OID, which must move forward together. Requests go through poll_,
 * which is the collector's own until setHostPoll() hands in a shared one.
 */
#include "performance/performance_snmp.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "foundation/string_helpers.h"
#include "servicecore/logging_file.h"

namespace brellix::system::performance {
namespace {

constexpr char kComponent[] = "brellix::system::performance::PerformanceSnmp::getUpdatedValues";
constexpr char kSingleComponent[] = "brellix::system::performance::PerformanceSnmp::getSingleValue";
constexpr char kMultipleComponent[] =
    "brellix::system::performance::PerformanceSnmp::getMultipleValues";

std::string stripDot(const std::string& oid) {
  return !oid.empty() && oid[0] == '.' ? oid.substr(1) : oid;
}

// The OID runs of the expression with their positions, so each can be replaced exactly.
struct OidRun {
  std::size_t position;
  std::size_t length;
  std::string oid;  // without a leading dot
};

std::vector<OidRun> findOidRuns(const std::string& text) {
  std::vector<OidRun> runs;
  const std::string characters = "0123456789.";
  std::size_t i = 0;
  while (i < text.size()) {
    if (characters.find(text[i]) == std::string::npos) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && characters.find(text[i]) != std::string::npos) ++i;
    std::string run = text.substr(start, i - start);
    auto oids = PerformanceCounterSpec::extractOids(run, true);
    // The length is that of the run as written, with its leading dot, so that the replacement
    // removes the dot too.
    if (!oids.empty()) runs.push_back({start, i - start, oids.front()});
  }
  return runs;
}

// A reading text as a finite number.
bool toNumber(const std::string& text, double& value) {
  std::istringstream stream(text);
  stream >> value;
  // The whole text has to be used up: "12 " passes, "12 kB" does not. fail() is asked before the
  // blanks are skipped, since std::ws may itself set the fail bit on a stream already at its end.
  return !stream.fail() && std::isfinite(value) && (stream >> std::ws).eof();
}

}  // namespace

PerformanceSnmp::PerformanceSnmp(const PerformanceCounterSpec& spec, std::uint32_t windowCapacity,
                                 logging::LoggingFile* logger,
                                 std::chrono::milliseconds requestTimeout)
    : spec_(spec), target_(spec.target()), requestTimeout_(requestTimeout) {
  windowCapacity_ = windowCapacity;
  logger_ = logger;
  // Each OID of the expression becomes a variable of the parser, so values never become
  // syntax and one OID that is a prefix of another cannot be confused with it.
  std::string expression = target_.oidExpression;
  auto runs = findOidRuns(expression);
  std::string rewritten;
  std::size_t last = 0;
  for (const auto& run : runs) {
    auto it = std::find(oids_.begin(), oids_.end(), run.oid);
    // For a new OID the iterator is the end, so this is already the slot push_back() will fill. It
    // is taken first because push_back() may invalidate the iterator.
    std::size_t index = static_cast<std::size_t>(it - oids_.begin());
    if (it == oids_.end()) {
      oids_.push_back(run.oid);
      variableNames_.push_back("OID_" + std::to_string(index));
    }
    rewritten += expression.substr(last, run.position - last);
    // Blanks keep the variable apart from a neighbouring name or number.
    rewritten += " " + variableNames_[index] + " ";
    last = run.position + run.length;
  }
  rewritten += expression.substr(last);
  // These zeros are only starting values; getUpdatedValues() sets the readings before it
  // evaluates.
  for (const auto& name : variableNames_) parser_.SetVariable(name, 0);
  parser_.SetExpression(rewritten);
  std::string trimmed = expression;
  trimmed.erase(0, trimmed.find_first_not_of(" \t"));
  trimmed.erase(trimmed.find_last_not_of(" \t") + 1);
  // Counts runs, not distinct OIDs, so "a + a" with one OID twice is not single. The text
  // comparison rules out an expression such as one OID times 8.
  isSingleOid_ = runs.size() == 1 && stripDot(trimmed) == runs.front().oid;
  poll_ = std::make_shared<SnmpHostPoll>(target_.host, target_.version, target_.credentials,
                                         requestTimeout_);
}

PerformanceSnmp::~PerformanceSnmp() = default;

bool PerformanceSnmp::isValid() const {
  return !target_.host.empty() && !target_.oidExpression.empty() && target_.version > 0;
}

// A shared poll counts as open: its refresh is not started from here, because other collectors may
// be using it in the same round.
bool PerformanceSnmp::openSession() { return isPollShared_ || poll_->beginRefresh(); }

// The poll must not be null, since the reading methods use it without a test.
void PerformanceSnmp::setHostPoll(std::shared_ptr<SnmpHostPoll> poll) {
  poll_ = std::move(poll);
  isPollShared_ = true;
}

// The OIDs that can be fetched by plain requests. With an instance OID the values come from walks,
// so there are none.
std::vector<std::string> PerformanceSnmp::singleValueOids() const {
  return target_.instanceOid.empty() ? oids_ : std::vector<std::string>{};
}

void PerformanceSnmp::logValue(std::int32_t level, const std::string& component,
                               const std::string& text, const std::string& detail, double number) {
  // Tested before the line is built, so a disabled level costs no formatting.
  if (logger_ == nullptr || !logger_->isLevelEnabled(level)) return;
  std::ostringstream line;
  // `detail` may be a value the agent sent: only its first bytes are logged.
  line << "[" << target_.displayName << "]" << text << ":" << snmpValueForLog(detail) << ":"
       << number;
  logger_->log(component, level, line.str());
}

// A failed read comes back with error set and type -1, so the caller has to test the flag before
// it uses the text.
SnmpValue PerformanceSnmp::getSingleValue(const std::string& oid) {
  SnmpResponse response = poll_->get(oid);
  if (!response.isOk) {
    logValue(2, kSingleComponent, oid, "ERROR", response.errorCode);
    return {"", -1, true};
  }
  // A status reported by the agent is turned into an "error:" text, so it takes the same branch
  // below as a response text that carries such a mark.
  std::string text = response.errorStatus != 0
                         ? "error: " + snmpErrorStatusName(response.errorStatus)
                         : response.text;
  if (text.find("error:") != std::string::npos) {
    logValue(2, kSingleComponent, oid, text, 0);
    setErrorText("Unable to get " + oid + " due to error \"" + snmpValueForLog(text) + "\"");
    return {"", -1, true};
  }
  logValue(4, kSingleComponent, oid, text, 0);
  return {text, snmpValueTypeFromTag(response.asnTag), false};
}

// Walks a subtree with repeated next requests and keys each row by the index components behind the
// base, so rows of different columns can be joined: below base 1.3.6.1.2.1.2.2.1.2 the row ending
// in .2.7 belongs to index 7. On an error or at the limit, the rows read so far are returned.
std::map<std::string, SnmpValue> PerformanceSnmp::getMultipleValues(const std::string& baseOid) {
  std::map<std::string, SnmpValue> result;
  const std::vector<std::uint32_t> base = oidComponents(baseOid);
  std::vector<std::uint32_t> previous;
  std::string request = stripDot(baseOid);
  int timeouts = 0;
  // Each row read, and each request that failed, counts against the limit.
  int budget = kMaxGetNextRequests;
  while (budget > 0) {
    SnmpAnswer answer = poll_->next(request, budget);
    if (!answer.isOk) {
      --budget;
      // The same request is repeated after up to three timeouts in a row; the fourth ends the
      // walk. An answer resets the count.
      if (answer.errorCode == kSnmpTimeoutError && ++timeouts <= 3) continue;
      std::string text =
          "[Error " + std::to_string(answer.errorCode) + " (" + snmpErrorStatusName(0) + ")]";
      setErrorText(text);
      logValue(2, kMultipleComponent, "Error during GetNext()", text, answer.errorCode);
      return result;
    }
    timeouts = 0;
    // An error status ends the walk without an error text, because an SNMPv1 agent reports the end
    // of its tree with one.
    if (answer.values.empty() || answer.errorStatus != 0) {
      logValue(5, kMultipleComponent, "Past current tree",
               answer.values.empty() ? std::string() : answer.values.front().oid, 0);
      return result;
    }
    for (const SnmpResponse& response : answer.values) {
      --budget;
      std::vector<std::uint32_t> current = oidComponents(response.oid);
      // The walk ends when the answer leaves the subtree (compared by components) or does not
      // move forward, which an agent that loops would otherwise make us repeat.
      bool isInside =
          current.size() > base.size() && std::equal(base.begin(), base.end(), current.begin());
      bool isForward = previous.empty() || current > previous;
      if (!isInside || !isForward || response.isEndOfView) {
        logValue(5, kMultipleComponent, "Past current tree", response.oid, 0);
        return result;
      }
      SnmpValue value{response.text, snmpValueTypeFromTag(response.asnTag), false};
      logValue(5, kMultipleComponent, baseOid, response.text, value.type);
      result[indexAfter(current, base.size())] = value;
      // Moved only after the index has been taken from it. Together with the next line this marks
      // the last accepted row, from which the following request goes on.
      previous = std::move(current);
      request = response.oid;
      // One answer can hold several rows, so the limit may be reached in the middle of it.
      if (budget == 0) break;
    }
  }
  logValue(2, kMultipleComponent, "Walk cut at its request limit", baseOid, kMaxGetNextRequests);
  return result;
}

// Returns the text to calculate with, or false when there is none yet. Counters become a rate per
// unit of queryTime: 1000 followed by 1600 at 60 units later gives 600 / 60 = 10. Other types pass
// through unchanged.
bool PerformanceSnmp::resolveReading(const std::string& instance, const std::string& oid,
                                     const SnmpValue& value, std::int64_t queryTime,
                                     std::string& text) {
  if (value.type != kSnmpCounter32 && value.type != kSnmpCounter64) {
    text = value.text;
    return true;
  }
  bool is64 = value.type == kSnmpCounter64;
  // Kept per instance and then per OID, so two interfaces that share a column do not mix their
  // readings.
  auto& previousOfInstance = previousValues_[instance];
  PerformanceDataUnion now;
  std::istringstream stream(value.text);
  std::uint64_t number = 0;
  stream >> number;
  if (is64) {
    now.setUInt64(number);
  } else {
    now.setUInt32(static_cast<std::uint32_t>(number));
  }
  auto previous = previousOfInstance.find(oid);
  // A rate needs two readings, so the first one is stored and yields nothing.
  if (previous == previousOfInstance.end()) {
    logValue(3, kComponent, "First time we are querying a diff value, store data only", "");
    logValue(5, kComponent, "Updating previous data", "");
    previousOfInstance[oid] = now;
    return false;
  }
  auto before = previousQueryTimes_.find(oid);
  std::int64_t dt = queryTime - (before == previousQueryTimes_.end() ? 0 : before->second);
  logValue(5, kComponent, "Time difference", "", static_cast<double>(dt));
  // Without time passed there is nothing to divide by, and a negative difference would become a
  // huge number in the unsigned cast. The stored reading is left as it was.
  if (dt <= 0) return false;
  if (is64) {
    logValue(5, kComponent, "Counter64 value now", value.text);
    logValue(5, kComponent, "Counter64 value before",
             std::to_string(static_cast<std::int64_t>(previous->second.asUInt64())));
  }
  // A lower reading must not reach difference(), which wraps: 1000 followed by 50 would count as
  // 4294966346 in 32 bits.
  bool isGood = PerformanceDataUnion::greaterOrEqual(now, previous->second);
  if (isGood) {
    auto rate = PerformanceDataUnion::quotient(
        PerformanceDataUnion::difference(now, previous->second), static_cast<std::uint64_t>(dt));
    text = is64 ? std::to_string(rate.asUInt64()) : std::to_string(rate.asUInt32());
    logValue(5, kComponent,
             is64 ? "Counter64 value is valid, evaluation was updated"
                  : "Counter32 value is valid, evaluation was updated",
             text, is64 ? static_cast<double>(rate.asUInt64()) : 0);
  } else {
    logValue(4, kComponent,
             is64 ? "Counter64 diff value rolled over, no calculation"
                  : "Counter32 diff value rolled over, no calculation",
             "");
    // Read at the end of getUpdatedValues() to explain a refresh that stored nothing.
    isBackwards_ = true;
  }
  logValue(5, kComponent, "Updating previous data", "");
  // Stored after a step backwards too, so the next refresh measures from the new, lower reading.
  previousOfInstance[oid] = now;
  return isGood;
}

// Works in three passes: instance names, then readings of all OIDs, then one calculation per
// instance. An instance that lacks a value is skipped while the others go on, so the result may
// hold fewer entries than there are instances.
std::vector<InstanceValue> PerformanceSnmp::getUpdatedValues(bool& error, bool returnValues) {
  std::vector<InstanceValue> result;
  openSession();
  isBackwards_ = false;
  bool isStored = false;

  // Instance names.
  std::vector<std::string> names;
  std::map<std::string, SnmpValue> instanceRows;
  if (!target_.instanceOid.empty()) instanceRows = getMultipleValues(target_.instanceOid);
  if (!instanceRows.empty()) {
    instances_.clear();
    for (const auto& [index, row] : instanceRows) {
      // A row without a name is left out of the instances to calculate.
      if (row.text.empty()) continue;
      instances_.push_back(toWide(row.text));
      names.push_back(row.text);
      logValue(3, kComponent, "Instance", row.text);
    }
    // The agent names the instances: one that renames them at every refresh would otherwise
    // leave the state of every name it ever gave.
    std::erase_if(previousValues_, [&names](const auto& entry) {
      return std::find(names.begin(), names.end(), entry.first) == names.end();
    });
    removeStaleInstances();
  } else {
    // Without an instance OID this is the one name used. If a walk for names gave nothing, no
    // readings follow and the call ends below with an error, while the state of earlier instances
    // is kept.
    names.push_back(target_.instanceName);
  }

  // Readings.
  std::map<std::string, std::map<std::string, SnmpValue>> readings;
  // The type of the last value read, over all OIDs and instances; it later picks the 32-bit or
  // 64-bit integer result. -1 means that nothing was read.
  int lastType = -1;
  queryTimes_.clear();
  for (const auto& oid : oids_) {
    logValue(5, kComponent, "Process OID", oid);
    // Taken before the request and per OID, because earlier walks may have taken a while; one walk
    // then shares one time for all its instances.
    queryTimes_[oid] = now();
    if (!target_.instanceOid.empty()) {
      auto rows = getMultipleValues(oid);
      // Joins names and values by row index: the name at index 7 gets the value at index 7. Value
      // rows without a name row are ignored.
      for (const auto& [index, row] : instanceRows) {
        auto value = rows.find(index);
        if (value == rows.end()) continue;
        readings[row.text][oid] = value->second;
        lastType = value->second.type;
      }
    } else {
      SnmpValue value = getSingleValue(oid);
      if (value.error) {
        // The other OIDs are still read; the gap makes the calculation below skip the instance.
        error = true;
        continue;
      }
      readings[names.front()][oid] = value;
      lastType = value.type;
    }
  }

  if (!target_.instanceOid.empty() && names.size() < readings.size()) {
    setErrorText("Not enough data for instances");
    logValue(2, kComponent, getErrorText(), "");
    return result;
  }
  if (readings.empty() || lastType == -1) {
    setErrorText("Invalid OID, no or invalid data received");
    logValue(2, kComponent, getErrorText(), "");
    return result;
  }

  for (const auto& name : names) {
    std::wstring wideName = toWide(name);
    // The filter applies after reading, so an excluded instance still costs its requests but
    // leaves no sample.
    if (spec_.isExcluded(wideName)) continue;
    logValue(5, kComponent, "Process instance", name);
    const auto& instanceReadings = readings[name];
    bool isGood = true;
    // Has the same positions as oids_ and variableNames_, which the loops below rely on.
    std::vector<std::string> texts(oids_.size());
    for (std::size_t i = 0; i < oids_.size(); ++i) {
      logValue(5, kComponent, "Process OID", oids_[i]);
      auto reading = instanceReadings.find(oids_[i]);
      // A value that was not read never counts as a value.
      if (reading == instanceReadings.end()) {
        isGood = false;
        continue;
      }
      // The loop goes on after a failure so that each counter that was read stores its reading.
      // Stopping at the first one would delay the other counters of the expression by a refresh.
      if (!resolveReading(name, oids_[i], reading->second, queryTimes_[oids_[i]], texts[i])) {
        isGood = false;
      }
    }
    if (!isGood) {
      // Not flagged as an error, since the first reading of a counter always ends here.
      logValue(5, kComponent, "Error querying/calculating snmp data", target_.oidExpression);
      continue;
    }
    logValue(5, kComponent, "Calculate data for", name);
    PerformanceDataUnion value;
    std::int16_t integerTag =
        lastType == kSnmpCounter64 ? PerformanceDataUnion::kUInt64 : PerformanceDataUnion::kUInt32;
    // Digits only: a sign, a decimal point or an empty text goes to the parser. A double holds
    // whole numbers exactly only up to 2^53, which a Counter64 can exceed.
    bool isPlainInteger = isSingleOid_ && !texts.front().empty() &&
                          texts.front().find_first_not_of("0123456789") == std::string::npos;
    if (isPlainInteger) {
      // One OID alone keeps the full 64-bit reading rather than passing through a double.
      std::uint64_t number = std::stoull(texts.front());
      if (integerTag == PerformanceDataUnion::kUInt64) {
        value.setUInt64(number);
      } else {
        value.setUInt32(static_cast<std::uint32_t>(number));
      }
    } else {
      double x = 0;
      try {
        for (std::size_t i = 0; i < oids_.size(); ++i) {
          double number = 0;
          if (!toNumber(texts[i], number)) {
            // Thrown so that a reading that is not a number ends in the same handler as an
            // expression that cannot be evaluated.
            throw CParserException("Value of " + oids_[i] + " is not a number: " + texts[i]);
          }
          // The parser is shared by all instances, so each one has to set all variables before
          // Evaluate(); otherwise it would calculate with the values of the instance before.
          parser_.SetVariable(variableNames_[i], number);
        }
        x = parser_.Evaluate();
        logValue(5, kComponent, "Expression result", target_.oidExpression, x);
      } catch (const CParserException& e) {
        logValue(3, kComponent, "Unable to parse expression", target_.oidExpression);
        error = true;
        logValue(2, kComponent,
                 "Unable to calculate performance data due to previous math parser error",
                 target_.oidExpression + ": " + e.GetMessage());
        continue;
      }
      // Whole non-negative results keep the integer type of the readings; a fraction or a
      // sign is kept as a double rather than rounded away.
      if (x >= 0 && std::floor(x) == x && x < 18446744073709551616.0) {
        value.setFromDouble(integerTag, x);
      } else {
        value.setDouble(x);
      }
    }
    InstanceValue record;
    record.instance = wideName;
    record.value = value;
    dataType_ = value.tag();
    // The sample is stored whether or not the caller wants the values returned.
    storeSample(record.instance, value);
    if (returnValues) result.push_back(record);
    // A good instance clears a failure noted so far, so one bad OID or instance does not spoil the
    // refresh; a later failure sets the flag again.
    error = false;
    isStored = true;
  }
  // Done after the loop because the instances share one time per OID; updating it inside would
  // leave the next instance a difference of 0. The early returns above skip this, but they also
  // leave the stored readings alone, so both still belong together.
  for (const auto& [oid, time] : queryTimes_) previousQueryTimes_[oid] = time;
  // If at least one instance stored a sample, a step backwards in another is only logged.
  if (isBackwards_ && !isStored) {
    // Not a failure of the agent's answer, but no sample either: the caller says why.
    setErrorText(
        "the counter went backwards (the agent restarted or the counter wrapped): no "
        "rate until the next reading");
    error = true;
  }
  return result;
}

}  // namespace brellix::system::performance
