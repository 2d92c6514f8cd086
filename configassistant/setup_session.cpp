/*
 * Reads what the machine already has, keeps the user's choices on top of it, and turns both into
 * page order, connection strings, connection tests and log files. The constructor fills the shared
 * choices from the registry and the agent's configured actions, and a staged PostgreSQL server may
 * then preset the database fields. Later calls work on those same fields: the connection builders
 * read whatever server, user and password are current, so the fields must be set before a builder
 * runs and the administrator string must be built before testDatabaseConnection. Log text gathers
 * in memory until writeLogFiles puts it on disk. wipeSecrets comes last, since it empties the
 * strings and passwords the other methods need.
 */
#include "configassistant/setup_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>

#include "configassistant/background_connect.h"
#include "configassistant/qt_string_helpers.h"
#include "configassistant/user_prompts.h"
#include "database/connection_string.h"
#include "database/database_odbc.h"
#include "foundation/exceptions.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "foundation/registry_key.h"
#include "foundation/shared_constants.h"
#include "foundation/string_helpers.h"
#include "platform/file_io.h"
#include "platform/private_folder.h"
#include "platform/wipe.h"

namespace brellix::wizard {
namespace {

namespace cfg = corvane::configuration;

// This name and the next are looked up as key names below the registry's Services key, so they
// must match the names the services are registered under.
constexpr char kHeartbeatServiceName[] = "CorvaneHeartbeatMonitor";
constexpr char kNetworkServicesServiceName[] = "CorvaneNetworkServices";
// hasProductLogins looks for both this login and the web login; finding one of them is not enough.
constexpr char kAgentLogin[] = "corvane_svc";
constexpr char kWebLogin[] = "corvane_web";
constexpr char kConnectFailedTitle[] = "Unable to connect to database server";
constexpr std::uint32_t kPathBufferSize = 260;

// Shows the wait cursor while it lives.
class WaitCursor {
 public:
  // Qt keeps override cursors on a stack, so each set needs exactly one restore. That is why the
  // class cannot be copied: a copy would restore twice.
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// Appends `text` to `path` with mode 0600 (also when the file existed with another mode).
QString appendLogFile(const std::filesystem::path& path, const QString& text) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND;
  // The mode given here applies only when the file is created, and the umask can narrow it; the
  // fchmod below settles it for a file that already existed.
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return QString("open %1: %2").arg(path.c_str(), std::strerror(errno));
  QString problem;
  // A failure here sets `problem`, which keeps the loop below from running, so no text goes into a
  // file whose mode could not be set.
  if (::fchmod(fd, 0600) != 0) {
    problem = QString("chmod %1: %2").arg(path.c_str(), std::strerror(errno));
  }
  const QByteArray bytes = text.toUtf8();
  qint64 done = 0;
  // write may accept only part of the bytes, so `done` moves on by what was taken: with 100 bytes
  // and a first write of 60, the next one starts at offset 60 and asks for 40. An interrupted call
  // is repeated from the same offset. Empty text skips the loop but still leaves the file created.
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
  // Closing can report a write error that came late. The first problem is kept, as it is the
  // likelier cause.
  if (::close(fd) != 0 && problem.isEmpty()) {
    problem = QString("close %1: %2").arg(path.c_str(), std::strerror(errno));
  }
  return problem;
}

// Compared with Win32 error codes: a missing key when the configuration is read, a missing value
// when wipeSecrets deletes the staged ones. Neither counts as a failure.
constexpr std::int32_t kNotFound = 2;

// The agent's configured actions: none when the product key or its "Targets" is missing (an
// agent without configuration yet); `error` says why when they cannot be read.
cfg::Actions readConfiguredActions(QString& error) {
  // `error` is only ever set here, never cleared, so the caller must pass it in empty. When
  // anything throws, an empty set is returned instead of a partly read one, and callers need
  // `error` to tell "no actions" from "not readable".
  try {
    RegistryKey root;
    cfg::Actions actions(root.getNode(QString::fromLatin1(constants::kProductRegistryKey)));
    actions.readActions();
    return actions;
  } catch (const windows_specific::ExceptionWin32Wrapper& e) {
    if (e.getErrorCode() != kNotFound) {
      error = QStringLiteral("Unable to read the agent's configuration: ") + e.what();
    }
  } catch (const std::exception& e) {
    error = QStringLiteral("Unable to read the agent's configuration: ") + e.what();
  }
  return {};
}

}  // namespace

// QCoreApplication must exist before a session is created, because the console path is taken from
// the application's folder.
SetupSession::SetupSession(const QString& initDbTarget)
    : consoleProgram_(QCoreApplication::applicationDirPath() + QStringLiteral("/corvane_gui")) {
  choices_.agent.initDbTarget = initDbTarget;
  choices_.database.name = constants::kProductName;
  detectServices();
  readInstallPaths();
  loadConfiguration();
  // Runs after the two reads above because it tests what they stored. A named database action puts
  // an entry in `databaseActions`, so the preset is not applied in that case, nor when the agent
  // already has database actions.
  if (!choices_.staging.password.isEmpty() && choices_.staging.port > 0 &&
      choices_.agent.databaseActions.empty()) {
    applyBuiltInPostgresPreset();
  }
}

SetupSession::~SetupSession() = default;

bool SetupSession::isConsoleInstalled() const {
  struct stat st {};
  const QByteArray path = QFile::encodeName(consoleProgram_);
  // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
  // because a folder can pass the X_OK check too.
  return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.constData(), X_OK) == 0;
}

void SetupSession::detectServices() {
  // Read from the service database itself, the services key of the registry store: asking the
  // service manager would start one, which writes the store before the user chose anything.
  CRegistry registry;
  auto isInstalled = [&](const char* name) {
    return registry.KeyExists(
               (std::string("SYSTEM\\CurrentControlSet\\Services\\") + name).c_str()) != 0;
  };
  choices_.agent.heartbeatServiceInstalled = isInstalled(kHeartbeatServiceName);
  choices_.agent.networkServicesInstalled = isInstalled(kNetworkServicesServiceName);
}

void SetupSession::readInstallPaths() {
  CRegistry registry;
  // A value that cannot be read becomes an empty string, so a missing installation looks the same
  // as an empty path.
  auto text = [&](const char* key, const char* name) {
    char buffer[kPathBufferSize] = {};
    if (registry.GetStringValue(key, name, buffer, sizeof buffer) == 0) return QString();
    return QString::fromUtf8(buffer);
  };
  choices_.agent.installDir = text("SOFTWARE\\brellix\\Corvane", "installdir");
  choices_.agent.webReportsLocation = text("SOFTWARE\\brellix\\Corvane Web Reports", "Location");
  {
    // The password does not go through the `text` helper, which would leave it in an unwiped stack
    // buffer and a plain QString. The buffer is wiped whether or not the read succeeded.
    char buffer[kPathBufferSize] = {};
    if (registry.GetStringValue(constants::kStagingKey, "postgresql_password", buffer,
                                sizeof buffer) != 0) {
      choices_.staging.password = SecretText(std::string(buffer));
    }
    platform::wipeBytes(buffer, sizeof buffer);
  }
  choices_.staging.dataDir = text(constants::kStagingKey, "postgresql_datadir");
  std::uint32_t port = 0;
  // Zero means that no port is staged, and the constructor then leaves the preset out. A stored
  // value too large for the signed field turns negative, as 4294967295 becomes -1, and fails the
  // same `port > 0` test.
  if (registry.GetDwordValue(constants::kStagingKey, "postgresql_port", port) == 0) port = 0;
  choices_.staging.port = static_cast<std::int32_t>(port);
}

void SetupSession::loadConfiguration() {
  AgentFacts& agent = choices_.agent;
  const cfg::Actions actions = readConfiguredActions(agent.configurationError);
  // An agent that already sends mail is not asked about it again: nextPageId then goes from the
  // intro page straight to the database page.
  if (actions.countActions(cfg::ActionEntry::kTypeEmail) > 0) choices_.mail.showPages = false;
  if (actions.countActions(cfg::ActionEntry::kTypeDatabase) > 0) {
    agent.databaseActionExists = true;
    // With a named action the list stays empty here, so the entry pushed below is its only one and
    // getSelectedActionConnectionString can take the front.
    if (agent.initDbTarget.isEmpty()) {
      agent.databaseActions = actions.getActionsOfType(cfg::ActionEntry::kTypeDatabase);
    }
  }
  if (!agent.initDbTarget.isEmpty()) {
    // The named action is the one to work on, also when the configuration could not be read.
    agent.databaseActionExists = true;
    cfg::ActionEntry entry = actions.findAction(agent.initDbTarget);
    // Must be worked out before `type` is overwritten below, since the not-found type is the sign
    // that the lookup failed. With an unreadable configuration the lookup proves nothing, so the
    // name is not called unknown.
    agent.isInitDbTargetUnknown =
        agent.configurationError.isEmpty() && entry.type == cfg::ActionEntry::kTypeNotFound;
    // Nothing was read, so the lookup had no entry to take the name from; the command line's name
    // is put in instead.
    if (!agent.configurationError.isEmpty()) entry.name = agent.initDbTarget;
    entry.type = cfg::ActionEntry::kTypeDatabase;
    agent.databaseActions.push_back(entry);
  }
  // An unreadable configuration is not a fresh agent: the apply step refuses to write over it.
  if (actions.countActions(-1) > 0 || !agent.configurationError.isEmpty()) {
    agent.freshAgent = false;
  }
}

// The order of the tests is the order of the pages: with the heartbeat service installed and the
// network services missing, the result is kNetworkServicesPage; with both installed, it is
// kApplySettingsPage.
int SetupSession::afterDatabasePages() const {
  if (choices_.isInitDb()) return kApplySettingsPage;
  if (!choices_.agent.heartbeatServiceInstalled) return kHeartbeatEnablePage;
  return choices_.agent.networkServicesInstalled ? kApplySettingsPage : kNetworkServicesPage;
}

int SetupSession::nextPageId(int pageId) const {
  switch (pageId) {
    case kIntroPage:
      return choices_.mail.showPages ? kSmtpEnablePage : kDbEnablePage;
    case kSmtpEnablePage:
    case kSmtpSenderPage:
      return kDbEnablePage;
    case kDbEnablePage:
      return choices_.isInitDb() && choices_.database.enabled ? kDbServerSelectionPage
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
      return choices_.agent.networkServicesInstalled ? kApplySettingsPage : kNetworkServicesPage;
    case kNetworkServicesPage:
      return kApplySettingsPage;
    // 0 is also the value of kIntroPage, so a page that starts asking the router needs a case of
    // its own or it leads back to the intro.
    default:
      return 0;
  }
}

void SetupSession::setPurgeTime(std::int32_t hourItem, bool pm) {
  // Turns the one-based item into a zero-based hour within its half of the day: item 1 is stored
  // as 0 and item 12 as 11. The afternoon flag stays separate, and hourOfDay gives the hour of the
  // whole day.
  choices_.purge.hour = hourItem - 1;
  choices_.purge.pm = pm;
}

QString SetupSession::getSelectedActionConnectionString() const {
  const auto& actions = choices_.agent.databaseActions;
  // The action can be without database details, for instance when the named one was not found, so
  // the pointer is tested before use.
  if (!choices_.isInitDb() || actions.empty() || !actions.front().database) return {};
  return actions.front().database->connectionString;
}

void SetupSession::logError(const QString& text) {
  errorOccurred_ = true;
  // Only the first error is kept apart, because later ones are often its consequences; the log
  // itself receives them all.
  if (firstLoggedError_.isEmpty()) firstLoggedError_ = text;
  errorLog_ += QStringLiteral("[ERROR][") + text + QStringLiteral("]\n");
}

void SetupSession::noteFailedStep(const QString& name, const QString& firstError) {
  // Raises the error flag but adds nothing to the log; the text must be logged separately.
  errorOccurred_ = true;
  failedSteps_.push_back({name, firstError});
}

void SetupSession::logQuery(const QString& text) {
  errorLog_ += QStringLiteral("[QUERY][") + text + QStringLiteral("]\n");
}

void SetupSession::logQueries(const QStringList& texts) {
  for (const QString& text : texts) logQuery(text);
}

// Adds the text as it is, with no prefix or line break, and leaves the error flag alone;
// markErrorOccurred goes with it when the text holds an error.
void SetupSession::appendErrorLog(const QString& text) { errorLog_ += text; }

// Resets everything that describes a failed run together, so the flag, the first error and the
// failed steps cannot disagree with the log. The query log is kept.
void SetupSession::clearErrorLog() {
  errorLog_.clear();
  firstLoggedError_.clear();
  failedSteps_.clear();
  errorOccurred_ = false;
}

void SetupSession::appendQueryLog(const QString& block) {
  // The date line is written once, before the first block. It starts with "--", an SQL comment, so
  // it does not read as a statement.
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
  // The folders must exist before their rights can be checked. If either step fails, neither log
  // is written.
  if (platform::Status made = paths::createProductFolders(); !made) {
    return QString::fromStdString(made.toString());
  }
  // The logs name servers and accounts: never into a folder another user controls.
  if (platform::Status kept = platform::ensurePrivateFolder(paths::productLogFolder(), 0755);
      !kept) {
    return QString::fromStdString(kept.toString());
  }
  QStringList problems;
  // A failure of one file does not stop the other, and both problems are reported. The query log
  // is appended whole and not emptied, so a second call would add the same blocks again;
  // rewriteErrorLogFile is the way to refresh the main log alone.
  if (QString p = rewriteErrorLogFile(); !p.isEmpty()) problems << p;
  if (QString p = appendLogFile(queryLogPath(), queryLog_); !p.isEmpty()) problems << p;
  return problems.join(QStringLiteral("; "));
}

QString SetupSession::rewriteErrorLogFile() const {
  // Held in a named variable because the string_view passed below points into its bytes and must
  // stay valid through the write.
  const QByteArray errors = errorLog_.toUtf8();
  const platform::Status written = platform::writeFileAtomically(
      errorLogPath(),
      std::string_view(errors.constData(), static_cast<std::size_t>(errors.size())));
  return written ? QString() : QString::fromStdString(written.toString());
}

SecretText SetupSession::buildConnectionSecret() const {
  const DatabaseChoices& db = choices_.database;
  sql::ConnectionStringBuilder builder(static_cast<sql::DatabaseType>(db.type));
  builder.setServer(qt::toUtf8StdString(db.server));
  bool isNumber = false;
  const int port = db.port.toInt(&isNumber, 10);
  // Text that is not a whole decimal number gives port 0: "5432" is passed on as 5432, while ""
  // and "abc" both become 0.
  builder.setPort(isNumber ? port : 0);
  builder.setDatabase(qt::toUtf8StdString(db.name));
  builder.setUser(qt::toUtf8StdString(db.user));
  builder.setPassword(db.password.utf8());
  builder.setSsl(db.ssl);
  if (!db.instance.isEmpty()) builder.setInstance(qt::toUtf8StdString(db.instance));
  return SecretText(builder.build());
}

QString SetupSession::buildConnectionString() const { return buildConnectionSecret().toQString(); }

void SetupSession::buildAdminConnectionString() {
  DatabaseChoices& db = choices_.database;
  // Copies the current login as well as building the string, so the administrator's account
  // survives when the connection fields are later set to another login.
  db.adminUser = db.user;
  db.adminPassword = db.password;
  db.adminConnectionString = buildConnectionSecret();
}

void SetupSession::buildAgentConnectionString() {
  // Uses the user and password the connection fields hold at this moment, as the web string below
  // does; the caller must set them to the intended login first.
  choices_.database.agentConnectionString = buildConnectionSecret();
}

void SetupSession::buildWebConnectionString() {
  choices_.database.webConnectionString = buildConnectionSecret();
}

bool SetupSession::connectAndRun(const SecretText& connectionString, const QString& user,
                                 const SecretText& password,
                                 const std::function<void(sql::DatabaseOdbc&)>& whileConnected) {
  QString failure;
  {
    // The inner block ends before the message is shown, so the wait cursor is gone while the user
    // reads it. The error text is copied out first because `database` ends with the block.
    WaitCursor cursor;
    sql::DatabaseOdbc database;
    database.setConnection(connectionString.utf8());
    if (whileConnected) {
      // The server's own database: the product database may not exist yet.
      std::string server = database.getServerConnectionString();
      database.setConnection(server);
      // This copy is derived from a connection string that can contain the password, so it is
      // cleared once handed over.
      brellix::secureClear(server);
    }
    // Without both values the login has to come from the connection string itself, which is how
    // testDatabaseConnection uses it.
    if (!user.isEmpty() && !password.isEmpty()) {
      database.setCredentials(qt::toUtf8StdString(user), password.utf8());
    }
    if (connectInBackground(database)) {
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
  // After an abort no connection is made, and the login and database flags keep their earlier
  // values.
  if (choices_.aborted) return true;
  DatabaseChoices& db = choices_.database;
  return connectAndRun(db.adminConnectionString, {}, {}, [&db](sql::DatabaseOdbc& database) {
    db.productLoginsExist = hasProductLogins(qt::toQStringList(database.listUsers()));
    for (const auto& name : database.listDatabases()) {
      if (QString::fromStdString(name) == db.name) db.databaseExists = true;
    }
  });
}

bool SetupSession::testConnectionWithCredentials(const QString& connectionString,
                                                 const QString& user, const QString& password) {
  // The empty callback makes connectAndRun connect to the database named in the string instead of
  // the server's own, so this also tests that the database can be opened.
  return connectAndRun(SecretText(connectionString), user, SecretText(password), {});
}

bool SetupSession::hasProductLogins(const QStringList& logins) {
  int count = 0;
  for (const QString& login : logins) {
    if (qt::qstringEquals(login, kAgentLogin) || qt::qstringEquals(login, kWebLogin)) ++count;
  }
  // Counts matching entries: "corvane_svc" with an unrelated login gives 1 and false, while
  // "corvane_svc" with "corvane_web" gives 2 and true. This relies on the list naming each login
  // once.
  return count >= 2;
}

bool SetupSession::hasDatabase(const QStringList& databases) const {
  for (const QString& name : databases) {
    if (qt::qstringEquals(name, choices_.database.name)) return true;
  }
  return false;
}

std::int32_t SetupSession::nextFreeTargetPosition(QString& error) {
  const cfg::Actions actions = readConfiguredActions(error);
  // Any text already in `error` would also give -1, so callers pass an empty string.
  return error.isEmpty() ? actions.nextActionPosition() : -1;
}

void SetupSession::applyBuiltInPostgresPreset() {
  DatabaseChoices& db = choices_.database;
  db.enabled = true;
  db.server = qt::getLocalHostName(true);
  db.port = QString::number(choices_.staging.port);
  db.name = constants::kProductName;
  db.user = QString::fromLatin1(constants::kDatabaseLogin);
  db.password = choices_.staging.password;
  db.type = static_cast<std::int32_t>(sql::DatabaseType::PostgreSql);
  db.schema = constants::kProductNameLower;
  db.builtInPresetApplied = true;
  // Comes last because it builds from the fields set above and copies the staged login into the
  // administrator fields.
  buildAdminConnectionString();
}

void SetupSession::clearHeartbeatAccount() {
  HeartbeatChoices& account = choices_.heartbeat;
  // The names are no secret, and their buffers are the page's edits' own: emptied, not wiped.
  account.user.clear();
  account.domain.clear();
  account.password.wipe();
}

QString SetupSession::wipeSecrets() {
  clearHeartbeatAccount();
  DatabaseChoices& db = choices_.database;
  // A new SecretText among the choices must be added to this list, or it keeps its content. The
  // heartbeat password is missing here because clearHeartbeatAccount has already wiped it.
  for (SecretText* secret :
       {&db.password, &db.webPassword, &db.agentPassword, &db.adminPassword,
        &db.adminConnectionString, &db.agentConnectionString, &db.webConnectionString,
        &choices_.staging.password, &choices_.mail.password}) {
    secret->wipe();
  }
  CRegistry registry;
  QStringList problems;
  for (const char* name : {"postgresql_password", "postgresql_port", "postgresql_datadir"}) {
    // A value that was never staged is already gone; anything else leaves the staged password
    // on the machine, which the user must hear of.
    if (registry.DeleteValue(constants::kStagingKey, name) == 0 &&
        registry.GetLastErrorCode() != kNotFound) {
      problems << QStringLiteral("%1\\%2: %3")
                      .arg(constants::kStagingKey, name,
                           QString::fromStdString(registry.GetLastErrorReason()));
    }
  }
  return problems.join(QStringLiteral("; "));
}

}  // namespace brellix::wizard
