#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The value of "system.posix_acl_access" holding `entries` ({tag, permissions, id}, in the order
// the kernel wants: owner, named users, owning group, named groups, mask, other), as setfacl
// writes it.
inline std::string accessAclBytes(const std::vector<std::array<std::uint32_t, 3>>& entries) {
  std::string value = {2, 0, 0, 0};
  for (const auto& [tag, permissions, id] : entries) {
    for (std::uint32_t field : {tag, permissions}) {
      value += static_cast<char>(field & 0xff);
      value += static_cast<char>(field >> 8);
    }
    for (int shift = 0; shift < 32; shift += 8) value += static_cast<char>((id >> shift) & 0xff);
  }
  return value;
}

}  // namespace testsupport
