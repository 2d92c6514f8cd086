/*
 * Drives the set-up wizard against a machine root of the test's own and checks what a run leaves
 * behind: services and their state, the web reports file, the finish page's text and controls, and
 * a registry value. The tables of wizard runs keep one order for each row: the machine is built,
 * the wizard made on it, the choices put into the session the two share, the page run or opened,
 * and the outcome read back. Installing a service and writing the web reports file are also tested
 * by direct calls, without a walk through the pages.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "configassistant/apply_settings_page.h"
#include "configassistant/service_control_installer.h"
#include "configassistant/tests/wizard_test_support.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "foundation/service_control.h"
#include "platform/accounts/account_rights.h"
#include "platform/services/image_path.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace brellix::wizard;
namespace fs = std::filesystem;
namespace svc = platform::services;

// Reads in binary mode so that the comparisons below are byte for byte. A file that cannot be
// opened gives an empty string, which then fails the comparison instead of throwing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Asks the service manager of this root over a new connection for each call. A failed connection
// or query is recorded as a test failure and an empty configuration comes back, so the caller's
// remaining checks still run and report.
svc::ServiceConfig serviceConfig(const fs::path& root, const std::string& name) {
  auto client = svc::ServiceManagerClient::connect(root);
  EXPECT_TRUE(client) << client.status().toString();
  if (!client) return {};
  auto config = client->queryConfig(name);
  EXPECT_TRUE(config) << name << ": " << config.status().toString();
  return config ? *config : svc::ServiceConfig{};
}

// One number carries both answers: the tests expect 4 for a service that was started, and 1060 for
// one that is no longer installed.
int serviceState(const std::string& name) { return CServiceControl(name).QueryState(); }

// The heartbeat monitor's program in the product folder: the readiness test service stands in,
// so that the table tests how the wizard installs it, whatever the monitor itself needs.
void placeHeartbeatStandIn(const fs::path& root) {
  // The folders must exist before their permissions are set and the program is copied in. ASSERT
  // needs a function that returns void, and it leaves only this helper, not the test that called
  // it.
  ASSERT_TRUE(brellix::paths::createProductFolders());
  // The service may run as nobody, which must reach its program.
  for (fs::path dir = brellix::paths::productFolder(); dir != root.parent_path();
       dir = dir.parent_path()) {
    // Opens each folder from the product folder up to and including the root, and stops at the
    // root's parent. With a root of /tmp/m and a product folder of /tmp/m/a/b, that is b, a and m,
    // while /tmp keeps its mode. The product folder must lie below the root, or the walk would not
    // meet its end.
    fs::permissions(dir, fs::perms(0755));
  }
  // A copy, not a link: the build tree may sit where nobody cannot enter.
  const fs::path program = brellix::paths::productFolder() / "corvane_hb_svc";
  // Without an overwrite option copy_file throws when the target exists, so this helper can be
  // called once for each root.
  fs::copy_file(NOTIFY_TEST_SERVICE_PATH, program);
  // Others need both the read and the execute bit here, since the service may run under an account
  // that does not own the file.
  fs::permissions(program, fs::perms(0755));
}

// Each row is a full run of the apply step on a machine of its own, from the finish of the fixture
// to the services found afterwards.
TEST(ApplyServices, InstallsAndStartsTheServices) {
  // A row leaves out what it does not need and gets the default. The fixture may be empty and is
  // tested before the call; prepare and check are called without a test, so each row must set
  // them, because calling an empty std::function throws.
  struct Case {
    std::string name{};
    bool needsRoot = false;
    const char* screenshot = nullptr;  // the finish page's picture, saved under this name
    std::function<void(wiztest::WizardMachine&)> fixture{};
    std::function<void(SetupSession&)> prepare{};
    std::function<void(wiztest::WizardMachine&, const QString& errors)> check{};
  };
  // Serves as the domain of the unknown account, so that the account is named as one of this very
  // machine.
  const std::string host = wiztest::hostName();
  const std::vector<Case> cases = {
      {.name = "heartbeat account that holds the right",
       .needsRoot = true,
       .fixture =
           [](wiztest::WizardMachine& m) {
             // Written to the registry below the machine root before the wizard exists, so the
             // install step meets an account that already has the right.
             ASSERT_TRUE(platform::accounts::AccountRights(m.root() / "registry")
                             .grant({"nobody", 65534}, platform::accounts::kServiceLogonRight));
           },
       .prepare =
           [](SetupSession& s) {
             // User and domain are set apart here and must come out joined in the service's
             // configuration.
             s.setHeartbeatEnabled(true);
             s.setHeartbeatUser("nobody");
             s.setHeartbeatDomain(".");
             s.setHeartbeatPassword("nobody-pw");
           },
       .check =
           [](wiztest::WizardMachine& m, const QString& errors) {
             EXPECT_FALSE(errors.contains("[ERROR]")) << errors.toStdString();
             const auto config = serviceConfig(m.root(), "CorvaneHeartbeatMonitor");
             // The domain "." and the user "nobody" become .\nobody, with one backslash; the
             // second one in the literal is only the escape.
             EXPECT_EQ(config.objectName, ".\\nobody");
             // Start type 2 is what the wizard sets on a service it installs or starts. The row
             // with the running agent expects 3, so the two outcomes can be told apart.
             EXPECT_EQ(config.startType, 2u);
             // The expected value comes from the same quoting function, so this checks that the
             // path is the right one and is quoted, not how the quoting is done.
             EXPECT_EQ(config.imagePath,
                       svc::quotedImagePath(
                           (brellix::paths::productFolder() / "corvane_hb_svc").string()));
             EXPECT_EQ(serviceState("CorvaneHeartbeatMonitor"), 4);
           }},
      {.name = "heartbeat account the system does not know",
       .screenshot = "page_16_DialogFinished_heartbeat_account_refused",
       .prepare =
           [host](SetupSession& s) {
             // The account does not exist, so the run must fail at looking it up, before a start
             // under that account could be tried. This row therefore needs no root.
             s.setHeartbeatEnabled(true);
             s.setHeartbeatUser("ghost");
             s.setHeartbeatDomain(QString::fromStdString(host));
             s.setHeartbeatPassword("ghost-pw");
           },
       .check =
           [](wiztest::WizardMachine& m, const QString& errors) {
             // Two lines are expected in the log: the cause, which is the right that could not be
             // given, and below the consequence for the service.
             EXPECT_TRUE(errors.contains(
                 "Unable to add LogonAsService privilege to specified user account"))
                 << errors.toStdString();
             EXPECT_TRUE(
                 errors.contains("The Corvane Heartbeat Monitor service was not started "
                                 "and has been removed again"))
                 << errors.toStdString();
             // Left under the system account, a manual start would run it as root.
             EXPECT_EQ(serviceState("CorvaneHeartbeatMonitor"), 1060);
             // The failed lookup reaches the user as a message, so it is sought among the recorded
             // prompts and not in the error log.
             EXPECT_TRUE(m.prompts().hasMessage("Unable to obtain/find SID information for user"))
                 << m.prompts().describe();
           }},
      {.name = "heartbeat under the system account",
       .prepare = [](SetupSession& s) { s.setHeartbeatEnabled(true); },
       .check =
           [](wiztest::WizardMachine& m, const QString& errors) {
             EXPECT_FALSE(errors.contains("[ERROR]")) << errors.toStdString();
             // No user was set in this row, and the service then falls to the system account.
             EXPECT_EQ(serviceConfig(m.root(), "CorvaneHeartbeatMonitor").objectName,
                       "LocalSystem");
             EXPECT_EQ(serviceState("CorvaneHeartbeatMonitor"), 4);
           }},
      {.name = "agent stopped and disabled, web reports stopped",
       .fixture =
           [](wiztest::WizardMachine& m) {
             wiztest::installStandIn("Corvane", NOTIFY_TEST_SERVICE_PATH, false);
             wiztest::installStandIn("CorvaneWebReports", NOTIFY_TEST_SERVICE_PATH, false);
             // A disabled service cannot be started, so the wizard must change the start type
             // before it starts the agent. The check sees that as a move from 4 to 2.
             ASSERT_TRUE(CServiceControl("Corvane").SetStartType(4));
             // The web reports file goes into this folder. Without it the write fails and logs an
             // error, and the check of this row allows none.
             fs::create_directories(m.root() / "web" / "conf");
           },
       .prepare =
           [](SetupSession& s) {
             s.setWebReportsLocation(
                 QString::fromStdString((brellix::paths::corvaneRoot() / "web").string()));
           },
       .check =
           [](wiztest::WizardMachine& m, const QString& errors) {
             EXPECT_FALSE(errors.contains("[ERROR]")) << errors.toStdString();
             // Both services must end alike, although only the agent was disabled beforehand.
             for (const char* name : {"Corvane", "CorvaneWebReports"}) {
               EXPECT_EQ(serviceConfig(m.root(), name).startType, 2u) << name;
               EXPECT_EQ(serviceState(name), 4) << name;
             }
           }},
      {.name = "agent running",
       .fixture =
           [](wiztest::WizardMachine&) {
             // An agent that runs already is the one case where the wizard has nothing to start,
             // and the check makes sure it does not change the configuration either.
             wiztest::installStandIn("Corvane", NOTIFY_TEST_SERVICE_PATH, true);
           },
       .prepare = [](SetupSession&) {},
       .check =
           [](wiztest::WizardMachine& m, const QString& errors) {
             EXPECT_FALSE(errors.contains("[ERROR]")) << errors.toStdString();
             EXPECT_EQ(serviceConfig(m.root(), "Corvane").startType, 3u) << "left as it was";
             EXPECT_EQ(serviceState("Corvane"), 4);
           }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips only this row. GTEST_SKIP would end the whole test and lose the rows after it, so the
    // skip is printed instead.
    if (c.needsRoot && ::geteuid() != 0) {
      std::cout << "skipped without root: " << c.name << "\n";
      continue;
    }
    // A new machine for each row keeps the services and registry values of one row out of the
    // next.
    wiztest::WizardMachine machine;
    wiztest::writePamConfiguration(machine.root());
    // Done for each row, also for those without a heartbeat, so that a row differs from the others
    // only by its fixture and choices.
    placeHeartbeatStandIn(machine.root());
    // The fixture comes before the wizard, which must find the machine in this state, and the
    // choices come after it, as if made on its pages.
    if (c.fixture) c.fixture(machine);
    auto wizard = machine.makeWizard();
    c.prepare(machine.session());
    wiztest::runApply(*wizard, 30);
    // The finish page is reached in each row, also where the account was refused: a failed service
    // is reported there and does not hold the wizard back.
    EXPECT_EQ(wizard->currentId(), kFinishedPage);
    c.check(machine, machine.session().getErrorLog());
    if (c.screenshot != nullptr) {
      // Lets Qt work off pending layout and paint events first, so that the picture shows the page
      // as the user would see it.
      QCoreApplication::processEvents();
      const QString dir = QStringLiteral(CORVANE_SCREENSHOT_DIR);
      // Creates missing parent folders too, and succeeds when the folder is already there.
      QDir().mkpath(dir);
      EXPECT_TRUE(wizard->grab().save(dir + "/" + c.screenshot + ".png"));
    }
  }
}

// Installed from a machine root whose path holds a blank, below a folder any account may add
// names to: each service names its program in quotes, so a program another account put at the
// path's first word never runs, and the service runs its own.
TEST(ApplyServices, InstallsFromAPathWithABlankQuoted) {
  // Giving a file to another user needs root, and without such a file the test would not show what
  // it is for.
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another account needs root";
  const testsupport::TempDir open("corvane-open");
  // Writable by everyone with the sticky bit set, the mode /tmp usually has: any account may add a
  // name, but not remove those of others.
  fs::permissions(open.path(), fs::perms(01777));
  const fs::path root = open.path() / "Corvane Tools";
  fs::create_directory(root);
  // The root itself is closed to other accounts, so the only place left for a foreign program is
  // beside it, in the open folder.
  fs::permissions(root, fs::perms(0755));
  const testsupport::ScopedEnv rootVariable("CORVANE_ROOT", root.string());
  // Must follow the change of the variable and come before the first use of productFolder, so that
  // the paths are worked out from this root.
  brellix::paths::resetCorvaneRoot();
  placeHeartbeatStandIn(root);
  // Comes after the heartbeat helper, which creates the product folder and opens the folders on
  // the way to it.
  fs::copy_file(NOTIFY_TEST_SERVICE_PATH, brellix::paths::productFolder() / "cv_network_svc");
  // nobody's program where the path's first word ends.
  const fs::path ran = open.path() / "planted-ran";
  // Taken without quotes, a path such as /open/Corvane Tools/cv_network_svc ends its first word at
  // /open/Corvane, which is exactly this file.
  const fs::path planted = open.path() / "Corvane";
  // The script leaves a marker file when it runs, which is how the test learns of it. The stream
  // is a temporary and closes at the end of the statement, so the text is on disk before the owner
  // and mode change.
  std::ofstream(planted) << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  fs::permissions(planted, fs::perms(0755));
  // The two install methods take different arguments, so each row wraps its own in a function of
  // one shape.
  struct Case {
    const char* service;
    const char* program;
    std::function<StepStatus(ServiceControlInstaller&)> install;
  };
  const std::vector<Case> cases = {
      {"CorvaneHeartbeatMonitor", "corvane_hb_svc",
       [](ServiceControlInstaller& installer) { return installer.installHeartbeatService({}); }},
      {"CorvaneNetworkServices", "cv_network_svc",
       [](ServiceControlInstaller& installer) { return installer.installNetworkServices(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    // A new installer for each service, so that the second install does not lean on anything the
    // first one kept.
    ServiceControlInstaller installer(30);
    const StepStatus installed = c.install(installer);
    EXPECT_TRUE(installed.isDone()) << installed.reason.toStdString();
    EXPECT_EQ(serviceConfig(root, c.service).imagePath,
              svc::quotedImagePath((brellix::paths::productFolder() / c.program).string()));
    // Checked before the marker: once the service has been started, a wrong program would have had
    // its chance to run.
    EXPECT_EQ(serviceState(c.service), 4);
    EXPECT_FALSE(fs::exists(ran)) << "the planted program ran";
  }
  (void)svc::ServiceManagerClient::shutdownManager(root);
  // Keeps later tests in this process from working with the temporary root, which is deleted when
  // this test ends.
  brellix::paths::resetCorvaneRoot();
}

// The web reports' configuration file.
TEST(ApplyWebReports, WritesTheConfigurationFileOnce) {
  // Calls the page's method three times on one machine: without the target folder, with an empty
  // file, and with a file that has content. Only the second call may write.
  wiztest::WizardMachine machine;
  const fs::path web = machine.root() / "web";
  const fs::path file = web / "conf" / "configuration.xml";
  auto wizard = machine.makeWizard();
  SetupSession& s = machine.session();
  s.setWebReportsLocation(QString::fromStdString(web.string()));
  s.setDbType(6);
  s.setDbName("Corvane");
  s.setDbPort("5432");
  s.setDbSchema("corvane");
  s.setDbSsl(true);
  // The characters <, & and > have a meaning in XML and the apostrophe may end an attribute, so
  // the comparison with the stored text also covers their escaping.
  s.setWebDbPassword("web<&>'pw");
  // The braces around the password keep its special characters inside the value. The port here is
  // 5433 while the session's own is 5432, so the two sources can be told apart in the output.
  s.setWebConnectionString(
      "driver={PostgreSQL Unicode};server=db.example.invalid\\main,5433;database=Corvane;"
      "uid=corvane_web;pwd={web<&>'pw};");
  s.setSmtpServer("mail.example.invalid");
  s.setSmtpPort("465");
  s.setSmtpSsl(true);
  s.setSenderEmail("alerts@example.invalid");
  auto* page = wiztest::page<ApplySettingsPage>(*wizard, kApplySettingsPage);

  // No "conf" folder: nothing written, the user told and the error logged.
  fs::create_directories(web);
  // The folder "web" exists and only "conf" is missing, so this failure is about the target folder
  // and not about the location as a whole.
  page->configureWebReports();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(s.getErrorLog().contains("Error: Cannot write file: "))
      << s.getErrorLog().toStdString();
  // Exactly one message: a single failed write must not bother the user twice.
  EXPECT_EQ(machine.prompts().messages.size(), 1u);

  fs::create_directories(web / "conf");
  std::ofstream(file).close();  // an empty file counts as missing
  page->configureWebReports();
  std::string written = readFile(file);
  // The host name differs from machine to machine, so it is replaced before the comparison. It is
  // put in lower case because that is the form searched for in the file.
  const std::string host = QString::fromStdString(wiztest::hostName()).toLower().toStdString();
  // The search goes on from the start of the text just put in. That cannot match again, because
  // HOSTNAME is upper case and the host name was lowered. With the host box1, "//box1/" becomes
  // "//HOSTNAME/".
  for (std::size_t at = written.find(host); at != std::string::npos; at = written.find(host, at)) {
    written.replace(at, host.size(), "HOSTNAME");
  }
  const fs::path golden = fs::path(CORVANE_WIZARD_TEST_DATA) / "golden" / "configuration.xml";
  // With the variable set, the stored text is replaced first and the comparison below then passes,
  // which is the way to accept an intended change of the output.
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << written;
  EXPECT_EQ(written, readFile(golden));
  // Only the owner may read or write the file. The mask leaves the nine permission bits and drops
  // special ones such as the sticky bit.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));

  // A file with content stays byte for byte.
  const std::string kept = "<configuration version=\"7\"/>\n";
  std::ofstream(file, std::ios::trunc) << kept;
  // A changed choice gives the page something new to write, and the existing content must still
  // win.
  s.setSmtpServer("other.example.invalid");
  page->configureWebReports();
  EXPECT_EQ(readFile(file), kept);
}

// Only the network services chosen, and their program missing from the product folder: the
// finish page names the step and why it failed, the program it did not find, and says nothing of
// a database that was not chosen.
TEST(FinishPage, NamesTheFailedStepAndItsErrorAndLeavesTheDatabaseOut) {
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  SetupSession& session = machine.session();
  session.setNetworkServicesEnabled(true);
  // Guards the last check on the text: with a database chosen, leaving out the word would mean
  // nothing.
  ASSERT_FALSE(session.getDatabaseEnabled());
  wiztest::runApply(*wizard, 30);
  ASSERT_EQ(wizard->currentId(), kFinishedPage) << session.getErrorLog().toStdString();
  const std::string program = (brellix::paths::productFolder() / "cv_network_svc").string();
  const QString result = wiztest::child<QLabel>(wizard->currentPage(), "labelResult")->text();
  // The text is checked in pieces, start, program and end, because the reason in the middle comes
  // from the system and its wording is not fixed here.
  EXPECT_TRUE(
      result.startsWith("One or more errors occurred. \"Network services service\" failed: "
                        "The Corvane Network Services service could not be started: "))
      << result.toStdString();
  EXPECT_TRUE(result.contains(QString::fromStdString(program))) << result.toStdString();
  EXPECT_TRUE(result.endsWith("\nPlease review the log and/or contact support."))
      << result.toStdString();
  EXPECT_FALSE(result.contains("database")) << result.toStdString();
  // The log holds the same line whole.
  EXPECT_TRUE(session.getErrorLog().contains(
      "[ERROR][The Corvane Network Services service could not be started: "))
      << session.getErrorLog().toStdString();
}

// What stands where the wizard looks for the management console's program.
enum class Console { Program, Missing, NotExecutable, Folder };

// The finish page after each kind of run, and with each kind of console program.
TEST(FinishPage, ReportsTheRunAndOffersWhatFits) {
  // Each row opens the finish page directly after its prepare step and does not run the apply
  // page. What the page shows thus depends only on the session, the name in initDb and the console
  // path.
  struct Case {
    std::string name{};
    QString initDb{};
    std::function<void(SetupSession&)> prepare{};
    QString result{};
    bool errorsShown = false;
    Console console = Console::Missing;
    bool consoleShown = false;    // the launch option is on the page
    bool consoleOffered = false;  // ... and may be ticked, and is by default
    std::string tempString{};     // "" when none is written
  };
  // Shared by the four plain rows: the state of the console program changes the launch option but
  // not this text.
  const QString plain = QStringLiteral(
      "Congratulations, the Corvane setup is now complete and you are ready to use Corvane.");
  const std::vector<Case> cases = {
      {.name = "plain set-up",
       .prepare = [](SetupSession&) {},
       .result = plain,
       .console = Console::Program,
       .consoleShown = true,
       .consoleOffered = true},
      {.name = "plain set-up without a console program",
       .prepare = [](SetupSession&) {},
       .result = plain,
       .console = Console::Missing,
       .consoleShown = true},
      {.name = "plain set-up with a console file that may not be run",
       .prepare = [](SetupSession&) {},
       .result = plain,
       .console = Console::NotExecutable,
       .consoleShown = true},
      {.name = "plain set-up with a folder where the console program belongs",
       .prepare = [](SetupSession&) {},
       .result = plain,
       .console = Console::Folder,
       .consoleShown = true},
      // An error no step named: the first one logged stands in, and the database, whose steps
      // are not known to have failed, is not blamed.
      {.name = "errors",
       .initDb = "Archive",
       .prepare = [](SetupSession& s) { s.logError("boom"); },
       .result = "One or more errors occurred. The first: boom.\nPlease review the log and/or "
                 "contact support.",
       .errorsShown = true},
      {.name = "a database step failed",
       .initDb = "Archive",
       .prepare =
           [](SetupSession& s) {
             // The two calls do different work: the first fills the error log, the second gives
             // the page a step to name. The row above makes only the first and gets the text
             // without a step.
             s.logError("Unable to connect");
             s.noteFailedStep(step::kSchema, "Unable to connect");
           },
       .result = "One or more errors occurred. \"Database schema\" failed: Unable to connect.\n"
                 "Please review the log and/or contact support to determine whether the "
                 "database has been setup correctly.",
       .errorsShown = true},
      {.name = "initdb",
       .initDb = "Archive",
       .prepare =
           [](SetupSession& s) {
             // Both strings are set, but only the agent's may turn up in the registry. The
             // administrator's must not be the one stored.
             s.setAdminConnectionString("driver={PostgreSQL Unicode};uid=postgres;pwd=admin-pw;");
             s.setAgentConnectionString("driver={PostgreSQL Unicode};uid=corvane_svc;pwd=svc;");
           },
       .result = "Congratulations, the database has been initialized successfully and can now be "
                 "used by Corvane.",
       .tempString = "driver={PostgreSQL Unicode};uid=corvane_svc;pwd=svc;"},
      {.name = "update",
       .prepare =
           [](SetupSession& s) {
             // An existing database action together with an enabled database is what turns the
             // finish text into the one for an update.
             s.setDatabaseActionExists(true);
             s.setDatabaseEnabled(true);
           },
       .result = "Congratulations, all configured databases have been updated successfully and "
                 "can now be used by the latest version of Corvane."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wiztest::WizardMachine machine;
    auto wizard = machine.makeWizard(c.initDb);
    c.prepare(machine.session());
    const fs::path console = machine.root() / "console" / "corvane_gui";
    // The parent folder is made for each row, so in the Missing row only the program itself is
    // absent.
    fs::create_directories(console.parent_path());
    if (c.console == Console::Folder) fs::create_directories(console);
    if (c.console == Console::Program || c.console == Console::NotExecutable) {
      std::ofstream(console) << "#!/bin/sh\n";
      // Mode 0644 has no execute bit for anyone, so the file counts as not runnable even when the
      // tests run as root.
      fs::permissions(console, c.console == Console::Program ? fs::perms(0755) : fs::perms(0644));
    }
    const QString consoleProgram = QString::fromStdString(console.string());
    // Must be set before the page opens, because the page decides then whether to offer the
    // launch.
    machine.session().setConsoleProgram(consoleProgram);
    // Needed for the checks below: isVisible is false for a widget as long as its window is
    // hidden.
    wizard->show();
    wizard->setStartId(kFinishedPage);
    wizard->restart();
    QWizardPage* page = wizard->currentPage();
    EXPECT_EQ(wiztest::child<QLabel>(page, "labelResult")->text(), c.result);
    EXPECT_EQ(wiztest::child<QPushButton>(page, "buttonErrorLog")->isVisible(), c.errorsShown);
    EXPECT_EQ(wiztest::child<QLabel>(page, "errorExplanation")->isVisible(), c.errorsShown);
    auto* launch = wiztest::child<QCheckBox>(page, "launchGUI");
    auto* missing = wiztest::child<QLabel>(page, "consoleMissing");
    EXPECT_EQ(launch->isVisible(), c.consoleShown);
    if (c.consoleShown) {
      EXPECT_EQ(launch->isEnabled(), c.consoleOffered);
      EXPECT_EQ(launch->isChecked(), c.consoleOffered);
    }
    // The session must agree with the box before the user touches it, also where the option is not
    // on the page.
    EXPECT_EQ(machine.session().getLaunchConsole(), c.consoleOffered);
    // Where the option is shown off, the page says why, naming the program it looked for.
    EXPECT_EQ(missing->isVisible(), c.consoleShown && !c.consoleOffered);
    if (missing->isVisible()) {
      EXPECT_TRUE(missing->text().contains(QStringLiteral("is not installed")))
          << missing->text().toStdString();
      EXPECT_TRUE(missing->text().contains(consoleProgram)) << missing->text().toStdString();
      EXPECT_EQ(launch->toolTip(), missing->text());
    }
    if (c.consoleOffered) {
      // Two clicks, off and on again, show that the session follows the box. They also leave it
      // ticked, which the check after Finish relies on.
      launch->click();
      EXPECT_FALSE(machine.session().getLaunchConsole());
      launch->click();
      EXPECT_TRUE(machine.session().getLaunchConsole());
    }
    if (!c.errorsShown) {
      // Finish starts the console only where it was offered, and fails at nothing.
      wizard->button(QWizard::FinishButton)->click();
      QCoreApplication::processEvents();
      EXPECT_EQ(machine.prompts().started,
                c.consoleOffered ? std::vector<QString>{consoleProgram} : std::vector<QString>{});
      EXPECT_TRUE(machine.prompts().messages.empty()) << machine.prompts().describe();
    }
    if (c.errorsShown) {
      wiztest::child<QPushButton>(page, "buttonErrorLog")->click();
      // ASSERT and not EXPECT, because the next line reads the first element.
      ASSERT_EQ(machine.prompts().urls.size(), 1u);
      EXPECT_EQ(machine.prompts().urls[0].toLocalFile().toStdString(),
                SetupSession::errorLogPath().string());
      EXPECT_TRUE(machine.prompts().messages.empty()) << machine.prompts().describe();
      // Without a desktop opener the log's path is shown instead.
      machine.prompts().isOpenRefused = true;
      wiztest::child<QPushButton>(page, "buttonErrorLog")->click();
      ASSERT_EQ(machine.prompts().messages.size(), 1u);
      EXPECT_EQ(machine.prompts().messages[0].title, "View Log");
      EXPECT_TRUE(machine.prompts().messages[0].text.endsWith(
          QString::fromStdString(SetupSession::errorLogPath().string())))
          << machine.prompts().describe();
    }
    CRegistry registry;
    char temp[512] = {};
    // A return of 0 means that no value was read. It is turned into an empty string, so rows
    // without a tempString expect the value to be absent or empty.
    const bool hasTemp =
        registry.GetStringValue("Software\\brellix\\Corvane\\Targets\\Archive",
                                "ODBC_ConnectionString_Temp", temp, sizeof temp) != 0;
    EXPECT_EQ(hasTemp ? std::string(temp) : std::string(), c.tempString);
  }
}

}  // namespace
