#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "configassistant/wizard_choices.h"
#include "servicecore/configuration_actions.h"

namespace brellix::sql {
class DatabaseOdbc;
}

namespace brellix::wizard {

// Page ids of the wizard, in the order the window registers its pages.
enum PageId : int {
  kIntroPage = 0,
  kSmtpEnablePage = 1,
  kSmtpServerPage = 2,
  kSmtpSenderPage = 3,
  kDbEnablePage = 4,
  kDbServerSelectionPage = 5,
  kDbMsSqlPage = 6,
  kDbMySqlPage = 7,
  kDbPostgreSqlPage = 8,
  kDbOraclePage = 9,
  kDbUsersPage = 10,
  kDbPurgePage = 11,
  kHeartbeatEnablePage = 12,
  kHeartbeatUserPage = 13,
  kNetworkServicesPage = 14,
  kApplySettingsPage = 15,
  kFinishedPage = 16,
};

// The wizard's one state: the choices every page stores and reads back (WizardChoices, through
// the accessors below), the router that decides from them which page follows which, the logs of
// the run and the connection tests. The window creates it with the command line's database-action
// name before any page and hands it to each page; there is no process-wide instance. It looks at
// the machine once, when created: which of the two services are installed, where the agent and
// the web reports live, what the agent's setup staged for a built-in PostgreSQL server, which
// actions the agent already has. Passwords and connection strings are SecretText; wipeSecrets
// (the window's destructor) empties them. GUI thread only; no lock.
class SetupSession {
 public:
  explicit SetupSession(const QString& initDbTarget);
  ~SetupSession();
  SetupSession(const SetupSession&) = delete;
  SetupSession& operator=(const SetupSession&) = delete;

  WizardChoices& choices() { return choices_; }
  const WizardChoices& choices() const { return choices_; }

  // The page after `pageId` for the pages that ask the router.
  int nextPageId(int pageId) const;

  bool getAborted() const { return choices_.aborted; }
  void setAborted(bool value) { choices_.aborted = value; }
  // Whether the wizard has changed anything outside itself yet (the apply run, a granted right).
  bool hasWritten() const { return hasWritten_; }
  void noteWritten() { hasWritten_ = true; }
  bool getHeartbeatServiceInstalled() const { return choices_.agent.heartbeatServiceInstalled; }
  void setHeartbeatServiceInstalled(bool value) {
    choices_.agent.heartbeatServiceInstalled = value;
  }
  bool getNetworkServicesInstalled() const { return choices_.agent.networkServicesInstalled; }
  void setNetworkServicesInstalled(bool value) { choices_.agent.networkServicesInstalled = value; }
  bool getProductLoginsExist() const { return choices_.database.productLoginsExist; }
  void setProductLoginsExist(bool value) { choices_.database.productLoginsExist = value; }
  bool getDatabaseExists() const { return choices_.database.databaseExists; }
  void setDatabaseExists(bool value) { choices_.database.databaseExists = value; }
  bool getEmailEnabled() const { return choices_.mail.enabled; }
  void setEmailEnabled(bool value) { choices_.mail.enabled = value; }
  bool getSmtpSsl() const { return choices_.mail.ssl; }
  void setSmtpSsl(bool value) { choices_.mail.ssl = value; }
  bool getHeartbeatEnabled() const { return choices_.heartbeat.enabled; }
  void setHeartbeatEnabled(bool value) { choices_.heartbeat.enabled = value; }
  bool getNetworkServicesEnabled() const { return choices_.networkServicesEnabled; }
  void setNetworkServicesEnabled(bool value) { choices_.networkServicesEnabled = value; }
  bool getDatabaseEnabled() const { return choices_.database.enabled; }
  void setDatabaseEnabled(bool value) { choices_.database.enabled = value; }
  bool getShowEmailPages() const { return choices_.mail.showPages; }
  void setShowEmailPages(bool value) { choices_.mail.showPages = value; }
  bool getDatabaseActionExists() const { return choices_.agent.databaseActionExists; }
  void setDatabaseActionExists(bool value) { choices_.agent.databaseActionExists = value; }
  QString getSmtpServer() const { return choices_.mail.server; }
  void setSmtpServer(const QString& value) { choices_.mail.server = value; }
  QString getSmtpPort() const { return choices_.mail.port; }
  void setSmtpPort(const QString& value) { choices_.mail.port = value; }
  QString getSenderName() const { return choices_.mail.senderName; }
  void setSenderName(const QString& value) { choices_.mail.senderName = value; }
  QString getSenderEmail() const { return choices_.mail.senderEmail; }
  void setSenderEmail(const QString& value) { choices_.mail.senderEmail = value; }
  QString getRecipients() const { return choices_.mail.recipients; }
  void setRecipients(const QString& value) { choices_.mail.recipients = value; }
  QString getSmtpUser() const { return choices_.mail.user; }
  void setSmtpUser(const QString& value) { choices_.mail.user = value; }
  // The getters of secrets return a copy of their own, the caller's to wipe.
  QString getSmtpPassword() const { return choices_.mail.password.toQString(); }
  void setSmtpPassword(const QString& value) { choices_.mail.password = SecretText(value); }
  QString getHeartbeatUser() const { return choices_.heartbeat.user; }
  void setHeartbeatUser(const QString& value) { choices_.heartbeat.user = value; }
  QString getHeartbeatDomain() const { return choices_.heartbeat.domain; }
  void setHeartbeatDomain(const QString& value) { choices_.heartbeat.domain = value; }
  QString getHeartbeatPassword() const { return choices_.heartbeat.password.toQString(); }
  void setHeartbeatPassword(const QString& value) {
    choices_.heartbeat.password = SecretText(value);
  }
  QString getDbServer() const { return choices_.database.server; }
  void setDbServer(const QString& value) { choices_.database.server = value; }
  QString getDbName() const { return choices_.database.name; }
  void setDbName(const QString& value) { choices_.database.name = value; }
  QString getDbUser() const { return choices_.database.user; }
  void setDbUser(const QString& value) { choices_.database.user = value; }
  QString getDbPassword() const { return choices_.database.password.toQString(); }
  void setDbPassword(const QString& value) { choices_.database.password = SecretText(value); }
  QString getDbPort() const { return choices_.database.port; }
  void setDbPort(const QString& value) { choices_.database.port = value; }
  QString getDbSchema() const { return choices_.database.schema; }
  void setDbSchema(const QString& value) { choices_.database.schema = value; }
  QString getDbInstance() const { return choices_.database.instance; }
  void setDbInstance(const QString& value) { choices_.database.instance = value; }
  QString getOracleDefaultTablespace() const { return choices_.database.oracleDefaultTablespace; }
  void setOracleDefaultTablespace(const QString& value) {
    choices_.database.oracleDefaultTablespace = value;
  }
  QString getOracleTempTablespace() const { return choices_.database.oracleTempTablespace; }
  void setOracleTempTablespace(const QString& value) {
    choices_.database.oracleTempTablespace = value;
  }
  QString getWebDbPassword() const { return choices_.database.webPassword.toQString(); }
  void setWebDbPassword(const QString& value) { choices_.database.webPassword = SecretText(value); }
  QString getAgentDbPassword() const { return choices_.database.agentPassword.toQString(); }
  void setAgentDbPassword(const QString& value) {
    choices_.database.agentPassword = SecretText(value);
  }
  QString getAdminConnectionString() const {
    return choices_.database.adminConnectionString.toQString();
  }
  void setAdminConnectionString(const QString& value) {
    choices_.database.adminConnectionString = SecretText(value);
  }
  QString getAdminUser() const { return choices_.database.adminUser; }
  void setAdminUser(const QString& value) { choices_.database.adminUser = value; }
  QString getAdminPassword() const { return choices_.database.adminPassword.toQString(); }
  void setAdminPassword(const QString& value) {
    choices_.database.adminPassword = SecretText(value);
  }
  QString getAgentConnectionString() const {
    return choices_.database.agentConnectionString.toQString();
  }
  void setAgentConnectionString(const QString& value) {
    choices_.database.agentConnectionString = SecretText(value);
  }
  QString getWebConnectionString() const {
    return choices_.database.webConnectionString.toQString();
  }
  void setWebConnectionString(const QString& value) {
    choices_.database.webConnectionString = SecretText(value);
  }
  QString getInstallDir() const { return choices_.agent.installDir; }
  void setInstallDir(const QString& value) { choices_.agent.installDir = value; }
  QString getWebReportsLocation() const { return choices_.agent.webReportsLocation; }
  void setWebReportsLocation(const QString& value) { choices_.agent.webReportsLocation = value; }
  bool getUseWindowsAuth() const { return choices_.database.useWindowsAuth; }
  void setUseWindowsAuth(bool value) { choices_.database.useWindowsAuth = value; }
  bool getPurgeEnabled() const { return choices_.purge.enabled; }
  void setPurgeEnabled(bool value) { choices_.purge.enabled = value; }
  std::int32_t getPurgeDaysToKeep() const { return choices_.purge.daysToKeep; }
  void setPurgeDaysToKeep(std::int32_t value) { choices_.purge.daysToKeep = value; }
  std::int32_t getPurgeMaxDbSize() const { return choices_.purge.maxDbSize; }
  void setPurgeMaxDbSize(std::int32_t value) { choices_.purge.maxDbSize = value; }
  bool getDbSsl() const { return choices_.database.ssl; }
  void setDbSsl(bool value) { choices_.database.ssl = value; }
  void setStagingDataDir(const QString& value) { choices_.staging.dataDir = value; }
  QString getStagingPassword() const { return choices_.staging.password.toQString(); }
  void setStagingPassword(const QString& value) { choices_.staging.password = SecretText(value); }
  std::int32_t getStagingPort() const { return choices_.staging.port; }
  void setStagingPort(std::int32_t value) { choices_.staging.port = value; }
  QString getErrorLog() const { return errorLog_; }
  QString getQueryLog() const { return queryLog_; }
  bool getErrorOccurred() const { return errorOccurred_; }
  std::int32_t getDbType() const { return choices_.database.type; }
  void setDbType(std::int32_t value) { choices_.database.type = value; }
  std::int32_t getEmailVolumeOptOut() const { return choices_.mail.volumeOptOut; }
  void setEmailVolumeOptOut(std::int32_t value) { choices_.mail.volumeOptOut = value; }
  bool getLaunchConsole() const { return choices_.launchConsole; }
  void setLaunchConsole(bool value) { choices_.launchConsole = value; }
  // The management console's program: "corvane_gui" beside this program unless set otherwise.
  // The console is a product of its own, installed apart from this system, so it may be missing.
  const QString& consoleProgram() const { return consoleProgram_; }
  void setConsoleProgram(const QString& program) { consoleProgram_ = program; }
  // Whether the console's program is there to start: a regular file this user may run.
  bool isConsoleInstalled() const;

  // The hour item of the purge page (its index plus one) and the afternoon flag.
  void setPurgeTime(std::int32_t hourItem, bool pm);
  // 0 to 23.
  std::int32_t getPurgeHour() const { return choices_.purge.hourOfDay(); }
  QString getPurgeUser() const { return choices_.purgeUser(); }
  QString getPurgePassword() const { return choices_.purgePassword().toQString(); }
  bool hasWebReports() const { return choices_.hasWebReports(); }
  bool isFreshAgent() const { return choices_.agent.freshAgent; }
  QString getInitDbTarget() const { return choices_.agent.initDbTarget; }
  bool isInitDbTargetUnknown() const { return choices_.agent.isInitDbTargetUnknown; }
  QString getStagingDataDir() const { return choices_.staging.dataDir; }
  bool isBuiltInPresetApplied() const { return choices_.database.builtInPresetApplied; }
  std::vector<corvane::configuration::ActionEntry> getDatabaseActions(bool enabledOnly) const {
    return choices_.databaseActions(enabledOnly);
  }
  // Why the agent's configuration could not be read; empty when it was (or is not there yet).
  QString getConfigurationError() const { return choices_.agent.configurationError; }
  // The ODBC connection string of the action named after "/initdb", or "".
  QString getSelectedActionConnectionString() const;

  // A step of the run that failed, as the finish page names it: the step and its first error.
  struct FailedStep {
    QString name;
    QString firstError;
  };
  // Noted by the apply page for each failed step of its run, and by the finish page for its own
  // step; emptied with the error log.
  void noteFailedStep(const QString& name, const QString& firstError);
  const std::vector<FailedStep>& failedSteps() const { return failedSteps_; }
  // The first text logError logged since the log was emptied; empty when none.
  const QString& firstLoggedError() const { return firstLoggedError_; }

  // Logs: "[ERROR][text]" and "[QUERY][text]" lines in the main log; blocks of statements in the
  // query log. Statements reach these logs only with their passwords masked.
  void logError(const QString& text);
  void logQuery(const QString& text);
  void logQueries(const QStringList& texts);
  void appendErrorLog(const QString& text);
  // Notes an error whose text reached the log by appendErrorLog.
  void markErrorOccurred() { errorOccurred_ = true; }
  void clearErrorLog();
  void appendQueryLog(const QString& block);
  // Writes the main log anew and appends to the query log, both in the product's log folder with
  // mode 0600. A file that cannot be written is reported in the returned text (empty when both
  // were written); the wizard goes on either way.
  QString writeLogFiles() const;
  // Writes the main log anew after the run's files were written (the query log stays).
  QString rewriteErrorLogFile() const;
  static std::filesystem::path errorLogPath();
  static std::filesystem::path queryLogPath();

  // Connection strings from the connection fields (kind, server, port, database, user, password,
  // SSL, instance).
  QString buildConnectionString() const;
  void buildAdminConnectionString();
  void buildAgentConnectionString();
  void buildWebConnectionString();

  // Connects to the server of `adminConnectionString` (its system database), notes whether the
  // product logins and the database exist, and says so; a failure is shown to the user
  // ("Unable to connect to database server" with the driver's text). True at once after an
  // abort.
  bool testDatabaseConnection();
  bool testConnectionWithCredentials(const QString& connectionString, const QString& user,
                                     const QString& password);
  static bool hasProductLogins(const QStringList& logins);
  bool hasDatabase(const QStringList& databases) const;

  // The next free action position; 0 when the agent has no configuration yet, -1 (with the
  // reason in `error`) when its configuration cannot be read.
  static std::int32_t nextFreeTargetPosition(QString& error);
  void applyBuiltInPostgresPreset();
  // Overwrites and empties the heartbeat monitor's account (user, domain, password).
  void clearHeartbeatAccount();
  // Overwrites the passwords and connection strings held here and deletes the staged values of
  // the agent's setup from the registry; says which staged values could not be deleted.
  QString wipeSecrets();

 private:
  // Connects with the connection string (and the credentials when both are given); with
  // `whileConnected`, to the server's own database, and runs it before disconnecting. A failure
  // is shown to the user with the driver's text.
  bool connectAndRun(const SecretText& connectionString, const QString& user,
                     const SecretText& password,
                     const std::function<void(sql::DatabaseOdbc&)>& whileConnected);
  SecretText buildConnectionSecret() const;
  void detectServices();
  void readInstallPaths();
  void loadConfiguration();
  // The page that follows the database pages: the heartbeat page, the network services page or the
  // apply page, whichever the machine still needs (the apply page in database-initialisation
  // mode, which installs no service).
  int afterDatabasePages() const;

  WizardChoices choices_;
  QString errorLog_;
  QString firstLoggedError_;
  std::vector<FailedStep> failedSteps_;
  QString consoleProgram_;
  QString queryLog_;
  bool errorOccurred_ = false;
  bool hasWritten_ = false;
};

}  // namespace brellix::wizard
