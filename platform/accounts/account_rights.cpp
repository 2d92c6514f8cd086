/*
 * Keeps the rights of local accounts in the machine hive, one key per uid holding the account's
 * name and its list of rights. Reads open the hive anew on each call and take an absent key or
 * value as no rights, while other errors are passed on. Grant and revoke share one routine that
 * checks access first and then reads, compares and writes inside a write transaction. The recorded
 * name is compared with the caller's account on each of these paths, so a reused uid does not pass
 * rights on. lookupAccount makes an AccountId from a typed name and turns down the system account.
 */
#include "platform/accounts/account_rights.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/accounts/account.h"
#include "platform/registry/encoding.h"
#include "platform/registry/registry.h"
#include "platform/text_case.h"

namespace platform::accounts {
namespace {

constexpr char kAccountsKey[] = "SECURITY\\Policy\\Accounts";
constexpr char kRightsValue[] = "Rights";
constexpr char kNameValue[] = "Name";

// Uid 1000 gives "SECURITY\Policy\Accounts\1000"; holders() parses the last part back into a uid.
std::string accountKey(uid_t uid) { return std::string(kAccountsKey) + "\\" + std::to_string(uid); }

Result<std::vector<std::string>> readRights(const registry::Key& key) {
  auto value = key.getValue(kRightsValue);
  if (!value) {
    // A key can exist before its Rights value does, as right after createSubkey in changeRights,
    // so absence means no rights rather than an error.
    if (value.status().code() == win32::kFileNotFound) return std::vector<std::string>{};
    return value.status();
  }
  if (value->type != registry::kTypeMultiSz) {
    return Status::error(win32::kInvalidData, "value \"" + key.fullPath() + "\\" + kRightsValue +
                                                  "\" is not a multi-string");
  }
  auto rights = registry::decodeMultiString(value->data);
  // Empty strings are dropped so that a list holding nothing else counts as empty in holders() and
  // in the reused-uid check of changeRights.
  std::erase_if(rights, [](const std::string& right) { return right.empty(); });
  return rights;
}

// The account name a record was granted to; empty when it names none.
Result<std::string> readName(const registry::Key& key) {
  auto value = key.getValue(kNameValue);
  if (!value) {
    if (value.status().code() == win32::kFileNotFound) return std::string();
    return value.status();
  }
  if (value->type != registry::kTypeSz) {
    return Status::error(win32::kInvalidData,
                         "value \"" + key.fullPath() + "\\" + kNameValue + "\" is not a string");
  }
  return registry::decodeString(value->data);
}

// A record without a name belongs to whichever account has the uid. Otherwise the names must match
// exactly, case included, unlike the names of rights.
bool isOf(const std::string& recorded, const AccountId& account) {
  return recorded.empty() || recorded == account.name;
}

}  // namespace

Result<AccountId> lookupAccount(std::string_view accountName) {
  auto account = resolveAccount(accountName);
  // Whatever made resolveAccount fail, the caller sees kNoneMapped with the original message; the
  // original code is not passed on.
  if (!account) return Status::error(win32::kNoneMapped, account.status().message());
  if (account->isLocalSystem) {
    return Status::error(win32::kNoneMapped,
                         "account \"" + std::string(accountName) + "\" is the system account");
  }
  return AccountId{account->name, account->uid};
}

AccountRights::AccountRights(std::filesystem::path registryDir) : dir_(std::move(registryDir)) {}

Result<std::vector<std::string>> AccountRights::list(const AccountId& account) const {
  auto hive = registry::Hive::openMachine(dir_);
  if (!hive) return hive.status();
  auto root = (*hive)->rootKey(registry::Access::Read);
  if (!root) return root.status();
  auto key = root->openSubkey(accountKey(account.uid), registry::Access::Read);
  if (!key) {
    if (key.status().code() == win32::kFileNotFound) return std::vector<std::string>{};
    return key.status();
  }
  auto name = readName(*key);
  if (!name) return name.status();
  // The record was made for another account name under the same uid, so this account holds none of
  // its rights.
  if (!isOf(*name, account)) return std::vector<std::string>{};
  return readRights(*key);
}

Result<bool> AccountRights::has(const AccountId& account, std::string_view right) const {
  auto rights = list(account);
  if (!rights) return rights.status();
  return std::any_of(rights->begin(), rights->end(),
                     [&](const std::string& held) { return equalsIgnoringCase(held, right); });
}

Result<std::vector<RightsHolder>> AccountRights::holders() const {
  auto hive = registry::Hive::openMachine(dir_);
  if (!hive) return hive.status();
  auto root = (*hive)->rootKey(registry::Access::Read);
  if (!root) return root.status();
  auto accounts = root->openSubkey(kAccountsKey, registry::Access::Read);
  if (!accounts) {
    if (accounts.status().code() == win32::kFileNotFound) return std::vector<RightsHolder>{};
    return accounts.status();
  }
  auto names = accounts->subkeyNames();
  if (!names) return names.status();
  std::vector<RightsHolder> holders;
  for (const std::string& subkey : *names) {
    uid_t uid = 0;
    // The whole key name has to parse: for "1000x" the end pointer stops at the x and the key is
    // skipped, and a number too large for uid_t sets the error.
    const auto [end, error] = std::from_chars(subkey.data(), subkey.data() + subkey.size(), uid);
    // Only the store's own records are named by a uid; another key there holds no right.
    if (error != std::errc() || end != subkey.data() + subkey.size()) continue;
    auto key = accounts->openSubkey(subkey, registry::Access::Read);
    if (!key) return key.status();
    auto rights = readRights(*key);
    if (!rights) return rights.status();
    auto name = readName(*key);
    if (!name) return name.status();
    // A record whose rights were all revoked keeps its key with an empty list, and is left out
    // here.
    if (!rights->empty()) holders.push_back({uid, std::move(*name), std::move(*rights)});
  }
  // The order is numeric, so uid 999 comes before 1000, whichever order the subkeys were listed
  // in.
  std::sort(holders.begin(), holders.end(),
            [](const RightsHolder& a, const RightsHolder& b) { return a.uid < b.uid; });
  return holders;
}

Status AccountRights::checkWritable() const {
  auto hive = registry::Hive::openMachine(dir_);
  if (!hive) return hive.status();
  if (!(*hive)->isWritable()) {
    return Status::error(win32::kAccessDenied, "the rights store " + (*hive)->file().string() +
                                                   " may not be written by this user");
  }
  return Status::ok();
}

namespace {

Status changeRights(const std::filesystem::path& dir, const AccountId& account,
                    std::string_view right, bool add, bool* changed) {
  const uid_t uid = account.uid;
  bool isChanged = false;
  // Cleared first, so each early return below leaves the caller with false; the real value is
  // stored only after the transaction has succeeded.
  if (changed != nullptr) *changed = false;
  if (right.empty()) return Status::error(win32::kInvalidParameter, "no right named");
  auto hive = registry::Hive::openMachine(dir);
  if (!hive) return hive.status();
  // Names the attempt in the errors below, for example "grant SeServiceLogonRight to bob (uid
  // 1000)".
  const std::string what = std::string(add ? "grant " : "revoke ") + std::string(right) +
                           (add ? " to " : " from ") + account.name + " (uid " +
                           std::to_string(uid) + ")";
  if (!(*hive)->isWritable()) {
    return Status::error(win32::kAccessDenied, what + ": the rights store " +
                                                   (*hive)->file().string() +
                                                   " may not be written by this user");
  }
  if (!add) {
    // A right not held is revoked already: asking writes nothing, not even a store.
    auto held = AccountRights(dir).has(account, right);
    if (!held) return Status::error(held.status().code(), what + ": " + held.status().message());
    if (!*held) return Status::ok();
  }
  // The record is read again inside the transaction, since another process may have changed it
  // after the has() check above. Reading and writing in one transaction keeps a change made in
  // between from being overwritten with an old list.
  Status done = (*hive)->transaction(registry::Hive::TransactionMode::Write, [&]() -> Status {
    auto root = (*hive)->rootKey(registry::Access::Write);
    if (!root) return root.status();
    auto key = root->createSubkey(accountKey(uid));
    if (!key) return key.status();
    auto rights = readRights(*key);
    if (!rights) return rights.status();
    auto name = readName(*key);
    if (!name) return name.status();
    if (!isOf(*name, account)) {
      // Rights of an account deleted since, whose uid was given to this one.
      if (!add) return Status::ok();
      if (!rights->empty()) {
        return Status::error(
            win32::kAlreadyExists,
            "uid " + std::to_string(uid) + " holds rights granted to the account " + *name +
                ", which it no longer names; revoke them first: " + "cvaccount revoke --uid " +
                std::to_string(uid) + " RIGHT");
      }
      rights->clear();
    }
    auto it = std::find_if(rights->begin(), rights->end(), [&](const std::string& held) {
      return equalsIgnoringCase(held, right);
    });
    // The comparison with add is true when the right is already in the wanted state: held for a
    // grant, not held for a revoke. The early return also needs the name to match, because a grant
    // on a record without a name still has to write the name.
    if (add == (it != rights->end()) && *name == account.name) return Status::ok();
    if (add && *name != account.name) {
      // A grant names the account it was made to: a later account with the uid holds none of it.
      if (Status named =
              key->setValue(kNameValue, registry::kTypeSz, registry::encodeString(account.name));
          !named) {
        return named;
      }
    }
    // A grant of a right that a nameless record already held ends here: the name has been written,
    // but isChanged stays false because the set of rights is the same.
    if (add == (it != rights->end())) return Status::ok();
    isChanged = true;
    if (add) {
      rights->emplace_back(right);
    } else {
      rights->erase(it);
    }
    // The whole list is written back, not just the difference. Revoking the last right leaves an
    // empty list behind; the key is not deleted.
    return key->setValue(kRightsValue, registry::kTypeMultiSz,
                         registry::encodeMultiString(*rights));
  });
  if (!done) return Status::error(done.code(), what + ": " + done.message());
  if (changed != nullptr) *changed = isChanged;
  return done;
}

}  // namespace

Status AccountRights::grant(const AccountId& account, std::string_view right, bool* changed) const {
  return changeRights(dir_, account, right, true, changed);
}

Status AccountRights::revoke(const AccountId& account, std::string_view right,
                             bool* changed) const {
  return changeRights(dir_, account, right, false, changed);
}

}  // namespace platform::accounts
