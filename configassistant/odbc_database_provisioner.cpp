/*
 * Carries out the wizard's database work in two ways. For a chosen database,
 * createDatabaseAndLogins, loadSchema and setSchemaVersion are separate steps, and loadSchema must
 * precede setSchemaVersion because it leaves the table prefix in tablePrefix_. For configured
 * actions, updateDatabases first collects a tested login per server and then runs schema and
 * version row for each action, setting the prefix itself. A step that cannot connect at its start
 * gives up, while later failures are mostly gathered so that the remaining work is still tried.
 */
#include "configassistant/odbc_database_provisioner.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <map>
#include <memory>
#include <string>

#include "configassistant/background_connect.h"
#include "configassistant/database_users_pages.h"
#include "configassistant/qt_string_helpers.h"
#include "configassistant/setup_session.h"
#include "configassistant/user_prompts.h"
#include "database/connection_string.h"
#include "database/database_odbc.h"
#include "database/database_user_creator.h"
#include "database/db_credentials.h"
#include "database/dbxml_loader.h"
#include "database/query_manager.h"
#include "database/sql_identifier.h"
#include "foundation/shared_constants.h"
#include "foundation/string_helpers.h"

namespace brellix::wizard {
namespace {

constexpr char kAgentLogin[] = "corvane_svc";
constexpr char kWebLogin[] = "corvane_web";

bool containsName(const QStringList& names, const QString& name) {
  for (const QString& each : names) {
    if (qt::qstringEquals(each, name)) return true;
  }
  return false;
}

// The current-time expression of the version row in the kind's dialect.
const char* currentTimeExpression(sql::DatabaseType kind) {
  // Kinds without a case of their own, PostgreSQL among them, get the spelling of standard SQL.
  switch (kind) {
    case sql::DatabaseType::SqlServer:
      return "GETDATE()";
    case sql::DatabaseType::MySql:
      return "CURRENT_TIMESTAMP()";
    case sql::DatabaseType::Oracle:
      return "SYSDATE";
    case sql::DatabaseType::Access:
      return "Now()";
    default:
      return "current_timestamp";
  }
}

namespace cfg = corvane::configuration;

// A connection string rebuilt from its entries with the login replaced (an empty value drops
// the entry), brace-quoting what needs it, so no value can add or change another entry.
QString withLogin(const QString& connectionString, const sql::DbCredentials& login) {
  // With the login "sa" and an empty password, "uid=old;pwd=x" becomes "uid=sa;": uid is replaced,
  // and pwd, now empty, is left out when the text is put together.
  auto entries = sql::ConnectionStringParser::parseEntries(qt::toUtf8StdString(connectionString));
  // Only an entry that is already present is changed. A string with neither name comes back
  // without that part of the login, and if both names occur the first is replaced and the second
  // stays.
  auto replace = [&](const char* first, const char* second, const std::string& value) {
    if (entries.count(first) != 0) {
      entries[first] = value;
    } else if (entries.count(second) != 0) {
      entries[second] = value;
    }
  };
  replace("uid", "user", login.user());
  replace("pwd", "password", login.password());
  std::string text;
  for (auto& [key, value] : entries) {
    if (value.empty()) continue;
    // The driver keeps its braces, as the driver manager expects them around a name.
    text += key == "driver" ? sql::driverClause(value) + ";"
                            : key + "=" + sql::quoteConnectionValue(value) + ";";
    // The map holds plain copies of the values, the password included, so each is wiped as soon as
    // it has been copied into the text.
    brellix::secureClear(value);
  }
  QString result = QString::fromUtf8(text.c_str());
  brellix::secureClear(text);
  return result;
}

// The same kept as a secret; the plain copy is wiped.
SecretText secretWithLogin(const QString& connectionString, const sql::DbCredentials& login) {
  QString text = withLogin(connectionString, login);
  SecretText secret(text);
  qt::secureClear(text);
  return secret;
}

// The server a connection string names, with its port when it has one: two servers on one
// host are two servers, each with its own administrator.
QString serverKey(const QString& connectionString) {
  // "server=db1;port=5433" gives "db1:5433" and "server=db1" gives "db1". updateDatabases uses the
  // result as its map key in both of its passes, so the same string must give the same key each
  // time.
  const auto entries =
      sql::ConnectionStringParser::parseEntries(qt::toUtf8StdString(connectionString));
  auto value = [&](const char* key) {
    const auto found = entries.find(key);
    return found == entries.end() ? QString() : QString::fromStdString(found->second);
  };
  const QString port = value("port");
  return port.isEmpty() ? value("server") : value("server") + QLatin1Char(':') + port;
}

QString driverName(const QString& connectionString) {
  const auto entries =
      sql::ConnectionStringParser::parseEntries(qt::toUtf8StdString(connectionString));
  const auto found = entries.find("driver");
  return found == entries.end() ? QString() : QString::fromStdString(found->second);
}

QString lastError(const std::string& text) { return QString::fromStdString(text).trimmed(); }

}  // namespace

OdbcDatabaseProvisioner::OdbcDatabaseProvisioner(SetupSession& session)
    : session_(session), loader_(std::make_unique<sql::parser::DBXMLoader>()) {
  // The receiver is eventLoop_, which belongs to the thread that constructed this object, so a
  // completion signal sent from the loader's thread is queued and quits the loop there.
  QObject::connect(loader_.get(), &sql::parser::DBXMLoader::sendComplete, &eventLoop_,
                   &QEventLoop::quit);
}

OdbcDatabaseProvisioner::~OdbcDatabaseProvisioner() {
  // A run never outlives its owner: the loader is waited for before it is destroyed.
  loader_->waitForEnd();
}

QString OdbcDatabaseProvisioner::schemaFilePath(const WizardChoices& choices) {
  return QDir(choices.agent.installDir).filePath(QString::fromLatin1(constants::kSchemaFileName));
}

StepStatus OdbcDatabaseProvisioner::createDatabaseAndLogins(const WizardChoices& choices) {
  return createDatabaseAndLogins(choices, {});
}

StepStatus OdbcDatabaseProvisioner::loadSchema(const WizardChoices& choices,
                                               bool& schemaFileFound) {
  // The prefix carries its own dot, as it is written directly in front of table names: the schema
  // "dbo" becomes "dbo.", while an empty schema stays empty and adds nothing.
  tablePrefix_ = choices.database.schema;
  if (!tablePrefix_.isEmpty()) tablePrefix_ += QLatin1Char('.');
  if (choices.database.type == static_cast<std::int32_t>(sql::DatabaseType::PostgreSql) &&
      !choices.agent.databaseActionExists) {
    // The creation step makes the schema "corvane" whatever was chosen.
    tablePrefix_ = QStringLiteral("corvane.");
  }
  return loadDatabaseSchema(schemaFilePath(choices), choices.database.adminConnectionString, {},
                            schemaFileFound);
}

StepStatus OdbcDatabaseProvisioner::setSchemaVersion(const WizardChoices& choices) {
  // Uses whatever prefix the last schema run left in tablePrefix_. Called without one, it would
  // address the version table with no prefix.
  return setSchemaVersion(choices.database.adminConnectionString);
}

StepStatus OdbcDatabaseProvisioner::createDatabaseAndLogins(const WizardChoices& choices,
                                                            const SecretText& connectionString) {
  const DatabaseChoices& db = choices.database;
  const SecretText& connection =
      connectionString.isEmpty() ? db.adminConnectionString : connectionString;
  auto database = std::make_unique<sql::DatabaseOdbc>();
  database->setConnection(connection.utf8());
  // The database may not exist yet, so the first connection uses the server string derived from
  // the full one. The full string has to be set first for that derivation.
  std::string server = database->getServerConnectionString();
  database->setConnection(server);
  brellix::secureClear(server);
  if (!connectInBackground(*database)) {
    return StepStatus::failed({lastError(database->getLastError())});
  }
  const sql::DatabaseType kind = database->getType();
  const std::string name = qt::toUtf8StdString(db.name);
  QStringList failures;
  bool existed = false;
  if (kind == sql::DatabaseType::Oracle) {
    // In Oracle a schema belongs to a user, so the existence test looks through the users, and
    // creating the database means creating a user with its name.
    existed = session_.hasDatabase(qt::toQStringList(database->listUsers()));
    sql::DatabaseUserCreator schemaUser(*database, name, name, db.password.utf8(), true,
                                        qt::toUtf8StdString(db.oracleDefaultTablespace),
                                        qt::toUtf8StdString(db.oracleTempTablespace));
    session_.logQueries(qt::toQStringList(schemaUser.buildStatementsForLog(false)));
    if (!schemaUser.execute(existed)) {
      return StepStatus::failed({lastError(schemaUser.getErrorText())});
    }
  } else {
    existed = session_.hasDatabase(qt::toQStringList(database->listDatabases()));
    if (!existed) {
      auto query = database->createQueryManager();
      query->setQuery(name, sql::QueryType::CreateDatabase);
      const bool created = query->run(false, -1);
      // The statement text and the error are fetched before the query is closed, and the statement
      // is logged whether or not it succeeded.
      session_.logQuery(QString::fromStdString(query->getSqlText()));
      const QString error = lastError(query->getLastError());
      query->close();
      if (!created) return StepStatus::failed({error});
    }
  }

  if (kind == sql::DatabaseType::PostgreSql) {
    // The statements that follow belong inside the product database.
    database->disconnect(false);
    database->setConnection(connection.utf8());
    if (!connectInBackground(*database)) failures << lastError(database->getLastError());
  }

  // Each login on its own: one that exists keeps its password and gets only its grants.
  const QStringList users = qt::toQStringList(database->listUsers());
  // The table points at the passwords in the choices so that it makes no further copies of them.
  const std::pair<const char*, const SecretText*> logins[] = {{kAgentLogin, &db.agentPassword},
                                                              {kWebLogin, &db.webPassword}};
  for (const auto& [login, password] : logins) {
    const bool exists = containsName(users, QString::fromLatin1(login));
    sql::DatabaseUserCreator creator(*database, name, login, password->utf8(), false);
    if (kind == sql::DatabaseType::Oracle) {
      creator.setDefaultTablespace(qt::toUtf8StdString(db.oracleDefaultTablespace));
      creator.setTemporaryTablespace(qt::toUtf8StdString(db.oracleTempTablespace));
    }
    session_.logQueries(qt::toQStringList(creator.buildStatementsForLog(exists)));
    if (!creator.execute(exists)) failures << lastError(creator.getErrorText());
  }

  if (kind == sql::DatabaseType::PostgreSql) {
    struct Step {
      const char* sql;
      bool onlyForNewDatabase;
    };
    // The order matters: the schema has to exist before usage on it can be granted, and the grants
    // name the two logins, which is why these steps follow the loop above.
    constexpr Step kSteps[] = {
        {"CREATE EXTENSION citext;", true},
        {"CREATE SCHEMA corvane;", true},
        {"GRANT USAGE ON SCHEMA corvane TO corvane_svc;", false},
        {"GRANT USAGE ON SCHEMA corvane TO corvane_web;", false},
    };
    auto query = database->createQueryManager();
    for (const Step& step : kSteps) {
      query->setQuery({}, sql::QueryType::RawSql);
      query->setSqlText(step.sql);
      // Each step is run even in a database that existed; the flag only decides whether it is
      // logged and its failure counted. With existed true, a CREATE SCHEMA refused because the
      // schema is there goes unmentioned, but a refused GRANT is reported. With existed false all
      // four steps count.
      const bool ran = query->run(true, -1);
      // In a database that existed the extension and the schema are expected to be there.
      if (!step.onlyForNewDatabase || !existed) {
        session_.logQuery(QString::fromLatin1(step.sql));
        if (!ran) failures << lastError(query->getLastError());
      }
      query->close();
    }
  }
  if (kind == sql::DatabaseType::SqlServer) {
    auto query = database->createQueryManager();
    query->setQuery(name, sql::QueryType::SetRecoveryModel);
    query->setRecoveryModel(0);
    // A failure is added to the list and undoes nothing: the database and the logins made above
    // stay.
    if (!query->run(false, -1)) {
      failures << QStringLiteral("Unable to set the recovery model of %1: %2")
                      .arg(db.name, lastError(query->getLastError()));
    }
    query->close();
  }
  database->disconnect(false);
  return failures.isEmpty() ? StepStatus::done() : StepStatus::failed(failures);
}

StepStatus OdbcDatabaseProvisioner::loadDatabaseSchema(const QString& schemaFile,
                                                       const SecretText& connection,
                                                       const sql::DbCredentials& credentials,
                                                       bool& schemaFileFound) {
  // Set before anything can fail, so that the caller can tell a missing file from a failed run;
  // the returned status alone would not separate the two.
  schemaFileFound = QFileInfo(schemaFile).isFile();
  if (!schemaFileFound) {
    UserPrompts::current().message(
        QMessageBox::Critical, QStringLiteral("Unable to open schema file"),
        QStringLiteral("The database schema definition file ") + schemaFile +
            QStringLiteral(" does not exist or is inaccessible. Database cannot be created."));
    return StepStatus::failed({QStringLiteral(
        "The database schema definition file does not exist, or is inaccessible. Database "
        "cannot be created.")});
  }
  // The loader keeps the logs of earlier runs; only this run's part is taken over.
  const std::size_t errorsBefore = loader_->getErrorLog().size();
  const std::size_t statementsBefore = loader_->getSqlLog().size();
  // When the setup fails the loader is never started. Entering the event loop then would mean
  // waiting for a completion signal that no run is there to send.
  if (!loader_->setup(qt::toUtf8StdString(schemaFile), connection.utf8(),
                      qt::toUtf8StdString(tablePrefix_), credentials)) {
    return StepStatus::failed(
        {QStringLiteral("No connection to load the schema %1 into").arg(schemaFile)});
  }
  loader_->start();
  // Keeps the GUI thread handling events during the run. A completion signal queued before exec()
  // begins is not lost; it is delivered once the loop runs.
  eventLoop_.exec();
  // The completion signal can arrive while the thread is still finishing. The logs are read only
  // after it has ended, so they are not read while being written.
  loader_->waitForEnd();

  const std::string errors = loader_->getErrorLog().substr(errorsBefore);
  session_.appendQueryLog(QString::fromStdString(loader_->getSqlLog().substr(statementsBefore)));
  if (errors.empty()) return StepStatus::done();
  // The loader's report is made of log lines already.
  session_.appendErrorLog(QString::fromStdString(errors));
  return StepStatus::failedLogged(QStringLiteral("The schema loader reported errors"));
}

StepStatus OdbcDatabaseProvisioner::setSchemaVersion(const SecretText& connection,
                                                     const sql::DbCredentials& credentials) {
  const std::string prefix = qt::toUtf8StdString(tablePrefix_);
  if (!sql::isValidTablePrefix(prefix)) {
    // Written bare into the statement: a prefix from the registry must not carry SQL.
    return StepStatus::failed({QStringLiteral("The table prefix \"%1\" is not a valid prefix; no "
                                              "version row was written")
                                   .arg(tablePrefix_)});
  }
  sql::DatabaseOdbc database;
  database.setConnection(connection.utf8());
  // Incomplete credentials are ignored, and the connection string then has to carry whatever login
  // is needed.
  if (credentials.isComplete()) database.setCredentials(credentials.user(), credentials.password());
  if (!connectInBackground(database)) {
    return StepStatus::failed(
        {QStringLiteral("No version row was written: ") + lastError(database.getLastError())});
  }
  database.setTablePrefix(prefix);
  auto query = database.createQueryManager();
  query->setQuery({}, sql::QueryType::RawSql);
  // For the prefix "corvane." on PostgreSQL the statement starts "INSERT into corvane.CVVersion"
  // and its last value is current_timestamp. The dialect comes from the open connection, not from
  // the wizard's choices. The statement adds a row and leaves those of earlier runs in place.
  query->setSqlText("INSERT into " + prefix + "CVVersion (product, build, recorddate) values " +
                    "('Corvane Web Reports','3.1.1'," + currentTimeExpression(database.getType()) +
                    ")");
  const bool written = query->run(true, -1);
  const QString error = lastError(query->getLastError());
  query->close();
  // The query was created from this database object, so it is released before the connection is
  // closed.
  query.reset();
  database.disconnect(false);
  if (written) return StepStatus::done();
  return StepStatus::failed({QStringLiteral("No version row was written: ") + error});
}

StepStatus OdbcDatabaseProvisioner::updateDatabases(const WizardChoices& choices) {
  struct Server {
    sql::DbCredentials credentials;
    QString connectionString;
    bool isDsn = false;
    QString driver;
  };
  const auto actions = choices.databaseActions(true);
  // Actions that share a key share one entry and so one login question. For two actions on "db1"
  // with different databases, the dialog appears once and the login is tested with the connection
  // string of the second, as the later assignment replaces the earlier.
  std::map<QString, Server> servers;  // in key order
  for (const auto& action : actions) {
    if (!action.database) continue;
    const cfg::ActionDatabase& db = *action.database;
    if (db.connectionMode == 1) {
      Server& server = servers[serverKey(db.connectionString)];
      server = Server{{}, db.connectionString, false, driverName(db.connectionString)};
    } else {
      Server& server = servers[db.dataSourceName];
      server = Server{{}, {}, true, {}};
    }
  }

  // Takes off the wait cursor while the user answers the dialogs. Qt keeps override cursors on a
  // stack, so this call and the setOverrideCursor after the loop must stay paired.
  QApplication::restoreOverrideCursor();
  for (auto& [key, server] : servers) {
    DbAuthenticationDialog dialog;
    dialog.setStyleSheet(QString::fromLatin1(constants::kWizardStyleSheet));
    dialog.setDatabaseServer(key);
    // The driver name is accepted with and without braces. A data source has an empty driver here,
    // so its dialog goes without Windows authentication.
    if (server.driver == QLatin1String("{SQL Server}") ||
        server.driver == QLatin1String("SQL Server")) {
      dialog.showWindowsAuth();
    } else {
      dialog.hideWindowsAuth();
    }
    if (server.isDsn) {
      dialog.setServerLabel(QStringLiteral("DSN:"));
    } else {
      // A string holding nothing but the driver is enough to detect the kind of database, from
      // which the usual administrator name is suggested.
      sql::ConnectionStringParser kind(
          "driver=" + sql::quoteConnectionValue(qt::toUtf8StdString(server.driver)));
      const std::string admin = sql::getDefaultAdminUser(kind.detectDatabaseType());
      if (!admin.empty()) dialog.setUsername(QString::fromStdString(admin));
    }
    // Asks again until a login passes the test or the dialog is dismissed. Dismissing it leaves
    // the credentials empty but does not skip the actions of that server: they are still tried
    // below, and for a connection string withLogin then drops the user and password entries it
    // replaces.
    while (UserPrompts::current().runDialog(dialog) == QDialog::Accepted) {
      const QString user = dialog.getUsername();
      sql::DbCredentials login(qt::toUtf8StdString(user),
                               qt::toUtf8StdString(dialog.getPassword()));
      bool passed = false;
      if (server.isDsn) {
        QString password = QString::fromStdString(login.password());
        passed =
            session_.testConnectionWithCredentials(QStringLiteral("DSN=") + key, user, password);
        qt::secureClear(password);
      } else {
        // Here the login is already inside the string, so the test gets empty credentials beside
        // it; a data source gets them separately.
        QString text = withLogin(server.connectionString, login);
        passed = session_.testConnectionWithCredentials(text, {}, {});
        qt::secureClear(text);
      }
      if (passed) {
        server.credentials = login;
        break;
      }
    }
    // Wiped after the loop, which covers acceptance and dismissal alike. Nothing here clears the
    // fields between attempts, so a mistyped login can be corrected.
    qt::wipeLineEdits(dialog);
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);

  QStringList reasons;
  QStringList errorLines;
  for (const auto& action : actions) {
    if (!action.database) continue;
    const cfg::ActionDatabase& db = *action.database;
    // loadDatabaseSchema and setSchemaVersion both read this member, so it has to be set anew for
    // each action before either is called.
    tablePrefix_ = db.tablePrefix;
    bool schemaFileFound = true;
    // A connection string carries the login; a data source gets it beside its name.
    const bool isDsn = db.connectionMode != 1;
    // The key must be formed exactly as in the first pass. operator[] would otherwise insert a new
    // entry with empty credentials instead of reporting the mismatch.
    const sql::DbCredentials& login =
        servers[isDsn ? db.dataSourceName : serverKey(db.connectionString)].credentials;
    const SecretText connection = isDsn ? SecretText(QStringLiteral("DSN=") + db.dataSourceName)
                                        : secretWithLogin(db.connectionString, login);
    // A named object lets the reference below bind to either login; a temporary in the conditional
    // expression would force a copy of the real one, password included.
    const sql::DbCredentials noLogin;
    const sql::DbCredentials& credentials = isDsn ? login : noLogin;
    StepStatus status =
        loadDatabaseSchema(schemaFilePath(choices), connection, credentials, schemaFileFound);
    // The version row is written only after a schema run without errors, so a failed update does
    // not record a version.
    if (status.isDone() && schemaFileFound) status = setSchemaVersion(connection, credentials);
    if (status.isDone()) continue;
    reasons << action.name + QStringLiteral(": ") + status.reason;
    for (const QString& line : status.errorLines) {
      errorLines << action.name + QStringLiteral(": ") + line;
    }
  }
  // Every action is updated, whatever became of the others.
  if (reasons.isEmpty()) return StepStatus::done();
  // The reasons become one text, such as "A: first reason; B: second reason", while the error
  // lines stay separate, each led by the name of its action.
  return {reasons.join(QStringLiteral("; ")), errorLines};
}

}  // namespace brellix::wizard
