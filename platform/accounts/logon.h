#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform::accounts {

// The three ways an account may log on; each has a PAM service of its own.
enum class LogonType { Service, Interactive, Network };

// "corvane-logon-service", "corvane-logon-interactive", "corvane-logon-network". A PAM
// configuration without that file falls back to its "other" file, as PAM does.
std::string pamServiceName(LogonType type);

// The PAM configuration folder of a machine root: `root`/pam.d when it exists, is owned by root or
// by the caller and is writable by no one else; empty otherwise (the system's configuration).
std::filesystem::path pamConfigFolder(const std::filesystem::path& root);

// Checks a password with PAM (authenticate, then account management) under the logon type's
// service. The domain must name this machine: "." or its host name in any case; another domain
// fails with 1326 without asking PAM. A service logon also needs the service-logon right in the
// rights store of `root` (account_rights.h), else 1385.
//
// Errors: 1326 wrong user or password (also an unknown user), 1385 the logon type is not granted,
// 1331 the account is locked, 1793 the account or its password has expired, 87 an empty user.
// The password is never part of a message; the copies made for PAM are wiped.
// Safe to call from any thread (PAM modules permitting).
Status logonUser(std::string_view domain, std::string_view user, const std::string& password,
                 LogonType type, const std::filesystem::path& root);

// True when `domain` names this machine: "." or its host name, any case.
bool isLocalDomain(std::string_view domain);

}  // namespace platform::accounts
