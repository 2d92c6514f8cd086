// The apply step's services: the network services and the heartbeat monitor installed and
// started, the agent and the web reports started.
#include <string>

#include "configassistant/apply_settings_page.h"
#include "configassistant/qt_string_helpers.h"
#include "configassistant/service_account.h"
#include "configassistant/setup_session.h"
#include "configassistant/user_prompts.h"
#include "configassistant/web_reports_config.h"
#include "foundation/paths.h"
#include "foundation/service_control.h"
#include "foundation/string_helpers.h"
#include "servicecore/network_services_constants.h"

namespace brellix::wizard {
namespace {

// Brings the product's Windows services into operation and writes the settings file of the web
// reports. The network services and the heartbeat monitor are created from the definitions below
// and then started, while the agent and the web reports are taken as installed and go through
// startService. None of the methods returns a result: a failure is put into the session's error
// log and ends that service's part only. Starts are limited by the shared serviceStartTimeout_.
constexpr std::uint32_t kAutomaticStart = 2;
constexpr std::uint32_t kDemandStart = 3;
// The service manager's SERVICE_STOPPED state, compared with QueryState in startService.
constexpr int kStopped = 1;
// The Windows error ERROR_FILE_NOT_FOUND; that it equals the automatic start type is a
// coincidence.
constexpr std::int32_t kFileNotFound = 2;

// Holds bare pointers and owns nothing, so the texts must be literals or constants that last as
// long as the program.
struct ServiceDefinition {
  const char* name;
  const char* displayName;
  const char* program;
  const char* description;
  const char* eventSource;  // the source its records carry
};

constexpr ServiceDefinition kNetworkServices = {
    "CorvaneNetworkServices", "Corvane Network Services", "cv_network_svc",
    "Hosts the Corvane syslog and snmp trap daemon. This service needs to be running in order to "
    "receive syslog messages and SNMP traps.",
    brellix::constants::kEventSourceName};
constexpr ServiceDefinition kHeartbeatMonitor = {
    "CorvaneHeartbeatMonitor", "Corvane Heartbeat Monitor", "corvane_hb_svc",
    "Service monitoring the uptime of remote hosts and network devices (Add-On for Corvane).",
    "Corvane"};

// Used both for installing a service and for explaining a failed start, so the message names the
// very path that was registered.
std::string programPath(const ServiceDefinition& definition) {
  return (paths::productFolder() / definition.program).string();
}

// Installed as an own-process service with automatic start, its program in the product folder.
bool createService(CServiceControl& service, const ServiceDefinition& definition) {
  return service.Create(definition.displayName, definition.description, programPath(definition),
                        true, {definition.eventSource});
}

// The manager's reason for a failed start, naming the program when it is the one not found.
QString startFailure(const CServiceControl& service, const ServiceDefinition& definition) {
  QString text = QString::fromStdString(service.GetLastErrorText());
  // The system's text for this error does not say which file is missing, so the path is added.
  if (service.GetLastErrorCode() == kFileNotFound) {
    text += QStringLiteral(" (the service program ") +
            QString::fromStdString(programPath(definition)) + QLatin1Char(')');
  }
  return text;
}

}  // namespace

// The registry defaults are written before the service exists, so they are in place when it starts
// for the first time. They are written even if the installation then fails.
void ApplySettingsPage::installNetworkServices() {
  showTask(QStringLiteral("Installing \"Network Services\" service ..."));
  writeSnmpDefaults();
  writeSyslogDefaults();
  CServiceControl service(kNetworkServices.name);
  if (!createService(service, kNetworkServices)) {
    session_->logError(QStringLiteral("Unable to install the Corvane Network Services service"));
    session_->logError(QString::fromStdString(service.GetLastErrorText()));
    return;
  }
  (void)service.SetStartType(kAutomaticStart);
  if (!service.StartAndWait(serviceStartTimeout_)) {
    session_->logError(QStringLiteral("The Corvane Network Services service could not be started"));
    session_->logError(startFailure(service, kNetworkServices));
  }
}

// Creates the service, gives it the chosen account if there is one, and starts it only when that
// account could be set. The account comes before the start because a running service keeps the one
// it was started with.
void ApplySettingsPage::installHeartbeatService() {
  showTask(QStringLiteral("Installing Heartbeat Monitor service ..."));
  CServiceControl service(kHeartbeatMonitor.name);
  if (!createService(service, kHeartbeatMonitor)) {
    session_->logError(QStringLiteral("Unable to install the Corvane Heartbeat Agent service"));
    session_->logError(QString::fromStdString(service.GetLastErrorText()));
    return;
  }
  // With no user entered, the service keeps the account it was created with and goes straight on
  // to the start.
  if (!session_->getHeartbeatUser().isEmpty()) {
    // The usual Windows form of domain and user: OFFICE and monitor give OFFICE\monitor.
    const QString account =
        session_->getHeartbeatDomain() + QLatin1Char('\\') + session_->getHeartbeatUser();
    ServiceAccount serviceAccount(session_->getHeartbeatDomain(), session_->getHeartbeatUser(),
                                  session_->getHeartbeatPassword());
    // Stays false both when the right cannot be granted and when the account is refused, so a
    // single exit below covers the two cases.
    bool accountSet = false;
    // Windows does not start a service under an account that lacks this right. The grant is
    // attempted only when the first check fails, so an account that has the right is left
    // unchanged.
    if (!serviceAccount.canLogonAsService() && !serviceAccount.grantLogonAsServiceRight()) {
      session_->logError(
          QStringLiteral("Unable to add LogonAsService privilege to specified user account"));
    } else {
      std::string password = qt::toStdString(session_->getHeartbeatPassword());
      accountSet = service.SetAccount(qt::toStdString(account), password);
      brellix::secureClear(password);
      if (!accountSet) {
        session_->logError(QStringLiteral("Unable to set the account of the Corvane Heartbeat "
                                          "Monitor service to ") +
                           account);
        session_->logError(QString::fromStdString(service.GetLastErrorText()));
      }
    }
    if (!accountSet) {
      // Never run it as the system account in place of the one the user chose: it waits, on
      // demand start, until the account is mended.
      (void)service.SetStartType(kDemandStart);
      session_->logError(QStringLiteral(
          "The Corvane Heartbeat Monitor service was not started; it is set to start on demand"));
      return;
    }
  }
  (void)service.SetStartType(kAutomaticStart);
  if (!service.StartAndWait(serviceStartTimeout_)) {
    session_->logError(QStringLiteral("The Corvane Heartbeat Agent could not be started"));
    session_->logError(startFailure(service, kHeartbeatMonitor));
  }
}

// For a service that is already installed. The start type is set to automatic even when the
// service is running, so it also comes up after the next restart of the computer.
void ApplySettingsPage::startService(const char* name, const char* failureText) {
  CServiceControl service;
  service.SetServiceName(name);
  (void)service.SetStartType(kAutomaticStart);
  // Only a stopped service is started; one that is running or still starting is left alone, and no
  // error is logged for it.
  if (service.QueryState() != kStopped) return;
  if (!service.StartAndWait(serviceStartTimeout_)) {
    session_->logError(QString::fromLatin1(failureText));
    session_->logError(QString::fromStdString(service.GetLastErrorText()));
  }
}

void ApplySettingsPage::startAgentService() {
  startService("Corvane", "The Corvane Agent service could not be started");
}

void ApplySettingsPage::startWebReportsService() {
  startService("CorvaneWebReports", "The web reports could not be started");
}

void ApplySettingsPage::configureWebReports() {
  const QString email = session_->getSenderEmail();
  const int at = email.indexOf(QLatin1Char('@'));
  // Takes the text after the first @ and up to a second one, so "a@b@c" gives "b". Without an @
  // the domain is empty.
  const QString domain = at < 0 ? QString() : email.mid(at + 1).section(QLatin1Char('@'), 0, 0);
  const QString host = qt::getLocalHostName(false);
  if (!session_->hasWebReports()) return;
  bool isNumber = false;
  // Read as unsigned, so a negative number counts as no number and is passed on as 0, like any
  // other text that is not a port.
  const uint port = session_->getSmtpPort().toUInt(&isNumber, 10);
  WebReportsConfigWriter writer(
      WebReportsConfigWriter::configurationPath(session_->getWebReportsLocation()));
  const QString failure = writer.writeWebReportsConfig(
      session_->getWebConnectionString(), session_->getDbSchema(), session_->getSmtpServer(),
      isNumber ? port : 0, session_->getSmtpSsl(), host + QLatin1Char('@') + domain,
      session_->getDbName(), session_->getWebDbPassword(), session_->getDbPort(),
      session_->getDbInstance(), session_->getDbSsl(), session_->getDbType());
  // The writer returns an empty text on success and the reason otherwise. The reason is shown at
  // once and also logged, so it remains after the message is closed.
  if (!failure.isEmpty()) {
    UserPrompts::current().message(QMessageBox::Warning, QStringLiteral("Error"), failure);
    session_->logError(failure);
  }
}

}  // namespace brellix::wizard
