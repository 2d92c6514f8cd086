/*
 * Creates logins on real PostgreSQL and MariaDB servers and checks the statements, the outcome and
 * the error text. The server tests connect as administrator first, because the creator works
 * through that open connection. Two of them then log in with the new account, which shows that the
 * password was stored exactly as given. When a server's get() returns null, its test is skipped
 * instead of failing.
 */
#include "database/database_user_creator.h"

#include <gtest/gtest.h>

#include "database/database_odbc.h"
#include "testsupport/database_servers.h"

namespace brellix::sql {
namespace {

TEST(DatabaseUserCreator, CreatesAPostgresLoginWithAHostilePassword) {
  auto* pg = dbtest::PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << dbtest::PostgresServer::skipReason();
  // In an ODBC connection string ; } and = are syntax, and in SQL a ' ends the string, so this
  // password breaks if either side is quoted wrongly.
  const std::string password = "a;b}c=d'e";
  DatabaseOdbc db;
  db.setConnection(pg->adminConnectionString("postgres"));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  DatabaseUserCreator creator(db, "postgres", "creator_login", password, false);
  EXPECT_EQ(creator.buildStatementsForLog(false),
            (std::vector<std::string>{
                "DROP ROLE IF EXISTS creator_login",
                "CREATE ROLE creator_login WITH NOSUPERUSER INHERIT NOCREATEROLE NOCREATEDB LOGIN "
                "PASSWORD '********' VALID UNTIL 'infinity'"}));
  // The flag true stands for a login that already exists. On PostgreSQL that leaves no statements,
  // and execute(true) still counts as success.
  EXPECT_TRUE(creator.buildStatements(true).empty());
  ASSERT_TRUE(creator.execute(false)) << creator.getErrorText();
  EXPECT_TRUE(creator.execute(true)) << "nothing to do for an existing login";

  DatabaseOdbc login;
  login.setConnection(pg->connectionString("postgres", "creator_login", password));
  EXPECT_TRUE(login.connect()) << login.getLastError();
}

TEST(DatabaseUserCreator, CreatesAMariaDbLoginAndGrantsUsage) {
  auto* maria = dbtest::MariaDbServer::get();
  if (maria == nullptr) GTEST_SKIP() << dbtest::MariaDbServer::skipReason();
  const auto database = maria->createDatabase("creator");
  DatabaseOdbc db;
  db.setConnection(maria->adminConnectionString(database));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  DatabaseUserCreator creator(db, database, "creator_login", "x'y;z", false);
  EXPECT_EQ(
      creator.buildStatementsForLog(true),
      (std::vector<std::string>{"USE `" + database + "`", "GRANT USAGE ON *.* TO creator_login@'%'",
                                "flush privileges"}));
  // Logins belong to the whole server, not to the test's own database, so one left by an earlier
  // run is removed before execute(false) creates it.
  maria->sql("DROP USER IF EXISTS creator_login;");
  ASSERT_TRUE(creator.execute(false)) << creator.getErrorText();
  DatabaseOdbc login;
  login.setConnection(maria->connectionString("", "creator_login", "x'y;z"));
  EXPECT_TRUE(login.connect()) << login.getLastError();
}

TEST(DatabaseUserCreator, FailuresAreCollectedWithoutThePassword) {
  auto* pg = dbtest::PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << dbtest::PostgresServer::skipReason();
  DatabaseOdbc db;
  db.setConnection(pg->adminConnectionString("postgres"));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  // A role that owns objects cannot be dropped: both statements fail, each recorded.
  pg->psql("postgres",
           "DROP ROLE IF EXISTS owner_login; CREATE ROLE owner_login; "
           "CREATE SCHEMA IF NOT EXISTS owned AUTHORIZATION owner_login");
  DatabaseUserCreator creator(db, "postgres", "owner_login", "s3cr3t'pw", false);
  EXPECT_FALSE(creator.execute(false));
  const auto errors = creator.getErrorText();
  std::size_t failures = 0;
  // Searching on from pos + 1 steps past the match just counted, so the DROP and the CREATE
  // failure give exactly 2.
  for (auto pos = errors.find("OdbcError["); pos != std::string::npos;
       pos = errors.find("OdbcError[", pos + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 2u) << errors;
  EXPECT_EQ(errors.back(), '\n');
  // Only the part before the quote is searched for: SQL quoting may write the password as
  // s3cr3t''pw, which a search for the whole password would miss.
  EXPECT_EQ(errors.find("s3cr3t"), std::string::npos) << errors;
  pg->psql("postgres", "DROP SCHEMA owned; DROP ROLE owner_login");
}

TEST(DatabaseUserCreator, RefusesAnInvalidLoginName) {
  DatabaseOdbc db;
  DatabaseUserCreator creator(db, "db", "x'; drop", "pw", false);
  // No connection is set up here, so the name has to be refused while the statements are being
  // built.
  EXPECT_TRUE(creator.buildStatements(false).empty());
  EXPECT_FALSE(creator.execute(false));
  EXPECT_EQ(creator.getErrorText().rfind("Invalid login name \"x'; drop\"", 0), 0u);
}

}  // namespace
}  // namespace brellix::sql
