/*
 * Drives the wizard's database pages through their widgets and checks three results: the page the
 * wizard lands on, the prompts recorded by the test machine, and the values left in the session.
 * The fixture walks a new wizard to the server selection, and its tests choose a server, fill in
 * its page and press Next. A failed connection must keep the page and raise a prompt, while a good
 * one leads on to the database users. Recorded prompts stay until a test clears them, which
 * matters before a second failure is checked.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "configassistant/database_server_pages.h"
#include "configassistant/tests/wizard_test_support.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/database_servers.h"
#include "testsupport/manager_tripwire.h"
#include "testsupport/run_program.h"
#include "testsupport/silent_listener.h"

namespace {

using namespace brellix::wizard;
using wiztest::child;
using wiztest::typeInto;

// Compared exactly with a prompt's title; the cause of the failure is looked for in the prompt's
// text instead.
constexpr char kConnectFailed[] = "Unable to connect to database server";

// Walks a shown wizard with an e-mail action to the server selection (database on).
void walkToServerSelection(cv_setup& wizard) {
  // The assertions here return from this helper only, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  wiztest::pressNext(wizard);
  ASSERT_EQ(wizard.currentId(), kDbEnablePage);
  // The box is looked up on the current page, so the page check above has to pass first.
  child<QCheckBox>(wizard.currentPage(), "dbCheckBox")->setChecked(true);
  wiztest::pressNext(wizard);
  ASSERT_EQ(wizard.currentId(), kDbServerSelectionPage);
}

// Walks a fresh wizard to a server page (e-mail pages skipped, database on).
class DatabasePages : public ::testing::Test {
 protected:
  // The action must exist before the wizard starts: the walk counts on a single Next reaching the
  // database question.
  void SetUp() override {
    machine_.addEmailAction("Mail");
    wizard_ = machine_.makeWizard();
    wizard_->show();
    // A fatal failure in SetUp keeps the test body from running, so no test starts on the wrong
    // page.
    ASSERT_NO_FATAL_FAILURE(walkToServerSelection(*wizard_));
  }

  // Needs the server selection to be the current page. A wrong target is reported with EXPECT,
  // since ASSERT cannot be used in a function that returns a value; the caller then gets whichever
  // page is current.
  QWizardPage* choose(const char* radio, int pageId) {
    child<QRadioButton>(wizard_->currentPage(), radio)->setChecked(true);
    wiztest::pressNext(*wizard_);
    EXPECT_EQ(wizard_->currentId(), pageId);
    return wizard_->currentPage();
  }

  // Leaves the SSL box alone and does not press Next, so a test can change a single field
  // afterwards and try again on the same page.
  void fill(QWizardPage* page, const QString& server, int port, const QString& database,
            const QString& user, const QString& password) {
    typeInto(child<QLineEdit>(page, "serverLineEdit"), server);
    typeInto(child<QLineEdit>(page, "portLineEdit"), QString::number(port));
    typeInto(child<QLineEdit>(page, "databaseLineEdit"), database);
    typeInto(child<QLineEdit>(page, "userLineEdit"), user);
    typeInto(child<QLineEdit>(page, "passwordLineEdit"), password);
  }

  // Members are destroyed in reverse order, so the wizard goes first, while the machine it was
  // made from still exists.
  wiztest::WizardMachine machine_;
  std::unique_ptr<cv_setup> wizard_;
};

// The server selection page asks whether the built-in database service is installed; with no
// manager running (the systemd unit stopped) that question must not start one.
TEST(DatabaseSelection, ReadsTheBuiltInServiceBesideNoManagerAndStartsNone) {
  for (const bool isInstalled : {false, true}) {
    SCOPED_TRACE(isInstalled ? "installed" : "not installed");
    wiztest::WizardMachine machine;
    machine.addEmailAction("Mail");
    if (isInstalled) {
      machine.installService("corvanedatabase");
      // The manager is ended before the tripwire is set, so the page has to find the installed
      // service with no manager running.
      platform::Status ended =
          platform::services::ServiceManagerClient::shutdownManager(machine.root());
      ASSERT_TRUE(ended) << ended.toString();
    }
    // Set before the wizard is made, so that its construction and the walk are watched as well as
    // the page itself.
    testsupport::ManagerTripwire tripwire;
    auto wizard = machine.makeWizard();
    wizard->show();
    ASSERT_NO_FATAL_FAILURE(walkToServerSelection(*wizard));
    // One check serves both passes: the note must start with "Built-In" when the service is
    // installed and must not when it isn't.
    EXPECT_EQ(
        child<QLabel>(wizard->currentPage(), "serverNotesLabel")->text().startsWith("Built-In"),
        isInstalled);
    EXPECT_FALSE(tripwire.isTripped()) << "the page started a service manager";
  }
}

TEST_F(DatabasePages, PostgreSqlPageTestsTheAdministratorAndFindsLoginsAndDatabase) {
  auto* pg = dbtest::PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << dbtest::PostgresServer::skipReason();
  // The page is later expected to find the logins and the database, so both are prepared before it
  // connects.
  const std::string database = pg->createDatabase("cvwizard");
  pg->prepareProductDatabase(database);
  QWizardPage* page = choose("postgreSQLRadioButton", kDbPostgreSqlPage);

  fill(page, "127.0.0.1", pg->port(), QString::fromStdString(database), "postgres", "wrong");
  wiztest::pressNext(*wizard_);
  EXPECT_EQ(wizard_->currentId(), kDbPostgreSqlPage) << "a refused login keeps the page";
  // Fatal, because the lines below read the first message.
  ASSERT_EQ(machine_.prompts().messages.size(), 1u);
  EXPECT_EQ(machine_.prompts().messages[0].title, kConnectFailed);
  EXPECT_TRUE(machine_.prompts().messages[0].text.contains("password authentication failed"))
      << machine_.prompts().describe();
  // The password typed was the word "wrong" itself, so finding it in the text would mean the
  // prompt repeats the password.
  EXPECT_FALSE(machine_.prompts().messages[0].text.contains("wrong")) << "password in the text";

  // Only the password is typed again; the other fields keep their text after a refusal.
  typeInto(child<QLineEdit>(page, "passwordLineEdit"), QString::fromStdString(pg->adminPassword()));
  wiztest::pressNext(*wizard_);
  ASSERT_EQ(wizard_->currentId(), kDbUsersPage) << machine_.prompts().describe();
  EXPECT_TRUE(machine_.session().getProductLoginsExist());
  EXPECT_TRUE(machine_.session().getDatabaseExists());
  EXPECT_EQ(machine_.session().getDbSchema(), "corvane");
  // The PostgreSQL page leaves 6 here, where the MySQL page's test expects 3.
  EXPECT_EQ(machine_.session().getDbType(), 6);

  // Both logins exist: the page asks for their passwords and tries each before going on.
  QWizardPage* users = wizard_->currentPage();
  // isVisibleTo asks about the field relative to its page, so the answer does not depend on the
  // window being shown.
  EXPECT_FALSE(child<QLineEdit>(users, "pwdServiceConfirmation")->isVisibleTo(users));
  EXPECT_EQ(child<QLabel>(users, "description")->text(),
            "Please specify the password for the database users:");
  // The service password is right and the web password wrong, so the refusal has to come from
  // trying the second login too.
  typeInto(child<QLineEdit>(users, "pwdService"), "svc_pw");
  typeInto(child<QLineEdit>(users, "pwdWeb"), "not-web-pw");
  // The administrator's refusal above had the same title; left in the list, it would satisfy the
  // check below by itself.
  machine_.prompts().messages.clear();
  wiztest::pressNext(*wizard_);
  EXPECT_EQ(wizard_->currentId(), kDbUsersPage);
  EXPECT_TRUE(machine_.prompts().hasMessage(kConnectFailed)) << machine_.prompts().describe();
  typeInto(child<QLineEdit>(users, "pwdWeb"), "web_pw");
  wiztest::pressNext(*wizard_);
  EXPECT_EQ(wizard_->currentId(), kDbPurgePage) << machine_.prompts().describe();
}

// A server that accepts the connection and never answers: each page's connection test gives up
// after the time-out, says so, and keeps the page; the wizard's timers run meanwhile.
TEST_F(DatabasePages, SilentServerEndsTheConnectionTestWhileTheWizardRuns) {
  testsupport::SilentListener silent;
  struct Case {
    const char* radio;
    int page;
  };
  // PostgreSQL's driver, and MariaDB's for the MySQL page.
  const Case cases[] = {{"postgreSQLRadioButton", kDbPostgreSqlPage},
                        {"mySqlRadioButton", kDbMySqlPage}};
  // Each pass begins at the server selection, which is why the loop body ends by going back to it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radio);
    QWizardPage* page = choose(c.radio, c.page);
    fill(page, "127.0.0.1", silent.port(), "Corvane", "admin", "secret");
    // The first pass leaves its prompt behind, which would spoil the count of one and keep
    // hasTicked false in the second.
    machine_.prompts().messages.clear();
    bool isPressing = false;
    bool hasTicked = false;
    QTimer ticker;
    // The flags are captured by reference and declared before the timer, so they outlive it.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      // Before the failure is reported: the connect is still waiting.
      if (isPressing && machine_.prompts().messages.empty()) hasTicked = true;
    });
    // At 50 ms a wait of 15 seconds leaves room for some 300 ticks, and one is enough; a blocked
    // event loop would give none.
    ticker.start(50);
    isPressing = true;
    wiztest::pressNext(*wizard_);
    isPressing = false;
    EXPECT_TRUE(hasTicked) << "no timer fired while the connection test waited";
    EXPECT_EQ(wizard_->currentId(), c.page);
    ASSERT_EQ(machine_.prompts().messages.size(), 1u) << machine_.prompts().describe();
    EXPECT_EQ(machine_.prompts().messages[0].title, kConnectFailed);
    // The match stops after 08, leaving the rest of the error code free to differ between the two
    // drivers.
    EXPECT_TRUE(machine_.prompts().messages[0].text.startsWith(
        "The database server did not answer within 15 seconds: OdbcError[08"))
        << machine_.prompts().describe();
    wizard_->back();
    ASSERT_EQ(wizard_->currentId(), kDbServerSelectionPage);
  }
}

// Runs a command, failing the test when it fails.
void run(const std::vector<std::string>& argv) {
  const auto result = dbtest::runCommand(argv);
  ASSERT_EQ(result.exitCode, 0) << argv[0] << ": " << result.output;
}

// Strips the newline that psql output ends with, so "/data\n" becomes "/data" and can be used as a
// path. Leading blanks stay, and a text of blanks and newlines alone becomes empty.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST_F(DatabasePages, PostgreSqlPageUsesSslWhenAsked) {
  auto* pg = dbtest::PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << dbtest::PostgresServer::skipReason();
  // The server takes connections over TCP only with SSL for this test.
  const std::filesystem::path data = trimmed(pg->psql("postgres", "SHOW data_directory"));
  const std::filesystem::path hba = trimmed(pg->psql("postgres", "SHOW hba_file"));
  // Makes a self-signed certificate inside the data directory. With -nodes the key is not
  // encrypted, so the server can load it without asking for a passphrase.
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=127.0.0.1", "-keyout", (data / "wizard.key").string(), "-out",
       (data / "wizard.crt").string()});
  // The server runs as postgres and has to be able to read both files.
  run({"chown", "postgres:postgres", (data / "wizard.key").string(),
       (data / "wizard.crt").string()});
  // PostgreSQL refuses a private key of its own user that group or others can access.
  run({"chmod", "600", (data / "wizard.key").string()});
  std::string original;
  {
    // The old rules are read whole before the file is overwritten below; the block closes the
    // stream first.
    std::ifstream in(hba);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(hba) << "local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\n";
  // A relative name is resolved against the data directory, where the files were made.
  pg->psql("postgres", "ALTER SYSTEM SET ssl_cert_file = 'wizard.crt'");
  pg->psql("postgres", "ALTER SYSTEM SET ssl_key_file = 'wizard.key'");
  pg->psql("postgres", "ALTER SYSTEM SET ssl = on");
  pg->psql("postgres", "SELECT pg_reload_conf()");
  // The destructor puts the rules back on every way out, a failed ASSERT included, because other
  // tests get their server from the same get(). The file and setting are restored first, as the
  // reload is what applies them.
  struct Restore {
    dbtest::PostgresServer* pg;
    std::filesystem::path hba;
    std::string text;
    ~Restore() {
      std::ofstream(hba) << text;
      pg->psql("postgres", "ALTER SYSTEM RESET ssl");
      pg->psql("postgres", "SELECT pg_reload_conf()");
    }
  } restore{pg, hba, original};

  QWizardPage* page = choose("postgreSQLRadioButton", kDbPostgreSqlPage);
  fill(page, "127.0.0.1", pg->port(), "postgres", "postgres",
       QString::fromStdString(pg->adminPassword()));
  // The password is right and the box still clear, so the refusal comes from the missing
  // encryption.
  wiztest::pressNext(*wizard_);
  EXPECT_EQ(wizard_->currentId(), kDbPostgreSqlPage) << "refused without SSL";
  EXPECT_TRUE(machine_.prompts().hasMessage(kConnectFailed)) << machine_.prompts().describe();
  EXPECT_FALSE(machine_.session().getDbSsl());

  child<QCheckBox>(page, "SSLCheckBox")->setChecked(true);
  wiztest::pressNext(*wizard_);
  EXPECT_EQ(wizard_->currentId(), kDbUsersPage) << machine_.prompts().describe();
  EXPECT_TRUE(machine_.session().getDbSsl());
  // With sslmode=require the connection is encrypted without the need for a known authority, so
  // the self-signed certificate will do.
  EXPECT_TRUE(machine_.session().getAdminConnectionString().contains("sslmode=require"));
}

TEST_F(DatabasePages, MySqlPageConnectsToMariaDb) {
  auto* maria = dbtest::MariaDbServer::get();
  if (maria == nullptr) GTEST_SKIP() << dbtest::MariaDbServer::skipReason();
  QWizardPage* page = choose("mySqlRadioButton", kDbMySqlPage);
  // The page's own defaults have to be read before fill types over them.
  EXPECT_EQ(child<QLineEdit>(page, "userLineEdit")->text(), "root");
  EXPECT_EQ(child<QLineEdit>(page, "portLineEdit")->text(), "3306");
  fill(page, "127.0.0.1", maria->port(), "Corvane", "root", "bad");
  wiztest::pressNext(*wizard_);
  EXPECT_EQ(wizard_->currentId(), kDbMySqlPage);
  EXPECT_TRUE(machine_.prompts().hasMessage(kConnectFailed)) << machine_.prompts().describe();

  typeInto(child<QLineEdit>(page, "passwordLineEdit"),
           QString::fromStdString(maria->adminPassword()));
  wiztest::pressNext(*wizard_);
  EXPECT_EQ(wizard_->currentId(), kDbUsersPage) << machine_.prompts().describe();
  EXPECT_EQ(machine_.session().getDbType(), 3);
  // No product logins were prepared on this server, in contrast to the PostgreSQL test.
  EXPECT_FALSE(machine_.session().getProductLoginsExist());
}

// The ODBC driver manager keeps the driver list it read first for the life of the process, so
// this runs in a process of its own: the test program started again for this test alone.
TEST_F(DatabasePages, MySqlPageNamesTheDriverPackageWhenNoDriverIsRegistered) {
  // The first run only sets the variable, starts the program again and judges its output; the
  // second run finds the variable set and goes on to the test proper.
  if (std::getenv("CORVANE_WIZARD_TEST_ALONE") == nullptr) {
    testsupport::ScopedEnv alone("CORVANE_WIZARD_TEST_ALONE", "1");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto result = testsupport::runProgram(
        {"/proc/self/exe",
         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // An exit code of 0 is not enough: a filter that matches nothing, or a skipped test, also ends
    // with 0 but without one passed test.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    return;
  }
  // The list names a PostgreSQL driver only, so it is readable and not empty, yet has nothing for
  // MySQL.
  testsupport::TempDir odbc("corvane-odbc-empty");
  std::ofstream(odbc.path() / "odbcinst.ini") << "[PostgreSQL Unicode]\nDriver=psqlodbcw.so\n";
  // unixODBC looks for odbcinst.ini in this directory, so it must be set before the driver
  // question below makes it read the list.
  testsupport::ScopedEnv sysIni("ODBCSYSINI", odbc.str());
  EXPECT_FALSE(DBMySql::isMySqlDriverInstalled());
  QWizardPage* page = choose("mySqlRadioButton", kDbMySqlPage);
  fill(page, "127.0.0.1", 3306, "Corvane", "root", "pw");
  wiztest::pressNext(*wizard_);
  EXPECT_EQ(wizard_->currentId(), kDbMySqlPage);
  ASSERT_FALSE(machine_.prompts().messages.empty());
  // The package must be named in the first prompt, ahead of any other.
  EXPECT_TRUE(machine_.prompts().messages[0].text.contains("odbc-mariadb"))
      << machine_.prompts().describe();
  EXPECT_TRUE(machine_.prompts().hasMessage(kConnectFailed)) << "the connection test decides";
}

}  // namespace
