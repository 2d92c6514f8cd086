/*
 * Turns a service's logon account text into a local user with its ids, home, shell and groups, and
 * a uid back into a user name. A domain before the first backslash is checked against this machine
 * before the password database is asked. An empty name or LocalSystem is looked up as uid 0, any
 * other name by name. Text that matches no local user fails with the invalid-account status, while
 * a lookup that itself fails keeps its errno.
 */
#include "platform/accounts/account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/text_case.h"

namespace platform::accounts {
namespace {

std::string hostName() {
  // The zeroed extra byte keeps the text terminated even when gethostname fills the rest without a
  // terminator.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return {};
  return buffer;
}

Status invalidAccount(std::string_view objectName, std::string_view why) {
  return Status::error(win32::kInvalidServiceAccount,
                       "account \"" + std::string(objectName) + "\": " + std::string(why));
}

}  // namespace

std::optional<std::string> userNameOf(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(entry.pw_name);
}

bool namesNoUser(std::string_view accountName) {
  const auto slash = accountName.find('\\');
  return (slash == std::string_view::npos ? accountName : accountName.substr(slash + 1)).empty();
}

Result<Account> resolveAccount(std::string_view objectName) {
  std::string_view userName = objectName;
  if (auto slash = objectName.find('\\'); slash != std::string_view::npos) {
    std::string_view domain = objectName.substr(0, slash);
    userName = objectName.substr(slash + 1);
    std::string host = hostName();
    if (domain != "." && !equalsIgnoringCase(domain, host)) {
      return invalidAccount(objectName,
                            "the domain \"" + std::string(domain) + "\" is not this machine");
    }
  }
  const bool isLocalSystem = userName.empty() || equalsIgnoringCase(userName, kLocalSystemAccount);

  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int rc;
  if (isLocalSystem) {
    rc = ::getpwuid_r(0, &entry, buffer.data(), buffer.size(), &found);
  } else {
    const std::string name(userName);
    rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  }
  // Both lookup calls return the error number instead of setting errno, and report an absent user
  // as 0 with a null result, so the two cases are told apart here.
  if (rc != 0) return Status::fromErrno(rc, "look up account \"" + std::string(objectName) + "\"");
  if (found == nullptr) return invalidAccount(objectName, "no such user on this machine");

  Account account;
  account.name = entry.pw_name;
  account.uid = entry.pw_uid;
  account.gid = entry.pw_gid;
  account.home = entry.pw_dir ? entry.pw_dir : "/";
  account.shell = entry.pw_shell ? entry.pw_shell : "";
  account.isLocalSystem = isLocalSystem;

  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist returns -1 and stores the number needed in count.
  // With 40 groups the first call fails with count 40, the array grows to 56, and the second call
  // succeeds and sets count back to 40.
  while (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 16);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  account.groups = std::move(groups);
  return account;
}

}  // namespace platform::accounts
