/*
 * Drives the wizard window by keys, buttons and pages and checks how it may be left: Escape does
 * nothing, Cancel and closing ask first, and a Yes aborts the session and wipes its secrets. The
 * machine's prompts record each question and give the queued answer; where a test queues none, the
 * answer is No. Registry exports taken before and after show what leaving has changed. A last test
 * covers the command line.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "configassistant/tests/wizard_test_support.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"

namespace {

using namespace brellix::wizard;
using wiztest::child;

// The machine hive as .reg text, without the lines of the staged values.
std::string exportWithoutStaging(const std::filesystem::path& root) {
  platform::registry::Registry registry(root / "registry");
  // The empty path opens the root of the hive, so the export covers all of it and a stray change
  // anywhere shows up.
  auto key = registry.openKey(platform::registry::Root::LocalMachine, "",
                              platform::registry::Access::Read);
  EXPECT_TRUE(key) << key.status().toString();
  auto data = platform::registry::exportRegData(*key, platform::registry::RegFormat::Regedit4);
  EXPECT_TRUE(data) << data.status().toString();
  std::string text(data->begin(), data->end());
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line break ends at the final character. For "ab\ncd" the second round
    // has start 3 and end 4, keeps "cd" and sets start to 5, which ends the loop.
    if (end == std::string::npos) end = text.size() - 1;
    const std::string line = text.substr(start, end - start + 1);
    // A search from position 0 tests the start of the line only. The header line of the staging
    // key is kept, so removing the key itself would make two exports differ.
    if (line.rfind("\"postgresql_", 0) != 0) kept += line;
    start = end + 1;
  }
  return kept;
}

TEST(WizardWindow, EscapeNeverLeavesTheWizard) {
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  wizard->show();
  wiztest::pressNext(*wizard);
  wiztest::pressNext(*wizard);
  ASSERT_EQ(wizard->currentId(), kSmtpServerPage);
  auto* server = child<QLineEdit>(wizard->currentPage(), "serverLineEdit");
  server->setFocus();
  for (auto modifiers : {Qt::NoModifier, Qt::ShiftModifier, Qt::ControlModifier}) {
    SCOPED_TRACE(static_cast<int>(modifiers));
    // QDialog takes Escape as a reject, and a line edit passes on keys it has no use for. Sending
    // the key to the window and to the focused field tries both ways.
    QTest::keyClick(wizard.get(), Qt::Key_Escape, modifiers);
    QTest::keyClick(server, Qt::Key_Escape, modifiers);
    EXPECT_TRUE(wizard->isVisible());
    EXPECT_EQ(wizard->currentId(), kSmtpServerPage);
  }
  EXPECT_TRUE(machine.prompts().questions.empty()) << "Escape asked to abort";
  EXPECT_FALSE(machine.session().getAborted());
}

TEST(WizardWindow, CancelAndCloseAskFirstAndNoKeepsPageAndEntries) {
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  wizard->show();
  wiztest::pressNext(*wizard);
  wiztest::pressNext(*wizard);
  auto* server = child<QLineEdit>(wizard->currentPage(), "serverLineEdit");
  wiztest::typeInto(server, "smtp.example.invalid");

  wizard->button(QWizard::CancelButton)->click();
  // A refused close event makes close() return false and leaves the window open.
  EXPECT_FALSE(wizard->close()) << "the close button answered No";
  // One question for each of the two ways out, with the same title.
  EXPECT_EQ(machine.prompts().questions,
            (std::vector<QString>{"Configuration Wizard Interruption",
                                  "Configuration Wizard Interruption"}));
  EXPECT_TRUE(wizard->isVisible());
  EXPECT_EQ(wizard->currentId(), kSmtpServerPage);
  EXPECT_EQ(server->text(), "smtp.example.invalid");
  EXPECT_FALSE(machine.session().getAborted());
}

// Cancel warns of damage to the installation only once the wizard has written something and
// while its run is not over.
TEST(WizardWindow, CancelWarnsOfDamageOnlyOnceSomethingWasWritten) {
  const QString damage = QString::fromLatin1(brellix::constants::kInterruptionQuestion);
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  wizard->show();
  // A reference, so it grows with each question asked further down.
  auto& asked = machine.prompts().questionTexts;
  // Walking through the pages is not writing: three steps in, the text must still say that nothing
  // was changed.
  for (int i = 0; i < 3; ++i) wiztest::pressNext(*wizard);
  ASSERT_EQ(wizard->currentId(), kSmtpSenderPage);
  wizard->button(QWizard::CancelButton)->click();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked.back().contains("Nothing has been changed yet")) << asked.back().toStdString();

  // The apply run writes; after it the run is over.
  wiztest::runApply(*wizard, 30);
  ASSERT_EQ(wizard->currentId(), kFinishedPage) << machine.session().getErrorLog().toStdString();
  EXPECT_TRUE(machine.session().hasWritten());
  EXPECT_FALSE(wizard->close()) << "answered No";
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked.back().contains("Its run is over")) << asked.back().toStdString();

  // Written, and back before the run's end (as after a run that stopped): the warning.
  wizard->setStartId(kSmtpServerPage);
  // restart() goes to the start page, so the new start id has to be set first. The session still
  // knows that it has written, but the wizard no longer stands at its end, and that pair brings
  // the warning.
  wizard->restart();
  EXPECT_FALSE(wizard->close()) << "answered No";
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked.back(), damage);
  EXPECT_FALSE(machine.session().getAborted());
}

TEST(WizardWindow, ConfirmedCancelAbortsWipesSecretsAndRemovesOnlyTheStagedValues) {
  wiztest::WizardMachine machine;
  machine.stagePostgres("staged-secret", 5433, "/srv/pgdata");
  // A value that was not staged: it must survive the cancel, or the comparison of the two exports
  // fails.
  machine.registry().setString("Software\\brellix\\Corvane", "installdir", "/opt/corvane");
  const std::string before = exportWithoutStaging(machine.root());
  QString typed;  // shares the password field's buffer, which outlives the window through it
  {
    auto wizard = machine.makeWizard();
    wizard->show();
    EXPECT_TRUE(machine.session().isBuiltInPresetApplied());
    EXPECT_EQ(machine.session().getDbPassword(), "staged-secret");
    auto* field = wiztest::child<QLineEdit>(wizard->page(kSmtpServerPage), "passwordLineEdit");
    wiztest::typeInto(field, QStringLiteral("smtp-secret"));
    EXPECT_EQ(machine.session().getSmtpPassword(), "smtp-secret");
    // The copy is taken before the cancel and shares the field's buffer, so it shows whether the
    // wipe wrote over the characters or merely let go of them.
    typed = field->text();
    // Queued before the click, because the question is asked and answered inside it.
    machine.prompts().answers = {QMessageBox::Yes};
    wizard->button(QWizard::CancelButton)->click();
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_TRUE(machine.session().getAborted());
    EXPECT_TRUE(machine.prompts().started.empty()) << "no console without the launch option";
  }
  // The session belongs to the machine and outlives the window, so its secrets must be emptied and
  // not just left to the wizard's destructor.
  auto& session = machine.session();
  for (const QString& secret :
       {session.getDbPassword(), session.getAdminPassword(), session.getStagingPassword(),
        session.getSmtpPassword(), session.getAdminConnectionString()}) {
    EXPECT_TRUE(secret.isEmpty()) << secret.toStdString();
  }
  EXPECT_FALSE(typed.contains(QStringLiteral("smtp-secret")))
      << "the password field's text was left in memory";
  EXPECT_EQ(exportWithoutStaging(machine.root()), before);
  platform::registry::Registry registry(machine.root() / "registry");
  auto staging =
      registry.openKey(platform::registry::Root::LocalMachine, brellix::constants::kStagingKey,
                       platform::registry::Access::Read);
  ASSERT_TRUE(staging);
  auto values = staging->values();
  ASSERT_TRUE(values);
  // The key itself stays and can be opened; only its values are gone.
  EXPECT_TRUE(values->empty()) << "staged values left behind";
  // A later run no longer applies the preset.
  auto again = machine.makeWizard();
  EXPECT_FALSE(machine.session().isBuiltInPresetApplied());
}

TEST(WizardWindow, EndingWithTheLaunchOptionStartsTheConsoleFromTheProgramsFolder) {
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  wizard->show();
  // The option counts even when the wizard ends by a confirmed cancel.
  machine.session().setLaunchConsole(true);
  machine.prompts().answers = {QMessageBox::Yes};
  wizard->button(QWizard::CancelButton)->click();
  ASSERT_EQ(machine.prompts().started.size(), 1u);
  // The full path is expected, so the console does not depend on the working directory or the
  // search path.
  EXPECT_EQ(machine.prompts().started[0],
            QCoreApplication::applicationDirPath() + QStringLiteral("/corvane_gui"));
}

TEST(WizardWindow, CommandLineSelectsDatabaseInitialisationMode) {
  struct Case {
    std::vector<std::string> args;
    QString target;
  };
  // Only the switch followed by a name gives a target, and the switch may be in either case. A
  // switch without a name, a name without the switch and another switch all give an empty one.
  const std::vector<Case> cases = {
      {{"cv_config_assistant", "/INITDB", "Primary Database"}, "Primary Database"},
      {{"cv_config_assistant", "/initdb"}, ""},
      {{"cv_config_assistant", "Primary Database"}, ""},
      {{"cv_config_assistant", "/other", "x"}, ""},
      {{"cv_config_assistant"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    // argv points into these strings, so the copy must stay alive and unchanged during the call.
    // There is no null pointer after the last argument, which leaves the count as the only limit.
    std::vector<std::string> copy = c.args;
    for (auto& arg : copy) argv.push_back(arg.data());
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(initDbTargetFromArguments(static_cast<int>(argv.size()), argv.data()), c.target);
  }
}

}  // namespace
