/*
 * Drives the wizard's apply page and its database provisioner against private PostgreSQL and
 * MariaDB servers, then checks the databases, the logins and the error log. A Peer hides the
 * differences between the two kinds of server, so runTable() can put both through the same cases.
 * Those cases run in a fixed order on one machine and build on each other: the second run needs
 * the database that the first one made. apply() is the common path, from a prepared session
 * through one press of Next to the log and page that the checks read. The remaining tests cover a
 * server that stays silent and an agent that already has database actions.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "configassistant/apply_settings_page.h"
#include "configassistant/odbc_database_provisioner.h"
#include "configassistant/tests/wizard_test_support.h"
#include "database/database_odbc.h"
#include "testsupport/database_servers.h"
#include "testsupport/silent_listener.h"
#include "testsupport/tcp_ports.h"

namespace {

using namespace brellix::wizard;
namespace fs = std::filesystem;
using dbtest::MariaDbServer;
using dbtest::PostgresServer;

// Both passwords hold a single quote and a semicolon. Left unquoted, the first would end an SQL
// string literal and the second would end a field of the connection string, so a login that works
// shows that both were quoted properly.
constexpr char kSvcPassword[] = "svc'pw;1";
constexpr char kWebPassword[] = "web'pw;2";

// One kind of private server, seen the way the tests need it.
struct Peer {
  std::string kind;
  // 6 for PostgreSQL and 3 for MariaDB; runTable() makes its extra catalogue and privilege checks
  // for 6.
  int dbType = 0;
  QString schema;
  // Takes the database, the user and the password, in that order.
  std::function<std::string(const std::string&, const std::string&, const std::string&)>
      connectionString;
  std::string adminUser;
  std::string adminPassword;
  int port = 0;
  std::function<std::string(const std::string&, const std::string&)> query;  // database, sql
  std::function<void()> dropLogins;
  std::function<void()> createWebLoginOnly;  // password "web-old"
  std::string versionTable;                  // qualified as the kind needs
};

// The lambdas hold a reference to the server, so it must outlive the returned Peer.
Peer postgresPeer(PostgresServer& pg) {
  return {.kind = "PostgreSQL",
          .dbType = 6,
          .schema = "corvane",
          .connectionString = [&pg](const std::string& d, const std::string& u,
                                    const std::string& p) { return pg.connectionString(d, u, p); },
          .adminUser = "postgres",
          .adminPassword = pg.adminPassword(),
          .port = pg.port(),
          .query = [&pg](const std::string& d, const std::string& q) { return pg.psql(d, q); },
          .dropLogins = [&pg] { pg.dropProductLogins(); },
          .createWebLoginOnly =
              [&pg] {
                // CREATE ROLE fails for a role that exists, so the logins go first. Roles belong
                // to the whole server, which is why the statement can run in the "postgres"
                // database.
                pg.dropProductLogins();
                pg.psql("postgres", "CREATE ROLE corvane_web LOGIN PASSWORD 'web-old'");
              },
          .versionTable = "corvane.cvversion"};
}

// The client call takes no database, so `query` puts a USE statement in front of the SQL. As in
// postgresPeer(), the server is held by reference.
Peer mariaPeer(MariaDbServer& my) {
  return {.kind = "MariaDB",
          .dbType = 3,
          .schema = "",
          .connectionString = [&my](const std::string& d, const std::string& u,
                                    const std::string& p) { return my.connectionString(d, u, p); },
          .adminUser = "root",
          .adminPassword = my.adminPassword(),
          .port = my.port(),
          .query = [&my](const std::string& d,
                         const std::string& q) { return my.sql("USE " + d + "; " + q); },
          .dropLogins = [&my] { my.dropProductLogins(); },
          .createWebLoginOnly =
              [&my] {
                // CREATE USER fails for an account that exists, so the old logins are dropped
                // first. The host '%' admits the login from whatever address the client connects
                // with.
                my.dropProductLogins();
                my.sql("CREATE USER corvane_web@'%' IDENTIFIED BY 'web-old';");
              },
          .versionTable = "CVVersion"};
}

bool canLogIn(const std::string& connectionString) {
  brellix::sql::DatabaseOdbc database;
  database.setConnection(connectionString);
  const bool connected = database.connect();
  if (connected) database.disconnect(false);
  return connected;
}

// What the database pages store for a new product database on `peer`.
void databaseSettings(SetupSession& s, const Peer& peer, const std::string& dbName, int port) {
  s.setDatabaseEnabled(true);
  s.setDbType(peer.dbType);
  s.setDbServer("127.0.0.1");
  s.setDbPort(QString::number(port));
  s.setDbName(QString::fromStdString(dbName));
  s.setDbSchema(peer.schema);
  s.setDbUser(QString::fromStdString(peer.adminUser));
  s.setDbPassword(QString::fromStdString(peer.adminPassword));
  s.buildAdminConnectionString();
  s.setAgentDbPassword(kSvcPassword);
  s.setWebDbPassword(kWebPassword);
  s.setDbUser("corvane_svc");
  s.setDbPassword(kSvcPassword);
  s.buildAgentConnectionString();
  s.setDbUser("corvane_web");
  s.setDbPassword(kWebPassword);
  s.buildWebConnectionString();
}

// `root` must not hold an installation yet: copy_file() without options throws when the
// destination exists. This is why the case without a schema file uses a "bare" subfolder of the
// same machine.
fs::path installWithSchema(const fs::path& root, bool withSchema) {
  const fs::path dir = root / "install";
  fs::create_directories(dir / "resources");
  if (withSchema) fs::copy_file(fs::path(dbtest::testDataDir()) / "schema.xml", dir / "schema.xml");
  fs::copy_file(
      fs::path(CORVANE_WIZARD_TEST_DATA) / "install/resources/cv_database_consolidation.reg",
      dir / "resources/cv_database_consolidation.reg");
  return dir;
}

// Counts the markers of error entries, so an entry whose text spans several lines still counts
// once.
int errorLines(const QString& log) { return log.count(QStringLiteral("[ERROR][")); }

struct ApplyRun {
  // Kept alive so that the checks can look at the page and its buttons after the run.
  std::unique_ptr<cv_setup> wizard;
  QString errorLog;
  int pageAfter = -1;
};

// Opens the apply page with the state `prepare` gives and presses Next once.
ApplyRun apply(wiztest::WizardMachine& machine, const fs::path& install,
               const std::function<void(SetupSession&)>& prepare, bool fresh = true) {
  ApplyRun run;
  // Each run sets up an agent without database actions (the creation path).
  if (fresh) machine.registry().deleteTree("Software\\brellix\\Corvane\\Targets");
  run.wizard = machine.makeWizard();
  // Set ahead of `prepare`, which can therefore still replace it.
  machine.session().setInstallDir(QString::fromStdString(install.string()));
  prepare(machine.session());
  wiztest::runApply(*run.wizard, 10);
  run.errorLog = machine.session().getErrorLog();
  run.pageAfter = run.wizard->currentId();
  return run;
}

// The cases share one machine and one database name, so their order matters. Version rows show the
// progress: one after the fresh run, two after the repeat.
void runTable(const Peer& peer) {
  SCOPED_TRACE(peer.kind);
  wiztest::WizardMachine machine;
  // The agent runs already, so the run has no agent start to report on.
  wiztest::installStandIn("Corvane", NOTIFY_TEST_SERVICE_PATH, true);
  const fs::path install = installWithSchema(machine.root(), true);
  static int counter = 0;
  // The process id keeps parallel test programs apart and the counter keeps the calls within one
  // program apart: process 4321 uses cvapply_4321_1 and then cvapply_4321_2.
  const std::string dbName =
      "cvapply_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  auto settings = [&](SetupSession& s) { databaseSettings(s, peer, dbName, peer.port); };
  auto versionRows = [&] {
    return peer.query(dbName, "SELECT count(*) FROM " + peer.versionTable + ";");
  };

  {
    SCOPED_TRACE("a fresh server gets the database, its schema and both logins");
    // Logins belong to the server and not to the database, so a new database name alone would not
    // make the server fresh.
    peer.dropLogins();
    const ApplyRun run = apply(machine, install, settings);
    EXPECT_EQ(run.pageAfter, kFinishedPage);
    EXPECT_EQ(errorLines(run.errorLog), 0) << run.errorLog.toStdString();
    EXPECT_FALSE(run.errorLog.contains(kSvcPassword)) << "password logged";
    EXPECT_FALSE(run.errorLog.contains(kWebPassword)) << "password logged";
    EXPECT_TRUE(canLogIn(peer.connectionString(dbName, "corvane_svc", kSvcPassword)));
    EXPECT_TRUE(canLogIn(peer.connectionString(dbName, "corvane_web", kWebPassword)));
    EXPECT_NE(versionRows().find('1'), std::string::npos) << versionRows();
    if (peer.dbType == 6) {
      EXPECT_EQ(peer.query(dbName, "SELECT extname FROM pg_extension WHERE extname='citext'"),
                "citext\n");
      // The two answers are joined as text: "true" for the service login, which may insert, and
      // "false" for the web login, which may not, give "truefalse".
      EXPECT_EQ(peer.query(dbName,
                           "SELECT has_table_privilege('corvane_svc','corvane.cvversion','INSERT')"
                           "::text || has_table_privilege('corvane_web','corvane.cvversion',"
                           "'INSERT')::text"),
                "truefalse\n");
    }
  }
  {
    SCOPED_TRACE("a second run adds only a version row");
    // Taken before the run, since the comparison below needs the state that the first run left.
    // For MariaDB it stays empty and is not compared.
    const std::string before =
        peer.dbType == 6 ? PostgresServer::get()->catalogue(dbName) : std::string();
    const ApplyRun run = apply(machine, install, settings);
    EXPECT_EQ(run.pageAfter, kFinishedPage);
    EXPECT_EQ(errorLines(run.errorLog), 0) << run.errorLog.toStdString();
    EXPECT_NE(versionRows().find('2'), std::string::npos) << versionRows();
    if (peer.dbType == 6) {
      EXPECT_EQ(PostgresServer::get()->catalogue(dbName), before);
    }
  }
  {
    SCOPED_TRACE("only the web login exists: it keeps its password");
    peer.createWebLoginOnly();
    // A new database beside the existing web login. The service login was dropped along with the
    // old web login, so this run has to create it again and gives it the new password.
    const std::string other = dbName + "_web";
    const ApplyRun run = apply(
        machine, install, [&](SetupSession& s) { databaseSettings(s, peer, other, peer.port); });
    EXPECT_EQ(run.pageAfter, kFinishedPage);
    EXPECT_EQ(errorLines(run.errorLog), 0) << run.errorLog.toStdString();
    EXPECT_TRUE(canLogIn(peer.connectionString(other, "corvane_svc", kSvcPassword)));
    EXPECT_TRUE(canLogIn(peer.connectionString(other, "corvane_web", "web-old")));
    // The counterpart of the check above: the configured password must not have replaced
    // "web-old".
    EXPECT_FALSE(canLogIn(peer.connectionString(other, "corvane_web", kWebPassword)));
  }
  {
    SCOPED_TRACE("a server that is down");
    const int closed = testsupport::freePort();
    const ApplyRun run = apply(machine, install,
                               [&](SetupSession& s) { databaseSettings(s, peer, dbName, closed); });
    // A server that cannot be reached does not hold the wizard back; it goes on to the finish page
    // with the error noted. A missing schema file, in the next case, keeps it on the apply page.
    EXPECT_EQ(run.pageAfter, kFinishedPage);
    // One line of the database step; the loader's own report follows it.
    EXPECT_EQ(errorLines(run.errorLog), 2) << run.errorLog.toStdString();
    EXPECT_EQ(run.errorLog.count(QStringLiteral("][Connect to database][")), 1)
        << run.errorLog.toStdString();
    EXPECT_TRUE(machine.session().getErrorOccurred());
  }
  {
    SCOPED_TRACE("no schema file");
    // The machine's prompts gather messages over its runs, so they are emptied for the count below
    // to cover this run alone.
    machine.prompts().messages.clear();
    const ApplyRun run =
        apply(machine, installWithSchema(machine.root() / "bare", false), settings);
    EXPECT_EQ(run.pageAfter, kApplySettingsPage);
    EXPECT_EQ(errorLines(run.errorLog), 1) << run.errorLog.toStdString();
    // Must stop the test on failure, because the next lines read the first message.
    ASSERT_EQ(machine.prompts().messages.size(), 1u) << machine.prompts().describe();
    EXPECT_EQ(machine.prompts().messages[0].title, "Unable to open schema file");
    EXPECT_TRUE(machine.prompts().messages[0].text.contains("bare/install/schema.xml"));
    // The page stays open, so the user needs to be able to go back, try again or cancel.
    for (auto which : {QWizard::BackButton, QWizard::NextButton, QWizard::CancelButton}) {
      EXPECT_TRUE(run.wizard->button(which)->isEnabled()) << which;
    }
  }
  // The server is shared with other tests and the logins would outlast this one.
  peer.dropLogins();
}

// A server that accepts the connection and never answers: the steps that connect give up after
// the time-out and say so, while the GUI thread's timers run.
TEST(ApplyDatabase, SilentServerEndsTheStepsThatConnect) {
  wiztest::WizardMachine machine;
  const auto wizard = machine.makeWizard();
  testsupport::SilentListener silent;
  const SecretText connection(
      QStringLiteral("driver={PostgreSQL Unicode};server=127.0.0.1;port=%1;database=corvane;"
                     "uid=postgres;pwd=secret;")
          .arg(silent.port()));
  OdbcDatabaseProvisioner provisioner(machine.session());
  // Both steps are given the same silent server, and each waits out its own time limit, so the
  // test takes about half a minute.
  const std::function<StepStatus()> steps[] = {
      [&] { return provisioner.createDatabaseAndLogins(machine.session().choices(), connection); },
      [&] { return provisioner.setSchemaVersion(connection); },
  };
  for (const auto& step : steps) {
    // A tick counts only while the step is running; one that arrives after its return proves
    // nothing. hasTicked keeps its value once set.
    bool isRunning = true;
    bool hasTicked = false;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { hasTicked = hasTicked || isRunning; });
    // At 50 ms the timer could fire some 300 times in the 15 seconds; one tick is enough to show
    // that the event loop ran.
    ticker.start(50);
    const StepStatus status = step();
    isRunning = false;
    EXPECT_TRUE(hasTicked) << "no timer fired while the step waited";
    EXPECT_TRUE(status.reason.contains("The database server did not answer within 15 seconds"))
        << status.reason.toStdString();
  }
}

TEST(ApplyDatabase, PreparesAPostgresServer) {
  PostgresServer* pg = PostgresServer::get();
  // Without the server program the test is skipped with the reason, not failed.
  if (pg == nullptr) GTEST_SKIP() << PostgresServer::skipReason();
  runTable(postgresPeer(*pg));
}

TEST(ApplyDatabase, PreparesAMariaDbServer) {
  MariaDbServer* my = MariaDbServer::get();
  if (my == nullptr) GTEST_SKIP() << MariaDbServer::skipReason();
  runTable(mariaPeer(*my));
}

// Two actions on one server, one on another; the administrator is asked once per server.
TEST(ApplyDatabase, UpdatesTheConfiguredDatabasesAskingOncePerServer) {
  PostgresServer* pg = PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << PostgresServer::skipReason();
  MariaDbServer* my = MariaDbServer::get();
  if (my == nullptr) GTEST_SKIP() << MariaDbServer::skipReason();
  wiztest::WizardMachine machine;
  wiztest::installStandIn("Corvane", NOTIFY_TEST_SERVICE_PATH, true);
  const fs::path install = installWithSchema(machine.root(), true);
  const std::string first = pg->createDatabase("cvupdate");
  const std::string second = pg->createDatabase("cvupdate");
  pg->prepareProductDatabase(first);
  pg->prepareProductDatabase(second);
  // Unlike the two PostgreSQL databases, this one is left without product tables, so the count of
  // 0 near the end shows that the update did not touch it.
  const std::string maria = my->createDatabase("cvupdate");
  auto addAction = [&](const std::string& name, const std::string& connection,
                       const std::string& prefix) {
    machine.addDatabaseAction(name, connection);
    machine.registry().setString("Software\\brellix\\Corvane\\Targets\\" + name, "ODBC_TablePrefix",
                                 prefix);
  };
  addAction("Events A", pg->connectionString(first, "corvane_svc", "svc_pw"), "corvane");
  addAction("Events B", pg->connectionString(second, "corvane_svc", "svc_pw"), "corvane");
  addAction("Events C", my->connectionString(maria, "corvane_svc", "svc_pw"), "");
  // A prefix that is not a plain name never reaches the version row's statement.
  addAction("Events D", pg->connectionString(second, "corvane_svc", "svc_pw"), "corvane;x");

  std::vector<std::string> asked;
  int postgresTries = 0;
  // Plays the administrator: refuses the MariaDB login, and for PostgreSQL gives a wrong password
  // first and the right one after that.
  machine.prompts().dialogHandler = [&](QDialog& dialog) {
    const QString server = dialog.findChild<QLineEdit*>("databaseServer")->text();
    const QString user = dialog.findChild<QLineEdit*>("username")->text();
    asked.push_back(server.toStdString() + " " + user.toStdString());
    // The server text ends in its port, which tells the two servers apart. Returning here also
    // keeps this dialog out of postgresTries.
    if (server.endsWith(QString::number(my->port()))) return int(QDialog::Rejected);
    auto* password = dialog.findChild<QLineEdit*>("password");
    // The first answer is wrong, so the same dialog must come again.
    const bool firstTry = ++postgresTries == 1;
    password->setText(firstTry ? QStringLiteral("wrong")
                               : QString::fromStdString(pg->adminPassword()));
    return int(QDialog::Accepted);
  };
  // The false keeps the Targets key; a fresh run would delete the four actions just added.
  const ApplyRun run = apply(
      machine, install, [](SetupSession& s) { s.setDatabaseEnabled(true); }, false);

  const std::string pgKey = "127.0.0.1:" + std::to_string(pg->port());
  const std::string myKey = "127.0.0.1:" + std::to_string(my->port());
  // One question per server, in the order of the server texts.
  std::vector<std::string> expected = {pgKey + " postgres", pgKey + " postgres"};
  expected.insert(myKey < pgKey ? expected.begin() : expected.end(), myKey + " root");
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(machine.prompts().messages.size(), 1u) << machine.prompts().describe();
  EXPECT_EQ(run.pageAfter, kFinishedPage);
  for (const auto& database : {first, second}) {
    // The second database is named by both Events B and Events D, yet it gets a single row because
    // the prefix of Events D is refused.
    EXPECT_EQ(pg->psql(database, "SELECT count(*) FROM corvane.cvversion"), "1\n") << database;
    EXPECT_EQ(pg->psql(database,
                       "SELECT count(*) FROM information_schema.tables WHERE "
                       "table_schema='corvane' AND table_name='computers'"),
              "1\n")
        << database;
  }
  // Without the administrator's login the third database could not be reached.
  EXPECT_EQ(
      my->sql("SELECT count(*) FROM information_schema.tables WHERE table_schema='" + maria + "';"),
      "0\n");
  EXPECT_TRUE(machine.session().getErrorOccurred());
  // The loader refuses the prefix, and without a schema no version row is written for it.
  EXPECT_TRUE(run.errorLog.contains("Invalid table prefix \"corvane;x.\""))
      << run.errorLog.toStdString();
  const ApplyStep* update = wiztest::page<ApplySettingsPage>(*run.wizard, kApplySettingsPage)
                                ->lastReport()
                                .find(step::kUpdateDatabases);
  // Stops the test before the pointer is used.
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->state, ApplyStep::State::Failed);
  // The reason names the action that failed and leaves out Events A, which was updated.
  EXPECT_TRUE(update->reason.contains("Events D: ")) << update->reason.toStdString();
  EXPECT_FALSE(update->reason.contains("Events A")) << update->reason.toStdString();
  EXPECT_FALSE(run.errorLog.contains(QString::fromStdString(pg->adminPassword())));
}

}  // namespace
