/*
 * Drives the heartbeat account page through its real widgets and checks where the account ends up:
 * in the state of Next, in the session, and finally in the installed service. A WizardMachine
 * supplies the root directory, the session and the recorded prompts. Its PAM configuration is
 * written before Test is pressed, because that button checks the typed account by a logon. The
 * tests that press it skip without pam_matrix.so. The last test leaves the wizard out and calls
 * grantServiceLogonRight() in a second process running as another user.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "configassistant/apply_settings_page.h"
#include "configassistant/service_account.h"
#include "configassistant/tests/wizard_test_support.h"
#include "platform/accounts/account_rights.h"
#include "platform/accounts/logon.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/run_program.h"

namespace {

using namespace brellix::wizard;
using wiztest::child;
using wiztest::typeInto;

namespace acc = platform::accounts;
namespace fs = std::filesystem;
namespace svc = platform::services;

using wiztest::hostName;
using wiztest::kPamMatrix;
using wiztest::writePamConfiguration;

TEST(HeartbeatAccount, AccountIsVerifiedByLogonAndOfferedTheServiceRight) {
  if (!fs::exists(kPamMatrix)) GTEST_SKIP() << "pam_matrix.so (libpam-wrapper) not installed";
  const std::string host = hostName();
  struct Case {
    std::string name{}, user{}, domain{}, password{};
    bool grant = false;                 // answer Yes in the service-right dialog
    std::vector<std::string> titles{};  // the message boxes, in order
    std::string firstText{};            // part of the first box's text
    // One expectation for three results: Next enabled, validatePage() accepting, and the user name
    // stored in the session.
    bool verified = false;
  };

  const std::vector<Case> cases = {
      {.name = "wrong password",
       .user = "nobody",
       .domain = ".",
       .password = "wrong",
       .titles = {"Error Verifying User"},
       .firstText = "user name or password is incorrect"},
      {.name = "empty domain",
       .user = "nobody",
       .password = "nobody-pw",
       .titles = {"Error Verifying User"},
       .firstText = "Invalid username specified"},
      {.name = "no right, declined", .user = "nobody", .domain = host, .password = "nobody-pw"},
      {.name = "no right, granted",
       .user = "nobody",
       .domain = host,
       .password = "nobody-pw",
       .grant = true,
       .titles = {"Success!"},
       .firstText = "User appears valid.",
       .verified = true},
      {.name = "right already held",
       .user = "nobody",
       .domain = ".",
       .password = "nobody-pw",
       .titles = {"Success!"},
       .firstText = "User appears valid.",
       .verified = true},
      {.name = "unknown to this machine",
       .user = "ghost",
       .domain = host,
       .password = "ghost-pw",
       .grant = true,
       .titles = {"Unable to obtain/find SID information for user"},
       .firstText = "Unable to obtain SID for user \"" + host + "\\ghost\""},
  };

  // The cases share this machine, so their order matters. "no right, declined" has to leave the
  // right ungranted, and "no right, granted" leaves it granted for "right already held". That
  // later case has grant = false, so a dialog shown again would be declined and the case would
  // fail.
  wiztest::WizardMachine machine;
  writePamConfiguration(machine.root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wizard = machine.makeWizard();
    wizard->show();
    QWizardPage* page = wiztest::openPage(*wizard, kHeartbeatUserPage);
    typeInto(child<QLineEdit>(page, "usernameLineEdit"), QString::fromStdString(c.user));
    typeInto(child<QLineEdit>(page, "passwordLineEdit"), QString::fromStdString(c.password));
    typeInto(child<QLineEdit>(page, "domainLineEdit"), QString::fromStdString(c.domain));
    // Drops what earlier cases and the typing above recorded, so that the titles compared below
    // come from this click alone.
    machine.prompts().messages.clear();
    machine.prompts().dialogs.clear();
    // Answers the dialog with this case's choice. Declining is expected to end quietly: "no right,
    // declined" lists no message box, yet the account stays unverified.
    machine.prompts().dialogHandler = [&](QDialog&) {
      return c.grant ? QDialog::Accepted : QDialog::Rejected;
    };
    child<QPushButton>(page, "testPushButton")->click();
    std::vector<std::string> titles;
    for (const auto& m : machine.prompts().messages) titles.push_back(m.title.toStdString());
    EXPECT_EQ(titles, c.titles) << machine.prompts().describe();
    // The title check above does not stop the test on a mismatch, so the list may be empty here,
    // and messages[0] must not be read then.
    if (!c.firstText.empty() && !machine.prompts().messages.empty()) {
      EXPECT_TRUE(machine.prompts().messages[0].text.contains(QString::fromStdString(c.firstText)))
          << machine.prompts().describe();
    }
    EXPECT_EQ(wizard->button(QWizard::NextButton)->isEnabled(), c.verified);
    EXPECT_EQ(page->validatePage(), c.verified);
    // Read after validatePage(), which has had its chance to store the account. The "ghost" case
    // follows two verified ones and still expects an empty user, so an earlier account may not
    // linger in the session.
    EXPECT_EQ(machine.session().getHeartbeatUser().toStdString(), c.verified ? c.user : "");
    // Looks for the password as plain text within the messages, so a case's password must not be
    // part of an expected text. "nobody-pw" passes where a message merely names the user "nobody".
    for (const auto& m : machine.prompts().messages) {
      EXPECT_FALSE(m.text.contains(QString::fromStdString(c.password))) << "password shown";
    }
  }
}

TEST(HeartbeatAccount, EditingAfterATestOrChoosingTheSystemAccountForgetsTheAccount) {
  if (!fs::exists(kPamMatrix)) GTEST_SKIP() << "pam_matrix.so (libpam-wrapper) not installed";
  wiztest::WizardMachine machine;
  writePamConfiguration(machine.root());
  // With the right already held, a good Test needs no answer to the service-right dialog, and this
  // test installs no handler for one.
  ASSERT_TRUE(acc::AccountRights(machine.root() / "registry")
                  .grant({"nobody", 65534}, acc::kServiceLogonRight));
  auto wizard = machine.makeWizard();
  wizard->show();
  // restart() begins again at the start id, which opens this page without walking through the ones
  // before it.
  wizard->setStartId(kHeartbeatUserPage);
  wizard->restart();
  QWizardPage* page = wizard->currentPage();
  auto* next = wizard->button(QWizard::NextButton);
  EXPECT_FALSE(next->isEnabled());
  typeInto(child<QLineEdit>(page, "usernameLineEdit"), "nobody");
  typeInto(child<QLineEdit>(page, "passwordLineEdit"), "nobody-pw");
  typeInto(child<QLineEdit>(page, "domainLineEdit"), ".");
  EXPECT_FALSE(next->isEnabled()) << "not tested yet";
  child<QPushButton>(page, "testPushButton")->click();
  EXPECT_TRUE(next->isEnabled());
  typeInto(child<QLineEdit>(page, "passwordLineEdit"), "changed");
  EXPECT_FALSE(next->isEnabled()) << "an edit after the test needs a new test";
  // Typing the tested password again is still an edit, so Test is pressed once more before the
  // page is validated.
  typeInto(child<QLineEdit>(page, "passwordLineEdit"), "nobody-pw");
  child<QPushButton>(page, "testPushButton")->click();
  ASSERT_TRUE(page->validatePage());
  EXPECT_EQ(machine.session().getHeartbeatPassword(), "nobody-pw");

  // setChecked() emits toggled() but not clicked(), so the page has to follow the button's state
  // and not just a mouse click.
  child<QRadioButton>(page, "radioUseSystemAccount")->setChecked(true);
  EXPECT_TRUE(next->isEnabled());
  ASSERT_TRUE(page->validatePage());
  EXPECT_FALSE(child<QLineEdit>(page, "usernameLineEdit")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(page, "testPushButton")->isEnabled());
  // "nobody" was stored by the validatePage() before the switch. Validating again with the system
  // account must clear both name and password, not merely disable the fields.
  EXPECT_TRUE(machine.session().getHeartbeatUser().isEmpty());
  EXPECT_TRUE(machine.session().getHeartbeatPassword().isEmpty());
}

// After a good Test the radio buttons are toggled; Next then installs the service under the
// account the page shows, or stays off until a new Test.
TEST(ApplyServices, HeartbeatIsInstalledUnderTheAccountThePageShows) {
  if (!fs::exists(kPamMatrix)) GTEST_SKIP() << "pam_matrix.so (libpam-wrapper) not installed";
  // What a user may do after the first good Test. EditPassword types the same correct password
  // again, while WrongPassword types one that the next Test refuses.
  enum class Step { Specify, System, EditPassword, WrongPassword, Test };
  struct Case {
    std::string name{};
    std::vector<Step> steps{};
    std::string account{};  // empty: Next stays off
  };
  using S = Step;
  // Toggling the radio buttons keeps a verified account: Specify, System, Specify still gives
  // ".\nobody". An edit drops it even if the text ends up the same, so System, Specify,
  // EditPassword leaves Next off until Test. The system account needs no Test, which is why a
  // failed one followed by System gives "LocalSystem".
  const std::vector<Case> cases = {
      {"Specify", {S::Specify}, ".\\nobody"},
      {"Specify, System, Specify", {S::Specify, S::System, S::Specify}, ".\\nobody"},
      {"System, Specify", {S::System, S::Specify}, ".\\nobody"},
      {"Specify, System", {S::Specify, S::System}, "LocalSystem"},
      {"System, Specify, an edit", {S::System, S::Specify, S::EditPassword}, ""},
      {"System, Specify, an edit, Test",
       {S::System, S::Specify, S::EditPassword, S::Test},
       ".\\nobody"},
      {"a new Test that fails", {S::WrongPassword, S::Test}, ""},
      {"a new Test that fails, then System", {S::WrongPassword, S::Test, S::System}, "LocalSystem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, so a service installed by one case is not found by the next.
    wiztest::WizardMachine machine;
    writePamConfiguration(machine.root());
    ASSERT_TRUE(acc::AccountRights(machine.root() / "registry")
                    .grant({"nobody", 65534}, acc::kServiceLogonRight));
    auto wizard = machine.makeWizard();
    machine.session().setHeartbeatEnabled(true);
    // With the network services present, the page after this one is the apply page, which the
    // check on kApplySettingsPage below relies on.
    machine.session().setNetworkServicesInstalled(true);
    wizard->show();
    QWizardPage* page = wiztest::openPage(*wizard, kHeartbeatUserPage);
    typeInto(child<QLineEdit>(page, "usernameLineEdit"), "nobody");
    typeInto(child<QLineEdit>(page, "passwordLineEdit"), "nobody-pw");
    typeInto(child<QLineEdit>(page, "domainLineEdit"), ".");
    child<QPushButton>(page, "testPushButton")->click();
    // The steps only mean something from a verified account. A failed ASSERT leaves the whole
    // test, so the remaining cases do not run either.
    ASSERT_TRUE(machine.prompts().hasMessage("Success!")) << machine.prompts().describe();
    for (const Step step : c.steps) {
      switch (step) {
        case S::Specify:
          child<QRadioButton>(page, "radioSpecifyServiceAccount")->click();
          break;
        case S::System:
          child<QRadioButton>(page, "radioUseSystemAccount")->click();
          break;
        case S::EditPassword:
          typeInto(child<QLineEdit>(page, "passwordLineEdit"), "nobody-pw");
          break;
        case S::WrongPassword:
          typeInto(child<QLineEdit>(page, "passwordLineEdit"), "wrong");
          break;
        case S::Test:
          child<QPushButton>(page, "testPushButton")->click();
          break;
      }
    }
    // With Next disabled this press leaves the wizard where it is, which is how the cases with an
    // empty account are recognised.
    wiztest::pressNext(*wizard);
    if (c.account.empty()) {
      EXPECT_EQ(wizard->currentId(), kHeartbeatUserPage) << "Next without a verified account";
      continue;
    }
    ASSERT_EQ(wizard->currentId(), kApplySettingsPage);
    // The summary names the account the service will run as.
    const QString summary = child<QTextEdit>(wizard->currentPage(), "todoItems")->toPlainText();
    EXPECT_TRUE(
        summary.contains(QStringLiteral("Install & configure heartbeat service (runs as %1)")
                             .arg(QString::fromStdString(c.account))))
        << summary.toStdString();
    auto* apply = wiztest::page<ApplySettingsPage>(*wizard, kApplySettingsPage);
    apply->setServiceStartTimeout(30);
    // Next on the apply page carries out the work and moves on to the finish page, so the start
    // timeout has to be set before it.
    wiztest::pressNext(*wizard);
    ASSERT_EQ(wizard->currentId(), kFinishedPage);
    // Asks the service manager under the machine's root instead of the session, so the check
    // covers what was really installed.
    auto client = svc::ServiceManagerClient::connect(machine.root());
    ASSERT_TRUE(client) << client.status().toString();
    auto config = client->queryConfig("CorvaneHeartbeatMonitor");
    ASSERT_TRUE(config) << config.status().toString();
    EXPECT_EQ(config->objectName, c.account) << machine.session().getErrorLog().toStdString();
  }
}

// Granting as a user who may not change the rights store. Runs as nobody, in a copy of this
// program that nobody can reach.
TEST(HeartbeatAccount, GrantingWithoutWriteAccessShowsThePolicyMessage) {
  // The same test runs twice. The parent sets this variable and starts the copy, and the copy
  // takes this branch. Only the variable's presence is tested here, not its value.
  if (const char* root = std::getenv("CORVANE_WIZARD_TEST_AS_NOBODY"); root != nullptr) {
    // Must exist before the call, so that the message box is recorded.
    wiztest::RecordingPrompts prompts;
    EXPECT_FALSE(grantServiceLogonRight(QStringLiteral(".\\nobody")));
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0].title, "Unable to open LSA policy.");
    // The system's text, and the store that may not be written.
    EXPECT_TRUE(prompts.messages[0].text.startsWith("Access is denied. (the rights store "))
        << prompts.messages[0].text.toStdString();
    EXPECT_TRUE(prompts.messages[0].text.endsWith(" may not be written by this user)"))
        << prompts.messages[0].text.toStdString();
    // Keeps the second process out of the part below, which would start yet another one.
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "running a second user needs root";
  wiztest::WizardMachine machine;  // the store exists, owned by root
  testsupport::TempDir copy("corvane-wizard-nobody");
  // Others need read and search permission on both directories to reach the program and the store.
  // Mode 0755 gives them that but leaves writing to the owner, so the grant still fails.
  fs::permissions(copy.path(), fs::perms(0755));
  fs::permissions(machine.root(), fs::perms(0755));
  const fs::path program = copy.path() / "configassistant_tests";
  // /proc/self/exe is the running test program, wherever it was built.
  fs::copy_file("/proc/self/exe", program);
  fs::permissions(program, fs::perms(0755));
  // Both variables must stay set until runProgram() returns, since the started program finds its
  // branch through the first. They are scoped to the end of the test.
  testsupport::ScopedEnv marker("CORVANE_WIZARD_TEST_AS_NOBODY", machine.root().string());
  testsupport::ScopedEnv home("HOME", copy.str());
  // --clear-groups drops the supplementary groups inherited from root, which could otherwise still
  // give access. The filter limits the copy to this one test.
  const auto result = testsupport::runProgram(
      {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
       program.string(),
       "--gtest_filter=HeartbeatAccount.GrantingWithoutWriteAccessShowsThePolicyMessage"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // Exit code 0 is not enough: a filter that matches nothing, or a skipped test, also ends with 0.
  // If this test is renamed, the filter above has to change with it.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

}  // namespace
