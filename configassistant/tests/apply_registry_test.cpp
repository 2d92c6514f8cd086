/*
 * Runs the wizard's apply page and compares what it leaves behind, mainly the exported product
 * key, with expected files. The main test is a table: a case prepares the registry, an
 * installation folder and the session, presses through the page, then checks the error log, the
 * purge script and the export. Further tests cover the numbering of packages, the reason reported
 * when the store refuses writes, and a wizard that was aborted or has nothing to do. WizardMachine
 * supplies the registry and the session that the helpers fill, and it has to exist before they are
 * called.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QTextEdit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "configassistant/apply_settings_page.h"
#include "configassistant/package_registry.h"
#include "configassistant/tests/wizard_test_support.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "platform/package_data.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/run_program.h"

namespace {

using namespace brellix::wizard;
namespace fs = std::filesystem;

// Binary mode keeps the CR LF pairs as they are. A file that cannot be opened gives an empty text,
// so a missing expected file shows up as a failed comparison.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The installation folder of one test: the consolidation package's registry file (or the one a
// case writes), no schema file.
fs::path makeInstallDir(const fs::path& root, const std::string& consolidationFile = {}) {
  const fs::path dir = root / "install";
  fs::create_directories(dir / "resources");
  const fs::path file = dir / "resources" / "cv_database_consolidation.reg";
  // An empty text stands for the delivered file, so a case cannot ask for an empty registry file
  // this way. copy_file() throws when the target exists, so `root` has to be new.
  if (consolidationFile.empty()) {
    fs::copy_file(fs::path(CORVANE_WIZARD_TEST_DATA) / "install/resources" / file.filename(), file);
  } else {
    std::ofstream(file) << consolidationFile;
  }
  return dir;
}

// The agent's packages and groups as an installed agent has them.
void addAgentPackages(testsupport::RegistryWriter& registry) {
  const std::string filters = "Software\\brellix\\Corvane\\Packages\\FilterPackages\\";
  for (std::uint32_t id : {0u, 1u, 5u}) {
    const std::string key = filters + "Filter " + std::to_string(id);
    registry.setDword(key, "id", id);
    registry.setDword(key, "order", id);
  }
  registry.setDword(filters + "Email Notification", "global", 0);  // no id: skipped
  const std::string health = "Software\\brellix\\Corvane\\Packages\\HealthPackages\\";
  for (std::uint32_t id : {0u, 1u, 2u}) {
    registry.setDword(health + "Health " + std::to_string(id), "id", id);
    registry.setDword(health + "Health " + std::to_string(id), "order", id);
  }
  const std::string group = "Software\\brellix\\Corvane\\Filtergroups\\Default Group";
  registry.setString(group, "0", "ALPHA");
  registry.setBinary(group, "0_pkg_health", {0});
  registry.setString(group, "1", "BETA");
  registry.setBinary(group, "1_pkg_health", {1, 2});
  // Matches the two entries "0" and "1" set above.
  registry.setDword(group, "total", 2);
  // No script exists yet, so the purge script becomes number 0, which is the one scriptContent()
  // reads.
  registry.setDword("Software\\brellix\\Corvane\\EmbeddedScripts", "Count", 0);
  registry.createKey("Software\\brellix\\Corvane\\Syslog");
}

// The settings of a database on a server that refuses connections (port 1): every registry
// write happens, the database steps fail and the run stops for want of a schema file.
void unreachableDatabase(SetupSession& session, const QString& adminPassword) {
  session.setDatabaseEnabled(true);
  session.setDbType(6);
  session.setDbServer("127.0.0.1");
  session.setDbPort("1");
  session.setDbName("Corvane");
  session.setDbSchema("corvane");
  session.setDbUser("postgres");
  session.setDbPassword(adminPassword);
  session.buildAdminConnectionString();
  session.setAgentDbPassword("svc-pw");
  session.setWebDbPassword("web-pw");
  session.setDbUser("corvane_svc");
  session.setDbPassword("svc-pw");
  session.buildAgentConnectionString();
  session.setDbUser("corvane_web");
  session.setDbPassword("web-pw");
  session.buildWebConnectionString();
}

// Port 587 and SSL differ from the defaults of an e-mail action, 25 and off, so a setting that
// gets lost on the way shows in the export.
void emailOn(SetupSession& session) {
  session.setEmailEnabled(true);
  session.setSmtpServer("mail.example.invalid");
  session.setSmtpPort("587");
  session.setSmtpSsl(true);
  session.setSenderName("Corvane on $HOSTNAME");
  session.setSenderEmail("corvane@example.invalid");
  session.setRecipients("ops@example.invalid");
  session.setSmtpUser("mailer");
  session.setSmtpPassword("smtp-pw");
}

std::string scriptContent() {
  CRegistry registry;
  // Zeroed, so the text is terminated wherever the value ends. The returned string stops at the
  // first NUL, which makes it the first string of the value.
  char buffer[4096] = {};
  std::uint32_t size = sizeof buffer;
  // A result of 0 means that the value could not be read; the callers then see an empty script.
  if (registry.GetMultiStringValue("Software\\brellix\\Corvane\\EmbeddedScripts", "0_content",
                                   buffer, size) == 0) {
    return {};
  }
  return buffer;
}

// A case that leaves out a member gets an empty one, and empty lists check nothing. `prepare` is
// the exception: it is called without a test, so each case has to set it.
TEST(ApplyRegistry, WritesTheAgentsConfigurationAsReviewed) {
  struct Case {
    std::string name{};
    std::function<void(testsupport::RegistryWriter&)> fixture{};
    std::function<void(SetupSession&)> prepare{};
    std::string consolidationFile{};  // empty: the delivered one
    std::vector<std::string> scriptHas{};
    std::vector<std::string> errorLogHas{};
    std::vector<std::string> errorLogLacks{};
    QString initDb{};
  };
  const std::vector<Case> cases = {
      {.name = "email_off_no_database",
       .prepare = [](SetupSession& s) { s.setEmailEnabled(false); },
       .errorLogLacks = {"import", "purge"}},
      {.name = "email_database_purge",
       .fixture = addAgentPackages,
       .prepare =
           [](SetupSession& s) {
             emailOn(s);
             // The single quote and the semicolon must reach the script unchanged, since the
             // script puts the password in double quotes.
             unreachableDatabase(s, "adm'in;pw");
             s.setPurgeEnabled(true);
             s.setPurgeDaysToKeep(30);
             s.setPurgeTime(10, false);  // 9 AM
             s.setPurgeMaxDbSize(2048);
             s.setStagingDataDir("/var/lib/corvane/pgdata");
           },
       .scriptHas = {"AllTables 30d \"postgres\" \"adm'in;pw\" /count\r\n",
                     "purge data older than 30 days"},
       .errorLogHas = {"The database schema definition file does not exist"}},
      {.name = "purge_password_unsafe_for_script",
       .fixture =
           [](testsupport::RegistryWriter& r) {
             // The key exists but has no Count value, unlike in addAgentPackages(); the script is
             // still expected as number 0.
             r.createKey("Software\\brellix\\Corvane\\EmbeddedScripts");
           },
       .prepare =
           [](SetupSession& s) {
             // The double quote would end the quoted argument in the script. The case expects a
             // placeholder there, an error asking for the login to be filled in by hand, and no
             // trace of the password in the log.
             unreachableDatabase(s, "pa\"ss&w");
             s.setPurgeEnabled(true);
             s.setPurgeDaysToKeep(7);
             s.setPurgeTime(1, true);  // 0 PM
           },
       .scriptHas = {"AllTables 7d \"postgres\" \"fill-in-root-code-at-this\" /count"},
       .errorLogHas = {"fill in the login by hand"},
       .errorLogLacks = {"pa\"ss&w"}},
      {.name = "consolidation_file_outside_product_key",
       .prepare = [](SetupSession& s) { unreachableDatabase(s, "admin"); },
       .consolidationFile = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
                            "\"x\"=dword:00000001\r\n\r\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Packages\\"
                            "FilterPackages\\Database Consolidation]\r\n\"enable\"=dword:1\r\n",
       .errorLogHas = {"Unable to import", "cv_database_consolidation.reg"}},
      {.name = "network_services",
       .prepare = [](SetupSession& s) { s.setNetworkServicesEnabled(true); },
       // The manager's reason names the program it did not find.
       .errorLogHas = {"The Corvane Network Services service could not be started: ",
                       "/corvane/cv_network_svc", "No such file or directory"}},
      {.name = "initdb_without_database_step",
       .prepare =
           [](SetupSession& s) {
             // The database step is off and the two connection strings are set directly, so what
             // the export shows comes from the "Archive" name handed to makeWizard() and not from
             // the database pages.
             s.setDatabaseEnabled(false);
             s.setAgentConnectionString("driver={PostgreSQL Unicode};server=db;uid=corvane_svc;");
             s.setAdminConnectionString(
                 "driver={PostgreSQL Unicode};server=db;uid=postgres;pwd=x;");
           },
       .initDb = "Archive"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, so nothing that one case writes reaches the export of the next.
    wiztest::WizardMachine machine;
    // Calling an empty std::function would throw. The fixture runs before the wizard is made, so
    // the wizard meets an agent that is already configured.
    if (c.fixture) c.fixture(machine.registry());
    // A case with its own registry file has it written in place of the delivered one. One case
    // mixes a section outside the product's key with one inside it, and expects the import to be
    // reported as failed.
    const fs::path install = makeInstallDir(machine.root(), c.consolidationFile);
    auto wizard = machine.makeWizard(c.initDb);
    SetupSession& session = machine.session();
    session.setInstallDir(QString::fromStdString(install.string()));
    c.prepare(session);
    wiztest::runApply(*wizard, 2);

    const std::string errors = session.getErrorLog().toStdString();
    for (const auto& text : c.errorLogHas)
      EXPECT_NE(errors.find(text), std::string::npos) << errors;
    for (const auto& text : c.errorLogLacks)
      EXPECT_EQ(errors.find(text), std::string::npos) << errors;
    const std::string script = scriptContent();
    for (const auto& text : c.scriptHas) EXPECT_NE(script.find(text), std::string::npos) << script;
    // The script names the test's installation folder; it was checked above.
    if (!script.empty()) {
      machine.registry().deleteValue("Software\\brellix\\Corvane\\EmbeddedScripts", "0_content");
    }

    // Has to follow the removal above: the script holds the path of a temporary folder, which
    // would make the export differ from run to run.
    const std::string exported = wiztest::exportProductKey(machine.root());
    // The case name is also the file name, so email_off_no_database is compared with
    // golden/email_off_no_database.reg, and renaming a case means renaming its file.
    const fs::path golden = fs::path(CORVANE_WIZARD_TEST_DATA) / "golden" / (c.name + ".reg");
    // CORVANE_UPDATE_GOLDEN=1 rewrites the expected files after a deliberate change.
    if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << exported;
    // In the updating mode the temporary stream is closed at the end of its statement, so the file
    // read here is complete and the comparison holds.
    EXPECT_EQ(exported, readFile(golden));
  }
}

TEST(PackageRegistry, IdsAndOrdersCountEveryPackage) {
  wiztest::WizardMachine machine;
  const std::string filters = "Software\\brellix\\Corvane\\Packages\\FilterPackages\\";
  PackageRegistry packages;
  // With no packages at all, numbering starts from 0.
  EXPECT_EQ(packages.nextFreeId(), 0);
  EXPECT_EQ(packages.nextFreeOrder(), 0);
  // Ids rise from 0 to 129 while orders fall from 1000 to 871, so the highest order belongs to P0
  // and not to the package added last.
  for (std::uint32_t i = 0; i < 130; ++i) {
    machine.registry().setDword(filters + "P" + std::to_string(i), "id", i);
    machine.registry().setDword(filters + "P" + std::to_string(i), "order", 1000 - i);
  }
  machine.registry().createKey(filters + "Without id");
  // 131 keys exist, yet the count stops at 128. The next two checks show that the free numbers
  // still take the later packages into account: 129 + 1 is 130, and 1000 + 1 is 1001.
  EXPECT_EQ(packages.countPackages(), 128);
  EXPECT_EQ(packages.nextFreeId(), 130);
  EXPECT_EQ(packages.nextFreeOrder(), 1001);

  // Setting the flag on a package that does not exist must not create its key.
  packages.setGlobal(0, "Missing", true);
  CRegistry registry;
  EXPECT_FALSE(registry.KeyExists((filters + "Missing").c_str()));
  packages.setGlobal(0, "P3", true);
  // Starts at 0, so a read that fails cannot pass for the expected 1.
  std::uint32_t global = 0;
  EXPECT_TRUE(registry.GetDwordValue((filters + "P3").c_str(), "global", global));
  EXPECT_EQ(global, 1u);
}

}  // namespace

namespace {

using namespace brellix::wizard;
namespace fs = std::filesystem;

// A wizard copied out of its folder finds no list of the store's protected keys, and root
// writes nothing without it: every write it refuses carries the store's reason (the list was
// not found, and where it was looked for) into the log and onto the finish page, not a bare
// "Access is denied.". Runs in a copy of this program outside the build tree.
TEST(ApplyPage, ACopyWithoutTheProtectedKeysListSaysWhyEveryWriteIsRefused) {
  // The test has two roles. The first process copies its own program and starts the copy with this
  // variable set; the copy takes this branch, does the real checks and reports through its exit
  // code and output.
  if (std::getenv("CORVANE_WIZARD_TEST_COPY") != nullptr) {
    // Qt needs its application object before the first widget is made.
    wiztest::application();
    brellix::paths::resetCorvaneRoot();
    wiztest::RecordingPrompts prompts;
    auto wizard = std::make_unique<cv_setup>(QString());
    std::shared_ptr<SetupSession> session = wizard->sharedSession();
    // A fresh agent is given default actions, and the write of the default e-mail action is the
    // one looked for in the log below.
    ASSERT_TRUE(session->isFreshAgent()) << session->getConfigurationError().toStdString();
    session->setNetworkServicesEnabled(true);
    wiztest::runApply(*wizard, 2);
    ASSERT_EQ(wizard->currentId(), kFinishedPage) << session->getErrorLog().toStdString();
    const std::string reason = "the list of keys this store keeps apart was not found";
    // Read from the file and not from the session, so the check covers what a user would find on
    // disk.
    const std::string log = readFile(SetupSession::errorLogPath());
    EXPECT_NE(
        log.find("[ERROR][Unable to write SOFTWARE\\brellix\\Corvane\\Targets\\Default Email"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find(": refusing to write to HKEY_LOCAL_MACHINE: " + reason + " (looked for "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Access is denied."), std::string::npos) << log;
    const QString result = wiztest::child<QLabel>(wizard->currentPage(), "labelResult")->text();
    EXPECT_TRUE(result.contains(QString::fromStdString(reason))) << result.toStdString();
    // Keeps the copy from going on to start a copy of its own.
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "only a root writer needs the list";
  testsupport::TempDir copy("corvane-wizard-copy");
  const fs::path program = copy.path() / "configassistant_tests";
  // On Linux this link leads to the running program, so the copy is the same build.
  fs::copy_file("/proc/self/exe", program);
  fs::permissions(program, fs::perms(0755));
  // A list found in one of these folders would let the writes through, and there would be no
  // refusal to check.
  for (const auto& folder : platform::packageDataFolders(program)) {
    if (fs::exists(folder / "registry-protected")) {
      GTEST_SKIP() << "a list is installed in " << folder;
    }
  }
  // No store yet, as on a machine the wizard sets up first: the first write makes it, and only
  // the list says which of its keys to keep apart.
  testsupport::TempRoot root;
  // The child process inherits the variable, which sends it into the branch at the top.
  testsupport::ScopedEnv marker("CORVANE_WIZARD_TEST_COPY", "1");
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The filter is made from the names of the running test, so it still matches after a rename.
  const auto result =
      testsupport::runProgram({program.string(), std::string("--gtest_filter=") +
                                                     test->test_suite_name() + "." + test->name()});
  (void)platform::services::ServiceManagerClient::shutdownManager(root.path());  // none may run
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // The exit code alone is not enough: it is also 0 when the filter matches nothing or the test is
  // skipped, and then the line reads "0 tests".
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(ApplyPage, AnAbortedWizardWritesNothingAndAnIdleOneOnlyChecksTheAgent) {
  {
    SCOPED_TRACE("aborted");
    wiztest::WizardMachine machine;
    auto wizard = machine.makeWizard();
    machine.session().setEmailEnabled(true);
    // E-mail is switched on as well, so there would be something to write if the abort were
    // ignored.
    machine.session().setAborted(true);
    wizard->show();
    // Changing the start page does not move a wizard that show() has already started; restart()
    // takes it there.
    wizard->setStartId(kApplySettingsPage);
    wizard->restart();
    wiztest::pressNext(*wizard);
    EXPECT_EQ(wizard->currentId(), kFinishedPage);
    EXPECT_FALSE(CRegistry().KeyExists("Software\\brellix\\Corvane\\Targets"));
    EXPECT_FALSE(fs::exists(SetupSession::errorLogPath()));
  }
  {
    SCOPED_TRACE("nothing chosen, the agent running");
    wiztest::WizardMachine machine;
    machine.addEmailAction("Mail");  // not a fresh agent: no default actions
    wiztest::installStandIn("Corvane", NOTIFY_TEST_SERVICE_PATH, true);
    auto wizard = machine.makeWizard();
    wizard->show();
    wizard->setStartId(kApplySettingsPage);
    wizard->restart();
    QWizardPage* page = wizard->currentPage();
    EXPECT_EQ(wiztest::child<QLabel>(page, "labelTodoHeader")->text(),
              "The wizard will not make any changes.");
    // A widget also counts as invisible while its window is hidden, so this check means something
    // because the wizard was shown first.
    EXPECT_FALSE(wiztest::child<QTextEdit>(page, "todoItems")->isVisible());
    wiztest::pressNext(*wizard);
    EXPECT_EQ(wizard->currentId(), kFinishedPage);
    EXPECT_FALSE(machine.session().getErrorOccurred())
        << machine.session().getErrorLog().toStdString();
    // Looked up through the page's id, since the wizard has moved on to the finish page by now.
    auto* bar =
        wiztest::child<QProgressBar>(wizard->page(kApplySettingsPage), "createTablesProgressBar");
    EXPECT_EQ(bar->value(), bar->maximum()) << "the bar ends full";
    // A run without errors still creates the log, whereas the aborted one above leaves no file.
    EXPECT_TRUE(fs::exists(SetupSession::errorLogPath()));
    // The mask keeps the nine read, write and execute bits; 0600 means that the owner may read and
    // write and others have no access.
    EXPECT_EQ(fs::status(SetupSession::errorLogPath()).permissions() & fs::perms::all,
              fs::perms(0600));
  }
}

}  // namespace
