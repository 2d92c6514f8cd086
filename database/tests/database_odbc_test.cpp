/*
 * Runs DatabaseOdbc and the query objects it creates against real servers, and checks its string
 * and lock helpers without one. A typical test sets a connection, connects, runs a statement
 * through a query object and then looks at the result, the last error and whether the connection
 * still stands. Tests that need PostgreSQL or MariaDB skip themselves when that server cannot be
 * had. The servers are shared between tests, so those that create roles or databases there have to
 * allow for what others left behind.
 */
#include "database/database_odbc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "database/query_manager.h"
#include "testsupport/database_servers.h"
#include "testsupport/silent_listener.h"
#include "testsupport/tcp_ports.h"

namespace brellix::sql {
namespace {

using dbtest::MariaDbServer;
using dbtest::PostgresServer;

// Declares pg in the body of the test that uses it. It expands to several statements and
// GTEST_SKIP returns from the enclosing function, so it belongs directly in a test body, ahead of
// the first use of pg, and not in a helper that returns a value. The caller writes the final
// semicolon.
#define REQUIRE_POSTGRES()          \
  auto* pg = PostgresServer::get(); \
  if (pg == nullptr) GTEST_SKIP() << PostgresServer::skipReason()

#define REQUIRE_MARIADB()             \
  auto* maria = MariaDbServer::get(); \
  if (maria == nullptr) GTEST_SKIP() << MariaDbServer::skipReason()

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

TEST(DatabaseOdbc, ConnectsToPostgresByConnectionStringAndDetectsKindAndVersion) {
  REQUIRE_POSTGRES();
  DatabaseOdbc db;
  ASSERT_TRUE(db.setConnection(pg->adminConnectionString("postgres")));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  EXPECT_EQ(db.getType(), DatabaseType::PostgreSql);
  EXPECT_EQ(db.getDbmsName(), "PostgreSQL");
  // The server reports its version as one number: 150004 gives major 15 and minor 4. Asking
  // through psql keeps the expected value independent of the ODBC driver.
  const auto expected = pg->psql("postgres", "show server_version_num");
  EXPECT_EQ(db.getMajorVersion(), std::stoi(expected) / 10000);
  EXPECT_EQ(db.getMinorVersion(), std::stoi(expected) % 10000);
  EXPECT_TRUE(db.getLastError().empty()) << db.getLastError();
  EXPECT_TRUE(db.connect()) << "connecting twice is a no-op";
  EXPECT_TRUE(db.disconnect(false));
  EXPECT_FALSE(db.isConnected());
}

TEST(DatabaseOdbc, ConnectsToPostgresThroughDsnWithCredentials) {
  REQUIRE_POSTGRES();
  DatabaseOdbc db;
  // A data source name is kept apart from a connection string, so getConnectionString() stays
  // empty. The user and password are not in this text and have to be set before connect().
  ASSERT_TRUE(db.setConnection(std::string("DSN=") + dbtest::kPostgresDsn));
  EXPECT_EQ(db.getDsn(), dbtest::kPostgresDsn);
  EXPECT_EQ(db.getConnectionString(), "");
  db.setCredentials("postgres", pg->adminPassword());
  ASSERT_TRUE(db.connect()) << db.getLastError();
  EXPECT_EQ(db.getType(), DatabaseType::PostgreSql);
  auto query = db.createQueryManager();
  std::string name;
  query->setQuery("select current_database() as name", QueryType::Statement);
  // The query keeps a pointer to the local string, which therefore has to live until fetch() has
  // filled it. The value is read only after both run() and fetch() have succeeded.
  query->addTextResult("name", &name, Bind | Result);
  ASSERT_TRUE(query->run(false, -1)) << query->getLastError();
  ASSERT_TRUE(query->fetch());
  EXPECT_EQ(name, dbtest::kPostgresDsnDatabase);
}

TEST(DatabaseOdbc, ListingsMatchWhatPsqlCreated) {
  REQUIRE_POSTGRES();
  const auto dbName = pg->createDatabase("listing");
  // The two tables lie in different schemas so that the schema filter can be seen to work:
  // "corvane" must yield alpha alone, and an empty schema both tables.
  pg->psql(dbName,
           "CREATE SCHEMA corvane; CREATE TABLE corvane.alpha (id integer not null, "
           "name varchar(40), big bigint, stamp timestamp, ch char(3), d double "
           "precision); CREATE TABLE public.beta (x int)");
  pg->psql("postgres", "DROP ROLE IF EXISTS listing_user; CREATE ROLE listing_user LOGIN");
  DatabaseOdbc db;
  db.setConnection(pg->adminConnectionString(dbName));
  // The prefix names the schema of alpha, which listColumns() below is given without one.
  db.setTablePrefix("corvane.");
  ASSERT_TRUE(db.connect()) << db.getLastError();

  const auto databases = db.listDatabases();
  EXPECT_TRUE(contains(databases, dbName));
  EXPECT_TRUE(contains(databases, "postgres"));
  EXPECT_FALSE(contains(databases, "template0"));

  EXPECT_EQ(db.listTables("corvane"), std::vector<std::string>{"alpha"});
  // The listing promises no order, so it is sorted before the comparison.
  auto all = db.listTables("");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"alpha", "beta"}));

  EXPECT_TRUE(contains(db.listUsers(), "listing_user"));
  EXPECT_TRUE(contains(db.listUsers(), "postgres"));

  const auto columns = db.listColumns("alpha");
  // A fatal check, because the lines below index into the list and would read past its end if
  // columns were absent.
  ASSERT_EQ(columns.size(), 6u) << db.getLastError();
  EXPECT_EQ(db.listColumnNames("alpha"),
            (std::vector<std::string>{"id", "name", "big", "stamp", "ch", "d"}));
  EXPECT_EQ(columns[0].type, ColumnType::Int);
  EXPECT_FALSE(columns[0].nullable);
  EXPECT_TRUE(columns[1].nullable);
  EXPECT_EQ(columns[1].length, 40);
  EXPECT_EQ(columns[2].type, ColumnType::BigInt);
  EXPECT_EQ(columns[3].type, ColumnType::DateTime);
  EXPECT_EQ(columns[5].type, ColumnType::Float) << "psqlODBC describes double precision so";
}

TEST(DatabaseOdbc, WrongPasswordFailsWithTheDriversText) {
  REQUIRE_POSTGRES();
  DatabaseOdbc db;
  // The server must really ask for a password for this test to mean anything. The error has to
  // carry the driver's own explanation without repeating the password, since error texts tend to
  // end up in logs.
  db.setConnection(pg->connectionString("postgres", "postgres", "not-the-password"));
  EXPECT_FALSE(db.connect());
  EXPECT_FALSE(db.isConnected());
  const auto error = db.getLastError();
  EXPECT_NE(error.find("OdbcError[08001]"), std::string::npos) << error;
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  EXPECT_EQ(error.find("not-the-password"), std::string::npos) << error;
  // The kind is learned from the server once connected, so a failed login leaves it undetected.
  EXPECT_EQ(db.getType(), DatabaseType::NotDetected);
}

TEST(DatabaseOdbc, ServerThatDoesNotListenFailsWith08001) {
  REQUIRE_POSTGRES();
  DatabaseOdbc db;
  // A port nobody listens on makes the connect fail by refusal, in contrast to the silent server
  // in the next test.
  const int port = testsupport::freePort();
  db.setConnection("driver={PostgreSQL Unicode};server=127.0.0.1;port=" + std::to_string(port) +
                   ";database=postgres;uid=postgres;pwd=x;");
  EXPECT_FALSE(db.connect());
  EXPECT_NE(db.getLastError().find("OdbcError[08001]"), std::string::npos) << db.getLastError();
}

// A server that accepts the connection and never answers: psqlODBC honours the login time-out,
// MariaDB's driver (here also under a MySQL name) only its own keyword; by connection string or
// data source, each gives up and says why.
TEST(DatabaseOdbc, SilentServerEndsTheConnectAfterTheTimeout) {
  testsupport::SilentListener silent;
  const std::string port = std::to_string(silent.port());
  const std::string rest = "server=127.0.0.1;port=" + port + ";database=x;uid=u;pwd=p;";
  const std::string pgSource = "corvane_silent_pg_" + port;
  const std::string mariaSource = "corvane_silent_maria_" + port;
  // Opened for appending so that the data sources already in the file survive. The port in the
  // section names keeps these entries apart from ones written with another port.
  std::ofstream(std::filesystem::path(dbtest::odbcConfigDir()) / "odbc.ini", std::ios::app)
      << "\n[" << pgSource << "]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" << port
      << "\nDatabase=x\n\n[" << mariaSource
      << "]\nDriver=MariaDB Unicode\nServer=127.0.0.1\nPort=" << port << "\nDatabase=x\n";
  const std::vector<std::string> connections = {
      "driver={PostgreSQL Unicode};" + rest, "driver={MySQL ODBC 5.1 Driver};" + rest,
      "driver={MariaDB Unicode};" + rest, "DSN=" + pgSource, "DSN=" + mariaSource};
  std::vector<std::function<std::string()>> attempts;
  for (const std::string& connection : connections) {
    // The connection is captured by value and each attempt has its own DatabaseOdbc, so the
    // attempts share no object while they run side by side.
    attempts.push_back([connection] {
      DatabaseOdbc db;
      db.setConnection(connection);
      db.setCredentials("u", "p");
      return db.connect() ? "connected" : db.getLastError();
    });
  }
  // The five attempts run together, so their waits of 15 seconds overlap; one after another they
  // would take about 75 seconds. The results are matched to the connections by index.
  const auto errors = testsupport::runAtOnce(attempts);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    SCOPED_TRACE(connections[i]);
    // Only the class 08, the SQLSTATE class for connection errors, is compared, because the
    // drivers may differ in the last three characters.
    EXPECT_NE(errors[i].find("The database server did not answer within 15 seconds: OdbcError[08"),
              std::string::npos)
        << errors[i];
  }
}

TEST(DatabaseOdbc, SyntaxErrorKeepsTheConnectionAndTheNextStatementWorks) {
  REQUIRE_POSTGRES();
  DatabaseOdbc db;
  db.setConnection(pg->adminConnectionString("postgres"));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  auto query = db.createQueryManager();
  query->setSqlText("selec 1");
  EXPECT_FALSE(query->run(false, -1));
  // 42601 is PostgreSQL's SQLSTATE for a syntax error. The query and its database object must
  // report the same text, and a later success has to clear both.
  EXPECT_NE(query->getLastError().find("42601"), std::string::npos) << query->getLastError();
  EXPECT_EQ(query->getLastError(), db.getLastError());
  EXPECT_TRUE(db.isConnected()) << "a syntax error is no lost connection";
  query->setSqlText("select 1");
  EXPECT_TRUE(query->run(false, -1)) << query->getLastError();
  EXPECT_TRUE(query->getLastError().empty()) << "cleared by the success";
  EXPECT_TRUE(db.getLastError().empty()) << db.getLastError();
}

TEST(DatabaseOdbc, LostConnectionDisconnectsAndTheNextRunReconnects) {
  REQUIRE_POSTGRES();
  DatabaseOdbc db;
  db.setConnection(pg->adminConnectionString("postgres"));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  std::string pid;
  auto query = db.createQueryManager();
  // The process id is cast to text because it is bound to a string, which is then pasted into the
  // call that ends this very server process.
  query->setQuery("select pg_backend_pid()::text as pid", QueryType::Statement);
  query->addTextResult("pid", &pid, Bind | Result);
  ASSERT_TRUE(query->run(false, -1)) << query->getLastError();
  ASSERT_TRUE(query->fetch());
  // Closes the result before the backend is ended from a second connection, so the loss is first
  // noticed by the next run().
  query->close();
  pg->psql("postgres", "select pg_terminate_backend(" + pid + ")");
  query->setSqlText("select 1");
  // The run that meets the broken connection fails and is not repeated silently; it only marks the
  // database as disconnected. The run after it connects again by itself, with no call to connect()
  // here.
  EXPECT_FALSE(query->run(false, -1));
  EXPECT_FALSE(db.isConnected()) << query->getLastError();
  query->setSqlText("select 1");
  EXPECT_TRUE(query->run(false, -1)) << query->getLastError();
  EXPECT_TRUE(db.isConnected());
}

TEST(DatabaseOdbc, MariaDbIsTheMySqlKind) {
  REQUIRE_MARIADB();
  DatabaseOdbc db;
  db.setConnection(maria->adminConnectionString("mysql"));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  EXPECT_EQ(db.getType(), DatabaseType::MySql);
  EXPECT_EQ(db.getDbmsName(), "MariaDB");
  EXPECT_GE(db.getMajorVersion(), 10);
  const auto name = maria->createDatabase("maria_list");
  maria->sql("CREATE TABLE " + name + ".t1 (a int); CREATE USER 'list_me'@'%';");
  EXPECT_TRUE(contains(db.listDatabases(), name));
  EXPECT_TRUE(contains(db.listUsers(), "list_me"));
  // A second connection is needed because an empty schema lists the tables of the connected
  // database, and the first one is connected to "mysql". The new database holds t1 and nothing
  // else.
  DatabaseOdbc inDatabase;
  inDatabase.setConnection(maria->adminConnectionString(name));
  ASSERT_TRUE(inDatabase.connect()) << inDatabase.getLastError();
  EXPECT_EQ(inDatabase.listTables(""), std::vector<std::string>{"t1"});
}

TEST(DatabaseOdbc, SqliteConnectsWithUnknownKind) {
  // Declared before db, so it is destroyed after it and the directory outlasts the open database
  // file.
  testsupport::TempDir dir;
  dbtest::odbcConfigDir();
  DatabaseOdbc db;
  db.setConnection("driver={SQLite3};database=" + (dir.path() / "x.db").string() + ";");
  ASSERT_TRUE(db.connect()) << db.getLastError();
  EXPECT_EQ(db.getType(), DatabaseType::NotDetected);
  EXPECT_EQ(db.getDbmsName(), "SQLite");
  // For a kind that is not detected, the listing is empty and leaves no error, so an empty list
  // alone does not tell a caller that something failed.
  EXPECT_TRUE(db.listDatabases().empty());
  EXPECT_TRUE(db.getLastError().empty()) << db.getLastError();
}

TEST(DatabaseOdbc, SetConnectionTellsDsnFromConnectionString) {
  struct Case {
    std::string text;
    std::string dsn;
    bool isConnectionString;
  };
  // The prefix "dsn=" is recognised in any case and cut off, and a bare word counts as a data
  // source name. Nothing is connected here.
  const std::vector<Case> cases = {
      {"dsn=Sales", "Sales", false},
      {"Sales", "Sales", false},
      {"DRIVER={SQL Server};server=X;", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DatabaseOdbc db;
    db.setConnection(c.text);
    EXPECT_EQ(db.getDsn(), c.dsn);
    EXPECT_EQ(db.getConnectionString(), c.isConnectionString ? c.text : "");
  }
}

TEST(DatabaseOdbc, ServerConnectionStringReplacesTheDatabase) {
  // The database is swapped for the one the server always has: master, postgres or mysql. Oracle
  // loses the entry altogether, an upper-case DATABASE key is left alone, and the semicolon inside
  // the braced password must not split that entry.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"driver={SQL Server};server=DBHOST;database=Sales;Trusted_Connection=yes;",
       "driver={SQL Server};server=DBHOST;database=master;Trusted_Connection=yes;"},
      {"driver={SQL Server Native Client 11.0};server=H;database=S;",
       "driver={SQL Server Native Client 11.0};server=H;database=master;"},
      {"driver={SQL Server};server=H;DATABASE=Sales;",
       "driver={SQL Server};server=H;DATABASE=Sales;"},
      {"driver={Microsoft ODBC for Oracle};server=H;database=S;uid=u;",
       "driver={Microsoft ODBC for Oracle};server=H;uid=u;"},
      {"driver={PostgreSQL Unicode};server=H;database=S;pwd={a;b};",
       "driver={PostgreSQL Unicode};server=H;database=postgres;pwd={a;b};"},
      {"driver={MySQL ODBC 5.1 Driver};database=S;",
       "driver={MySQL ODBC 5.1 Driver};database=mysql;"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(DatabaseOdbc::makeServerConnectionString(input), expected);
  }
}

TEST(DatabaseOdbc, KindComesFromTheExactDbmsName) {
  const std::vector<std::pair<std::string, DatabaseType>> cases = {
      {"Oracle", DatabaseType::Oracle},     {"Microsoft SQL Server", DatabaseType::SqlServer},
      {"ACCESS", DatabaseType::Access},     {"MySQL", DatabaseType::MySql},
      {"MariaDB", DatabaseType::MySql},     {"PostgreSQL", DatabaseType::PostgreSql},
      {"Mysql", DatabaseType::NotDetected}, {"Microsoft SQL Server ", DatabaseType::NotDetected},
  };
  // The comparison is exact: "Mysql" and a trailing space both give NotDetected. MariaDB shares
  // the MySQL kind.
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DatabaseOdbc::typeFromDbmsName(name), kind);
  }
}

TEST(DatabaseOdbc, LockRejectsBadIndexesAndZeroTimeout) {
  DatabaseOdbc db;
  // Indexes 6 and -1 are out of range, and unlocking such an index must do no harm. A timeout of 0
  // fails even though lock 3 is free, while 1 obtains it.
  EXPECT_FALSE(db.lock(6, -1));
  EXPECT_FALSE(db.lock(-1, -1));
  db.unlock(6);
  EXPECT_FALSE(db.lock(3, 0));
  EXPECT_TRUE(db.lock(3, 1));
  db.unlock(3);
  EXPECT_EQ(db.getMajorVersion(), 0);
  EXPECT_EQ(db.getMinorVersion(), 0);
}

TEST(DatabaseOdbc, RunWaitsForTheStatementLockOnlyUntilItsTimeout) {
  REQUIRE_POSTGRES();
  DatabaseOdbc db;
  db.setConnection(pg->adminConnectionString("postgres"));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  auto query = db.createQueryManager();
  query->setSqlText("select 1");
  // With a timeout of 0 the run gives up although nobody holds the lock, and the error text names
  // the lock and not the SQL.
  EXPECT_FALSE(query->run(false, 0));
  EXPECT_EQ(query->getLastError(),
            "Unable to enter critical section in given timeout, different database thread most "
            "likely blocking");
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  // Another thread takes the statement lock and keeps it until told to let go, so the run on the
  // main thread meets real contention.
  std::thread holder([&] {
    db.lock(Database::kStatementLock, -1);
    held = true;
    held.notify_all();
    release.wait(false);
    db.unlock(Database::kStatementLock);
  });
  // Blocks until the holder has the lock. Without this the run could get there first and succeed.
  held.wait(false);
  EXPECT_FALSE(query->run(false, 1));
  release = true;
  release.notify_all();
  // Joining before the last run makes sure that the lock has been given back, so its short timeout
  // cannot fail by chance.
  holder.join();
  EXPECT_TRUE(query->run(false, 1)) << query->getLastError();
}

}  // namespace
}  // namespace brellix::sql
