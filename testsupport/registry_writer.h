/*
 * Turns typed values into raw bytes plus a type number and stores them under keys of the local
 * machine root. The setters meet in one private step that opens the key through the registry's
 * create call, writes the value and turns a failed status into an exception. Callers therefore
 * need not create a key before setting a value in it.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.h"
#include "platform/registry/registry.h"

namespace testsupport {

// Writes test configurations into the machine hive of the current CORVANE_ROOT's registry
// store, as the agent's console or cvreg would. Every failure throws.
class RegistryWriter {
 public:
  RegistryWriter() : registry_(brellix::paths::registryStoreFolder()) {}

  void setDword(std::string_view key, std::string_view name, std::uint32_t value) {
    // Least significant byte first, whatever the host's order: 0x12345678 is stored as 78 56 34
    // 12.
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    set(key, name, 4, bytes);
  }

  // A REG_SZ from UTF-8 text (ASCII in the tests).
  void setString(std::string_view key, std::string_view name, std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // Each byte becomes a 16-bit little-endian unit with a zero high byte, which is correct for
    // ASCII only: "Hi" gives 48 00 69 00.
    for (unsigned char c : text) {
      bytes.push_back(c);
      bytes.push_back(0);
    }
    // The two-byte terminator is part of the stored data, so an empty text still stores two bytes.
    bytes.push_back(0);
    bytes.push_back(0);
    set(key, name, 1, bytes);
  }

  void setBinary(std::string_view key, std::string_view name, std::vector<std::uint8_t> bytes) {
    set(key, name, 3, bytes);
  }

  void createKey(std::string_view key) { (void)open(key); }

  // Opens the key through the create call too, so the key is requested even when only deleting.
  void deleteValue(std::string_view key, std::string_view name) {
    check(open(key).deleteValue(name), "delete value");
  }

  void deleteTree(std::string_view key) {
    // Starts from the root, because open() would first create the very key to be removed.
    auto root = registry_.openKey(platform::registry::Root::LocalMachine, "",
                                  platform::registry::Access::Write);
    if (!root) throw std::runtime_error(root.status().toString());
    (void)root->deleteTree(key);  // a missing key is already gone
  }

 private:
  platform::registry::Key open(std::string_view key) {
    auto opened = registry_.createKey(platform::registry::Root::LocalMachine, key);
    if (!opened)
      throw std::runtime_error("create " + std::string(key) + ": " + opened.status().toString());
    return *opened;
  }
  void set(std::string_view key, std::string_view name, std::uint32_t type,
           std::span<const std::uint8_t> bytes) {
    check(open(key).setValue(name, type, bytes), "set " + std::string(name));
  }
  static void check(const platform::Status& status, const std::string& what) {
    if (!status) throw std::runtime_error(what + ": " + status.toString());
  }

  platform::registry::Registry registry_;
};

}  // namespace testsupport
