#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/registry/registry.h"
#include "platform/status.h"

// The registry store of this process's CORVANE_ROOT ($CORVANE_ROOT/registry), shared by the
// registry classes of the foundation, and the open-key calls that the configuration readers make.
// All functions are safe to call from any thread.
namespace brellix {

using RegistryRoot = platform::registry::Root;
// An open key, as the programs keep and pass them; copies share the key.
using RegistryHandle = platform::registry::Key;

// Access rights the programs ask for when they open keys. Only one thing matters here: whether a
// right to change the key is among them. Any other bit is accepted, the 64-bit view flags among
// them: the store has one view, which is the 64-bit one.
namespace registry_access {
inline constexpr std::uint32_t kQueryValue = 0x0001;
inline constexpr std::uint32_t kSetValue = 0x0002;
inline constexpr std::uint32_t kCreateSubKey = 0x0004;
inline constexpr std::uint32_t kEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kNotify = 0x0010;
inline constexpr std::uint32_t kCreateLink = 0x0020;
inline constexpr std::uint32_t kView64 = 0x0100;
inline constexpr std::uint32_t kView32 = 0x0200;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kRead = 0x00020019;
inline constexpr std::uint32_t kWrite = 0x00020006;
inline constexpr std::uint32_t kAllAccess = 0x000F003F;

// Write when `access` holds a right to change a key (set value, create subkey or link, delete,
// or the standard write-owner and write-security rights), else Read.
platform::registry::Access fromMask(std::uint32_t access);
}  // namespace registry_access

// The registry of the current CORVANE_ROOT, opened on first use. A test that changes the root
// (and resets the foundation's path cache) gets the new root's registry on the next call.
std::shared_ptr<platform::registry::Registry> registryStore();

// Opens `subkey` below `root`; the Win32 code on failure (2 missing, 5 no right to write).
platform::Result<RegistryHandle> openRegistryKey(RegistryRoot root, std::string_view subkey,
                                                 std::uint32_t access);
// Opens `subkey` below an open key.
platform::Result<RegistryHandle> openRegistryKey(const RegistryHandle& parent,
                                                 std::string_view subkey, std::uint32_t access);
// Opens `subkey` below `root`, creating it and the keys above it when missing.
platform::Result<RegistryHandle> createRegistryKey(RegistryRoot root, std::string_view subkey,
                                                   std::uint32_t access);

}  // namespace brellix
