#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform::credentials {

// Protects small secrets (passwords, keys) so that only the user who protected them can read them
// back. Each user has a 256-bit key of its own in "<secureDir>/keys/<uid>/aes256.key" (folder
// 0700, file 0600, both owned by the user), created on first use; "<secureDir>/keys" (0755) takes
// users' folders from its owner only, so no user can create, and so block, another's: root (or
// the owner of a store of its own) makes them, see prepareUserFolder. A blob is
// AES-256-GCM over the data with a random nonce; its header (format, version, the creator's uid)
// is authenticated too, so a blob of another user or with any changed byte fails to unprotect.
//
// Stateless apart from the folder: every call reads the key file afresh, so the object may be
// shared by threads and the processes of several users may use one folder at once.
class DataProtector {
 public:
  explicit DataProtector(std::filesystem::path secureDir);

  // Encrypts `plain` under the calling user's key, creating that key when it does not exist yet.
  Result<std::vector<std::uint8_t>> protect(std::string_view plain) const;

  // Decrypts a blob made by `protect` of the same user into `plain` (replaced; left empty on
  // failure). Errors: kInvalidData for a blob that is not one of ours, kDecryptionFailed for a
  // blob of another user, a missing key or a blob that fails its integrity check. The caller
  // owns `plain` and wipes it when done.
  Status unprotect(std::span<const std::uint8_t> blob, std::string& plain) const;

  // Makes the key folder of user `uid` where it is missing, so that user can protect data: only
  // the key folder's owner (root on a machine store) adds users' folders. A folder planted there
  // by another user is moved aside (root only).
  Status prepareUserFolder(uid_t uid) const;

  // Where the calling user's key lives (whether or not it exists yet).
  std::filesystem::path keyFilePath() const;

  // Bytes a blob adds to the data it protects.
  static constexpr std::size_t kOverhead = 12 + 12 + 16;

 private:
  std::filesystem::path secureDir_;
};

}  // namespace platform::credentials
