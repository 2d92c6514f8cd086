#include "platform/services/service_database.h"

#include <algorithm>

namespace platform::services {

std::string serviceKey(std::string_view name) {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return key;
}

Status serviceNotFound(std::string_view name) {
  return Status::error(win32::kServiceDoesNotExist,
                       "service \"" + std::string(name) + "\" does not exist");
}

std::unique_ptr<ServiceDatabase> openServiceDatabase(const std::filesystem::path& root) {
  // TODO: keep the services in the registry store once it is available; until then they last
  // as long as the manager process.
  (void)root;
  return std::make_unique<MemoryServiceDatabase>();
}

Status MemoryServiceDatabase::add(const ServiceConfig& config) {
  std::scoped_lock lock(mutex_);
  auto [it, isNew] = services_.emplace(serviceKey(config.name), config);
  if (!isNew) {
    return Status::error(win32::kServiceExists,
                         "service \"" + it->second.name + "\" already exists");
  }
  return Status::ok();
}

Result<ServiceConfig> MemoryServiceDatabase::find(std::string_view name) const {
  std::scoped_lock lock(mutex_);
  auto it = services_.find(serviceKey(name));
  if (it == services_.end()) return serviceNotFound(name);
  return it->second;
}

Status MemoryServiceDatabase::update(const ServiceConfig& config) {
  std::scoped_lock lock(mutex_);
  auto it = services_.find(serviceKey(config.name));
  if (it == services_.end()) return serviceNotFound(config.name);
  const std::string storedName = it->second.name;
  it->second = config;
  it->second.name = storedName;
  return Status::ok();
}

Status MemoryServiceDatabase::remove(std::string_view name) {
  std::scoped_lock lock(mutex_);
  if (services_.erase(serviceKey(name)) == 0) return serviceNotFound(name);
  return Status::ok();
}

Result<std::vector<ServiceConfig>> MemoryServiceDatabase::all() const {
  std::scoped_lock lock(mutex_);
  std::vector<ServiceConfig> result;
  result.reserve(services_.size());
  for (const auto& [key, config] : services_) result.push_back(config);
  return result;
}

}  // namespace platform::services
