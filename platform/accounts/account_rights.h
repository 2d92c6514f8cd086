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

// What the store holds for one uid: its rights and the account they were granted to.
struct RightsHolder {
  uid_t uid = 0;
  // The account's name when the rights were granted; empty in a record kept before names were.
  std::string name;
  std::vector<std::string> rights;
};

// The rights granted to local accounts, kept in the machine hive of the registry store in
// `registryDir` under "SECURITY\Policy\Accounts\<uid>" as the multi-string value "Rights", with
// the account's name beside them ("Name"): a uid names an account only while it exists, and an
// account made later with the same uid holds none of the rights of the one that was deleted.
// A record belongs to an account when its uid is the account's and it names the account (or no
// account, as records kept before names were). Reading needs read access to the store; granting
// and revoking need write access (else 5). Right names compare without regard to case. Each
// change is one transaction, so processes sharing the store never lose each other's grants.
// Safe to use from any thread.
class AccountRights {
 public:
  explicit AccountRights(std::filesystem::path registryDir);

  // The rights of the account; an account never granted anything has none.
  Result<std::vector<std::string>> list(const AccountId& account) const;
  Result<bool> has(const AccountId& account, std::string_view right) const;
  // Every uid that holds a right, in the order of their uids, whether or not its account is
  // still there.
  Result<std::vector<RightsHolder>> holders() const;
  // Ok when this process may change the store; 5 otherwise (the store's files are another's).
  Status checkWritable() const;
  // Adding a right the account holds, or revoking one it lacks, changes nothing and succeeds;
  // `changed`, when given, tells which it was. A grant to an account whose uid holds rights
  // of another account (one deleted since) is refused with 183: they are revoked first.
  Status grant(const AccountId& account, std::string_view right, bool* changed = nullptr) const;
  Status revoke(const AccountId& account, std::string_view right, bool* changed = nullptr) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace platform::accounts
