/*
 * Keeps services as subkeys of one registry key under LocalMachine, one subkey for each service,
 * with the configuration in its values. readService and writeService translate between a key's
 * values and a ServiceConfig; find and all read through the first, add and update write through
 * the second. Each change looks up the service and writes inside one write transaction on the
 * hive, so the check and the change belong together. A subkey without both an image path and a
 * type counts as no service.
 */
#include "platform/services/registry_service_database.h"

#include "platform/registry/encoding.h"
#include "platform/registry/registry.h"

namespace platform::services {
namespace {

using registry::Access;
using registry::Key;
using registry::Root;

// Written with each service but not read back: readService passes over ErrorControl.
constexpr std::uint32_t kErrorControlNormal = 1;

// The name is joined in as it stands, with nothing escaped, so add and find check it before they
// build a path.
std::string servicePath(std::string_view name) {
  std::string path(RegistryServiceDatabase::kServicesKey);
  path += '\\';
  path += name;
  return path;
}

// The configuration stored in `key`, or 1060 when the key holds no service.
Result<ServiceConfig> readService(const Key& key, std::string_view name) {
  auto values = key.values();
  if (!values) return values.status();
  ServiceConfig config;
  config.name = std::string(name);
  // Emptied so that a missing or empty ObjectName can be told at the end, where the local system
  // account takes its place.
  config.objectName.clear();
  bool hasImagePath = false;
  bool hasType = false;
  for (const auto& value : *values) {
    // Both sides of each comparison are folded, so value names match by the registry's own folding
    // and not byte for byte.
    const std::string folded = registry::foldName(value.name);
    auto text = [&] { return registry::decodeString(value.data); };
    // Data that does not decode as a number reads as 0, so an unreadable DeleteFlag leaves the
    // service unmarked.
    auto number = [&] { return registry::decodeDword(value.data).value_or(0); };
    if (folded == registry::foldName("ImagePath")) {
      config.imagePath = text();
      hasImagePath = true;
    } else if (folded == registry::foldName("DisplayName")) {
      config.displayName = text();
    } else if (folded == registry::foldName("Description")) {
      config.description = text();
    } else if (folded == registry::foldName("ObjectName")) {
      config.objectName = text();
    } else if (folded == registry::foldName("Start")) {
      config.startType = number();
    } else if (folded == registry::foldName("Type")) {
      config.serviceType = number();
      // Records that the value is there, not that it decoded: a Type with unreadable data still
      // makes the key a service, of type 0.
      hasType = true;
    } else if (folded == registry::foldName("EventSources")) {
      config.eventSources = registry::decodeMultiString(value.data);
    } else if (folded == registry::foldName("ReadsProtectedKeys")) {
      // The mark counts only as a DWORD other than 0. A value of another type, such as the string
      // "1", leaves it off, and the type found is kept in ignoredMarkType.
      config.readsProtectedKeys = value.type == registry::kTypeDword && number() != 0;
      if (value.type != registry::kTypeDword) config.ignoredMarkType = value.type;
    } else if (folded == registry::foldName("DeleteFlag")) {
      config.isMarkedForDelete = number() != 0;
    }
  }
  // A key that holds only a Description, say, ends here as "not found", which add relies on to
  // take such a key over and all to skip it.
  if (!hasImagePath || !hasType) return serviceNotFound(name);
  if (config.objectName.empty()) config.objectName = std::string(kLocalSystemAccount);
  return config;
}

// Stops at the first value that fails, with earlier ones already set; add and update call it
// inside a transaction for that reason.
Status writeService(const Key& key, const ServiceConfig& config) {
  struct Item {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  std::vector<Item> items = {
      {"Type", registry::kTypeDword, registry::encodeDword(config.serviceType)},
      {"Start", registry::kTypeDword, registry::encodeDword(config.startType)},
      {"ErrorControl", registry::kTypeDword, registry::encodeDword(kErrorControlNormal)},
      {"ImagePath", registry::kTypeExpandSz, registry::encodeString(config.imagePath)},
      {"DisplayName", registry::kTypeSz, registry::encodeString(config.displayName)},
      {"ObjectName", registry::kTypeSz, registry::encodeString(config.objectName)},
  };
  if (!config.description.empty()) {
    items.push_back({"Description", registry::kTypeSz, registry::encodeString(config.description)});
  }
  if (!config.eventSources.empty()) {
    items.push_back(
        {"EventSources", registry::kTypeMultiSz, registry::encodeMultiString(config.eventSources)});
  }
  if (config.readsProtectedKeys) {
    items.push_back({"ReadsProtectedKeys", registry::kTypeDword, registry::encodeDword(1)});
  }
  for (const auto& item : items) {
    if (Status set = key.setValue(item.name, item.type, item.data); !set) return set;
  }
  if (config.isMarkedForDelete) {
    return key.setValue("DeleteFlag", registry::kTypeDword, registry::encodeDword(1));
  }
  // A flag that is already absent is the wanted result, so "file not found" is no failure here.
  Status removed = key.deleteValue("DeleteFlag");
  if (!removed && removed.code() != win32::kFileNotFound) return removed;
  return Status::ok();
}

bool isUsableName(std::string_view name) { return serviceNameProblem(name).empty(); }

}  // namespace

RegistryServiceDatabase::RegistryServiceDatabase(const std::filesystem::path& registryDirectory)
    : registry_(std::make_unique<registry::Registry>(registryDirectory)) {}

// Defined where registry.h is included, because deleting the Registry through its unique_ptr needs
// the complete type.
RegistryServiceDatabase::~RegistryServiceDatabase() = default;

Status RegistryServiceDatabase::add(const ServiceConfig& config) {
  // An unusable name is refused with its reason before the hive is opened.
  if (!isUsableName(config.name)) {
    return Status::error(win32::kInvalidName, serviceNameProblem(config.name));
  }
  auto hive = registry_->hive(Root::LocalMachine);
  if (!hive) return hive.status();
  return (*hive)->transaction(registry::Hive::TransactionMode::Write, [&]() -> Status {
    auto root = (*hive)->rootKey(Access::Write);
    if (!root) return root.status();
    // A key of that name that holds no service (a description written early, say) is taken over.
    if (auto existing = root->openSubkey(servicePath(config.name), Access::Read)) {
      if (auto found = readService(*existing, config.name)) {
        return Status::error(win32::kServiceExists,
                             "service \"" +
                                 existing->path().substr(existing->path().rfind('\\') + 1) +
                                 "\" already exists");
      }
    }
    auto key = root->createSubkey(servicePath(config.name), Access::Write);
    if (!key) return key.status();
    return writeService(*key, config);
  });
}

Result<ServiceConfig> RegistryServiceDatabase::find(std::string_view name) const {
  // A name that could never be stored is answered as a service that does not exist, not as an
  // invalid name.
  if (!isUsableName(name)) return serviceNotFound(name);
  auto key = registry_->openKey(Root::LocalMachine, servicePath(name), Access::Read);
  if (!key) {
    if (key.status().code() == win32::kFileNotFound) return serviceNotFound(name);
    return key.status();
  }
  const std::string& path = key->path();
  // The name returned is the one in the key's path, which update, remove and the callers' messages
  // can then use whatever spelling was asked for.
  return readService(*key, path.substr(path.rfind('\\') + 1));
}

Status RegistryServiceDatabase::update(const ServiceConfig& config) {
  auto hive = registry_->hive(Root::LocalMachine);
  if (!hive) return hive.status();
  return (*hive)->transaction(registry::Hive::TransactionMode::Write, [&]() -> Status {
    // The lookup keeps update from turning a key that holds no service into one; the key is then
    // opened, never created.
    auto existing = find(config.name);
    if (!existing) return existing.status();
    auto key = registry_->openKey(Root::LocalMachine, servicePath(config.name), Access::Write);
    if (!key) return key.status();
    // writeService skips an empty description, so without this step the old text would stay
    // stored.
    if (config.description.empty()) {
      Status removed = key->deleteValue("Description");
      if (!removed && removed.code() != win32::kFileNotFound) return removed;
    }
    return writeService(*key, config);
  });
}

Status RegistryServiceDatabase::remove(std::string_view name) {
  auto hive = registry_->hive(Root::LocalMachine);
  if (!hive) return hive.status();
  return (*hive)->transaction(registry::Hive::TransactionMode::Write, [&]() -> Status {
    // Besides refusing a missing service, the lookup stops an unusable name, such as one that
    // would not name a single subkey, before it reaches deleteTree.
    auto existing = find(name);
    if (!existing) return existing.status();
    auto services = registry_->openKey(Root::LocalMachine, kServicesKey, Access::Write);
    if (!services) return services.status();
    return services->deleteTree(existing->name);
  });
}

Result<std::vector<ServiceConfig>> RegistryServiceDatabase::all() const {
  std::vector<ServiceConfig> result;
  auto services = registry_->openKey(Root::LocalMachine, kServicesKey, Access::Read);
  if (!services) {
    // No services key yet means no services: an empty list, not an error.
    if (services.status().code() == win32::kFileNotFound) return result;
    return services.status();
  }
  auto names = services->subkeyNames();
  if (!names) return names.status();
  for (const auto& name : *names) {
    auto key = services->openSubkey(name, Access::Read);
    if (!key) {
      // Deleted by another process since the names were read.
      if (key.status().code() == win32::kFileNotFound) continue;
      return key.status();
    }
    auto config = readService(*key, name);
    if (config) {
      // Subkeys that hold no service are left out, while any other failure ends the listing and
      // drops what was gathered, so a returned list is never cut short by a read error.
      result.push_back(std::move(*config));
    } else if (config.status().code() != win32::kServiceDoesNotExist) {
      return config.status();
    }
  }
  return result;
}

}  // namespace platform::services
