#include "foundation/registry_store.h"

#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "foundation/paths.h"
#include "foundation/shared_constants.h"

namespace brellix {

namespace registry_access {

platform::registry::Access fromMask(std::uint32_t access) {
  // Set value, create subkey, create link, delete, write security, write owner.
  constexpr std::uint32_t kChanges =
      kSetValue | kCreateSubKey | kCreateLink | kDelete | 0x00040000 | 0x00080000;
  return (access & kChanges) != 0 ? platform::registry::Access::Write
                                  : platform::registry::Access::Read;
}

}  // namespace registry_access

std::shared_ptr<platform::registry::Registry> registryStore() {
  static std::mutex mutex;
  static std::shared_ptr<platform::registry::Registry> current;
  const std::filesystem::path folder = paths::registryStoreFolder();
  std::scoped_lock lock(mutex);
  if (!current || current->directory() != folder) {
    current = std::make_shared<platform::registry::Registry>(folder);
    // The product key holds passwords: only root and the services' group may read it. Without
    // that group only the store's owner reads it.
    const struct group* services = ::getgrnam(constants::kServicesGroup);
    auto machine = current->hive(platform::registry::Root::LocalMachine);
    // A store not made yet holds nothing to move, and a reader must not make it: the first write
    // below the key records the protection then.
    std::error_code ec;
    if (machine && (*machine)->isWritable() && std::filesystem::exists((*machine)->file(), ec)) {
      // A failure leaves the key where it is; the next program that opens the store tries again.
      (void)current->protectSubtree(constants::kConfigurationKey,
                                    services ? services->gr_gid : ::getegid());
    }
  }
  return current;
}

platform::Result<RegistryHandle> openRegistryKey(RegistryRoot root, std::string_view subkey,
                                                 std::uint32_t access) {
  return registryStore()->openKey(root, subkey, registry_access::fromMask(access));
}

platform::Result<RegistryHandle> openRegistryKey(const RegistryHandle& parent,
                                                 std::string_view subkey, std::uint32_t access) {
  return parent.openSubkey(subkey, registry_access::fromMask(access));
}

platform::Result<RegistryHandle> createRegistryKey(RegistryRoot root, std::string_view subkey,
                                                   std::uint32_t access) {
  return registryStore()->createKey(root, subkey, registry_access::fromMask(access));
}

}  // namespace brellix
