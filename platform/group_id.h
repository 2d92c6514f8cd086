#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The id of the group `name`, or nothing when the system has no such group. Reentrant: safe to
// call from any thread.
std::optional<gid_t> groupIdByName(const std::string& name);

// The name of the group `gid`, or its number as text when the system has no name for it.
std::string groupNameById(gid_t gid);

// The name and primary group of user `uid` from the user database; none when it has no entry.
// Reentrant.
struct UserEntry {
  std::string name;
  gid_t primaryGroup = 0;
};
std::optional<UserEntry> userById(uid_t uid);

// Whether every account of group `gid`, a member named in the group database or one whose primary
// group it is in the user database, is one of `accounts`: a group whose members are only root is
// root's. A member name the user database does not know counts as another account.
bool isGroupOnlyOf(gid_t gid, const std::vector<uid_t>& accounts);

// Whether this process may give files to `gid`: root, or a member of it.
bool mayHandFilesTo(gid_t gid);

}  // namespace platform
