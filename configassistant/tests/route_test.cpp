/*
 * Walks the wizard with Next and compares the page ids it passes with the expected route. A
 * RouteCase holds both the state of the machine and the user's choices; the main test builds the
 * machine from the first, and completePage() puts the second into the widgets before each Next.
 * The other tests cover going back to change a choice, the mode started with the name of a
 * database action, and the intro texts. Cases that switch the database on need a running
 * PostgreSQL server and are left out without one.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "configassistant/tests/wizard_test_support.h"
#include "testsupport/database_servers.h"

namespace {

using namespace brellix::wizard;
using wiztest::child;
using wiztest::typeInto;

// emailAction, heartbeatInstalled, networkInstalled, updateMode and initDb describe the machine
// and how the wizard is started; the fields ending in On are boxes the user ticks. A case names
// only what differs from a fresh machine with e-mail and heartbeat on and the database off.
struct RouteCase {
  std::string name;
  bool emailAction = false;
  bool heartbeatInstalled = false;
  bool networkInstalled = false;
  bool emailOn = true;
  bool databaseOn = false;
  bool heartbeatOn = true;
  bool updateMode = false;  // a database action is configured
  bool initDb = false;
  // Page ids in order, from the page shown first up to and including the apply page.
  std::vector<int> expected;
};

// Fills what a page needs to be left with Next, as a user would.
void completePage(QWizard& wizard, int id, const RouteCase& c, dbtest::PostgresServer* pg) {
  QWizardPage* page = wizard.page(id);
  switch (id) {
    case kSmtpEnablePage:
      child<QCheckBox>(page, "smtpEnableCheckBox")->setChecked(c.emailOn);
      break;
    case kSmtpSenderPage:
      typeInto(child<QLineEdit>(page, "recipients"), "ops@example.invalid");
      break;
    case kDbEnablePage:
      child<QCheckBox>(page, "dbCheckBox")->setChecked(c.databaseOn);
      break;
    case kDbPostgreSqlPage:
      typeInto(child<QLineEdit>(page, "serverLineEdit"), "127.0.0.1");
      // pg may be null, but this page is reached only with the database switched on, and the
      // caller leaves those cases out when there is no server.
      typeInto(child<QLineEdit>(page, "portLineEdit"), QString::number(pg->port()));
      typeInto(child<QLineEdit>(page, "passwordLineEdit"),
               QString::fromStdString(pg->adminPassword()));
      break;
    case kDbUsersPage:
      // isVisibleTo() tells whether the button is hidden within the page, whether or not the page
      // itself is on screen.
      if (child<QPushButton>(page, "buttonGeneratePasswords")->isVisibleTo(page)) {
        child<QPushButton>(page, "buttonGeneratePasswords")->click();
      } else {
        // Another test made the product logins on the shared server, with these passwords.
        typeInto(child<QLineEdit>(page, "pwdService"), "svc_pw");
        typeInto(child<QLineEdit>(page, "pwdWeb"), "web_pw");
      }
      break;
    case kHeartbeatEnablePage:
      child<QCheckBox>(page, "hbCheckBox")->setChecked(c.heartbeatOn);
      break;
    case kHeartbeatUserPage:
      child<QRadioButton>(page, "radioUseSystemAccount")->setChecked(true);
      break;
    // Other pages can be left as they open.
    default:
      break;
  }
}

TEST(WizardRoute, PagesFollowTheMachineAndTheChoices) {
  // What is already present removes its pages. Against the fresh route, an e-mail action drops 1
  // to 3, an installed heartbeat drops 12 and 13, and installed network services drop 14.
  // Switching a feature off drops only the pages after its box: without e-mail the route goes 0,
  // 1, 4. A configured database action skips 5 to 11, while /initdb shows them again and leaves
  // out 12 to 14.
  const std::vector<RouteCase> cases = {
      {.name = "fresh machine", .expected = {0, 1, 2, 3, 4, 12, 13, 14, 15}},
      {.name = "network services installed",
       .networkInstalled = true,
       .expected = {0, 1, 2, 3, 4, 12, 13, 15}},
      {.name = "heartbeat installed",
       .heartbeatInstalled = true,
       .expected = {0, 1, 2, 3, 4, 14, 15}},
      {.name = "both services installed",
       .heartbeatInstalled = true,
       .networkInstalled = true,
       .expected = {0, 1, 2, 3, 4, 15}},
      {.name = "e-mail action exists", .emailAction = true, .expected = {0, 4, 12, 13, 14, 15}},
      {.name = "everything configured",
       .emailAction = true,
       .heartbeatInstalled = true,
       .networkInstalled = true,
       .expected = {0, 4, 15}},
      {.name = "e-mail switched off", .emailOn = false, .expected = {0, 1, 4, 12, 13, 14, 15}},
      {.name = "heartbeat switched off",
       .heartbeatOn = false,
       .expected = {0, 1, 2, 3, 4, 12, 14, 15}},
      {.name = "database on",
       .emailAction = true,
       .databaseOn = true,
       .expected = {0, 4, 5, 8, 10, 11, 12, 13, 14, 15}},
      {.name = "database update",
       .emailAction = true,
       .databaseOn = true,
       .updateMode = true,
       .expected = {0, 4, 12, 13, 14, 15}},
      {.name = "/initdb with the box ticked",
       .emailAction = true,
       .databaseOn = true,
       .initDb = true,
       .expected = {0, 4, 5, 8, 10, 11, 15}},
      {.name = "/initdb with the box cleared", .initDb = true, .expected = {0, 1, 2, 3, 4, 15}},
  };
  dbtest::PostgresServer* pg = dbtest::PostgresServer::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out this case alone instead of skipping the test, so the routes without a database
    // are still checked.
    if (c.databaseOn && pg == nullptr) {
      std::cout << "skipped \"" << c.name << "\": " << dbtest::PostgresServer::skipReason() << "\n";
      continue;
    }
    wiztest::WizardMachine machine;
    if (c.emailAction) machine.addEmailAction("Mail");
    if (c.heartbeatInstalled) machine.installService("CorvaneHeartbeatMonitor");
    if (c.networkInstalled) machine.installService("CorvaneNetworkServices");
    if (c.updateMode || c.initDb) {
      // The fixed string is used only without a server. The one case that then gets here is
      // "/initdb with the box cleared", which does not open the database pages.
      const std::string connection =
          pg != nullptr ? pg->connectionString("postgres", "postgres", "")
                        : "driver={PostgreSQL Unicode};server=127.0.0.1;port=5432;database=x;";
      machine.addDatabaseAction("Primary Database", connection);
    }
    // The name has to match the action added above. An empty string starts the plain set-up.
    auto wizard = machine.makeWizard(c.initDb ? QStringLiteral("Primary Database") : QString());
    wizard->show();
    std::vector<int> route = {wizard->currentId()};
    // Stops on reaching the apply page without pressing Next there, so nothing is applied. The
    // limit of 20 ends a route that runs in circles; the longest expected one has 10 pages.
    while (route.back() != kApplySettingsPage && route.size() < 20) {
      completePage(*wizard, route.back(), c, pg);
      wiztest::pressNext(*wizard);
      // An unchanged id means that Next was refused. Without the break the same page would be
      // added until the limit, and the recorded prompts are printed because they may hold the
      // reason.
      if (wizard->currentId() == route.back()) {
        ADD_FAILURE() << "stuck on page " << route.back() << " " << machine.prompts().describe();
        break;
      }
      route.push_back(wizard->currentId());
    }
    EXPECT_EQ(route, c.expected) << machine.prompts().describe();
    EXPECT_EQ(machine.session().getDatabaseEnabled(), c.databaseOn);
    // With an e-mail action present, the page with the box is not shown, so the default emailOn =
    // true must not reach the session: true && !true gives false.
    EXPECT_EQ(machine.session().getEmailEnabled(), c.emailOn && !c.emailAction);
  }
}

TEST(WizardRoute, GoingBackToTheEmailPageAndSwitchingItOnShowsTheServerAndSenderPages) {
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  wizard->show();
  // Only emailOn is changed. databaseOn is false by default, so the database page leads straight
  // to the heartbeat page.
  RouteCase off;
  off.emailOn = false;
  wiztest::pressNext(*wizard);
  completePage(*wizard, kSmtpEnablePage, off, nullptr);
  wiztest::pressNext(*wizard);
  ASSERT_EQ(wizard->currentId(), kDbEnablePage);
  completePage(*wizard, kDbEnablePage, off, nullptr);
  wiztest::pressNext(*wizard);
  ASSERT_EQ(wizard->currentId(), kHeartbeatEnablePage);
  EXPECT_FALSE(machine.session().getEmailEnabled());
  // back() follows the pages actually visited. The server and sender pages were passed over, so
  // two steps lead from the heartbeat page through the database page to the e-mail box.
  wizard->back();
  wizard->back();
  ASSERT_EQ(wizard->currentId(), kSmtpEnablePage);
  child<QCheckBox>(wizard->page(kSmtpEnablePage), "smtpEnableCheckBox")->setChecked(true);
  // The route must be worked out again from the new choice, not repeated from the first pass,
  // which went directly to the database page.
  wiztest::pressNext(*wizard);
  EXPECT_EQ(wizard->currentId(), kSmtpServerPage);
  wiztest::pressNext(*wizard);
  EXPECT_EQ(wizard->currentId(), kSmtpSenderPage);
  EXPECT_TRUE(machine.session().getEmailEnabled());
}

TEST(WizardRoute, InitDbModeShowsItsTextsAndFillsTheServerPageFromTheAction) {
  wiztest::WizardMachine machine;
  machine.addDatabaseAction(
      "Reports", "driver={PostgreSQL Unicode};server=db.example.invalid;port=6543;database=Rep;");
  auto wizard = machine.makeWizard(QStringLiteral("Reports"));
  wizard->show();
  auto* header = child<QLabel>(wizard->page(kIntroPage), "header");
  EXPECT_EQ(header->text(), "Setup / Update Database");
  EXPECT_EQ(child<QLabel>(wizard->page(kIntroPage), "textContent")->text(),
            "Click next to initialize or update a database for use with Corvane.");
  EXPECT_EQ(machine.session().getSelectedActionConnectionString(),
            "driver={PostgreSQL Unicode};server=db.example.invalid;port=6543;database=Rep;");
  // Opens the server page directly. Its fields must come from the action's connection string:
  // port=6543 becomes "6543" and database=Rep becomes "Rep".
  wizard->setStartId(kDbPostgreSqlPage);
  wizard->restart();
  QWizardPage* page = wizard->page(kDbPostgreSqlPage);
  EXPECT_EQ(child<QLineEdit>(page, "serverLineEdit")->text(), "db.example.invalid");
  EXPECT_EQ(child<QLineEdit>(page, "portLineEdit")->text(), "6543");
  EXPECT_EQ(child<QLineEdit>(page, "databaseLineEdit")->text(), "Rep");
  EXPECT_EQ(child<QLineEdit>(page, "passwordLineEdit")->text(), "") << "never from the action";
  // Asks the session for the next page directly, without filling in the database pages on the way.
  EXPECT_EQ(machine.session().nextPageId(kDbPurgePage), kApplySettingsPage)
      << "no heartbeat pages in this mode";
}

TEST(WizardRoute, InitDbModeSaysWhenTheAgentHasNoActionOfThatName) {
  wiztest::WizardMachine machine;
  machine.addDatabaseAction("Reports", "driver={PostgreSQL Unicode};server=db.example.invalid;");
  // The same agent is asked for a name it has and for one it lacks, so the name alone makes the
  // difference.
  for (const char* name : {"Reports", "NOPE"}) {
    SCOPED_TRACE(name);
    auto wizard = machine.makeWizard(QString::fromLatin1(name));
    wizard->show();
    const QString text = child<QLabel>(wizard->page(kIntroPage), "textContent")->text();
    const bool isKnown = std::string(name) == "Reports";
    // For "NOPE" isKnown is false, so the notice must be there; for "Reports" it must be absent.
    EXPECT_EQ(text.contains(QStringLiteral("The agent has no action named \"NOPE\"")), !isKnown)
        << text.toStdString();
    // The notice is added to the usual sentence and does not replace it, so this holds for both
    // names.
    EXPECT_TRUE(text.contains(QStringLiteral("initialize or update a database")))
        << text.toStdString();
  }
}

TEST(WizardRoute, IntroTextsFollowTheAgent) {
  wiztest::WizardMachine machine;
  {
    auto wizard = machine.makeWizard();
    wizard->show();
    EXPECT_EQ(child<QLabel>(wizard->page(kIntroPage), "header")->text(), "Let's get started!");
  }
  machine.addEmailAction("Mail");
  // A second wizard on the same machine finds the new action. That single e-mail action is enough
  // for the agent to no longer count as fresh.
  auto wizard = machine.makeWizard();
  wizard->show();
  EXPECT_EQ(child<QLabel>(wizard->page(kIntroPage), "header")->text(), "Welcome back!");
  EXPECT_FALSE(machine.session().isFreshAgent());
}

}  // namespace
