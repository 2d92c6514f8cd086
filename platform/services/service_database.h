#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services/service_types.h"
#include "platform/status.h"

namespace platform::services {

// Where the service manager keeps each service's configuration. Names compare without regard to
// letter case and keep the case they were created with. Implementations are safe for several
// threads.
class ServiceDatabase {
 public:
  virtual ~ServiceDatabase() = default;

  // Adds a service; 1073 when one of that name exists.
  virtual Status add(const ServiceConfig& config) = 0;
  // The service of that name; 1060 when there is none.
  virtual Result<ServiceConfig> find(std::string_view name) const = 0;
  // Replaces the stored configuration of `config.name`; 1060 when there is none.
  virtual Status update(const ServiceConfig& config) = 0;
  // Removes the service; 1060 when there is none.
  virtual Status remove(std::string_view name) = 0;
  // Every service, in name order.
  virtual Result<std::vector<ServiceConfig>> all() const = 0;
};

// The service database of a machine root: its registry store.
std::unique_ptr<ServiceDatabase> openServiceDatabase(const std::filesystem::path& root);

// The lower-case (ASCII) form of a service name, used as its key.
std::string serviceKey(std::string_view name);

// The error for a service that is not in the database.
Status serviceNotFound(std::string_view name);

}  // namespace platform::services
