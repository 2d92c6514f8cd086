#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform::accounts {

// The account a service runs under unless configured otherwise (root on this platform).
inline constexpr std::string_view kLocalSystemAccount = "LocalSystem";

// A local user a service process can run as.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  bool isLocalSystem = false;
};

// Maps a service's logon account to a local user: "LocalSystem" (any case, also empty) is root;
// "name", ".\name" and "<this host>\name" name a local user. Fails with 1057 for an account this
// machine does not have, or one of another domain.
Result<Account> resolveAccount(std::string_view objectName);

// The name of the local user with `uid`; nothing when the machine has none.
std::optional<std::string> userNameOf(uid_t uid);

// Whether `accountName` names no user ("", ".\"): a stored logon account so is root, but on a
// command line it comes from a variable left unset, and root must be named (LocalSystem).
bool namesNoUser(std::string_view accountName);

}  // namespace platform::accounts
