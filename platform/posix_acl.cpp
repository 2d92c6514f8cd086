/*
 * Reads a file's access ACL from its extended attribute and works out what an entry grants.
 * accessAclOf fetches the bytes and parseAccessAcl decodes them; effectivePermissions needs the
 * whole list, because the mask that limits one entry is another entry of it. Nothing is kept
 * between calls.
 */
#include "platform/posix_acl.h"

#include <sys/xattr.h>

#include <cerrno>

namespace platform {

namespace {

constexpr std::uint32_t kAclVersion = 2;

std::uint32_t littleEndian(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Without the unsigned char cast a byte such as 0xFF could widen with its sign and set the
    // higher bits too.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

}  // namespace

std::vector<AclEntry> parseAccessAcl(const std::string& value) {
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;  // tag (2), permissions (2), id (4)
  // The length is tested before the version is read, so those four bytes exist. 28 bytes are a
  // header and three entries; 30 are refused.
  if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0 ||
      littleEndian(value, 0, 4) != kAclVersion) {
    return {};
  }
  std::vector<AclEntry> entries;
  for (std::size_t at = kHeader; at < value.size(); at += kEntry) {
    AclEntry entry;
    entry.tag = static_cast<std::uint16_t>(littleEndian(value, at, 2));
    entry.permissions = static_cast<std::uint16_t>(littleEndian(value, at + 2, 2));
    entry.id = littleEndian(value, at + 4, 4);
    entries.push_back(entry);
  }
  return entries;
}

std::vector<AclEntry> accessAclOf(const std::string& path) {
  std::string value(256, '\0');
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t got =
        ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return parseAccessAcl(value);
    }
    if (errno != ERANGE) return {};
    // Grown meanwhile: asked for its size again.
    const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
    if (size < 0) return {};
    // The 64 spare bytes leave room for eight more entries before the next try.
    value.assign(static_cast<std::size_t>(size) + 64, '\0');
  }
  return {};
}

std::uint16_t effectivePermissions(const std::vector<AclEntry>& acl, const AclEntry& entry) {
  if (entry.tag != AclEntry::kUser && entry.tag != AclEntry::kOwningGroup &&
      entry.tag != AclEntry::kGroup) {
    return entry.permissions;
  }
  for (const AclEntry& mask : acl) {
    // Rights 7 under a mask of 5 give 5; without a mask entry they stay 7.
    if (mask.tag == AclEntry::kMask) return entry.permissions & mask.permissions;
  }
  return entry.permissions;
}

}  // namespace platform
