#include "platform/registry/user_file_ids.h"

#include <sys/fsuid.h>

namespace platform::registry {

UserFileIds::UserFileIds(const std::optional<std::pair<uid_t, gid_t>>& ids) {
  if (!ids) return;
  isSwitched_ = true;
  // The group first: once the user id is no longer root's, the group could not be changed.
  // setfsgid and setfsuid report the previous id, never a failure: a second call tells.
  previousGid_ = static_cast<gid_t>(::setfsgid(ids->second));
  previousUid_ = static_cast<uid_t>(::setfsuid(ids->first));
  isActive_ = static_cast<gid_t>(::setfsgid(ids->second)) == ids->second &&
              static_cast<uid_t>(::setfsuid(ids->first)) == ids->first;
}

UserFileIds::~UserFileIds() {
  if (!isSwitched_) return;
  ::setfsuid(previousUid_);
  ::setfsgid(previousGid_);
}

}  // namespace platform::registry
