#pragma once

#include <cstdint>
#include <string>

#include "servicecore/secret_string.h"

namespace brellix {

// The common part of every stored set of credentials: display name, kind, the identifier under
// which the configuration refers to it, and the failure text of the latest operation on it.
// Records are plain values destroyed through a pointer to this base; they have no lock, their
// holder protects them.
class UserAccount {
 public:
  static constexpr std::int32_t kWindowsAccount = 0;
  static constexpr std::int32_t kSnmpCredentials = 1;

  // An empty `id` is replaced by the text of a new random (version 4) UUID.
  UserAccount(std::string name, std::int32_t kind, std::string id);
  UserAccount(const UserAccount&) = default;
  UserAccount& operator=(const UserAccount&) = default;
  virtual ~UserAccount() = default;

  std::string name;
  std::int32_t kind;
  std::string id;
  std::string lastError;
};

namespace snmp {

// The community of a new record, used for SNMP versions 1 and 2c until the configuration names
// another one.
inline constexpr const char* kDefaultCommunity = "duzuru";

// Credentials of SNMP access: a community for versions 1 and 2c, or, for version 3, the user
// name (kept in `community`), engine id and the authentication and privacy settings. The two
// passwords are secrets: wiped when the record is destroyed or they are replaced, never logged.
class SnmpUser : public UserAccount {
 public:
  // Empty name, kind 1, a fresh random identifier and the defaults of the members below.
  SnmpUser();
  SnmpUser(const SnmpUser&) = default;
  SnmpUser& operator=(const SnmpUser&) = default;
  ~SnmpUser() override;

  std::string getCommunity() const { return community; }

  std::string community = kDefaultCommunity;
  std::string engineId;
  SecretString authPassword;
  // Selector handed unchanged to the SNMP layer (0 MD5, any other value SHA).
  std::int32_t authAlgorithm = 1;
  SecretString privPassword;
  // Selector handed unchanged to the SNMP layer (0 DES, 1 AES, 2 3DES).
  std::int32_t privAlgorithm = 1;
};

}  // namespace snmp
}  // namespace brellix
