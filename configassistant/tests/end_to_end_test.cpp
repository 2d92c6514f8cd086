/*
 * Runs the whole wizard with every feature switched on, then checks what it left behind: the
 * database schema, the connection strings, the web reports' file, the services and the logs. The
 * test starts itself again inside a network namespace, and only that child does the work. It
 * prepares an installation in a temporary machine, fills in and leaves one page after another, and
 * closes the wizard before most of the checks. Some of these depend on order, since the statements
 * that try out the logins write to a table whose rows are counted first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "configassistant/apply_settings_page.h"
#include "configassistant/tests/wizard_test_support.h"
#include "database/database_odbc.h"
#include "database/query_manager.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "foundation/service_control.h"
#include "platform/services/image_path.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/child_process.h"
#include "testsupport/database_servers.h"
#include "testsupport/net_namespace.h"

namespace {

using namespace brellix::wizard;
using wiztest::child;
using wiztest::typeInto;
namespace fs = std::filesystem;

// The quote would end an SQL literal and the semicolon would split a connection string, so both
// passwords fail to work wherever one is inserted without quoting.
constexpr char kSvcPassword[] = "s'vc;pw1";
constexpr char kWebPassword[] = "w;eb'pw2";
constexpr char kSmtpPassword[] = "smtp-secret";

// Gives an empty string for a file that cannot be opened, so a caller that expects content has to
// check for it.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

#ifdef CORVANE_HB_SVC_PATH
constexpr const char* kHeartbeatProgram = CORVANE_HB_SVC_PATH;
#else
// The heartbeat monitor is not built yet: the readiness test service stands in for it.
constexpr const char* kHeartbeatProgram = NOTIFY_TEST_SERVICE_PATH;
#endif

// Runs one statement as the login of `connectionString`; true when it succeeded.
bool runAs(const std::string& connectionString, const std::string& sql) {
  brellix::sql::DatabaseOdbc database;
  database.setConnection(connectionString);
  // A failed login is recorded as a test failure in its own right, so a caller that expects false
  // for a refused statement cannot pass because the login failed.
  if (!database.connect()) {
    ADD_FAILURE() << "cannot connect: " << database.getLastError();
    return false;
  }
  auto query = database.createQueryManager();
  query->setQuery({}, brellix::sql::QueryType::RawSql);
  query->setSqlText(sql);
  const bool ran = query->run(true, -1);
  // The query is closed and released before the connection it was made from.
  query->close();
  query.reset();
  database.disconnect(false);
  return ran;
}

// Fills each page as a user would.
void completePage(QWizard& wizard, int id, dbtest::PostgresServer& pg) {
  QWizardPage* page = wizard.page(id);
  switch (id) {
    case kSmtpEnablePage:
      child<QCheckBox>(page, "smtpEnableCheckBox")->setChecked(true);
      break;
    case kSmtpServerPage:
      typeInto(child<QLineEdit>(page, "serverLineEdit"), "mail.example.invalid");
      typeInto(child<QLineEdit>(page, "usernameLineEdit"), "mailer");
      typeInto(child<QLineEdit>(page, "passwordLineEdit"), kSmtpPassword);
      break;
    case kSmtpSenderPage:
      typeInto(child<QLineEdit>(page, "recipients"), "ops@example.invalid");
      break;
    case kDbEnablePage:
      child<QCheckBox>(page, "dbCheckBox")->setChecked(true);
      break;
    case kDbServerSelectionPage:
      child<QRadioButton>(page, "postgreSQLRadioButton")->setChecked(true);
      break;
    // The user and database fields keep the page's defaults; the checks afterwards look in the
    // database "Corvane".
    case kDbPostgreSqlPage:
      typeInto(child<QLineEdit>(page, "serverLineEdit"), "127.0.0.1");
      typeInto(child<QLineEdit>(page, "portLineEdit"), QString::number(pg.port()));
      typeInto(child<QLineEdit>(page, "passwordLineEdit"),
               QString::fromStdString(pg.adminPassword()));
      break;
    // The logins are new here, so both confirmations are filled in as well.
    case kDbUsersPage:
      typeInto(child<QLineEdit>(page, "pwdService"), kSvcPassword);
      typeInto(child<QLineEdit>(page, "pwdServiceConfirmation"), kSvcPassword);
      typeInto(child<QLineEdit>(page, "pwdWeb"), kWebPassword);
      typeInto(child<QLineEdit>(page, "pwdWebConfirmation"), kWebPassword);
      break;
    case kDbPurgePage:
      child<QCheckBox>(page, "enablePurge")->setChecked(true);
      break;
    case kHeartbeatEnablePage:
      child<QCheckBox>(page, "hbCheckBox")->setChecked(true);
      break;
    case kHeartbeatUserPage:
      child<QRadioButton>(page, "radioUseSystemAccount")->setChecked(true);
      break;
    case kNetworkServicesPage:
      child<QCheckBox>(page, "networkServicesEnabledCheckBox")->setChecked(true);
      break;
    // A page without a case is left as it opens, and Next is pressed on its defaults.
    default:
      break;
  }
}

// The whole wizard, unattended, from the first page to Finish. The network services listen on
// the privileged syslog and trap ports, so the test runs in a network namespace of its own.
TEST(EndToEnd, SetsUpTheAgentDatabaseAndServicesFromTheFirstPage) {
  // The parent ends in this block: it skips when namespaces are not available, or else reports the
  // child's exit code and output.
  if (!testsupport::isNamespaceChild()) {
    if (const std::string why = testsupport::namespaceSupport(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    testsupport::NetNamespace ns;
    // The name is the child's test filter, so it must change whenever the test is renamed.
    const auto result =
        ns.runSelf("EndToEnd.SetsUpTheAgentDatabaseAndServicesFromTheFirstPage",
                   {"QT_QPA_PLATFORM=offscreen", "CORVANE_SCREENSHOT_DIR=" CORVANE_SCREENSHOT_DIR});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    if (std::getenv("CORVANE_SHOW_CHILD") != nullptr) std::cout << result.output;
    return;
  }
  dbtest::PostgresServer* pg = dbtest::PostgresServer::get();
  // Fatal instead of a skip: a skipped child would exit with 0, and the parent would count that as
  // a pass.
  ASSERT_NE(pg, nullptr) << dbtest::PostgresServer::skipReason();

  wiztest::WizardMachine machine;
  const fs::path install = machine.root() / "install";
  fs::create_directories(install / "resources");
  fs::copy_file(fs::path(dbtest::testDataDir()) / "schema.xml", install / "schema.xml");
  fs::copy_file(
      fs::path(CORVANE_WIZARD_TEST_DATA) / "install/resources/cv_database_consolidation.reg",
      install / "resources/cv_database_consolidation.reg");
  const fs::path web = machine.root() / "web";
  fs::create_directories(web / "conf");
  // These entries point to the folders made above, and must be set before the wizard is made.
  machine.registry().setString("Software\\brellix\\Corvane", "installdir", install.string());
  machine.registry().setString("Software\\brellix\\Corvane Web Reports", "Location", web.string());
  // Planted so that its removal can be checked once the wizard is gone.
  machine.registry().setString(brellix::constants::kStagingKey, "postgresql_datadir", "/srv/pg");
  machine.registry().createKey("Software\\brellix\\Corvane\\EmbeddedScripts");
  machine.registry().createKey("Software\\brellix\\Corvane\\Filtergroups\\Default Group");
  ASSERT_TRUE(brellix::paths::createProductFolders());
  // The link names matter as much as their targets: the services are later expected to be
  // registered under these paths.
  fs::create_symlink(CV_NETWORK_SVC_PATH, brellix::paths::productFolder() / "cv_network_svc");
  fs::create_symlink(kHeartbeatProgram, brellix::paths::productFolder() / "corvane_hb_svc");
  // The agent and its web reports lie outside this system: stand-ins, stopped.
  wiztest::installStandIn("Corvane", NOTIFY_TEST_SERVICE_PATH, false);
  wiztest::installStandIn("CorvaneWebReports", NOTIFY_TEST_SERVICE_PATH, false);

  {
    // The block ends the wizard's life before the checks below, one of which needs the window
    // gone.
    auto wizard = machine.makeWizard();
    wizard->show();
    std::vector<int> route = {wizard->currentId()};
    // Two guards keep this from running forever: the assertion stops at a page that Next does not
    // leave, and the limit of 20 stops a route that goes round in circles.
    while (route.back() != kApplySettingsPage && route.size() < 20) {
      completePage(*wizard, route.back(), *pg);
      wiztest::pressNext(*wizard);
      ASSERT_NE(wizard->currentId(), route.back())
          << "stuck on page " << route.back() << " " << machine.prompts().describe();
      route.push_back(wizard->currentId());
    }
    // The numbers 6, 7 and 9 are missing because these choices do not lead to those pages; picking
    // PostgreSQL goes from 5 to 8.
    EXPECT_EQ(route, (std::vector<int>{0, 1, 2, 3, 4, 5, 8, 10, 11, 12, 13, 14, 15}));
    // Must be set before the next press, which applies the settings and starts the services.
    wiztest::page<ApplySettingsPage>(*wizard, kApplySettingsPage)->setServiceStartTimeout(30);
    wiztest::pressNext(*wizard);
    ASSERT_EQ(wizard->currentId(), kFinishedPage) << machine.session().getErrorLog().toStdString();
    QWizardPage* finish = wizard->currentPage();
    EXPECT_FALSE(machine.session().getErrorOccurred())
        << machine.session().getErrorLog().toStdString();
    EXPECT_EQ(child<QLabel>(finish, "labelResult")->text(),
              "Congratulations, the Corvane setup is now complete and you are ready to use "
              "Corvane.");
    EXPECT_TRUE(child<QCheckBox>(finish, "launchGUI")->isVisible());
    wizard->button(QWizard::FinishButton)->click();
    // Handles events posted by the click while the wizard still exists.
    QCoreApplication::processEvents();
  }

  // The database: the schema as the loader's own test has it, one version row.
  const std::string expected =
      readFile(fs::path(dbtest::testDataDir()) / "schema_postgres.expected");
  EXPECT_EQ(pg->catalogue("Corvane"), expected);
  // Has to come before the INSERT further down, which adds a row to this table. The newline
  // belongs to psql's output.
  EXPECT_EQ(pg->psql("Corvane", "SELECT count(*) FROM corvane.cvversion"), "1\n");

  // The agent's connection string logs in as the agent's login, which may write.
  CRegistry registry;
  char connection[1024] = {};
  ASSERT_TRUE(registry.GetStringValue("Software\\brellix\\Corvane\\Targets\\Primary Database",
                                      "ODBC_ConnectionString", connection, sizeof connection));
  EXPECT_NE(std::string(connection).find("uid=corvane_svc"), std::string::npos) << connection;
  // Uses the stored string exactly as the registry holds it, so the password's quote and semicolon
  // must have survived being written there.
  EXPECT_TRUE(
      runAs(connection, "INSERT INTO corvane.CVVersion (product, build) VALUES ('test', '1')"));

  // The web reports' file: well-formed, private, and its login may only read.
  const fs::path xml = web / "conf" / "configuration.xml";
  // The comparison is exact: reading and writing for the owner, and nothing for group or others.
  EXPECT_EQ(fs::status(xml).permissions() & fs::perms::all, fs::perms(0600));
  const auto lint = testsupport::ChildProcess::run({"xmllint", "--noout", xml.string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err;
  const std::string xmlText = readFile(xml);
  // The password appears unchanged because neither a quote nor a semicolon needs escaping in XML
  // element text.
  EXPECT_NE(xmlText.find(std::string("<dbPassword>") + kWebPassword), std::string::npos) << xmlText;
  // The login itself has to work; only the INSERT may be refused.
  EXPECT_FALSE(runAs(pg->connectionString("Corvane", "corvane_web", kWebPassword),
                     "INSERT INTO corvane.CVVersion (product, build) VALUES ('web', '1')"));

  // The services: both installed from the product folder, on automatic start, running; the
  // agent and the web reports started.
  auto client = platform::services::ServiceManagerClient::connect(machine.root());
  ASSERT_TRUE(client) << client.status().toString();
  // Pairs each service name with its program's name in the product folder.
  for (const auto& [name, program] : std::vector<std::pair<std::string, std::string>>{
           {"CorvaneNetworkServices", "cv_network_svc"},
           {"CorvaneHeartbeatMonitor", "corvane_hb_svc"}}) {
    auto config = client->queryConfig(name);
    ASSERT_TRUE(config) << name;
    // 2 stands for automatic start, and the 4 below for a running service.
    EXPECT_EQ(config->startType, 2u) << name;
    // The expected path is that of the link in the product folder, not of the program it points
    // to.
    EXPECT_EQ(config->imagePath, platform::services::quotedImagePath(
                                     (brellix::paths::productFolder() / program).string()));
    EXPECT_EQ(CServiceControl(name).QueryState(), 4) << name;
  }
  for (const char* name : {"Corvane", "CorvaneWebReports"}) {
    EXPECT_EQ(CServiceControl(name).QueryState(), 4) << name;
  }

  // The window is gone: the staged values with it; no password reached a log.
  char staged[256] = {};
  EXPECT_FALSE(registry.GetStringValue(brellix::constants::kStagingKey, "postgresql_datadir",
                                       staged, sizeof staged));
  const std::string logs =
      readFile(SetupSession::errorLogPath()) + readFile(SetupSession::queryLogPath());
  // Without this, missing or empty logs would pass the search for passwords below.
  EXPECT_FALSE(logs.empty());
  // The administrator's password is searched for too, though it was only typed in to connect.
  for (const std::string& secret : {std::string(kSvcPassword), std::string(kWebPassword),
                                    std::string(kSmtpPassword), pg->adminPassword()}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a password in the logs";
  }
}

}  // namespace
