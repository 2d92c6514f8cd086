/*
 * Runs the schema loader against real PostgreSQL and MariaDB servers and checks the resulting
 * database, the SQL log, the error log and the progress signals. LoaderRun starts a load and
 * blocks until SignalLog has counted its completion signal, then waits for the loader's thread to
 * end. The larger tests load the same schema repeatedly with one loader: first into an empty
 * database, then unchanged, then with small edits, so that only the differences may appear as
 * schema changes. The remaining tests cover a missing file, a refused connection and an invalid
 * permission.
 */
#include "database/dbxml_loader.h"

#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "testsupport/database_servers.h"

namespace brellix::sql::parser {
namespace {

using dbtest::MariaDbServer;
using dbtest::PostgresServer;

// Records the loader's signals as they are emitted on its thread.
struct SignalLog {
  // Guards the fields below, which the loader's thread writes. The tests read them without it, but
  // only after run() has waited for that thread.
  std::mutex mutex;
  std::condition_variable changed;
  // Holds one entry for each progressBarInit, so a repeated or missing initialisation shows up as
  // a wrong length.
  std::vector<int> inits;
  int increases = 0;
  std::vector<std::string> texts;
  int completes = 0;

  // The lambdas keep a pointer to this object, so it must stay at its address and remain alive
  // while the loader can emit. Direct connections run them at once on the emitting thread; queued
  // ones would wait for the test's thread, which is blocked in waitComplete().
  explicit SignalLog(DBXMLoader& loader) {
    QObject::connect(
        &loader, &DBXMLoader::progressBarInit, &loader,
        [this](int steps) {
          std::scoped_lock guard(mutex);
          inits.push_back(steps);
        },
        Qt::DirectConnection);
    QObject::connect(
        &loader, &DBXMLoader::progressBarIncrease, &loader,
        [this] {
          std::scoped_lock guard(mutex);
          ++increases;
        },
        Qt::DirectConnection);
    QObject::connect(
        &loader, &DBXMLoader::progressSetText, &loader,
        [this](const QString& text) {
          std::scoped_lock guard(mutex);
          texts.push_back(text.toStdString());
        },
        Qt::DirectConnection);
    QObject::connect(
        &loader, &DBXMLoader::sendComplete, &loader,
        [this] {
          std::scoped_lock guard(mutex);
          ++completes;
          changed.notify_all();
        },
        Qt::DirectConnection);
  }

  // The expected value is a running total, not a count for one run: a second load on the same log
  // waits for 2. The predicate also covers a signal that came before the wait began. The result is
  // false if the total isn't reached within five minutes.
  bool waitComplete(int expected) {
    std::unique_lock guard(mutex);
    return changed.wait_for(guard, std::chrono::minutes(5), [&] { return completes >= expected; });
  }
};

// A statement that creates a table or adds, changes or drops a column (not a key or index).
constexpr const char* kSchemaChange =
    "^(CREATE TABLE|ALTER TABLE \\S+ (ADD (?!CONSTRAINT)|ALTER COLUMN|CHANGE|DROP COLUMN))";

std::string schemaFile() { return dbtest::testDataDir() + "/schema.xml"; }

// A file that cannot be opened yields an empty string, not an error, so a missing expected
// snapshot shows up as a failed comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Tests each line on its own and ignores case. A pattern that starts with ^, such as
// kSchemaChange, therefore matches only a statement that begins its log line. The order of the log
// is kept, so callers can compare sequences.
std::vector<std::string> linesMatching(const std::string& log, const std::string& pattern) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  const std::regex re(pattern, std::regex::icase);
  while (std::getline(in, line)) {
    if (std::regex_search(line, re)) lines.push_back(line);
  }
  return lines;
}

// A readable snapshot of what the loader made in schema corvane: tables and columns, indexes,
// constraints and grants.
std::string postgresCatalogue(const PostgresServer& pg, const std::string& database) {
  return pg.catalogue(database);
}

// Performs one complete load at a time. It holds references only, so the loader and the log must
// outlive it, and both can be reused for further runs.
class LoaderRun {
 public:
  LoaderRun(DBXMLoader& loader, SignalLog& log) : loader_(loader), log_(log) {}
  void run(const std::string& file, const std::string& connection, const std::string& prefix,
           const DbCredentials& credentials = {}) {
    // The count is taken before start(), so a load that finishes quickly cannot be missed.
    const int before = log_.completes;
    // A failed ASSERT leaves only this function; the calling test carries on with its own checks.
    ASSERT_TRUE(loader_.setup(file, connection, prefix, credentials));
    loader_.start();
    ASSERT_TRUE(log_.waitComplete(before + 1)) << "no sendComplete";
    // sendComplete is emitted while the loader's thread is still running. Waiting for its end lets
    // the test read the logs without locking and start the same loader again.
    loader_.waitForEnd();
  }

 private:
  DBXMLoader& loader_;
  SignalLog& log_;
};

TEST(DBXMLoader, CreatesTheSampleSchemaOnPostgresAndReruns) {
  auto* pg = PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << PostgresServer::skipReason();
  const auto database = pg->createDatabase("schema_load");
  pg->prepareProductDatabase(database);
  const auto connection = pg->adminConnectionString(database);

  XmlParser parser(schemaFile());
  ASSERT_TRUE(parser.load()) << parser.loadError();
  const auto tables = parser.listTables();
  ASSERT_EQ(tables.size(), 30u);
  // The announced total and the number of increases differ on purpose: views and dropped indexes
  // count as steps but send no increase. A table with one kept index, one dropped index, one view
  // and one foreign key column gives 5 steps but 3 increases.
  int expectedIncreases = 0;
  int expectedSteps = 0;
  for (const auto& table : tables) {
    expectedIncreases += 1;
    expectedSteps += 1;
    for (const auto& index : parser.readIndexes(table)) {
      ++expectedSteps;
      if (!index.drop) ++expectedIncreases;
    }
    expectedSteps += static_cast<int>(parser.readViews(table).size());
    for (const auto& column : parser.readColumns(table)) {
      if (column.hasForeignKey) {
        ++expectedSteps;
        ++expectedIncreases;
      }
    }
  }

  DBXMLoader loader;
  SignalLog log(loader);
  LoaderRun runner(loader, log);
  // The prefix includes the dot because it is put directly before the table name, as in
  // corvane.Groups.
  runner.run(schemaFile(), connection, "corvane.");
  EXPECT_FALSE(loader.hasError()) << loader.getErrorLog();
  EXPECT_EQ(log.inits, std::vector<int>{expectedSteps});
  EXPECT_EQ(log.increases, expectedIncreases);
  EXPECT_EQ(log.completes, 1);
  // Must be fatal: with fewer than two texts, size() - 2 below would wrap around to a huge index.
  ASSERT_GE(log.texts.size(), 3u);
  EXPECT_EQ(log.texts.front(), "Connecting to database");
  EXPECT_EQ(log.texts[log.texts.size() - 2], "Database processed");
  EXPECT_EQ(log.texts.back(), "Disconnected from database");
  EXPECT_NE(std::find(log.texts.begin(), log.texts.end(), "Creating table Computers"),
            log.texts.end());
  EXPECT_NE(std::find(log.texts.begin(), log.texts.end(), "Creating key FK_Computers_Groups"),
            log.texts.end());

  const auto catalogue = postgresCatalogue(*pg, database);
  const auto expectedPath = dbtest::testDataDir() + "/schema_postgres.expected";
  // CORVANE_UPDATE_GOLDEN=1 rewrites the expected snapshot after a deliberate change.
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) std::ofstream(expectedPath) << catalogue;
  // In update mode the file has just been rewritten, so the comparison passes by itself; only a
  // run without the variable tests anything.
  const auto expected = readFile(expectedPath);
  EXPECT_EQ(catalogue, expected);

  // A second run finds everything in place and changes nothing.
  const auto firstSqlLog = loader.getSqlLog();
  runner.run(schemaFile(), connection, "corvane.");
  // The SQL log keeps growing over the runs of one loader, so the length after the first run marks
  // where the second one begins.
  const auto secondSqlLog = loader.getSqlLog().substr(firstSqlLog.size());
  EXPECT_FALSE(loader.hasError()) << loader.getErrorLog();
  EXPECT_TRUE(linesMatching(secondSqlLog, kSchemaChange).empty()) << secondSqlLog;
  EXPECT_EQ(postgresCatalogue(*pg, database), catalogue);

  // A widened integer and a new column: exactly those two ALTERs.
  testsupport::TempDir dir;
  auto schema = readFile(schemaFile());
  // The replacement depends on the exact text of the element. If schema.xml is reformatted,
  // nothing is replaced and the expected ALTER is missing below.
  schema = std::regex_replace(schema, std::regex(R"(<column name="Heartbeat" type="int"/>)"),
                              R"(<column name="Heartbeat" type="bigint"/>)");
  schema = std::regex_replace(
      schema, std::regex(R"(<column name="Text" type="varchar" length="1024"/>)"),
      R"(<column name="Text" type="varchar" length="1024"/><column name="Escalation" type="varchar" length="40"/>)");
  const auto changed = (dir.path() / "schema.xml").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the loader opens it.
  std::ofstream(changed) << schema;
  const auto beforeThird = loader.getSqlLog().size();
  runner.run(changed, connection, "corvane.");
  EXPECT_FALSE(loader.hasError()) << loader.getErrorLog();
  const auto third = loader.getSqlLog().substr(beforeThird);
  // On PostgreSQL the new varchar column is created as citext, without its length of 40. The
  // comparison is exact, including the order and the semicolon that only the second statement has.
  EXPECT_EQ(
      linesMatching(third, kSchemaChange),
      (std::vector<std::string>{"ALTER TABLE corvane.Groups ALTER COLUMN Heartbeat TYPE bigint",
                                "ALTER TABLE corvane.Alerts ADD Escalation citext;"}))
      << third;
  // PostgreSQL folds unquoted names to lower case, so Groups and Heartbeat are looked up as groups
  // and heartbeat.
  EXPECT_EQ(pg->psql(database,
                     "SELECT data_type FROM information_schema.columns WHERE table_schema = "
                     "'corvane' AND table_name = 'groups' AND column_name = 'heartbeat'"),
            "bigint\n");
}

TEST(DBXMLoader, LoadsTheSampleSchemaOnMariaDbAndWidensVarchar) {
  auto* maria = MariaDbServer::get();
  if (maria == nullptr) GTEST_SKIP() << MariaDbServer::skipReason();
  const auto database = maria->createDatabase("schema_load");
  // Accounts are shared by the whole server and outlive this test's database, hence IF NOT EXISTS.
  maria->sql(
      "CREATE USER IF NOT EXISTS corvane_svc IDENTIFIED BY 'a'; "
      "CREATE USER IF NOT EXISTS corvane_web IDENTIFIED BY 'b';");
  const auto connection = maria->adminConnectionString(database);
  DBXMLoader loader;
  SignalLog log(loader);
  LoaderRun runner(loader, log);
  runner.run(schemaFile(), connection, "");
  EXPECT_FALSE(loader.hasError()) << loader.getErrorLog();
  // The same 30 tables that the parser lists in the PostgreSQL test.
  EXPECT_EQ(maria->sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" +
                       database + "';"),
            "30\n");
  EXPECT_EQ(maria->sql("SELECT COUNT(*) FROM information_schema.referential_constraints WHERE "
                       "constraint_schema = '" +
                       database + "';"),
            "21\n");

  const auto firstLog = loader.getSqlLog().size();
  runner.run(schemaFile(), connection, "");
  EXPECT_FALSE(loader.hasError()) << loader.getErrorLog();
  EXPECT_TRUE(linesMatching(loader.getSqlLog().substr(firstLog), kSchemaChange).empty())
      << loader.getSqlLog().substr(firstLog);

  testsupport::TempDir dir;
  auto schema = readFile(schemaFile());
  schema = std::regex_replace(schema,
                              std::regex(R"(<column name="Comment" type="varchar" length="300"/>)"),
                              R"(<column name="Comment" type="varchar" length="400"/>)");
  const auto changed = (dir.path() / "schema.xml").string();
  std::ofstream(changed) << schema;
  const auto beforeThird = loader.getSqlLog().size();
  runner.run(changed, connection, "");
  EXPECT_FALSE(loader.hasError()) << loader.getErrorLog();
  // MariaDB's CHANGE takes the old and the new column name, so a column that only grows from 300
  // to 400 is named twice.
  EXPECT_EQ(linesMatching(loader.getSqlLog().substr(beforeThird), kSchemaChange),
            std::vector<std::string>{"ALTER TABLE Groups CHANGE Comment Comment varchar(400)"});
  EXPECT_EQ(maria->sql("SELECT character_maximum_length FROM information_schema.columns WHERE "
                       "table_schema = '" +
                       database + "' AND table_name = 'Groups' AND column_name = 'Comment';"),
            "400\n");
}

// The file is read before any connection is tried, so the server in the connection string is never
// needed. The completion must be sent even on this early failure, or run() would block until its
// timeout.
TEST(DBXMLoader, MissingSchemaFileIsOneErrorLineAndOnlyTheCompletion) {
  DBXMLoader loader;
  SignalLog log(loader);
  LoaderRun runner(loader, log);
  runner.run("/nonexistent/schema.xml", "driver={PostgreSQL Unicode};server=127.0.0.1;", "");
  EXPECT_TRUE(loader.hasError());
  EXPECT_EQ(loader.getErrorLog(),
            "[ERROR][Unable to open XML schema file (file not found, syntax error?)]");
  EXPECT_TRUE(log.inits.empty());
  EXPECT_TRUE(log.texts.empty());
  EXPECT_EQ(log.increases, 0);
  EXPECT_EQ(log.completes, 1);
}

TEST(DBXMLoader, WrongPasswordIsAConnectErrorAndTouchesNothing) {
  auto* pg = PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << PostgresServer::skipReason();
  DBXMLoader loader;
  SignalLog log(loader);
  LoaderRun runner(loader, log);
  runner.run(schemaFile(), pg->connectionString("postgres", "postgres", "wrong;pw"), "corvane.");
  EXPECT_TRUE(loader.hasError());
  const auto errors = loader.getErrorLog();
  // rfind with position 0 tests for a prefix only. The second bracket, which names the table in
  // other errors, is empty because the failure belongs to none; 08001 is the SQLSTATE for a
  // connection that could not be established.
  EXPECT_EQ(errors.rfind("[ERROR][][Connect to database][OdbcError[08001]", 0), 0u) << errors;
  EXPECT_EQ(errors.substr(errors.size() - 2), "]\n");
  EXPECT_EQ(errors.find("wrong;pw"), std::string::npos);
  EXPECT_TRUE(loader.getSqlLog().empty());
  // The closing texts of a normal run are absent, since no connection was ever made.
  EXPECT_EQ(log.texts, std::vector<std::string>{"Connecting to database"});
  EXPECT_EQ(log.completes, 1);
}

TEST(DBXMLoader, UnknownPermissionIsAnErrorNeverAnUpdateGrant) {
  auto* pg = PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << PostgresServer::skipReason();
  const auto database = pg->createDatabase("bad_grant");
  pg->prepareProductDatabase(database);
  testsupport::TempDir dir;
  const auto file = (dir.path() / "schema.xml").string();
  // Permission names are case-sensitive: SELECT is valid, Select is not. The second user has only
  // a valid entry and shows whether the loader goes on after the error.
  std::ofstream(file) << R"(<db><table name="Notes"><column name="ID" type="int" key="primary"/>
      <column name="Body" type="text"/>
      <permissions user="corvane_web"><p>SELECT</p><p>Select</p></permissions>
      <permissions user="corvane_svc"><p>INSERT</p></permissions>
      </table></db>)";
  DBXMLoader loader;
  SignalLog log(loader);
  LoaderRun runner(loader, log);
  runner.run(file, pg->adminConnectionString(database), "corvane.");
  EXPECT_TRUE(loader.hasError());
  EXPECT_NE(loader.getErrorLog().find(
                "[ERROR][Notes][SetPermissions (Table)][Unknown permission \"Select\" for user "
                "corvane_web]"),
            std::string::npos)
      << loader.getErrorLog();
  // One unknown entry voids the user's whole list: corvane_web does not even get its valid SELECT,
  // while corvane_svc still receives INSERT.
  EXPECT_EQ(pg->psql(database,
                     "SELECT grantee || ' ' || privilege_type FROM "
                     "information_schema.role_table_grants WHERE table_schema = 'corvane' AND "
                     "grantee LIKE 'corvane%' ORDER BY 1"),
            "corvane_svc INSERT\n");
}

}  // namespace
}  // namespace brellix::sql::parser
