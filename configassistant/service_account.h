#pragma once

#include <QString>
#include <cstdint>

#include "configassistant/secret_text.h"

namespace brellix::wizard {

// Verifies a local account that a service is to run under by logging on with it, once for each
// logon type, and grants it the right to log on as a service. Logon failures are kept as text
// (getLastError); a failed grant is shown to the user in its own message box. GUI thread only.
class ServiceAccount {
 public:
  enum LogonType : std::int32_t { kLogonService = 0, kLogonInteractive = 1, kLogonNetwork = 2 };

  ServiceAccount() = default;
  ServiceAccount(const QString& domain, const QString& user, const QString& password);
  ~ServiceAccount();
  ServiceAccount(const ServiceAccount&) = delete;
  ServiceAccount& operator=(const ServiceAccount&) = delete;

  void setUser(const QString& user) { user_ = user; }
  void setDomain(const QString& domain) { domain_ = domain; }
  void setPassword(const QString& password);

  // 1 when the logon succeeded, else 0 (the reason in getLastError; an empty field gives 0 and
  // leaves it as it was).
  std::int32_t tryLogon(LogonType type);
  bool canLogonAsService();
  // True when the account may log on in any of the three ways.
  bool validate();
  bool grantLogonAsServiceRight();
  QString getLastError() const { return lastError_; }

  std::int32_t getServiceLogonResult() const { return serviceLogonResult_; }
  std::int32_t getInteractiveLogonResult() const { return interactiveLogonResult_; }
  std::int32_t getNetworkLogonResult() const { return networkLogonResult_; }

 private:
  QString user_;
  QString domain_;
  SecretText password_;
  QString lastError_;
  std::int32_t serviceLogonResult_ = 0;
  std::int32_t interactiveLogonResult_ = 0;
  std::int32_t networkLogonResult_ = 0;
};

// Grants SeServiceLogonRight to "domain\user" in this machine's rights store; every failure is
// shown in a message box and answered with false.
bool grantServiceLogonRight(const QString& accountName);

}  // namespace brellix::wizard
