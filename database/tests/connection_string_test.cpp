/*
 * Checks how ODBC connection strings are written from single settings and read back into entries.
 * Most tests need no server: they compare the builder's text literally, or feed a text to the
 * parser and look at the parts, the detected kind or the changed string. The recurring theme is
 * quoting, since a value that holds a semicolon or a brace must survive being built, parsed and
 * written again. One test asks the ODBC driver manager for its drivers, and the last one logs in
 * to a running PostgreSQL server with such a password.
 */
#include "database/connection_string.h"

#include <gtest/gtest.h>

#include "database/database_odbc.h"
#include "database/odbc_drivers.h"
#include "testsupport/database_servers.h"

namespace brellix::sql {
namespace {

using K = DatabaseType;

// One row of builder input. Port 0 means that no port is written, and an empty user on SQL Server
// gives Trusted_Connection=yes in place of uid and pwd. An empty password with a user still gives
// "pwd=;".
struct BuildCase {
  std::string name;
  K kind;
  std::string server;
  int port;
  std::string instance;
  std::string user;
  std::string password;
  bool ssl;
  std::string expected;
};

TEST(ConnectionStringBuilder, WritesEachKindsEntries) {
  // The separators differ by kind: SQL Server joins port and instance to the server entry, as in
  // HOST\SQLEXPRESS,1433, while PostgreSQL and MySQL have a port entry of their own. MySQL also
  // uses user and password as keys, and the ssl flag leaves its text unchanged.
  const std::vector<BuildCase> cases = {
      {"sql server instance", K::SqlServer, "HOST", 1433, "SQLEXPRESS", "U", "p", false,
       "driver={SQL Server};server=HOST\\SQLEXPRESS,1433;Network=DBMSSOCN;database=DB;uid=U;"
       "pwd=p;"},
      {"sql server trusted", K::SqlServer, "HOST", 1433, "", "", "", false,
       "driver={SQL Server};server=HOST,1433;Network=DBMSSOCN;database=DB;"
       "Trusted_Connection=yes;"},
      {"sql server empty password", K::SqlServer, "HOST", 0, "", "U", "", false,
       "driver={SQL Server};server=HOST;Network=DBMSSOCN;database=DB;uid=U;pwd=;"},
      {"postgres ssl", K::PostgreSql, "HOST", 5432, "", "U", "p", true,
       "driver={PostgreSQL Unicode};server=HOST;port=5432;database=DB;uid=U;pwd=p;"
       "sslmode=require;"},
      {"postgres no ssl", K::PostgreSql, "HOST", 5432, "", "U", "p", false,
       "driver={PostgreSQL Unicode};server=HOST;port=5432;database=DB;uid=U;pwd=p;"},
      {"mysql", K::MySql, "HOST", 3306, "", "U", "p", true,
       "driver={MySQL ODBC 5.1 Driver};server=HOST;port=3306;database=DB;user=U;password=p;"},
      {"oracle has no database", K::Oracle, "HOST", 0, "", "U", "p", false,
       "driver={Microsoft ODBC for Oracle};server=HOST;uid=U;pwd=p;"},
      {"hostile password is brace-quoted", K::PostgreSql, "HOST", 0, "", "U", "a;b}c=d'e", false,
       "driver={PostgreSQL Unicode};server=HOST;database=DB;uid=U;pwd={a;b}}c=d'e};"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionStringBuilder builder;
    builder.setType(c.kind);
    builder.setServer(c.server);
    builder.setPort(c.port);
    builder.setDatabase("DB");
    builder.setUser(c.user);
    builder.setPassword(c.password);
    builder.setSsl(c.ssl);
    // An empty instance means the setter is not called at all, so these rows also cover a builder
    // that never received one.
    if (!c.instance.empty()) builder.setInstance(c.instance);
    EXPECT_EQ(builder.build(), c.expected);
  }
}

TEST(ConnectionStringParser, ReadsSqlServerEntries) {
  ConnectionStringParser parser(
      "driver={SQL Server};server=HOST\\INST,1433;Network=DBMSSOCN;database=DB;uid=U;pwd=P;");
  EXPECT_EQ(parser.detectDatabaseType(), K::SqlServer);
  EXPECT_EQ(parser.getServer(), "HOST");
  EXPECT_EQ(parser.getInstance(), "INST");
  EXPECT_EQ(parser.getPort(), "1433");
  EXPECT_EQ(parser.getDatabase(), "DB");
  EXPECT_EQ(parser.getUser(), "U");
  EXPECT_EQ(parser.getPassword(), "P");
  // Keys are stored in lower case, so "Network" is found as "network", while the value keeps its
  // case.
  EXPECT_EQ(parser.entries().at("network"), "DBMSSOCN");
  EXPECT_FALSE(parser.usesWindowsAuthentication());

  ConnectionStringParser bare("driver={SQL Server};server=HOST;");
  EXPECT_EQ(bare.getPort(), "");
  EXPECT_EQ(bare.getInstance(), "");
  // With neither uid nor pwd in the text, the parser reports Windows authentication, although no
  // Trusted_Connection entry is present.
  EXPECT_TRUE(bare.usesWindowsAuthentication());
}

TEST(ConnectionStringParser, DetectsKindByWholeDriverNameInAnyCase) {
  // Letter case is ignored but the name must match as a whole: Native Client 11.0 is known, and
  // 12.0 is not taken for it despite the shared beginning.
  const std::vector<std::pair<std::string, K>> cases = {
      {"DRIVER={SQL Server};", K::SqlServer},
      {"driver={SQL Server Native Client 11.0};", K::SqlServer},
      {"driver={mysql odbc 3.51 driver};", K::MySql},
      {"driver={PostgreSQL ANSI};", K::PostgreSql},
      {"driver={Microsoft ODBC for Oracle};", K::Oracle},
      {"driver={SQL Server Native Client 12.0};", K::NotDetected},
      {"", K::NotDetected},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ConnectionStringParser(text).detectDatabaseType(), kind);
  }
}

TEST(ConnectionStringParser, HostilePasswordSurvivesBuildParseRebuild) {
  const std::string password = "a;b}c=d'e";
  ConnectionStringBuilder builder(K::PostgreSql);
  builder.setServer("h");
  builder.setDatabase("db");
  builder.setUser("u");
  builder.setPassword(password);
  ConnectionStringParser parser(builder.build());
  EXPECT_EQ(parser.getPassword(), password);
  EXPECT_EQ(parser.getUser(), "u");
  // Changing an entry makes toString() write the string anew from the parsed entries. They then
  // come out in key order (database, driver, pwd, server, uid) and no longer in the builder's
  // order.
  parser.setUser("other");
  const auto rebuilt = parser.toString();
  EXPECT_EQ(rebuilt,
            "database=db;driver={PostgreSQL Unicode};pwd={a;b}}c=d'e};server=h;uid=other;");
  ConnectionStringParser again(rebuilt);
  EXPECT_EQ(again.getPassword(), password);
  EXPECT_EQ(again.detectDatabaseType(), K::PostgreSql);
  EXPECT_EQ(ConnectionStringParser("").toString(), "");

  // A driver entry written without braces may hold a "}"; its rebuilt form reads back the same.
  ConnectionStringParser oddDriver("driver=x{MySQL}y;server=h");
  // When written back, the value is put in braces and only the closing brace inside it is doubled:
  // x{MySQL}y becomes {x{MySQL}}y}. Without the doubling, the value would end at its first closing
  // brace.
  oddDriver.rebuild();
  const auto oddRebuilt = oddDriver.toString();
  EXPECT_EQ(oddRebuilt, "driver={x{MySQL}}y};server=h;");
  EXPECT_EQ(ConnectionStringParser::parseEntries(oddRebuilt), oddDriver.entries());
}

TEST(ConnectionStringParser, UpgradeReplacesOnlyTheDriverEntry) {
  const std::vector<std::string> installed = {"SQL Server", "SQL Server Native Client 11.0",
                                              "MySQL ODBC 3.51 Driver"};
  // The password contains the text driver={y}, which a plain search and replace would hit. The
  // upgrade swaps the real driver entry in place, so the order of the entries stays, and appends
  // the MARS option after a further semicolon.
  ConnectionStringParser sqlServer(
      "driver={SQL Server};server=HOST;database=DB;pwd={x}}driver={y}};Trusted_Connection=yes;");
  sqlServer.upgradeDriver(installed);
  EXPECT_EQ(sqlServer.toString(),
            "driver={SQL Server Native Client 11.0};server=HOST;database=DB;pwd={x}}driver={y}};"
            "Trusted_Connection=yes;;MARS_Connection=yes");
  EXPECT_EQ(sqlServer.getMarsOption(), "MARS_Connection=yes");

  ConnectionStringParser upper("DRIVER={SQL Server};server=HOST;");
  upper.upgradeDriver(installed);
  EXPECT_EQ(upper.toString(), "DRIVER={SQL Server};server=HOST;;MARS_Connection=yes");

  // The replacement need not be newer: the named 5.1 driver is not in the installed list, so the
  // 3.51 driver that is there takes its place. PostgreSQL has no driver in the list and its string
  // stays as it was.
  ConnectionStringParser mysql("driver={MySQL ODBC 5.1 Driver};server=h;");
  mysql.upgradeDriver(installed);
  EXPECT_EQ(mysql.toString(), "driver={MySQL ODBC 3.51 Driver};server=h;");

  ConnectionStringParser postgres("driver={PostgreSQL Unicode};server=h;");
  postgres.upgradeDriver(installed);
  EXPECT_EQ(postgres.toString(), "driver={PostgreSQL Unicode};server=h;");
}

TEST(ConnectionStringParser, InstalledDriversComeFromTheDriverManager) {
  // The returned path is not needed here. The call comes first because the driver list read next
  // depends on the ODBC configuration in that directory.
  dbtest::odbcConfigDir();
  const auto drivers = installedOdbcDrivers();
  EXPECT_NE(std::find(drivers.begin(), drivers.end(), "MySQL ODBC 5.1 Driver"), drivers.end());
  EXPECT_NE(std::find(drivers.begin(), drivers.end(), "PostgreSQL Unicode"), drivers.end());
  ConnectionStringParser parser("driver={MySQL ODBC 3.51 Driver};server=h;");
  // The string asks for 3.51, but the result is the MySQL driver that the driver manager reports
  // as installed.
  EXPECT_EQ(parser.findInstalledDriver(), "MySQL ODBC 5.1 Driver");
}

TEST(ConnectionStringParser, FreeHelpers) {
  EXPECT_EQ(getDefaultAdminUser(K::SqlServer), "sa");
  EXPECT_EQ(getDefaultAdminUser(K::MySql), "root");
  EXPECT_EQ(getDefaultAdminUser(K::Oracle), "SYSTEM");
  EXPECT_EQ(getDefaultAdminUser(K::PostgreSql), "postgres");
  EXPECT_EQ(getDefaultAdminUser(K::Access), "");
  EXPECT_EQ(driverClause(""), "");
  EXPECT_EQ(driverClause("X"), "driver={X}");
  EXPECT_EQ(driverClause("a}b"), "driver={a}}b}");
  EXPECT_TRUE(isNativeClient("sql server NATIVE client 10.0"));
  EXPECT_EQ(odbcinstKeyPath("X"), "Software\\ODBC\\ODBCINST.INI\\X");
}

TEST(ConnectionStringParser, HostilePasswordLogsInThroughTheBuiltString) {
  auto* pg = dbtest::PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << dbtest::PostgresServer::skipReason();
  const std::string password = "a;b}c=d'e";
  // Roles belong to the whole server and outlive a test run, hence the drop first. The quote in
  // the password is doubled for the SQL literal, so the role's real password equals the C++ string
  // above.
  pg->psql("postgres",
           "DROP ROLE IF EXISTS hostile_login; CREATE ROLE hostile_login LOGIN "
           "PASSWORD 'a;b}c=d''e'");
  ConnectionStringBuilder builder(K::PostgreSql);
  builder.setServer("127.0.0.1");
  builder.setPort(pg->port());
  builder.setDatabase("postgres");
  builder.setUser("hostile_login");
  builder.setPassword(password);
  ConnectionStringParser parser(builder.build());
  // The user is set to the same name again, so that the login uses the string rewritten from the
  // parsed entries. That way both the builder's and the parser's quoting have to satisfy the real
  // driver.
  parser.setUser("hostile_login");
  DatabaseOdbc db;
  db.setConnection(parser.toString());
  EXPECT_TRUE(db.connect()) << db.getLastError();
}

}  // namespace
}  // namespace brellix::sql
