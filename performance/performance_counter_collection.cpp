/*
 * Holds the counters of a collection and drives them together. A refresh first groups the SNMP
 * collectors of the due counters by target, so that those with the same host, version and
 * credentials share one poll and one prefetch, and then lets each counter sample itself. Counters
 * are matched by identity, so adding a known one updates it in place and keeps its alert states.
 * getAlerts evaluates what the counters have collected and is meant to follow a refresh.
 */
#include "performance/performance_counter_collection.h"

#include <algorithm>

#include "performance/performance_snmp.h"
#include "performance/snmp_host_poll.h"
#include "servicecore/logging_file.h"

namespace brellix::corvane {

using system::performance::PerformanceSnmp;
using system::performance::SnmpHostPoll;

PerformanceCounterCVCollection::PerformanceCounterCVCollection(
    std::uint32_t id, brellix::snmp::SnmpMibClassImpl* mibTranslator, logging::LoggingFile* logger)
    : id_(id), mibTranslator_(mibTranslator), logger_(logger) {}

PerformanceCounterCVCollection::~PerformanceCounterCVCollection() = default;

void PerformanceCounterCVCollection::prepareSnmpRequests() {
  // used and oids run in parallel: oids[i] lists what used[i] has to prefetch, so each push to one
  // needs a push to the other.
  std::vector<std::shared_ptr<SnmpHostPoll>> used;
  std::vector<std::vector<std::string>> oids;
  for (PerformanceCounterCV& counter : counters_) {
    if (!counter.isDue()) continue;
    for (const auto& collector : {counter.primary(), counter.secondary()}) {
      // A counter without a secondary yields a null pointer here; dynamic_cast passes it through
      // as null and the collector is skipped.
      auto* snmp = dynamic_cast<PerformanceSnmp*>(collector.get());
      if (snmp == nullptr) continue;
      const auto& target = snmp->target();
      auto serves = [&](const std::shared_ptr<SnmpHostPoll>& poll) {
        return poll->serves(target.host, target.version, target.credentials);
      };
      // The search goes from polls already picked in this round to those of earlier rounds, then
      // to the shared poll, and only then makes a new one. Two counters on one target wanting 3
      // and 2 OIDs thus end up with one poll and a list of 5.
      auto found = std::find_if(used.begin(), used.end(), serves);
      if (found == used.end()) {
        auto kept = std::find_if(polls_.begin(), polls_.end(), serves);
        if (kept != polls_.end()) {
          used.push_back(*kept);
        } else if (sharedPoll_ && serves(sharedPoll_)) {
          used.push_back(sharedPoll_);
        } else {
          used.push_back(std::make_shared<SnmpHostPoll>(
              target.host, target.version, target.credentials, snmp->requestTimeout()));
        }
        oids.emplace_back();
        // push_back may have moved the storage, so the iterator is taken afresh before the index
        // is computed from it.
        found = used.end() - 1;
      }
      snmp->setHostPoll(*found);
      auto wanted = snmp->singleValueOids();
      auto& list = oids[static_cast<std::size_t>(found - used.begin())];
      list.insert(list.end(), wanted.begin(), wanted.end());
    }
  }
  // Polls of targets no due counter asks this time stay until no counter has their target.
  for (const auto& poll : polls_) {
    if (std::find(used.begin(), used.end(), poll) != used.end()) continue;
    for (const PerformanceCounterCV& counter : counters_) {
      bool isKept = false;
      for (const auto& collector : {counter.primary(), counter.secondary()}) {
        auto* snmp = dynamic_cast<PerformanceSnmp*>(collector.get());
        if (snmp != nullptr &&
            poll->serves(snmp->target().host, snmp->target().version, snmp->target().credentials)) {
          isKept = true;
        }
      }
      if (isKept) {
        used.push_back(poll);
        // A kept poll with no due counter gets an empty list, which keeps the two vectors aligned.
        oids.emplace_back();
        break;
      }
    }
  }
  polls_ = std::move(used);
  for (std::size_t i = 0; i < polls_.size(); ++i) {
    (void)polls_[i]->beginRefresh();  // a failed v3 set-up shows in the requests' answers
    polls_[i]->prefetch(oids[i]);
  }
}

void PerformanceCounterCVCollection::log(std::int32_t level, const char* component,
                                         const std::string& text, const std::string& detail) const {
  if (logger_ != nullptr) logger_->logDetail(component, level, text, detail);
}

int PerformanceCounterCVCollection::find(const PerformanceCounterId& id) const {
  for (std::size_t i = 0; i < counters_.size(); ++i) {
    if (counters_[i].getId() == id) return static_cast<int>(i);
  }
  return -1;
}

bool PerformanceCounterCVCollection::addOrUpdate(const PerformanceCounterCV& counter) {
  constexpr char kComponent[] = "brellix::corvane::PerformanceCounterCVCollection::addOrUpdate";
  // False means the counter cannot be sampled at all. One with nothing to evaluate or log returns
  // true but is not stored.
  if (!counter.isUsable()) return false;
  if (!counter.needsProcessing()) return true;
  // The copy shares its collectors with the caller's counter, so the logger set here reaches those
  // collectors too.
  PerformanceCounterCV added = counter;
  added.setCollectionId(id_);
  added.setLogger(logger_);
  log(3, kComponent, "Added or update new performance counter", added.getId().path);
  int index = find(added.getId());
  if (index < 0) {
    log(3, kComponent, "Add new counter", "");
    counters_.push_back(added);
  } else {
    log(3, kComponent, "Update existing counter", "");
    counters_[static_cast<std::size_t>(index)].update(added);
  }
  return true;
}

void PerformanceCounterCVCollection::remove(const PerformanceCounterCV& counter) {
  // Only host and name have to match, so the caller's copy may differ in path or settings; an
  // unknown counter is ignored.
  int index = find(counter.getId());
  if (index >= 0) counters_.erase(counters_.begin() + index);
}

bool PerformanceCounterCVCollection::refresh() {
  constexpr char kComponent[] = "brellix::corvane::PerformanceCounterCVCollection::refresh";
  log(3, kComponent, "Get new data", "");
  // This must come before the loop, because it assigns each due SNMP collector the poll for this
  // round.
  prepareSnmpRequests();
  bool hasNewData = false;
  // Only the first failure of the round is kept, and the text is empty again after a round without
  // failures. A failing counter does not stop the ones after it.
  lastRefreshProblem_.clear();
  for (auto& counter : counters_) {
    std::int32_t result = counter.refresh();
    if (result == PerformanceCounterCV::kRefreshed) hasNewData = true;
    if (result == PerformanceCounterCV::kRefreshFailed) {
      const std::int32_t level = counter.isRefreshErrorRepeated() ? 4 : 2;
      log(level, kComponent, "Error check counter", counter.getId().path);
      if (logger_ != nullptr) logger_->logDetail(kComponent, level, counter.refreshError(), "");
      if (lastRefreshProblem_.empty()) {
        lastRefreshProblem_ = counter.getId().path + ": " + counter.refreshError();
      }
    }
  }
  return hasNewData;
}

std::list<PerformanceAlertData> PerformanceCounterCVCollection::getAlerts() {
  std::list<PerformanceAlertData> result;
  // splice moves the list nodes without copying records and keeps the alerts in counter order.
  for (auto& counter : counters_) result.splice(result.end(), counter.getAlerts());
  return result;
}

}  // namespace brellix::corvane
