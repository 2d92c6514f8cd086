/*
 * Looks up the installed list among the package data and takes its first line that is neither
 * blank nor a comment as a key and a group, ignoring the rest.
 */
#include "platform/registry/declared_protection.h"

#include <fstream>

#include "platform/package_data.h"

namespace platform::registry {
namespace {

constexpr std::string_view kDeclaredProtectionFile = "registry-protected";

}  // namespace

ProtectionList readProtectionList() {
  ProtectionList list;
  for (const auto& folder : packageDataFolders()) {
    // Filled even when no list is found, so the caller can tell where it was looked for.
    list.searched.push_back(folder / kDeclaredProtectionFile);
  }
  list.file = findPackageFile(kDeclaredProtectionFile);
  if (list.file.empty()) return list;
  std::ifstream in(list.file);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::size_t end = line.find_last_not_of(" \t\r") + 1;
    // The last blank splits the line, so a key may contain blanks: "Soft\A B  staff" gives "Soft\A
    // B" and "staff".
    const std::size_t gap = line.find_last_of(" \t", end - 1);
    if (gap == std::string::npos || gap < start) return list;
    const std::size_t keyEnd = line.find_last_not_of(" \t", gap) + 1;
    list.declared =
        DeclaredProtection{line.substr(start, keyEnd - start), line.substr(gap + 1, end - gap - 1)};
    return list;
  }
  return list;
}

}  // namespace platform::registry
