#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One entry of a POSIX access ACL, as the kernel keeps it in the "system.posix_acl_access"
// attribute: a tag, its rwx bits (4, 2, 1) and, for a named user or group, its id.
struct AclEntry {
  enum Tag : std::uint16_t {
    kOwner = 0x01,
    kUser = 0x02,
    kOwningGroup = 0x04,
    kGroup = 0x08,
    kMask = 0x10,
    kOther = 0x20,
  };
  std::uint16_t tag = 0;
  std::uint16_t permissions = 0;
  std::uint32_t id = 0;
};

// The entries of the attribute's bytes `value`; empty when they are no ACL of version 2.
std::vector<AclEntry> parseAccessAcl(const std::string& value);

// The access ACL of `path` (links followed); empty when it has none beyond its mode bits, the
// file system keeps none, or it cannot be read.
std::vector<AclEntry> accessAclOf(const std::string& path);

// The rwx bits `entry` grants, as the kernel limits a named user's or any group's entry by the
// ACL's mask.
std::uint16_t effectivePermissions(const std::vector<AclEntry>& acl, const AclEntry& entry);

}  // namespace platform
