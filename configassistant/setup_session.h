#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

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

// The domain of the placeholder sender address; ".invalid" never resolves, so a mail sent with
// the default never reaches a real domain.
inline constexpr char kPlaceholderMailDomain[] = "example.invalid";

// The wizard's one state: every page stores what it collects here and reads it back, the router
// decides from it which page follows which, and the apply step reads it. Created by the window
// (instance with the command line's database-action name) before any page; it looks at the
// machine once, when created: which of the two services are installed, where the agent and the
// web reports live, what the agent's setup staged for a built-in PostgreSQL server, which
// actions the agent already has. It keeps the wizard's two logs and tests database connections.
// Secrets are wiped by wipeSecrets (the window's destructor). GUI thread only; no lock.
class SetupSession {
 public:
  // The process's one state, created by the first call with `initDbTarget` (later arguments are
  // ignored).
  static std::shared_ptr<SetupSession> instance(const QString& initDbTarget = {});
  // Forgets the process's state, so that the next `instance` creates a new one (tests).
  static void releaseInstance();

  explicit SetupSession(const QString& initDbTarget);
  ~SetupSession();
  SetupSession(const SetupSession&) = delete;
  SetupSession& operator=(const SetupSession&) = delete;

  // The page after `pageId` for the pages that ask the router.
  int nextPageId(int pageId) const;

  bool getAborted() const { return aborted_; }
  void setAborted(bool value) { aborted_ = value; }
  bool getHeartbeatServiceInstalled() const { return heartbeatServiceInstalled_; }
  void setHeartbeatServiceInstalled(bool value) { heartbeatServiceInstalled_ = value; }
  bool getNetworkServicesInstalled() const { return networkServicesInstalled_; }
  void setNetworkServicesInstalled(bool value) { networkServicesInstalled_ = value; }
  bool getProductLoginsExist() const { return productLoginsExist_; }
  void setProductLoginsExist(bool value) { productLoginsExist_ = value; }
  bool getDatabaseExists() const { return databaseExists_; }
  void setDatabaseExists(bool value) { databaseExists_ = value; }
  bool getEmailEnabled() const { return emailEnabled_; }
  void setEmailEnabled(bool value) { emailEnabled_ = value; }
  bool getSmtpSsl() const { return smtpSsl_; }
  void setSmtpSsl(bool value) { smtpSsl_ = value; }
  bool getHeartbeatEnabled() const { return heartbeatEnabled_; }
  void setHeartbeatEnabled(bool value) { heartbeatEnabled_ = value; }
  bool getNetworkServicesEnabled() const { return networkServicesEnabled_; }
  void setNetworkServicesEnabled(bool value) { networkServicesEnabled_ = value; }
  bool getDatabaseEnabled() const { return databaseEnabled_; }
  void setDatabaseEnabled(bool value) { databaseEnabled_ = value; }
  bool getShowEmailPages() const { return showEmailPages_; }
  void setShowEmailPages(bool value) { showEmailPages_ = value; }
  bool getDatabaseActionExists() const { return databaseActionExists_; }
  void setDatabaseActionExists(bool value) { databaseActionExists_ = value; }
  QString getSmtpServer() const { return smtpServer_; }
  void setSmtpServer(const QString& value) { smtpServer_ = value; }
  QString getSmtpPort() const { return smtpPort_; }
  void setSmtpPort(const QString& value) { smtpPort_ = value; }
  QString getSenderName() const { return senderName_; }
  void setSenderName(const QString& value) { senderName_ = value; }
  QString getSenderEmail() const { return senderEmail_; }
  void setSenderEmail(const QString& value) { senderEmail_ = value; }
  QString getRecipients() const { return recipients_; }
  void setRecipients(const QString& value) { recipients_ = value; }
  QString getSmtpUser() const { return smtpUser_; }
  void setSmtpUser(const QString& value) { smtpUser_ = value; }
  QString getSmtpPassword() const { return smtpPassword_; }
  void setSmtpPassword(const QString& value) { smtpPassword_ = value; }
  QString getHeartbeatUser() const { return heartbeatUser_; }
  void setHeartbeatUser(const QString& value) { heartbeatUser_ = value; }
  QString getHeartbeatDomain() const { return heartbeatDomain_; }
  void setHeartbeatDomain(const QString& value) { heartbeatDomain_ = value; }
  QString getHeartbeatPassword() const { return heartbeatPassword_; }
  void setHeartbeatPassword(const QString& value) { heartbeatPassword_ = value; }
  QString getDbServer() const { return dbServer_; }
  void setDbServer(const QString& value) { dbServer_ = value; }
  QString getDbName() const { return dbName_; }
  void setDbName(const QString& value) { dbName_ = value; }
  QString getDbUser() const { return dbUser_; }
  void setDbUser(const QString& value) { dbUser_ = value; }
  QString getDbPassword() const { return dbPassword_; }
  void setDbPassword(const QString& value) { dbPassword_ = value; }
  QString getDbPort() const { return dbPort_; }
  void setDbPort(const QString& value) { dbPort_ = value; }
  QString getDbSchema() const { return dbSchema_; }
  void setDbSchema(const QString& value) { dbSchema_ = value; }
  QString getDbInstance() const { return dbInstance_; }
  void setDbInstance(const QString& value) { dbInstance_ = value; }
  QString getOracleDefaultTablespace() const { return oracleDefaultTablespace_; }
  void setOracleDefaultTablespace(const QString& value) { oracleDefaultTablespace_ = value; }
  QString getOracleTempTablespace() const { return oracleTempTablespace_; }
  void setOracleTempTablespace(const QString& value) { oracleTempTablespace_ = value; }
  QString getWebDbPassword() const { return webDbPassword_; }
  void setWebDbPassword(const QString& value) { webDbPassword_ = value; }
  QString getAgentDbPassword() const { return agentDbPassword_; }
  void setAgentDbPassword(const QString& value) { agentDbPassword_ = value; }
  QString getAdminConnectionString() const { return adminConnectionString_; }
  void setAdminConnectionString(const QString& value) { adminConnectionString_ = value; }
  QString getAdminUser() const { return adminUser_; }
  void setAdminUser(const QString& value) { adminUser_ = value; }
  QString getAdminPassword() const { return adminPassword_; }
  void setAdminPassword(const QString& value) { adminPassword_ = value; }
  QString getAgentConnectionString() const { return agentConnectionString_; }
  void setAgentConnectionString(const QString& value) { agentConnectionString_ = value; }
  QString getWebConnectionString() const { return webConnectionString_; }
  void setWebConnectionString(const QString& value) { webConnectionString_ = value; }
  QString getInstallDir() const { return installDir_; }
  void setInstallDir(const QString& value) { installDir_ = value; }
  QString getWebReportsLocation() const { return webReportsLocation_; }
  void setWebReportsLocation(const QString& value) { webReportsLocation_ = value; }
  bool getUseWindowsAuth() const { return useWindowsAuth_; }
  void setUseWindowsAuth(bool value) { useWindowsAuth_ = value; }
  bool getPurgeEnabled() const { return purgeEnabled_; }
  void setPurgeEnabled(bool value) { purgeEnabled_ = value; }
  std::int32_t getPurgeDaysToKeep() const { return purgeDaysToKeep_; }
  void setPurgeDaysToKeep(std::int32_t value) { purgeDaysToKeep_ = value; }
  std::int32_t getPurgeMaxDbSize() const { return purgeMaxDbSize_; }
  void setPurgeMaxDbSize(std::int32_t value) { purgeMaxDbSize_ = value; }
  bool getDbSsl() const { return dbSsl_; }
  void setDbSsl(bool value) { dbSsl_ = value; }
  void setStagingDataDir(const QString& value) { stagingDataDir_ = value; }
  QString getStagingPassword() const { return stagingPassword_; }
  void setStagingPassword(const QString& value) { stagingPassword_ = value; }
  std::int32_t getStagingPort() const { return stagingPort_; }
  void setStagingPort(std::int32_t value) { stagingPort_ = value; }
  QString getErrorLog() const { return errorLog_; }
  QString getQueryLog() const { return queryLog_; }
  bool getErrorOccurred() const { return errorOccurred_; }
  std::int32_t getDbType() const { return dbType_; }
  void setDbType(std::int32_t value) { dbType_ = value; }
  std::int32_t getEmailVolumeOptOut() const { return emailVolumeOptOut_; }
  void setEmailVolumeOptOut(std::int32_t value) { emailVolumeOptOut_ = value; }
  bool getLaunchConsole() const { return launchConsole_; }
  void setLaunchConsole(bool value) { launchConsole_ = value; }

  // The hour item of the purge page (its index plus one) and the afternoon flag.
  void setPurgeTime(std::int32_t hourItem, bool pm);
  // 0 to 23.
  std::int32_t getPurgeHour() const { return purgePm_ ? purgeHour_ + 12 : purgeHour_; }
  QString getPurgeUser() const;
  QString getPurgePassword() const;
  bool hasWebReports() const { return !webReportsLocation_.isEmpty(); }
  bool isFreshAgent() const { return freshAgent_; }
  QString getInitDbTarget() const { return initDbTarget_; }
  QString getStagingDataDir() const { return stagingDataDir_; }
  bool isBuiltInPresetApplied() const { return builtInPresetApplied_; }
  std::vector<corvane::configuration::ActionEntry> getDatabaseActions(bool enabledOnly) const;
  // The ODBC connection string of the action named after "/initdb", or "".
  QString getSelectedActionConnectionString() const;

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

  std::int32_t nextFreeTargetPosition() const;
  void applyBuiltInPostgresPreset();
  // Overwrites and empties the heartbeat monitor's account (user, domain, password).
  void clearHeartbeatAccount();
  // Overwrites the passwords and connection strings held here and deletes the staged values of
  // the agent's setup from the registry.
  void wipeSecrets();

 private:
  // Connects with the connection string (and the credentials when both are given); with
  // `whileConnected`, to the server's own database, and runs it before disconnecting. A failure
  // is shown to the user with the driver's text.
  bool connectAndRun(const QString& connectionString, const QString& user, const QString& password,
                     const std::function<void(sql::DatabaseOdbc&)>& whileConnected);
  void detectServices();
  void readInstallPaths();
  void loadConfiguration();
  // The page that follows the database pages: the heartbeat page, the network services page or the
  // apply page, whichever the machine still needs (the apply page in database-initialisation
  // mode, which installs no service).
  int afterDatabasePages() const;

  bool aborted_ = false;
  bool heartbeatServiceInstalled_ = false;
  bool networkServicesInstalled_ = false;
  bool productLoginsExist_ = false;
  bool databaseExists_ = false;
  bool emailEnabled_ = false;
  bool smtpSsl_ = false;
  bool heartbeatEnabled_ = false;
  bool networkServicesEnabled_ = false;
  bool databaseEnabled_ = false;
  bool showEmailPages_ = true;
  bool databaseActionExists_ = false;
  QString smtpServer_;
  QString smtpPort_;
  QString senderName_;
  QString senderEmail_;
  QString recipients_;
  QString smtpUser_;
  QString smtpPassword_;
  QString heartbeatUser_;
  QString heartbeatDomain_;
  QString heartbeatPassword_;
  QString dbServer_;
  QString dbName_;
  QString dbUser_;
  QString dbPassword_;
  QString dbPort_;
  QString dbSchema_;
  QString dbInstance_;
  QString oracleDefaultTablespace_;
  QString oracleTempTablespace_;
  QString webDbPassword_;
  QString agentDbPassword_;
  QString adminConnectionString_;
  QString adminUser_;
  QString adminPassword_;
  QString agentConnectionString_;
  QString webConnectionString_;
  QString installDir_;
  QString initDbTarget_;
  QString webReportsLocation_;
  bool useWindowsAuth_ = false;
  bool purgeEnabled_ = false;
  std::int32_t purgeDaysToKeep_ = 0;
  std::int32_t purgeMaxDbSize_ = 0;
  std::int32_t purgeHour_ = 0;
  bool purgePm_ = false;
  bool dbSsl_ = false;
  QString stagingDataDir_;
  QString stagingPassword_;
  std::int32_t stagingPort_ = 0;
  QString errorLog_;
  QString queryLog_;
  bool errorOccurred_ = false;
  bool freshAgent_ = true;
  std::int32_t dbType_ = 0;
  std::int32_t emailVolumeOptOut_ = 1;
  bool launchConsole_ = false;
  bool builtInPresetApplied_ = false;
  std::vector<corvane::configuration::ActionEntry> databaseActions_;
};

}  // namespace brellix::wizard
