#pragma once

#include <filesystem>
#include <memory>

#include "platform/services/service_database.h"

namespace platform::registry {
class Registry;
}

namespace platform::services {

// The service database in the machine hive of a registry store, one key per service under
// "SYSTEM\CurrentControlSet\Services" with the values "ImagePath", "DisplayName", "Description",
// "Start", "Type", "ObjectName" (and "DeleteFlag" while a running service awaits deletion). Other
// programs read and write the same keys, so every call reads the store afresh. A subkey without
// "ImagePath" and "Type" (such as the event log's "Eventlog") is not a service.
class RegistryServiceDatabase : public ServiceDatabase {
 public:
  // The store in `registryDirectory` (the machine root's "registry" folder).
  explicit RegistryServiceDatabase(const std::filesystem::path& registryDirectory);
  ~RegistryServiceDatabase() override;

  Status add(const ServiceConfig& config) override;
  Result<ServiceConfig> find(std::string_view name) const override;
  Status update(const ServiceConfig& config) override;
  Status remove(std::string_view name) override;
  Result<std::vector<ServiceConfig>> all() const override;

  // The key of the services below the machine root.
  static constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

 private:
  std::unique_ptr<registry::Registry> registry_;
};

}  // namespace platform::services
