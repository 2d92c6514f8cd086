#include "performance/performance_counter_collection.h"

#include "servicecore/logging_file.h"

namespace brellix::corvane {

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
  if (!counter.isUsable()) return false;
  if (!counter.needsProcessing()) return true;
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
  int index = find(counter.getId());
  if (index >= 0) counters_.erase(counters_.begin() + index);
}

bool PerformanceCounterCVCollection::refresh() {
  constexpr char kComponent[] = "brellix::corvane::PerformanceCounterCVCollection::refresh";
  log(3, kComponent, "Get new data", "");
  bool hasNewData = false;
  for (auto& counter : counters_) {
    std::int32_t result = counter.refresh();
    if (result == PerformanceCounterCV::kRefreshed) hasNewData = true;
    if (result == PerformanceCounterCV::kRefreshFailed) {
      log(2, kComponent, "Error check counter", counter.getId().path);
      if (logger_ != nullptr && counter.primary()) {
        logger_->logDetail(kComponent, 2, counter.primary()->getErrorText(), "");
      }
    }
  }
  return hasNewData;
}

std::list<PerformanceAlertData> PerformanceCounterCVCollection::getAlerts() {
  std::list<PerformanceAlertData> result;
  for (auto& counter : counters_) result.splice(result.end(), counter.getAlerts());
  return result;
}

}  // namespace brellix::corvane
