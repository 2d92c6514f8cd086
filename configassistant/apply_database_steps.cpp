// The apply step's database work: the database with the product's two logins, the schema run
// and the version row.
#include <QFileInfo>
#include <QMessageBox>
#include <memory>
#include <string>

#include "configassistant/apply_settings_page.h"
#include "configassistant/qt_string_helpers.h"
#include "configassistant/setup_session.h"
#include "configassistant/user_prompts.h"
#include "database/database_odbc.h"
#include "database/database_user_creator.h"
#include "database/db_credentials.h"
#include "database/dbxml_loader.h"
#include "database/query_manager.h"
#include "database/sql_identifier.h"
#include "foundation/string_helpers.h"

namespace brellix::wizard {
namespace {

// Prepares the product database in two stages and reports errors and statements to the session's
// logs. createDatabaseAndLogins connects to the server, creates the database when it is missing,
// and then sets up the logins and the settings particular to the database kind. loadDatabaseSchema
// runs the schema file through the loader and has setSchemaVersion add the version row. The stages
// share tablePrefix_: the first may set it for PostgreSQL and the second builds its table names
// from it, so the logins' stage has to come first.
constexpr char kAgentLogin[] = "corvane_svc";
constexpr char kWebLogin[] = "corvane_web";

bool containsName(const QStringList& names, const QString& name) {
  for (const QString& each : names) {
    if (qt::qstringEquals(each, name)) return true;
  }
  return false;
}

// Connects the database to `connectionString` (UTF-8), wiping the copy.
void setConnection(sql::DatabaseOdbc& database, const QString& connectionString) {
  std::string text = qt::toUtf8StdString(connectionString);
  database.setConnection(text);
  brellix::secureClear(text);
}

// The current-time expression of the version row in the kind's dialect.
const char* currentTimeExpression(sql::DatabaseType kind) {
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
      // The standard SQL form without parentheses, which PostgreSQL accepts. A kind without a case
      // of its own ends up here too.
      return "current_timestamp";
  }
}

}  // namespace

// A failed server connection or a failed creation of the database ends the method, since nothing
// later could work. A failed login is only logged, and the remaining steps still run.
void ApplySettingsPage::createDatabaseAndLogins(const QString& connectionString) {
  // An empty argument means the administrator's connection from the session. The text is kept
  // because PostgreSQL needs it again for the second connection.
  const QString connection =
      connectionString.isEmpty() ? session_->getAdminConnectionString() : connectionString;
  auto database = std::make_unique<sql::DatabaseOdbc>();
  setConnection(*database, connection);
  // The product database may not exist yet, so the first connection goes to the server alone. Its
  // connection string is derived from the full one, which therefore has to be set first.
  std::string server = database->getServerConnectionString();
  database->setConnection(server);
  brellix::secureClear(server);
  if (!database->connect()) {
    session_->logError(QString::fromStdString(database->getLastError()));
    return;
  }
  const sql::DatabaseType kind = database->getType();
  const QString dbName = session_->getDbName();
  const std::string name = qt::toUtf8StdString(dbName);
  bool existed = false;
  // In Oracle a schema belongs to a user, so a user with the database's name takes the place of a
  // database. That is why existence is looked up among the users here and among the databases in
  // the other branch.
  if (kind == sql::DatabaseType::Oracle) {
    existed = session_->hasDatabase(qt::toQStringList(database->listUsers()));
    sql::DatabaseUserCreator schemaUser(*database, name, name,
                                        qt::toUtf8StdString(session_->getDbPassword()), true,
                                        qt::toUtf8StdString(session_->getOracleDefaultTablespace()),
                                        qt::toUtf8StdString(session_->getOracleTempTablespace()));
    session_->logQueries(qt::toQStringList(schemaUser.buildStatementsForLog(false)));
    if (!schemaUser.execute(existed)) {
      session_->logError(QString::fromStdString(schemaUser.getErrorText()));
      return;
    }
  } else {
    existed = session_->hasDatabase(qt::toQStringList(database->listDatabases()));
    if (!existed) {
      auto query = database->createQueryManager();
      query->setQuery(name, sql::QueryType::CreateDatabase);
      const bool created = query->run(false, -1);
      // Logged before the result is examined, so a statement that failed appears in the query log
      // as well.
      session_->logQuery(QString::fromStdString(query->getSqlText()));
      if (!created) {
        session_->logError(QString::fromStdString(query->getLastError()));
        query->close();
        return;
      }
      query->close();
    }
  }

  // A PostgreSQL connection is bound to one database and cannot switch, so the server connection
  // is dropped and the full connection string is used from here on.
  if (kind == sql::DatabaseType::PostgreSql) {
    // The statements that follow belong inside the product database.
    database->disconnect(false);
    setConnection(*database, connection);
    if (!database->connect()) {
      session_->logError(QString::fromStdString(database->getLastError()));
    }
  }

  // Each login on its own: one that exists keeps its password and gets only its grants.
  const QStringList users = qt::toQStringList(database->listUsers());
  const std::pair<const char*, QString> logins[] = {{kAgentLogin, session_->getAgentDbPassword()},
                                                    {kWebLogin, session_->getWebDbPassword()}};
  for (const auto& [login, password] : logins) {
    // The same flag goes into the logged statements and into the execution, so the log shows the
    // variant that is run.
    const bool exists = containsName(users, QString::fromLatin1(login));
    std::string secret = qt::toUtf8StdString(password);
    sql::DatabaseUserCreator creator(*database, name, login, secret, false);
    brellix::secureClear(secret);
    // Tablespaces exist only for Oracle here; the other kinds leave them unset.
    if (kind == sql::DatabaseType::Oracle) {
      creator.setDefaultTablespace(qt::toUtf8StdString(session_->getOracleDefaultTablespace()));
      creator.setTemporaryTablespace(qt::toUtf8StdString(session_->getOracleTempTablespace()));
    }
    session_->logQueries(qt::toQStringList(creator.buildStatementsForLog(exists)));
    if (!creator.execute(exists)) {
      session_->logError(QString::fromStdString(creator.getErrorText()).trimmed());
    }
  }

  if (kind == sql::DatabaseType::PostgreSql) {
    struct Step {
      const char* sql;
      bool onlyForNewDatabase;
    };
    // The order matters: the schema must exist before usage on it is granted, and the grants name
    // the two logins, so the list runs after the loop that creates them. The citext extension
    // belongs to a single database, hence the reconnection above.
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
      const bool ran = query->run(true, -1);
      // On an existing database the extension and the schema are normally there already, so their
      // failure is expected and neither statement nor error is logged. The two grants are reported
      // in either case.
      const bool report = !step.onlyForNewDatabase || !existed;
      if (report) {
        session_->logQuery(QString::fromLatin1(step.sql));
        if (!ran) session_->logError(QString::fromStdString(query->getLastError()));
      }
      query->close();
    }
    // The prefix ends in a dot, so a table such as CVVersion becomes corvane.CVVersion. When a
    // database action already exists, the prefix held so far is kept.
    if (!session_->getDatabaseActionExists()) tablePrefix_ = QStringLiteral("corvane.");
  }
  // The recovery model is a setting of each SQL Server database. It is set on a database that
  // already existed too, not just on a new one.
  if (kind == sql::DatabaseType::SqlServer) {
    auto query = database->createQueryManager();
    query->setQuery(name, sql::QueryType::SetRecoveryModel);
    query->setRecoveryModel(0);
    (void)query->run(false, -1);
    query->close();
  }
  database->disconnect(false);
}

// Returns false only when the schema file is missing. Errors during the load still give true, so a
// caller has to look at the session's error mark to learn of them.
bool ApplySettingsPage::loadDatabaseSchema(const QString& schemaFile,
                                           const QString& connectionString,
                                           const sql::DbCredentials& credentials) {
  // A folder of that name fails this test as well, not only a missing path.
  if (!QFileInfo(schemaFile).isFile()) {
    UserPrompts::current().message(
        QMessageBox::Critical, QStringLiteral("Unable to open schema file"),
        QStringLiteral("The database schema definition file ") + schemaFile +
            QStringLiteral(" does not exist or is inaccessible. Database cannot be created."));
    session_->logError(QStringLiteral(
        "The database schema definition file does not exist, or is inaccessible. Database "
        "cannot be created."));
    return false;
  }
  // The loader keeps the logs of earlier runs; only this run's part is taken over.
  const std::size_t errorsBefore = loader_->getErrorLog().size();
  const std::size_t statementsBefore = loader_->getSqlLog().size();
  std::string connection = qt::toUtf8StdString(connectionString);
  (void)loader_->setup(qt::toUtf8StdString(schemaFile), connection,
                       qt::toUtf8StdString(tablePrefix_), credentials);
  brellix::secureClear(connection);
  loader_->start();
  // Blocks here while the window's events are still handled, until the loop is told to quit. The
  // wait that follows makes sure the loader has ended before its logs are read.
  eventLoop_.exec();
  loader_->waitForEnd();

  // Cuts off what earlier runs logged: with 120 characters before and 150 now, the last 30 are
  // this run's.
  const std::string errors = loader_->getErrorLog().substr(errorsBefore);
  // Needs both the loader's error flag and new text, so old messages do not mark this run as
  // failed.
  if (loader_->hasError() && !errors.empty()) {
    session_->appendErrorLog(QString::fromStdString(errors));
    session_->markErrorOccurred();
  }
  session_->appendQueryLog(QString::fromStdString(loader_->getSqlLog().substr(statementsBefore)));

  showTask(QStringLiteral("Setting database schema version ..."));
  setSchemaVersion(connectionString);
  showTask(QStringLiteral("Setting database schema version done"));
  return true;
}

// Opens a connection of its own, because createDatabaseAndLogins has closed the one it used. The
// prefix is checked before connecting, so a bad one never reaches the server.
void ApplySettingsPage::setSchemaVersion(const QString& connectionString) {
  const std::string prefix = qt::toUtf8StdString(tablePrefix_);
  if (!sql::isValidTablePrefix(prefix)) {
    // Written bare into the statement: a prefix from the registry must not carry SQL.
    session_->logError(QStringLiteral("The table prefix \"%1\" is not a valid prefix; no version "
                                      "row was written")
                           .arg(tablePrefix_));
    return;
  }
  sql::DatabaseOdbc database;
  setConnection(database, connectionString.isEmpty() ? session_->getAdminConnectionString()
                                                     : connectionString);
  if (!database.connect()) return;
  database.setTablePrefix(prefix);
  auto query = database.createQueryManager();
  query->setQuery({}, sql::QueryType::RawSql);
  // With the prefix "corvane." on PostgreSQL this gives INSERT into corvane.CVVersion (product,
  // build, recorddate) values ('Corvane Web Reports','3.1.1',current_timestamp).
  query->setSqlText("INSERT into " + prefix + "CVVersion (product, build, recorddate) values " +
                    "('Corvane Web Reports','3.1.1'," + currentTimeExpression(database.getType()) +
                    ")");
  (void)query->run(true, -1);
  query->close();
  // The query was made from this database object, so it is released before the connection is
  // closed.
  query.reset();
  database.disconnect(false);
}

}  // namespace brellix::wizard
