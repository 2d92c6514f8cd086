#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace platform::services {
class ServiceReader;
}

namespace brellix::services {

// One service of the list with its configuration and state.
struct ServiceRecord {
  std::string name;  // lower case once the record is in the list
  std::string displayName;
  std::string account;      // "-" when the configuration was not readable
  std::string programPath;  // "-" when empty or not readable
  std::uint32_t processId = 0;
  std::uint32_t state = 0;  // 1 to 7
  std::string stateText;
  std::uint32_t startType = 0;  // 0 when the configuration was not readable
  std::string startTypeText;
  bool isAutomatic = false;
  bool isTriggerStart = false;
  std::uint32_t serviceType = 0;
  bool isDriver = false;
  bool isHidden = false;
  bool isConfigurationUnavailable = false;
};

// A name pattern of the list's filter ("*" and "?" work; given in lower case).
struct ServiceFilterRecord {
  std::string name;
};

// The list of this machine's services with their configuration and state, and the answer to
// whether a service of a name or name pattern is installed. The list is empty until the first
// `refresh` (or `serviceExists` on an empty list); each refresh replaces it. Failures never throw:
// they are kept as the last failure code and appended to the error text.
//
// One thread at a time.
class ServicesWrapper {
 public:
  ServicesWrapper() = default;
  virtual ~ServicesWrapper() = default;
  ServicesWrapper(const ServicesWrapper&) = delete;
  ServicesWrapper& operator=(const ServicesWrapper&) = delete;

  // Fills the list; true when the enumeration found at least one service.
  virtual bool enumerate() = 0;
  // Fills the configuration fields of `record`; false only when the service could not be opened.
  virtual bool queryConfig(const std::string& serviceName, ServiceRecord& record) = 0;

  // Empties the list, enumerates again and rebuilds the summary text.
  bool refresh();
  // True when a service's name matches `name` as a wildcard pattern, without regard to case.
  bool serviceExists(const std::string& name);

  const std::vector<ServiceRecord>& records() const { return records_; }
  // For each record the fields name, hidden, state, service type, start type, trigger, account
  // and program path, each after "|".
  const std::string& summary() const { return summary_; }
  std::uint32_t lastError() const { return lastError_; }
  std::string errorText() const { return errorText_.str(); }

  void setHideDrivers(bool hideDrivers) { hideDrivers_ = hideDrivers; }
  void setIncludeList(bool includeList) { includeList_ = includeList; }
  void addFilter(ServiceFilterRecord filter) { filters_.push_back(std::move(filter)); }

  static std::string stateText(std::uint32_t state);
  static std::string startTypeText(std::uint32_t startType, bool isTriggerStart);

 protected:
  // Lower-cases the name, applies the filter and appends the record.
  void addRecord(ServiceRecord record);
  void setLastError(std::uint32_t code) { lastError_ = code; }
  std::ostringstream& errorStream() { return errorText_; }

 private:
  bool isFiltered(const ServiceRecord& record) const;
  void buildSummary();

  std::vector<ServiceRecord> records_;
  bool hideDrivers_ = false;
  bool includeList_ = false;
  std::vector<ServiceFilterRecord> filters_;
  std::uint32_t lastError_ = 0;
  const std::string separator_ = "|";
  std::string summary_;
  std::ostringstream errorText_;
};

// The list as this machine's service manager (cvsvcd of the machine root) keeps it; where no
// manager runs, the service database with every service stopped (reading starts no manager).
// The connection to a running manager is opened on first need and kept.
class ServicesImplLocal : public ServicesWrapper {
 public:
  // The manager of `root`; by default the root of this process.
  explicit ServicesImplLocal(std::filesystem::path root = {});
  ~ServicesImplLocal() override;

  bool enumerate() override;
  bool queryConfig(const std::string& serviceName, ServiceRecord& record) override;

 private:
  std::unique_ptr<platform::services::ServiceReader> reader_;
};

}  // namespace brellix::services
