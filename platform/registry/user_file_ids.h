#pragma once

#include <sys/types.h>

#include <optional>
#include <utility>

namespace platform::registry {

// While it lives, the calling thread opens, creates and checks files as another user (Linux's
// file-system ids, which belong to one thread): root making or using the files of a user's hive
// in that user's folder cannot be led by a link to one of root's own files, and what it creates
// belongs to the user from the start. Root's file capabilities are suspended meanwhile. Nothing
// happens without ids. Not copyable; ends on the thread that made it.
class UserFileIds {
 public:
  explicit UserFileIds(const std::optional<std::pair<uid_t, gid_t>>& ids);
  ~UserFileIds();
  UserFileIds(const UserFileIds&) = delete;
  UserFileIds& operator=(const UserFileIds&) = delete;

  // False when the ids could not be taken on (the caller must then not touch the files).
  bool isActive() const { return isActive_; }

 private:
  bool isSwitched_ = false;
  bool isActive_ = true;
  uid_t previousUid_ = 0;
  gid_t previousGid_ = 0;
};

}  // namespace platform::registry
