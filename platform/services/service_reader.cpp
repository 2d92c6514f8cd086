#include "platform/services/service_reader.h"

#include "platform/services/service_database.h"

namespace platform::services {

namespace {

// A missing store holds no service.
Result<ServiceConfig> findStored(const std::filesystem::path& root, std::string_view name) {
  auto config = openServiceDatabase(root)->find(name);
  if (!config && (config.status().code() == win32::kFileNotFound ||
                  config.status().code() == win32::kPathNotFound)) {
    return serviceNotFound(name);
  }
  return config;
}

}  // namespace

ServiceReader::ServiceReader(ClientOptions options) : options_(std::move(options)) {
  options_.startManager = false;
}

Result<ServiceManagerClient*> ServiceReader::manager() {
  if (manager_) return manager_.get();
  auto client = ServiceManagerClient::connect(options_);
  if (!client) {
    if (ServiceManagerClient::isNoManager(client.status())) {
      return static_cast<ServiceManagerClient*>(nullptr);
    }
    return client.status();
  }
  manager_ = std::make_unique<ServiceManagerClient>(std::move(*client));
  return manager_.get();
}

Result<ServiceStatus> ServiceReader::queryStatus(std::string_view name) {
  auto client = manager();
  if (!client) return client.status();
  if (*client != nullptr) return (*client)->queryStatus(name);
  auto config = findStored(options_.root, name);
  if (!config) return config.status();
  return ServiceStatus{};
}

Result<ServiceConfig> ServiceReader::queryConfig(std::string_view name) {
  auto client = manager();
  if (!client) return client.status();
  if (*client != nullptr) return (*client)->queryConfig(name);
  return findStored(options_.root, name);
}

Result<std::vector<ServiceEntry>> ServiceReader::list() {
  auto client = manager();
  if (!client) return client.status();
  if (*client != nullptr) return (*client)->list();
  auto configs = openServiceDatabase(options_.root)->all();
  if (!configs) return configs.status();
  std::vector<ServiceEntry> entries;
  for (auto& config : *configs) entries.push_back({std::move(config), ServiceStatus{}});
  return entries;
}

}  // namespace platform::services
