/*
 * Answers questions about groups and accounts from the system's group and user databases and from
 * this process's own credentials. The database lookups share one pattern: a reentrant call fills
 * an entry whose strings lie in a local buffer, which doubles while the call reports ERANGE, and
 * the answer is copied out before that buffer goes. The exclusivity check reads both databases,
 * since a group's member list need not name accounts that have it as their primary group.
 */
#include "platform/group_id.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace platform {

std::optional<gid_t> groupIdByName(const std::string& name) {
  std::vector<char> buffer(4096);
  struct group entry {};
  struct group* found = nullptr;
  // An entry too large for 4096 bytes is tried again with 8192, then 16384, until it fits.
  while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

std::string groupNameById(gid_t gid) {
  std::vector<char> buffer(4096);
  struct group entry {};
  struct group* found = nullptr;
  while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return found ? std::string(found->gr_name) : std::to_string(gid);
}

std::optional<UserEntry> userById(uid_t uid) {
  std::vector<char> buffer(4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return UserEntry{found->pw_name, found->pw_gid};
}

bool isGroupOnlyOf(gid_t gid, const std::vector<uid_t>& accounts) {
  const auto isListed = [&](uid_t uid) {
    return std::find(accounts.begin(), accounts.end(), uid) != accounts.end();
  };
  std::vector<char> buffer(4096);
  struct group entry {};
  struct group* found = nullptr;
  while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // Members are listed by name but `accounts` holds uids, so each name is resolved first. A gid
  // without an entry skips this loop and is still checked against primary groups below.
  for (char** member = found ? found->gr_mem : nullptr; member && *member; ++member) {
    std::vector<char> userBuffer(4096);
    struct passwd user {};
    struct passwd* named = nullptr;
    while (::getpwnam_r(*member, &user, userBuffer.data(), userBuffer.size(), &named) == ERANGE) {
      userBuffer.resize(userBuffer.size() * 2);
    }
    if (named == nullptr || !isListed(named->pw_uid)) return false;
  }
  // The user database is walked through one cursor per process.
  static std::mutex walking;
  const std::lock_guard<std::mutex> held(walking);
  ::setpwent();
  bool isOnly = true;
  std::vector<char> userBuffer(4096);
  struct passwd user {};
  struct passwd* next = nullptr;
  for (;;) {
    const int error = ::getpwent_r(&user, userBuffer.data(), userBuffer.size(), &next);
    if (error == ERANGE) {
      userBuffer.resize(userBuffer.size() * 2);
      continue;
    }
    if (error != 0 || next == nullptr) break;
    if (next->pw_gid == gid && !isListed(next->pw_uid)) {
      // Leaves the loop instead of returning, so that endpwent still runs.
      isOnly = false;
      break;
    }
  }
  ::endpwent();
  return isOnly;
}

bool mayHandFilesTo(gid_t gid) {
  // The effective group is compared separately because getgroups need not include it.
  if (::geteuid() == 0 || ::getegid() == gid) return true;
  // Size 0 makes getgroups return just the count; a failure (-1) becomes 0.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace platform
