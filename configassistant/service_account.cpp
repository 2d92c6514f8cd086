/*
 * Tests whether an account can log on and gives it the right to run services. A logon test turns
 * the stored domain, user and password into UTF-8, asks the platform layer, and keeps the reason
 * of a refusal for the caller to fetch. Granting works differently: it is a free function that
 * needs only the account's name, goes through the rights store, the account lookup and the event
 * folder in turn, and shows the first failure in a message box.
 */
#include "configassistant/service_account.h"

#include "configassistant/qt_string_helpers.h"
#include "configassistant/user_prompts.h"
#include "foundation/paths.h"
#include "foundation/string_helpers.h"
#include "platform/accounts/account_rights.h"
#include "platform/accounts/logon.h"
#include "platform/services/event_relay.h"

namespace brellix::wizard {
namespace {

namespace acc = platform::accounts;

acc::LogonType toPlatform(ServiceAccount::LogonType type) {
  switch (type) {
    case ServiceAccount::kLogonService:
      return acc::LogonType::Service;
    case ServiceAccount::kLogonInteractive:
      return acc::LogonType::Interactive;
    case ServiceAccount::kLogonNetwork:
      return acc::LogonType::Network;
  }
  // Each enumerator has returned above, so only a number cast to the type gets here; it is treated
  // as a network logon.
  return acc::LogonType::Network;
}

QString systemText(std::uint32_t code) {
  return QString::fromStdString(platform::win32ErrorText(code));
}

// The system's text of the code and, where the layer knows more (the rights store that may not
// be written, what PAM answered), its reason.
QString reasonText(const platform::Status& status) {
  QString text = systemText(status.code());
  if (!status.message().empty()) {
    text += QStringLiteral(" (") + QString::fromStdString(status.message()) + QLatin1Char(')');
  }
  return text;
}

void showError(const QString& caption, const QString& text) {
  UserPrompts::current().message(QMessageBox::Critical, caption, text);
}

}  // namespace

// The domain comes before the user in the parameters. Both are QString, so the compiler does not
// notice when a caller swaps them.
ServiceAccount::ServiceAccount(const QString& domain, const QString& user, const QString& password)
    : user_(user), domain_(domain), password_(SecretText(password)) {}

ServiceAccount::~ServiceAccount() = default;

void ServiceAccount::setPassword(const QString& password) { password_ = SecretText(password); }

std::int32_t ServiceAccount::tryLogon(LogonType type) {
  if (user_.isEmpty() || domain_.isEmpty() || password_.isEmpty()) return 0;
  const platform::Status status =
      acc::logonUser(qt::toUtf8StdString(domain_), qt::toUtf8StdString(user_), password_.utf8(),
                     toPlatform(type), paths::corvaneRoot());
  if (status) return 1;
  // Written only on a refusal. A later success does not clear it, so the text describes the latest
  // attempt only when that attempt returned 0.
  lastError_ = reasonText(status);
  return 0;
}

bool ServiceAccount::canLogonAsService() {
  serviceLogonResult_ = tryLogon(kLogonService);
  return serviceLogonResult_ != 0;
}

// Tries service, interactive and network logon in that order and stops at the first success. If
// service is refused and interactive accepted, the results are 0 and 1, the network result keeps
// its earlier value, and the last error still holds the service refusal.
bool ServiceAccount::validate() {
  if (user_.isEmpty() || password_.isEmpty() || domain_.isEmpty()) {
    lastError_ = QStringLiteral("Invalid username specified");
    return false;
  }
  serviceLogonResult_ = tryLogon(kLogonService);
  if (serviceLogonResult_ != 0) return true;
  interactiveLogonResult_ = tryLogon(kLogonInteractive);
  if (interactiveLogonResult_ != 0) return true;
  networkLogonResult_ = tryLogon(kLogonNetwork);
  return networkLogonResult_ != 0;
}

bool ServiceAccount::grantLogonAsServiceRight() {
  return grantServiceLogonRight(domain_ + QLatin1Char('\\') + user_);
}

bool grantServiceLogonRight(const QString& accountName) {
  const acc::AccountRights rights(paths::registryStoreFolder());
  // Asked before the account is looked up, so a store that cannot be written is reported as such,
  // whatever the account name is.
  if (const platform::Status open = rights.checkWritable(); !open) {
    showError(QStringLiteral("Unable to open LSA policy."), reasonText(open));
    return false;
  }
  // The account found here serves twice: the right is granted to it, and its uid goes to the
  // folder step below.
  const auto account = acc::lookupAccount(qt::toUtf8StdString(accountName));
  if (!account) {
    QString text = QStringLiteral(
                       "Unable to obtain SID for user \"%1\" due to error: %2 Please make sure "
                       "that the specified user account exists.")
                       .arg(accountName, reasonText(account.status()));
    // Limits the message box to 1024 characters, however long the account name or the reason is.
    showError(QStringLiteral("Unable to obtain/find SID information for user"), text.left(1024));
    return false;
  }
  if (const platform::Status granted = rights.grant(*account, acc::kServiceLogonRight); !granted) {
    showError(QStringLiteral("Unable to grant LOGON AS SERVICE privilege to specified user"),
              reasonText(granted));
    return false;
  }
  // Where its services keep the event records the log refuses for now; only root makes it.
  if (const platform::Status made =
          platform::services::prepareKeptRecordsFolder(paths::eventLogStoreFolder(), account->uid);
      !made) {
    // The right has been granted by this point and is not taken back, so false here does not mean
    // that the account lacks it.
    showError(QStringLiteral("Unable to create the folder for the event records of the user"),
              QString::fromStdString(made.toString()));
    return false;
  }
  return true;
}

}  // namespace brellix::wizard
