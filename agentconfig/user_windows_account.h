#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/protected_strings.h"
#include "servicecore/user_account.h"

namespace brellix {

// A stored Windows account: the logon name (with or without a domain part) and its password,
// kept only in protected form. Owned through a shared pointer by the configuration reader's
// account map; no lock, its holder protects it.
class UserWindowsAccount : public UserAccount {
 public:
  // Protects `clearPassword` when it is not empty; an empty display name becomes the user name;
  // an empty id becomes a new UUID text.
  UserWindowsAccount(std::string userName, std::string_view clearPassword, std::string displayName,
                     std::string id);
  ~UserWindowsAccount() override;

  // Replaces the stored password by the protected form of `clearPassword`. On failure the
  // account keeps no password and `lastError` says why.
  bool protectPassword(std::string_view clearPassword);
  // Takes a protected blob as stored in the configuration.
  void setProtectedPassword(std::vector<std::uint8_t> blob);
  // The clear password; on failure the text is empty and the error fields say why.
  DecryptedString decryptPassword() const;

  bool hasPassword() const { return !protectedPassword_.empty(); }
  std::int32_t protectedPasswordLength() const {
    return static_cast<std::int32_t>(protectedPassword_.size());
  }
  const std::vector<std::uint8_t>& protectedPassword() const { return protectedPassword_; }

  std::string userName;

 private:
  std::vector<std::uint8_t> protectedPassword_;
};

}  // namespace brellix
