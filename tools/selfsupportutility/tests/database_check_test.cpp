/*
 * Tests the database check from judging the configured actions to connecting to them. Actions are
 * written as .reg text into a fresh store, and the dialog's methods are then called directly, with
 * no run under way. The DatabaseCheck tests connect to a real PostgreSQL server and are skipped
 * without one; the time-out test uses a listener that never answers, and the last test works on
 * strings alone. Several of them also require that no password shows up in the resulting text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "testsupport/database_servers.h"
#include "testsupport/silent_listener.h"
#include "tools/selfsupportutility/odbc_session.h"
#include "tools/selfsupportutility/tests/self_support_fixture.h"

namespace {

using selfsupporttest::SelfSupportTest;

// Ends inside the key's name: databaseAction adds the action's name and the closing bracket.
constexpr const char* kTargets = "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\";

// A database action in .reg form.
std::string databaseAction(const std::string& name, int position, const std::string& values) {
  // The values land under the same key and must end with a line break, or the next action's header
  // would run into them.
  return kTargets + name + "]\n\"Position\"=dword:" + std::to_string(position) +
         "\n\"ID\"=dword:" + std::to_string(position) + "\n\"type\"=dword:3\n" + values;
}

std::string connectionString(const std::string& text) {
  // The text is not escaped, so it must hold no quotes or backslashes, which have a meaning of
  // their own in .reg files.
  return "\"ODBC_ConnectionString\"=\"" + text + "\"\n";
}

class DatabaseCheck : public SelfSupportTest {
 protected:
  void SetUp() override {
    server_ = dbtest::PostgresServer::get();
    // A skip in SetUp keeps the test body from running, so the tests use server_ without a null
    // check.
    if (server_ == nullptr) GTEST_SKIP() << dbtest::PostgresServer::skipReason();
    // Roles belong to the whole server and outlast a test, and CREATE ROLE has no "if not exists"
    // form, so the block looks first. PasswordsNeverReachTheStatus logs in with this role.
    server_->psql("postgres",
                  "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname='leaky') THEN "
                  "CREATE ROLE leaky LOGIN PASSWORD 'leakypw4711'; END IF; END $$;");
  }

  dbtest::PostgresServer* server_ = nullptr;
};

TEST_F(DatabaseCheck, ActionsAreJudgedThenConnectedToOneAfterAnother) {
  const std::string good = server_->adminConnectionString("postgres");
  const std::string wrongPassword = server_->connectionString("postgres", "postgres", "not it");
  const std::string access = "Driver={Microsoft Access Driver (*.mdb)};DBQ=/nowhere/events.mdb";
  // One group with a total of 1 counts as one computer. Adding the second group makes two, which
  // turns the same Access action from a failed connect (147) into article 139.
  const std::string groups =
      "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Filtergroups\\Servers]\n"
      "\"total\"=dword:1\n";
  const std::string secondGroup =
      "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Filtergroups\\Clients]\n"
      "\"total\"=dword:1\n";
  // Plain text: the wrong-password case escapes it before using it in a pattern, so a change of
  // wording cannot turn into regular expression syntax.
  const std::string failed =
      "Unable to connect to database action \"Primary Database\" due to the following error: ";
  struct Case {
    const char* what;
    std::string reg;
    int article;
    std::string statusPattern;  // a regular expression the whole status must match
  };
  // The order of the work shows in the articles. In the data source case the first action has a
  // wrong password, yet the result is 137 and not 147, so the second action was judged before the
  // first was connected to. In the last case "Never Tried" would give 147 as well; the name in the
  // pattern tells which action ended the check.
  const std::vector<Case> cases = {
      {"a good connection string", databaseAction("Primary Database", 0, connectionString(good)), 0,
       "OK"},
      {"a wrong password", databaseAction("Primary Database", 0, connectionString(wrongPassword)),
       147,
       std::regex_replace(failed, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
           R"(\[08001\] .*password authentication failed for user "postgres".* \(-?\d+\))"},
      {"a data source name, checked before any connection",
       databaseAction("Broken", 0, connectionString(wrongPassword)) +
           databaseAction("Named", 1, "\"ODBC_Dsn\"=\"corvane_pg\"\n"),
       137, "One or more database actions is configured to use an ODBC DSN instead of a .*"},
      {"the MySQL 3.51 driver, not installed",
       databaseAction("My", 0,
                      connectionString("Driver={MySQL ODBC 3.51 Driver};Server=127.0.0.1;")),
       138, "A database action using the MySQL ODBC driver is configured, but no MySQL .*"},
      {"the MySQL 3.51 driver in other letters is not that driver",
       databaseAction("Primary Database", 0,
                      connectionString("Driver={mysql odbc 3.51 driver};Server=127.0.0.1;")),
       147, ".*\\[01000\\] .*mysql odbc 3.51 driver.*"},
      {"Access with two computers",
       databaseAction("Primary Database", 0, connectionString(access)) + groups + secondGroup, 139,
       "A database action using Microsoft Access is configured, and more than one .*"},
      {"Access with one computer goes on to connect",
       databaseAction("Primary Database", 0, connectionString(access)) + groups, 147,
       ".*Microsoft Access Driver.*"},
      {"neither a connection string nor a data source name",
       databaseAction("Primary Database", 0, ""), 147,
       ".*: no connection string or data source name is configured"},
      {"the first action that fails ends the check",
       databaseAction("Good", 0, connectionString(good)) +
           databaseAction("Primary Database", 1, connectionString(wrongPassword)) +
           databaseAction("Never Tried", 2, ""),
       147, ".*\"Primary Database\".*password authentication failed.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The new root comes first, then the reset, then the import, so that each case's actions land
    // in a store that holds none from the case before.
    testsupport::TempRoot caseRoot;
    brellix::paths::resetCorvaneRoot();
    importReg("REGEDIT4\n\n" + c.reg);
    auto dialog = makeDialog();
    std::string status;
    EXPECT_EQ(dialog->checkDatabaseConfiguration(status), c.article) << status;
    // The driver's message may hold line breaks.
    std::string oneLine = status;
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    // A dot matches no line break in this grammar, and regex_match has to cover the whole text, so
    // the breaks were replaced first.
    EXPECT_TRUE(std::regex_match(oneLine, std::regex(c.statusPattern))) << status;
    // This is the wrong password of the cases above, and no driver message may carry it into the
    // status.
    EXPECT_EQ(status.find("not it"), std::string::npos) << status;
  }
  // The last case's root is gone with its scope, so its path must not stay in use.
  brellix::paths::resetCorvaneRoot();
}

TEST_F(DatabaseCheck, DataSourceNamesConnectWithTheirAccount) {
  auto dialog = makeDialog();
  OdbcSession session;
  std::string errorText;
  ASSERT_TRUE(dialog->connectDatabaseAction(session, "", dbtest::kPostgresDsn, "postgres",
                                            server_->adminPassword(), errorText))
      << errorText;
  EXPECT_TRUE(session.isConnected());
  EXPECT_TRUE(dialog->disconnectDatabase(session));
  EXPECT_FALSE(session.isConnected());

  // The session was connected and disconnected before, so this also covers a failed attempt on a
  // used session.
  EXPECT_FALSE(dialog->connectDatabaseAction(session, "", dbtest::kPostgresDsn, "postgres",
                                             "wrong secret", errorText));
  EXPECT_NE(errorText.find("password authentication failed"), std::string::npos) << errorText;
}

// A driver that repeats what it was given must not bring a password into the dialog: here the
// server names the database, which carries the password's text.
TEST_F(DatabaseCheck, PasswordsNeverReachTheStatus) {
  // The account and its password have to be right: PostgreSQL authenticates before it looks for
  // the database, and only the message about the missing database repeats the name. The upper-case
  // key and the braces make the password harder to find in the string.
  const std::string connection =
      "driver={PostgreSQL Unicode};server=127.0.0.1;port=" + std::to_string(server_->port()) +
      ";database=leakypw4711;uid=leaky;PWD={leakypw4711};";
  auto dialog = makeDialog();
  OdbcSession session;
  std::string errorText;
  ASSERT_FALSE(dialog->connectDatabaseAction(session, connection, "", "", "", errorText));
  EXPECT_NE(errorText.find("does not exist"), std::string::npos) << errorText;
  EXPECT_EQ(errorText.find("leakypw4711"), std::string::npos) << errorText;
  // The mask shows that the password's text was in the message and was replaced, rather than left
  // out by the driver.
  EXPECT_NE(errorText.find("********"), std::string::npos) << errorText;
}

// A server that accepts the connection and never answers: the check's connect gives up after
// the time-out with each driver and says so, the password still hidden.
TEST(OdbcSessionTimeout, SilentServerEndsTheConnect) {
  testsupport::SilentListener silent;
  const std::string rest =
      "server=127.0.0.1;port=" + std::to_string(silent.port()) + ";database=x;uid=u;pwd=hush42;";
  const std::vector<std::string> connections = {"driver={PostgreSQL Unicode};" + rest,
                                                "driver={MariaDB Unicode};" + rest};
  std::vector<std::function<std::string()>> attempts;
  for (const std::string& connection : connections) {
    // Each attempt has its own session, error text and copy of the connection string, so attempts
    // that run at the same time share none of these.
    attempts.push_back([connection] {
      OdbcSession session;
      std::string errorText;
      const bool connected = session.connect(connection, "", "", "", errorText);
      // The session is used without the dialog here, so the attempt hides the password itself
      // before the text is compared or printed.
      return connected ? "connected" : hidePasswords(errorText, connection, "");
    });
  }
  const auto errors = testsupport::runAtOnce(attempts);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    SCOPED_TRACE(connections[i]);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. The state is left open after "08", the SQLSTATE class for connection errors, so the
    // drivers may differ in the rest.
    EXPECT_EQ(errors[i].rfind("The database server did not answer within 15 seconds: [08", 0), 0u)
        << errors[i];
    EXPECT_EQ(errors[i].find("hush42"), std::string::npos) << errors[i];
  }
}

TEST(HidePasswords, FindsEveryFormOfThePasswordKeys) {
  struct Case {
    const char* connectionString;
    const char* password;
    const char* text;
    const char* expected;
  };
  // Keys match in either case and with blanks around them. Inside braces a semicolon is part of
  // the value and a doubled brace means one, so {se;c}}ret} stands for se;c}ret. The third
  // password comes from the separate argument. An empty password must hide nothing, as an empty
  // text would match everywhere. The mask has eight characters whatever the password's length, so
  // abc1 does not show that it has four.
  const Case cases[] = {
      {"uid=a;pwd=abc1;", "", "x abc1 y abc1", "x ******** y ********"},
      {"UID=a; Password = {se;c}}ret} ;", "", "se;c}ret!", "********!"},
      {"dsn=x", "dsnpw", "a dsnpw", "a ********"},
      {"pwd=;", "", "nothing to hide", "nothing to hide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectionString);
    EXPECT_EQ(hidePasswords(c.text, c.connectionString, c.password), c.expected);
  }
}

}  // namespace
