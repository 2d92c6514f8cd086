#include "platform/accounts/account_rights.h"

#include <algorithm>
#include <memory>

#include "platform/accounts/account.h"
#include "platform/registry/encoding.h"
#include "platform/registry/registry.h"
#include "platform/text_case.h"

namespace platform::accounts {
namespace {

constexpr char kAccountsKey[] = "SECURITY\\Policy\\Accounts";
constexpr char kRightsValue[] = "Rights";

std::string accountKey(uid_t uid) { return std::string(kAccountsKey) + "\\" + std::to_string(uid); }

Result<std::vector<std::string>> readRights(const registry::Key& key) {
  auto value = key.getValue(kRightsValue);
  if (!value) {
    if (value.status().code() == win32::kFileNotFound) return std::vector<std::string>{};
    return value.status();
  }
  if (value->type != registry::kTypeMultiSz) {
    return Status::error(win32::kInvalidData, "value \"" + key.fullPath() + "\\" + kRightsValue +
                                                  "\" is not a multi-string");
  }
  auto rights = registry::decodeMultiString(value->data);
  std::erase_if(rights, [](const std::string& right) { return right.empty(); });
  return rights;
}

}  // namespace

Result<AccountId> lookupAccount(std::string_view accountName) {
  auto account = resolveAccount(accountName);
  if (!account) return Status::error(win32::kNoneMapped, account.status().message());
  if (account->isLocalSystem) {
    return Status::error(win32::kNoneMapped,
                         "account \"" + std::string(accountName) + "\" is the system account");
  }
  return AccountId{account->name, account->uid};
}

AccountRights::AccountRights(std::filesystem::path registryDir) : dir_(std::move(registryDir)) {}

Result<std::vector<std::string>> AccountRights::list(uid_t uid) const {
  auto hive = registry::Hive::openMachine(dir_);
  if (!hive) return hive.status();
  auto root = (*hive)->rootKey(registry::Access::Read);
  if (!root) return root.status();
  auto key = root->openSubkey(accountKey(uid), registry::Access::Read);
  if (!key) {
    if (key.status().code() == win32::kFileNotFound) return std::vector<std::string>{};
    return key.status();
  }
  return readRights(*key);
}

Result<bool> AccountRights::has(uid_t uid, std::string_view right) const {
  auto rights = list(uid);
  if (!rights) return rights.status();
  return std::any_of(rights->begin(), rights->end(),
                     [&](const std::string& held) { return equalsIgnoringCase(held, right); });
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

Status changeRights(const std::filesystem::path& dir, uid_t uid, std::string_view right, bool add,
                    bool* changed) {
  bool isChanged = false;
  if (changed != nullptr) *changed = false;
  if (right.empty()) return Status::error(win32::kInvalidParameter, "no right named");
  auto hive = registry::Hive::openMachine(dir);
  if (!hive) return hive.status();
  const std::string what = std::string(add ? "grant " : "revoke ") + std::string(right) +
                           (add ? " to" : " from") + " uid " + std::to_string(uid);
  if (!(*hive)->isWritable()) {
    return Status::error(win32::kAccessDenied, what + ": the rights store " +
                                                   (*hive)->file().string() +
                                                   " may not be written by this user");
  }
  if (!add) {
    // A right not held is revoked already: asking writes nothing, not even a store.
    auto held = AccountRights(dir).has(uid, right);
    if (!held) return Status::error(held.status().code(), what + ": " + held.status().message());
    if (!*held) return Status::ok();
  }
  Status done = (*hive)->transaction(registry::Hive::TransactionMode::Write, [&]() -> Status {
    auto root = (*hive)->rootKey(registry::Access::Write);
    if (!root) return root.status();
    auto key = root->createSubkey(accountKey(uid));
    if (!key) return key.status();
    auto rights = readRights(*key);
    if (!rights) return rights.status();
    auto it = std::find_if(rights->begin(), rights->end(), [&](const std::string& held) {
      return equalsIgnoringCase(held, right);
    });
    if (add == (it != rights->end())) return Status::ok();
    isChanged = true;
    if (add) {
      rights->emplace_back(right);
    } else {
      rights->erase(it);
    }
    return key->setValue(kRightsValue, registry::kTypeMultiSz,
                         registry::encodeMultiString(*rights));
  });
  if (!done) return Status::error(done.code(), what + ": " + done.message());
  if (changed != nullptr) *changed = isChanged;
  return done;
}

}  // namespace

Status AccountRights::grant(uid_t uid, std::string_view right, bool* changed) const {
  return changeRights(dir_, uid, right, true, changed);
}

Status AccountRights::revoke(uid_t uid, std::string_view right, bool* changed) const {
  return changeRights(dir_, uid, right, false, changed);
}

}  // namespace platform::accounts
