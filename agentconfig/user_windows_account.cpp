/*
 * Keeps a Windows account's password as a protected blob. A clear password passes through
 * protectString and only the result is stored, while decryptPassword() turns it back on request.
 */
#include "agentconfig/user_windows_account.h"

#include <utility>

namespace brellix {

UserWindowsAccount::UserWindowsAccount(std::string userNameIn, std::string_view clearPassword,
                                       std::string displayName, std::string idIn)
    : UserAccount(std::move(displayName), kWindowsAccount, std::move(idIn)),
      userName(std::move(userNameIn)) {
  // An empty password leaves the blob empty. A failure to protect shows only in lastError.
  if (!clearPassword.empty()) protectPassword(clearPassword);
  // userNameIn has already been moved from, so the fallback reads the member.
  if (name.empty()) name = userName;
}

UserWindowsAccount::~UserWindowsAccount() = default;

bool UserWindowsAccount::protectPassword(std::string_view clearPassword) {
  std::vector<std::uint8_t> blob;
  std::string why;
  const std::uint32_t code = protectString(clearPassword, blob, &why);
  if (code != 0) {
    // The old blob is dropped too, so a failed change cannot leave the previous password in use.
    protectedPassword_.clear();
    lastError = "Unable to protect the password of " + userName + ": " + why;
    return false;
  }
  protectedPassword_ = std::move(blob);
  return true;
}

void UserWindowsAccount::setProtectedPassword(std::vector<std::uint8_t> blob) {
  protectedPassword_ = std::move(blob);
}

DecryptedString UserWindowsAccount::decryptPassword() const {
  // Having no stored password counts as success with an empty text, not as a decryption error.
  if (protectedPassword_.empty()) {
    DecryptedString none;
    none.ok = true;
    return none;
  }
  return decryptData(protectedPassword_.data(), protectedPassword_.size());
}

}  // namespace brellix
