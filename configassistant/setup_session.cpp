#include "configassistant/setup_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>

#include "configassistant/qt_string_helpers.h"
#include "configassistant/user_prompts.h"
#include "database/connection_string.h"
#include "database/database_odbc.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "foundation/registry_key.h"
#include "foundation/services_wrapper.h"
#include "foundation/shared_constants.h"
#include "foundation/string_helpers.h"
#include "platform/file_io.h"
#include "platform/private_folder.h"

namespace brellix::wizard {
namespace {

namespace cfg = corvane::configuration;

constexpr char kHeartbeatServiceName[] = "CorvaneHeartbeatMonitor";
constexpr char kNetworkServicesServiceName[] = "CorvaneNetworkServices";
constexpr char kAgentLogin[] = "corvane_svc";
constexpr char kWebLogin[] = "corvane_web";
constexpr char kConnectFailedTitle[] = "Unable to connect to database server";
constexpr std::uint32_t kPathBufferSize = 260;

std::shared_ptr<SetupSession>& sharedInstance() {
  static std::shared_ptr<SetupSession> session;
  return session;
}

// Shows the wait cursor while it lives.
class WaitCursor {
 public:
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// Appends `text` to `path` with mode 0600 (also when the file existed with another mode).
QString appendLogFile(const std::filesystem::path& path, const QString& text) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return QString("open %1: %2").arg(path.c_str(), std::strerror(errno));
  QString problem;
  if (::fchmod(fd, 0600) != 0) {
    problem = QString("chmod %1: %2").arg(path.c_str(), std::strerror(errno));
  }
  const QByteArray bytes = text.toUtf8();
  qint64 done = 0;
  while (problem.isEmpty() && done < bytes.size()) {
    const ssize_t n =
        ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      problem = QString("write %1: %2").arg(path.c_str(), std::strerror(errno));
    } else {
      done += n;
    }
  }
  if (::close(fd) != 0 && problem.isEmpty()) {
    problem = QString("close %1: %2").arg(path.c_str(), std::strerror(errno));
  }
  return problem;
}

// The agent's configured actions; throws when the product key or its "Targets" cannot be read.
cfg::Actions readConfiguredActions() {
  RegistryKey root;
  cfg::Actions actions(root.getNode(QString::fromLatin1(constants::kProductRegistryKey)));
  actions.readActions();
  return actions;
}

}  // namespace

std::shared_ptr<SetupSession> SetupSession::instance(const QString& initDbTarget) {
  auto& session = sharedInstance();
  if (!session) session = std::make_shared<SetupSession>(initDbTarget);
  return session;
}

void SetupSession::releaseInstance() { sharedInstance().reset(); }

SetupSession::SetupSession(const QString& initDbTarget) : initDbTarget_(initDbTarget) {
  detectServices();
  readInstallPaths();
  loadConfiguration();
  if (!stagingPassword_.isEmpty() && stagingPort_ > 0 && databaseActions_.empty()) {
    applyBuiltInPostgresPreset();
  }
  smtpServer_.clear();
  smtpPort_ = QStringLiteral("25");
  senderName_ = QStringLiteral("$HOSTNAME");
  senderEmail_ = QStringLiteral("$HOSTNAME@") + kPlaceholderMailDomain;
  recipients_.clear();
  dbName_ = constants::kProductName;
}

SetupSession::~SetupSession() = default;

void SetupSession::detectServices() {
  services::ServicesImplLocal services;
  heartbeatServiceInstalled_ = services.serviceExists(kHeartbeatServiceName);
  networkServicesInstalled_ = services.serviceExists(kNetworkServicesServiceName);
}

void SetupSession::readInstallPaths() {
  CRegistry registry;
  auto text = [&](const char* key, const char* name) {
    char buffer[kPathBufferSize] = {};
    if (registry.GetStringValue(key, name, buffer, sizeof buffer) == 0) return QString();
    return QString::fromUtf8(buffer);
  };
  installDir_ = text("SOFTWARE\\brellix\\Corvane", "installdir");
  webReportsLocation_ = text("SOFTWARE\\brellix\\Corvane Web Reports", "Location");
  stagingPassword_ = text(constants::kStagingKey, "postgresql_password");
  stagingDataDir_ = text(constants::kStagingKey, "postgresql_datadir");
  std::uint32_t port = 0;
  if (registry.GetDwordValue(constants::kStagingKey, "postgresql_port", port) == 0) port = 0;
  stagingPort_ = static_cast<std::int32_t>(port);
}

void SetupSession::loadConfiguration() {
  try {
    const cfg::Actions actions = readConfiguredActions();
    if (actions.countActions(cfg::ActionEntry::kTypeEmail) > 0) showEmailPages_ = false;
    if (actions.countActions(cfg::ActionEntry::kTypeDatabase) > 0) {
      databaseActionExists_ = true;
      if (initDbTarget_.isEmpty()) {
        databaseActions_ = actions.getActionsOfType(cfg::ActionEntry::kTypeDatabase);
      }
    }
    if (!initDbTarget_.isEmpty()) {
      databaseActionExists_ = true;
      cfg::ActionEntry entry = actions.findAction(initDbTarget_);
      entry.type = cfg::ActionEntry::kTypeDatabase;
      databaseActions_.push_back(entry);
    }
    if (actions.countActions(-1) > 0) freshAgent_ = false;
  } catch (const std::exception&) {
    // No product key or an unreadable configuration: the wizard treats the agent as fresh.
  }
  // In database-initialisation mode the named action is the one to work on, even when the
  // agent's configuration could not be read.
  if (!initDbTarget_.isEmpty() && databaseActions_.empty()) {
    databaseActionExists_ = true;
    cfg::ActionEntry entry;
    entry.name = initDbTarget_;
    entry.type = cfg::ActionEntry::kTypeDatabase;
    databaseActions_.push_back(entry);
  }
}

int SetupSession::afterDatabasePages() const {
  if (!initDbTarget_.isEmpty()) return kApplySettingsPage;
  if (!heartbeatServiceInstalled_) return kHeartbeatEnablePage;
  return networkServicesInstalled_ ? kApplySettingsPage : kNetworkServicesPage;
}

int SetupSession::nextPageId(int pageId) const {
  switch (pageId) {
    case kIntroPage:
      return showEmailPages_ ? kSmtpEnablePage : kDbEnablePage;
    case kSmtpEnablePage:
    case kSmtpSenderPage:
      return kDbEnablePage;
    case kDbEnablePage:
      return !initDbTarget_.isEmpty() && databaseEnabled_ ? kDbServerSelectionPage
                                                          : afterDatabasePages();
    case kDbMsSqlPage:
    case kDbMySqlPage:
    case kDbPostgreSqlPage:
    case kDbOraclePage:
      return kDbUsersPage;
    case kDbUsersPage:
      return kDbPurgePage;
    case kDbPurgePage:
      return afterDatabasePages();
    case kHeartbeatEnablePage:
      return networkServicesInstalled_ ? kApplySettingsPage : kNetworkServicesPage;
    case kNetworkServicesPage:
      return kApplySettingsPage;
    default:
      return 0;
  }
}

void SetupSession::setPurgeTime(std::int32_t hourItem, bool pm) {
  purgeHour_ = hourItem - 1;
  purgePm_ = pm;
}

QString SetupSession::getPurgeUser() const {
  return adminUser_.isEmpty() ? QString::fromLatin1(constants::kDatabaseLogin) : adminUser_;
}

QString SetupSession::getPurgePassword() const {
  return stagingPassword_.isEmpty() ? adminPassword_ : stagingPassword_;
}

std::vector<corvane::configuration::ActionEntry> SetupSession::getDatabaseActions(
    bool enabledOnly) const {
  if (!enabledOnly) return databaseActions_;
  std::vector<cfg::ActionEntry> enabled;
  for (const auto& entry : databaseActions_) {
    if (entry.enabled) enabled.push_back(entry);
  }
  return enabled;
}

QString SetupSession::getSelectedActionConnectionString() const {
  if (initDbTarget_.isEmpty() || databaseActions_.empty() || !databaseActions_.front().database) {
    return {};
  }
  return databaseActions_.front().database->connectionString;
}

void SetupSession::logError(const QString& text) {
  errorOccurred_ = true;
  errorLog_ += QStringLiteral("[ERROR][") + text + QStringLiteral("]\n");
}

void SetupSession::logQuery(const QString& text) {
  errorLog_ += QStringLiteral("[QUERY][") + text + QStringLiteral("]\n");
}

void SetupSession::logQueries(const QStringList& texts) {
  for (const QString& text : texts) logQuery(text);
}

void SetupSession::appendErrorLog(const QString& text) { errorLog_ += text; }

void SetupSession::clearErrorLog() {
  errorLog_.clear();
  errorOccurred_ = false;
}

void SetupSession::appendQueryLog(const QString& block) {
  if (queryLog_.isEmpty()) {
    queryLog_ += QStringLiteral("-- ") + QDateTime::currentDateTime().toString(Qt::TextDate) +
                 QLatin1Char('\n');
  }
  queryLog_ += block;
}

std::filesystem::path SetupSession::errorLogPath() {
  return paths::productLogFolder() / constants::kWizardLogFileName;
}

std::filesystem::path SetupSession::queryLogPath() {
  return paths::productLogFolder() / constants::kQueryLogFileName;
}

QString SetupSession::writeLogFiles() const {
  if (platform::Status made = paths::createProductFolders(); !made) {
    return QString::fromStdString(made.toString());
  }
  // The logs name servers and accounts: never into a folder another user controls.
  if (platform::Status kept = platform::ensurePrivateFolder(paths::productLogFolder(), 0755);
      !kept) {
    return QString::fromStdString(kept.toString());
  }
  QStringList problems;
  const QByteArray errors = errorLog_.toUtf8();
  const platform::Status written = platform::writeFileAtomically(
      errorLogPath(),
      std::string_view(errors.constData(), static_cast<std::size_t>(errors.size())));
  if (!written) problems << QString::fromStdString(written.toString());
  if (QString p = appendLogFile(queryLogPath(), queryLog_); !p.isEmpty()) problems << p;
  return problems.join(QStringLiteral("; "));
}

QString SetupSession::buildConnectionString() const {
  sql::ConnectionStringBuilder builder(static_cast<sql::DatabaseType>(dbType_));
  builder.setServer(qt::toUtf8StdString(dbServer_));
  bool isNumber = false;
  const int port = dbPort_.toInt(&isNumber, 10);
  builder.setPort(isNumber ? port : 0);
  builder.setDatabase(qt::toUtf8StdString(dbName_));
  builder.setUser(qt::toUtf8StdString(dbUser_));
  std::string password = qt::toUtf8StdString(dbPassword_);
  builder.setPassword(password);
  brellix::secureClear(password);
  builder.setSsl(dbSsl_);
  if (!dbInstance_.isEmpty()) builder.setInstance(qt::toUtf8StdString(dbInstance_));
  std::string text = builder.build();
  QString result = QString::fromStdString(text);
  brellix::secureClear(text);
  return result;
}

void SetupSession::buildAdminConnectionString() {
  adminUser_ = dbUser_;
  adminPassword_ = dbPassword_;
  adminConnectionString_ = buildConnectionString();
}

void SetupSession::buildAgentConnectionString() {
  agentConnectionString_ = buildConnectionString();
}

void SetupSession::buildWebConnectionString() { webConnectionString_ = buildConnectionString(); }

bool SetupSession::connectAndRun(const QString& connectionString, const QString& user,
                                 const QString& password,
                                 const std::function<void(sql::DatabaseOdbc&)>& whileConnected) {
  QString failure;
  {
    WaitCursor cursor;
    sql::DatabaseOdbc database;
    std::string connection = qt::toUtf8StdString(connectionString);
    database.setConnection(connection);
    brellix::secureClear(connection);
    if (whileConnected) {
      // The server's own database: the product database may not exist yet.
      std::string server = database.getServerConnectionString();
      database.setConnection(server);
      brellix::secureClear(server);
    }
    if (!user.isEmpty() && !password.isEmpty()) {
      std::string secret = qt::toUtf8StdString(password);
      database.setCredentials(qt::toUtf8StdString(user), secret);
      brellix::secureClear(secret);
    }
    if (database.connect()) {
      if (whileConnected) whileConnected(database);
      database.disconnect(false);
      return true;
    }
    failure = QString::fromStdString(database.getLastError());
  }
  UserPrompts::current().message(QMessageBox::Warning, kConnectFailedTitle, failure);
  return false;
}

bool SetupSession::testDatabaseConnection() {
  if (aborted_) return true;
  return connectAndRun(adminConnectionString_, {}, {}, [this](sql::DatabaseOdbc& database) {
    productLoginsExist_ = hasProductLogins(qt::toQStringList(database.listUsers()));
    for (const auto& name : database.listDatabases()) {
      if (QString::fromStdString(name) == dbName_) databaseExists_ = true;
    }
  });
}

bool SetupSession::testConnectionWithCredentials(const QString& connectionString,
                                                 const QString& user, const QString& password) {
  return connectAndRun(connectionString, user, password, {});
}

bool SetupSession::hasProductLogins(const QStringList& logins) {
  int count = 0;
  for (const QString& login : logins) {
    if (qt::qstringEquals(login, kAgentLogin) || qt::qstringEquals(login, kWebLogin)) ++count;
  }
  return count >= 2;
}

bool SetupSession::hasDatabase(const QStringList& databases) const {
  for (const QString& name : databases) {
    if (qt::qstringEquals(name, dbName_)) return true;
  }
  return false;
}

std::int32_t SetupSession::nextFreeTargetPosition() const {
  try {
    return readConfiguredActions().nextActionPosition();
  } catch (const std::exception&) {
    return 0;  // no configuration to count: the first position is free
  }
}

void SetupSession::applyBuiltInPostgresPreset() {
  databaseEnabled_ = true;
  dbServer_ = qt::getLocalHostName(true);
  dbPort_ = QString::number(stagingPort_);
  dbName_ = constants::kProductName;
  dbUser_ = QString::fromLatin1(constants::kDatabaseLogin);
  dbPassword_ = stagingPassword_;
  dbType_ = static_cast<std::int32_t>(sql::DatabaseType::PostgreSql);
  dbSchema_ = constants::kProductNameLower;
  builtInPresetApplied_ = true;
  buildAdminConnectionString();
}

void SetupSession::clearHeartbeatAccount() {
  qt::secureClear(heartbeatUser_);
  qt::secureClear(heartbeatDomain_);
  qt::secureClear(heartbeatPassword_);
}

void SetupSession::wipeSecrets() {
  for (QString* secret :
       {&heartbeatUser_, &heartbeatPassword_, &dbPassword_, &webDbPassword_, &agentDbPassword_,
        &stagingPassword_, &adminPassword_, &smtpPassword_, &adminConnectionString_,
        &agentConnectionString_, &webConnectionString_}) {
    qt::secureClear(*secret);
  }
  CRegistry registry;
  for (const char* name : {"postgresql_password", "postgresql_port", "postgresql_datadir"}) {
    // A value that is already gone, or a store this user may not write, leaves nothing to do
    // that the wizard could mend.
    (void)registry.DeleteValue(constants::kStagingKey, name);
  }
}

}  // namespace brellix::wizard
