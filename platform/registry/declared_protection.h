#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::registry {

// The subtree of the machine root that the data installed with the programs
// ("registry-protected": "KEY GROUP"; lines starting with '#' are comments) keeps apart, and the
// group that reads it besides the store's owner.
struct DeclaredProtection {
  std::string subtree;
  std::string group;
};

// What a writer of a machine store learnt about the installed list.
struct ProtectionList {
  std::filesystem::path file;  // empty when no list was found
  std::vector<std::filesystem::path> searched;
  std::optional<DeclaredProtection> declared;
};

// Finds and reads the installed list (see findPackageFile).
ProtectionList readProtectionList();

}  // namespace platform::registry
