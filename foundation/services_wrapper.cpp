/*
 * Reads the installed services into a list, marks the ones the filter hides and flattens the list
 * into one text. `refresh` drives it: it empties the list, calls the subclass's `enumerate`, which
 * passes each finished record to `addRecord`, and then rebuilds the summary. The filter is applied
 * as a record is added, so a changed setting shows only after the next `refresh`. `serviceExists`
 * fills the list only when it is empty and otherwise answers from the last reading.
 */
#include "foundation/services_wrapper.h"

#include "foundation/paths.h"
#include "foundation/string_helpers.h"
#include "platform/services/service_reader.h"

namespace brellix::services {
namespace {

namespace svc = platform::services;

constexpr std::uint32_t kTypeKernelDriver = 0x1;
constexpr std::uint32_t kTypeFileSystemDriver = 0x2;

}  // namespace

std::string ServicesWrapper::stateText(std::uint32_t state) {
  return std::string(svc::stateText(state));
}

std::string ServicesWrapper::startTypeText(std::uint32_t startType, bool isTriggerStart) {
  std::string text;
  switch (startType) {
    case 0:
    case 1:
    case 2:
      text = "Automatic";
      break;
    case 3:
      text = "Manual";
      break;
    case 4:
      text = "Disabled";
      break;
    default:
      text = "Unknown";
      break;
  }
  if (isTriggerStart) text += " (Trigger Start)";
  return text;
}

bool ServicesWrapper::refresh() {
  records_.clear();
  const bool found = enumerate();
  // Runs after a failed enumeration too, so the summary cannot keep services that have left the
  // list.
  buildSummary();
  return found;
}

bool ServicesWrapper::serviceExists(const std::string& name) {
  const std::string pattern = toLowerCopy(name);
  if (records_.empty()) refresh();
  // Hidden records count as well: the filter does not affect whether a service exists.
  for (const auto& record : records_) {
    if (wildcardMatch(record.name, pattern)) return true;
  }
  return false;
}

bool ServicesWrapper::isFiltered(const ServiceRecord& record) const {
  if (hideDrivers_ && record.isDriver) return true;
  for (const auto& filter : filters_) {
    // A match hides the record in an exclude list and shows it in an include list; without a match
    // it is the reverse. An include list with no filters therefore hides everything.
    if (wildcardMatch(record.name, filter.name)) return !includeList_;
  }
  return includeList_;
}

void ServicesWrapper::addRecord(ServiceRecord record) {
  record.name = toLowerCopy(std::move(record.name));
  record.isHidden = isFiltered(record);
  records_.push_back(std::move(record));
}

void ServicesWrapper::buildSummary() {
  std::string summary;
  auto field = [&](const std::string& value) {
    // "-" stands in for an empty value so that the field positions stay fixed.
    summary += separator_;
    summary += value.empty() ? "-" : value;
  };
  for (const auto& record : records_) {
    field(record.name);
    field(std::to_string(record.isHidden ? 1 : 0));
    field(std::to_string(record.state));
    field(std::to_string(record.serviceType));
    field(std::to_string(record.startType));
    field(std::to_string(record.isTriggerStart ? 1 : 0));
    field(record.account);
    field(record.programPath);
  }
  summary_ = std::move(summary);
}

ServicesImplLocal::ServicesImplLocal(std::filesystem::path root) {
  svc::ClientOptions options;
  options.root = root.empty() ? paths::corvaneRoot() : std::move(root);
  reader_ = std::make_unique<svc::ServiceReader>(std::move(options));
}

// Defined here because the header only forward-declares ServiceReader, and `unique_ptr` needs the
// complete type to delete it.
ServicesImplLocal::~ServicesImplLocal() = default;

bool ServicesImplLocal::enumerate() {
  auto entries = reader_->list();
  if (!entries) {
    setLastError(entries.status().code());
    errorStream() << "Unable to enumerate services due to error " << entries.status().code();
    return false;
  }
  for (const auto& entry : *entries) {
    ServiceRecord record;
    // An unreadable configuration does not end the listing: the service keeps its place with
    // placeholders, and `lastError` can be set although `refresh` returns true.
    if (!queryConfig(entry.config.name, record)) {
      record.account = "-";
      record.programPath = "-";
      record.isConfigurationUnavailable = true;
    }
    record.state = static_cast<std::uint32_t>(entry.status.state);
    record.serviceType = entry.config.serviceType;
    record.processId = entry.status.processId;
    record.name = entry.config.name;
    record.displayName = entry.config.displayName;
    record.stateText = stateText(record.state);
    record.startTypeText = startTypeText(record.startType, record.isTriggerStart);
    addRecord(std::move(record));
  }
  // An empty list also gives false, but leaves the last error untouched.
  return !entries->empty();
}

bool ServicesImplLocal::queryConfig(const std::string& serviceName, ServiceRecord& record) {
  auto config = reader_->queryConfig(serviceName);
  if (!config) {
    setLastError(config.status().code());
    errorStream() << "Unable to connect to service " << serviceName << " due to error "
                  << config.status().code();
    return false;
  }
  record.programPath = config->imagePath.empty() ? "-" : config->imagePath;
  record.account = config->objectName;
  record.startType = config->startType;
  record.isAutomatic = config->startType <= 2;
  record.isTriggerStart = false;  // the manager has no start triggers
  record.isDriver = (config->serviceType & (svc::kTypeOwnProcess | svc::kTypeShareProcess)) == 0;
  if (record.account.empty() &&
      (config->serviceType & (kTypeKernelDriver | kTypeFileSystemDriver)) != 0) {
    record.account = "Kernel";
  }
  return true;
}

}  // namespace brellix::services
