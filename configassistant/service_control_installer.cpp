/*
 * Installs two services of the product and starts them, and starts two others that must already be
 * installed. The installing methods share one path: create the service from its definition, set it
 * to start automatically, start it and wait. The heartbeat service has a step in between that puts
 * it under the chosen account, and it is not started when that step fails. Each outcome is a
 * StepStatus of done, skipped or failed, and a failure carries the service manager's own reason.
 * That reason belongs to the latest call on the service object, so it is read before the next
 * call.
 */
#include "configassistant/service_control_installer.h"

#include <string>

#include "configassistant/qt_string_helpers.h"
#include "configassistant/service_account.h"
#include "foundation/paths.h"
#include "foundation/service_control.h"
#include "platform/services/image_path.h"
#include "servicecore/network_services_constants.h"

namespace brellix::wizard {
namespace {

// Windows service manager numbers: 2 and 4 are start types, 1 and 4 are states, 1060 and 2 are
// error codes. The two fours have nothing to do with each other, so the constants must not be
// swapped.
constexpr std::uint32_t kAutomaticStart = 2;
constexpr std::uint32_t kDisabled = 4;
constexpr int kStopped = 1;
constexpr int kRunning = 4;
constexpr int kServiceDoesNotExist = 1060;
constexpr std::int32_t kFileNotFound = 2;
constexpr char kAgentService[] = "Corvane";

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

std::string programPath(const ServiceDefinition& definition) {
  return (paths::productFolder() / definition.program).string();
}

// Installed as an own-process service with automatic start, its program in the product folder,
// quoted: a blank in the folder's path is part of it, not the end of the program's name.
bool createService(CServiceControl& service, const ServiceDefinition& definition) {
  return service.Create(definition.displayName, definition.description,
                        platform::services::quotedImagePath(programPath(definition)), true,
                        {definition.eventSource});
}

// One error line: what failed and the manager's reason (the service's exit status and last
// status, the program it did not find), not only the text of its code.
QString failure(const QString& what, const CServiceControl& service) {
  // Reads the last error of the object passed in, so it must be called right after the call that
  // failed.
  return what + QStringLiteral(": ") + QString::fromStdString(service.GetLastErrorReason());
}

}  // namespace

StepStatus ServiceControlInstaller::startAutomatically(CServiceControl& service,
                                                       const std::string& program, const char* what,
                                                       const char* startFailure) {
  // Set before the start, so a service that fails to start below is still marked for automatic
  // start.
  if (!service.SetStartType(kAutomaticStart)) {
    return StepStatus::failed({failure(
        QStringLiteral("Unable to set the %1 to start automatically").arg(what), service)});
  }
  if (!service.StartAndWait(startTimeoutSeconds_)) {
    QString reason = failure(QString::fromLatin1(startFailure), service);
    // The program it did not find is the one to look for, where the reason does not name it.
    if (service.GetLastErrorCode() == kFileNotFound &&
        !reason.contains(QString::fromStdString(program))) {
      // Added only when the reason does not contain the full program path already, so the path is
      // not shown twice.
      reason += QStringLiteral(" (the service program ") + QString::fromStdString(program) +
                QLatin1Char(')');
    }
    return StepStatus::failed({reason});
  }
  return StepStatus::done();
}

StepStatus ServiceControlInstaller::installNetworkServices() {
  CServiceControl service(kNetworkServices.name);
  if (!createService(service, kNetworkServices)) {
    return StepStatus::failed({failure(
        QStringLiteral("Unable to install the Corvane Network Services service"), service)});
  }
  return startAutomatically(service, programPath(kNetworkServices),
                            "Corvane Network Services service",
                            "The Corvane Network Services service could not be started");
}

// Creates the service first and gives it the account second, because SetAccount works on an
// existing service. With no user given, the account step is left out and the service starts under
// the account it was created with.
StepStatus ServiceControlInstaller::installHeartbeatService(const HeartbeatChoices& account) {
  CServiceControl service(kHeartbeatMonitor.name);
  if (!createService(service, kHeartbeatMonitor)) {
    return StepStatus::failed({failure(
        QStringLiteral("Unable to install the Corvane Heartbeat Agent service"), service)});
  }
  if (!account.user.isEmpty()) {
    const QString name = account.domain + QLatin1Char('\\') + account.user;
    // A plain copy of the password, needed only for the constructor below. ServiceAccount converts
    // it into a buffer of its own, so the copy can be overwritten straight afterwards.
    QString password = account.password.toQString();
    ServiceAccount serviceAccount(account.domain, account.user, password);
    qt::secureClear(password);
    QStringList failures;
    // The right is granted only when the service logon was refused, so an account that can already
    // log on causes no change in the rights store. After a grant the logon is not tried again;
    // SetAccount comes next.
    if (!serviceAccount.canLogonAsService() && !serviceAccount.grantLogonAsServiceRight()) {
      failures << QStringLiteral(
          "Unable to add LogonAsService privilege to specified user account");
    } else {
      if (!service.SetAccount(qt::toStdString(name), account.password.utf8())) {
        failures << failure(
            QStringLiteral(
                "Unable to set the account of the Corvane Heartbeat Monitor service to ") +
                name,
            service);
      }
    }
    if (!failures.isEmpty()) {
      // Created under the system account, it would run as root at any start, a manual one too:
      // it goes again, or, where it cannot, is disabled.
      if (service.Delete()) {
        failures << QStringLiteral(
            "The Corvane Heartbeat Monitor service was not started and has been removed again; "
            "run the wizard again once the account is mended");
      } else {
        // The reason for the failed removal is taken here, before SetStartType can replace the
        // last error.
        failures << failure(
            QStringLiteral("Unable to remove the Corvane Heartbeat Monitor service again"),
            service);
        if (!service.SetStartType(kDisabled)) {
          failures << failure(
              QStringLiteral("Unable to disable the Corvane Heartbeat Monitor service"), service);
        } else {
          failures << QStringLiteral(
              "The Corvane Heartbeat Monitor service was not started; it is disabled");
        }
      }
      // Returns before the common start, also when the removal worked: the list then holds the
      // account failure first and what became of the service after it.
      return StepStatus::failed(failures);
    }
  }
  return startAutomatically(service, programPath(kHeartbeatMonitor),
                            "Corvane Heartbeat Monitor service",
                            "The Corvane Heartbeat Agent could not be started");
}

bool ServiceControlInstaller::isAgentRunning() {
  CServiceControl agent(kAgentService);
  // Any answer other than running counts as not running, including a service that is still
  // starting or is not installed.
  return agent.QueryState() == kRunning;
}

StepStatus ServiceControlInstaller::startService(const char* name, const char* failureText) {
  CServiceControl service;
  service.SetServiceName(name);
  // QueryState answers with a state or, for a service that is not installed, with error 1060, so
  // one number covers both tests below. It is read once, before the start type changes.
  const int state = service.QueryState();
  if (state == kServiceDoesNotExist) {
    // A service that is not installed is no failure here: the step is reported as skipped.
    return StepStatus::skipped(QStringLiteral("the service %1 is not installed").arg(name));
  }
  // Done for a running service too, so that it also comes up at the next system start.
  if (!service.SetStartType(kAutomaticStart)) {
    return StepStatus::failed({failure(QString::fromLatin1(failureText), service)});
  }
  // Only a stopped service, state 1, goes on to the start; for a running one, state 4, setting the
  // start type was all there was to do.
  if (state != kStopped) return StepStatus::done();
  // Waits for at most the configured number of seconds, so this call can hold up its caller for
  // that long.
  if (!service.StartAndWait(startTimeoutSeconds_)) {
    return StepStatus::failed({failure(QString::fromLatin1(failureText), service)});
  }
  return StepStatus::done();
}

StepStatus ServiceControlInstaller::startAgentService() {
  return startService(kAgentService, "The Corvane Agent service could not be started");
}

StepStatus ServiceControlInstaller::startWebReportsService() {
  return startService("CorvaneWebReports", "The web reports could not be started");
}

}  // namespace brellix::wizard
