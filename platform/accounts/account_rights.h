#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform::accounts {

inline constexpr char kServiceLogonRight[] = "SeServiceLogonRight";

// A local account as the rights store knows it.
struct AccountId {
  std::string name;  // the user name without domain
  uid_t uid = 0;
};

// Looks up a local account: "user", ".\user" or "<this host>\user" (any case for the host).
// 1332 when the machine has no such user or the domain is another machine's.
Result<AccountId> lookupAccount(std::string_view accountName);

// The rights granted to local accounts, kept in the machine hive of the registry store in
// `registryDir` under "SECURITY\Policy\Accounts\<uid>" as the multi-string value "Rights".
// Reading needs read access to the store; granting and revoking need write access (else 5).
// Right names compare without regard to case. Each change is one transaction, so processes
// sharing the store never lose each other's grants. Safe to use from any thread.
class AccountRights {
 public:
  explicit AccountRights(std::filesystem::path registryDir);

  // The rights of the account; an account never granted anything has none.
  Result<std::vector<std::string>> list(uid_t uid) const;
  Result<bool> has(uid_t uid, std::string_view right) const;
  // Ok when this process may change the store; 5 otherwise (the store's files are another's).
  Status checkWritable() const;
  // Adding a right the account holds, or revoking one it lacks, changes nothing and succeeds;
  // `changed`, when given, tells which it was.
  Status grant(uid_t uid, std::string_view right, bool* changed = nullptr) const;
  Status revoke(uid_t uid, std::string_view right, bool* changed = nullptr) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace platform::accounts
