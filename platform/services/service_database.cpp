/*
 * Ties the ServiceDatabase interface to its registry store and gives its users one name key and
 * one not-found error.
 */
#include "platform/services/service_database.h"

#include <algorithm>
#include <memory>

#include "platform/services/registry_service_database.h"

namespace platform::services {

std::string serviceKey(std::string_view name) {
  std::string key(name);
  // Only A to Z change, whatever the locale: "MySvc" becomes "mysvc", and bytes above 127 stay.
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
  return std::make_unique<RegistryServiceDatabase>(root / "registry");
}

}  // namespace platform::services
