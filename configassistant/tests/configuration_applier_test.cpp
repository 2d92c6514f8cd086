/*
 * Checks the order of the apply steps, what a failed step does to the others, and how the failure
 * reaches the log and the finish page. One fake stands in for the four collaborators of the
 * applier, records each step it is asked for and fails the one it was told to. The report the
 * applier returns, the fake's own list of calls and the page's text are then compared with each
 * other. The last two tests use the real wizard and a registry file whose mode forbids writing or
 * reading, and look at what was logged and stored.
 */
#include "configassistant/configuration_applier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "configassistant/apply_settings_page.h"
#include "configassistant/tests/wizard_test_support.h"
#include "testsupport/without_access_override.h"

namespace {

using namespace brellix::wizard;
namespace fs = std::filesystem;

// The finish page after a run in which only `step` failed, with `error`.
QString finishTextFor(const QString& step, const QString& error) {
  // The caller passes the error with its full stop. For a step that is not the database's, "x
  // broke." gives a first line ending in "failed: x broke." and a second ending in "support."; a
  // database step gets the longer ending instead.
  return "One or more errors occurred. \"" + step + "\" failed: " + error +
         "\nPlease review the log and/or contact support" +
         (step::isDatabaseStep(step)
              ? " to determine whether the database has been setup correctly."
              : ".");
}

// Every collaborator of the apply step at once: each call is recorded, and the step named in
// `failing` fails with "<step> broke".
class FakeMachine : public ConfigurationWriter,
                    public DatabaseProvisioner,
                    public ServiceInstaller,
                    public ApplyProgress {
 public:
  StepStatus writeDefaultActions(const WizardChoices&) override {
    return outcome(step::kDefaultActions);
  }
  StepStatus writeEmailNotification(bool) override { return outcome(step::kEmailNotification); }
  StepStatus writePurgeScript(const WizardChoices&) override { return outcome(step::kPurgeScript); }
  StepStatus writePurgeHealthPackage(const WizardChoices&) override {
    return outcome(step::kPurgePackage);
  }
  StepStatus writePrimaryDatabaseAction(const WizardChoices&, std::int32_t& position) override {
    // Hands out a number that the consolidation step must receive unchanged, which shows that the
    // applier carries it from one step to the next.
    position = 7;
    return outcome(step::kPrimaryAction);
  }
  StepStatus writeConsolidationPackage(const WizardChoices&, std::int32_t position) override {
    EXPECT_EQ(position, 7) << "the package points at the action just written";
    return outcome(step::kConsolidation);
  }
  StepStatus writeNetworkServicesDefaults() override { return outcome(step::kNetworkDefaults); }
  // Answers true so that the step writing the file is not passed over.
  bool webReportsNeedConfiguration(const WizardChoices&) override { return true; }
  StepStatus writeWebReportsConfiguration(const WizardChoices&) override {
    return outcome(step::kWebReportsFile);
  }
  StepStatus createDatabaseAndLogins(const WizardChoices&) override {
    return outcome(step::kDatabase);
  }
  StepStatus loadSchema(const WizardChoices&, bool& schemaFileFound) override {
    // Set apart from the outcome, because the applier treats a missing schema file differently
    // from a load that failed: the first stops the run, the second does not.
    schemaFileFound = !schemaMissing;
    return outcome(step::kSchema);
  }
  StepStatus setSchemaVersion(const WizardChoices&) override {
    return outcome(step::kSchemaVersion);
  }
  StepStatus updateDatabases(const WizardChoices&) override {
    return outcome(step::kUpdateDatabases);
  }
  StepStatus installNetworkServices() override { return outcome(step::kNetworkService); }
  StepStatus installHeartbeatService(const HeartbeatChoices&) override {
    return outcome(step::kHeartbeatService);
  }
  // With an agent already running there would be no start to record, so the answer is false.
  bool isAgentRunning() override { return false; }
  StepStatus startAgentService() override { return outcome(step::kAgentStart); }
  StepStatus startWebReportsService() override { return outcome(step::kWebReportsStart); }

  void showTask(const QString&) override {}
  void beginSteps(int) override {}
  void advance() override {}
  void logError(const QString& text) override {
    // Kept here for exact comparison, and passed on to the session only where a test also looks at
    // the finish page.
    errors << text;
    if (session != nullptr) session->logError(text);
  }

  // Left empty it matches no step, and every step succeeds.
  QString failing;
  bool schemaMissing = false;
  QStringList calls;
  QStringList errors;
  // Borrowed, not owned: the session must outlive the run.
  SetupSession* session = nullptr;  // receives the error lines when set

 private:
  // The common end of the step methods. The call is recorded before the outcome is chosen, so a
  // failing step is in the list as well, while a skipped one is not. With failing set to step x, x
  // returns the error "x broke" and the others are done.
  StepStatus outcome(const char* name) {
    calls << QString::fromLatin1(name);
    if (failing != QLatin1String(name)) return StepStatus::done();
    return StepStatus::failed({failing + QStringLiteral(" broke")});
  }
};

// A fresh agent with everything chosen: the creation path and every service.
WizardChoices everythingChosen() {
  // These choices lead to creating the database, not updating it, which is why the update step is
  // absent from the list below.
  WizardChoices choices;
  choices.agent.freshAgent = true;
  choices.agent.webReportsLocation = QStringLiteral("/srv/reports");
  choices.database.enabled = true;
  choices.purge.enabled = true;
  choices.networkServicesEnabled = true;
  choices.heartbeat.enabled = true;
  return choices;
}

// The order counts: the first test compares it with both the report and the calls. A new step on
// this path needs its place here.
const QStringList kAllSteps = {
    step::kDefaultActions, step::kEmailNotification, step::kPurgeScript,    step::kPurgePackage,
    step::kPrimaryAction,  step::kConsolidation,     step::kDatabase,       step::kSchema,
    step::kSchemaVersion,  step::kNetworkDefaults,   step::kNetworkService, step::kHeartbeatService,
    step::kAgentStart,     step::kWebReportsStart,   step::kWebReportsFile};

// A step absent from the report is recorded as a failure, and Skipped is returned only so that the
// caller can go on without a null pointer.
ApplyStep::State stateOf(const ApplyReport& report, const QString& name) {
  const ApplyStep* found = report.find(name);
  EXPECT_NE(found, nullptr) << name.toStdString() << " is not in the report";
  return found == nullptr ? ApplyStep::State::Skipped : found->state;
}

TEST(ConfigurationApplier, EveryStepDoneReportsEachInOrder) {
  FakeMachine fake;
  // The same object is passed four times, once for each interface, so the calls of all
  // collaborators end up in one list in their true order.
  ConfigurationApplier applier(fake, fake, fake, fake);
  const ApplyReport report = applier.run(everythingChosen());
  EXPECT_FALSE(report.hasFailures());
  EXPECT_FALSE(report.stopped);
  QStringList names;
  for (const ApplyStep& entry : report.steps) names << entry.name;
  // The report and the calls are kept by different sides, the applier and the fake. Comparing both
  // catches a step that is reported but not run, or run but not reported.
  EXPECT_EQ(names, kAllSteps);
  EXPECT_EQ(fake.calls, kAllSteps);
  EXPECT_TRUE(fake.errors.isEmpty()) << fake.errors.join("\n").toStdString();
}

// Each step fails in turn. Its failure is in the report and in the error log, and the finish
// page names the step and its error, and speaks of the database only when the step was one of
// the database's. The steps that build on it are skipped with the reason; every other step still
// runs, because none of them depends on it.
TEST(ConfigurationApplier, EachFailingStepIsReportedAndOnlyItsDependantsAreSkipped) {
  // Maps a step to the one step that needs its result. The consolidation package, for example,
  // needs the position that the primary action returns.
  const std::map<QString, QString> dependants = {
      {step::kPrimaryAction, step::kConsolidation},
      {step::kSchema, step::kSchemaVersion},
      {step::kNetworkDefaults, step::kNetworkService},
  };
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  wizard->show();
  SetupSession& session = machine.session();
  for (const QString& failing : kAllSteps) {
    SCOPED_TRACE(failing.toStdString());
    // The wizard and its session serve all rounds, so the failure of the round before has to go,
    // or the finish page would name two steps.
    session.clearErrorLog();
    FakeMachine fake;
    fake.failing = failing;
    fake.session = &session;
    ConfigurationApplier applier(fake, fake, fake, fake);
    const ApplyReport report = applier.run(everythingChosen());
    // As the apply page hands the run on to the finish page.
    for (const ApplyStep& entry : report.steps) {
      // Only failed steps are passed on. A skipped one is a consequence, and naming it would hide
      // the cause.
      if (entry.state == ApplyStep::State::Failed) {
        session.noteFailedStep(entry.name, entry.firstError);
      }
    }

    EXPECT_TRUE(report.hasFailures());
    // A failure by itself does not stop the run; that is left to the two cases of the next test.
    EXPECT_FALSE(report.stopped);
    const ApplyStep* failed = report.find(failing);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->state, ApplyStep::State::Failed);
    EXPECT_EQ(failed->reason, failing + " broke");
    // Exactly one line, even where a second step was skipped: skipping is put in the report but
    // not logged as an error.
    EXPECT_EQ(fake.errors, QStringList{failing + " broke"});
    EXPECT_TRUE(session.getErrorLog().contains("[ERROR][" + failing + " broke]"))
        << session.getErrorLog().toStdString();

    const auto dependant = dependants.find(failing);
    for (const QString& other : kAllSteps) {
      if (other == failing) continue;
      // True for at most one step in a round. When the schema fails, that is the schema version,
      // and the other thirteen must be done.
      const bool skipped = dependant != dependants.end() && dependant->second == other;
      EXPECT_EQ(stateOf(report, other),
                skipped ? ApplyStep::State::Skipped : ApplyStep::State::Done)
          << other.toStdString();
      // A skipped step must not even have been called, since it would work with a result that does
      // not exist.
      EXPECT_EQ(fake.calls.contains(other), !skipped) << other.toStdString();
    }

    wizard->setStartId(kFinishedPage);
    // Opens the finish page anew each round, so that its text is built from this round's session.
    wizard->restart();
    QWizardPage* finish = wizard->currentPage();
    EXPECT_EQ(wiztest::child<QLabel>(finish, "labelResult")->text(),
              finishTextFor(failing, failing + " broke."));
    EXPECT_TRUE(wiztest::child<QPushButton>(finish, "buttonErrorLog")->isVisible());
  }
}

TEST(ConfigurationApplier, StopsBeforeWritingOverAnUnreadableConfigurationOrWithoutSchema) {
  {
    SCOPED_TRACE("unreadable configuration");
    FakeMachine fake;
    WizardChoices choices = everythingChosen();
    // The error text alone is enough to stop the run, although everything else is chosen.
    choices.agent.configurationError = QStringLiteral("Unable to read the agent's configuration");
    const ApplyReport report = ConfigurationApplier(fake, fake, fake, fake).run(choices);
    EXPECT_TRUE(report.stopped);
    EXPECT_TRUE(fake.calls.isEmpty()) << fake.calls.join(", ").toStdString();
    // The one entry is the reading itself, which none of the fake's methods stands for; that is
    // why the list of calls is empty.
    ASSERT_EQ(report.steps.size(), 1u);
    EXPECT_EQ(report.steps[0].name, step::kReadConfiguration);
    EXPECT_EQ(fake.errors, QStringList{choices.agent.configurationError});
  }
  {
    SCOPED_TRACE("schema file missing");
    FakeMachine fake;
    fake.failing = step::kSchema;
    // Together with the failing step this is what stops the run. With the failure alone the
    // services would still be installed, as the test before shows.
    fake.schemaMissing = true;
    const ApplyReport report = ConfigurationApplier(fake, fake, fake, fake).run(everythingChosen());
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(fake.calls.last(), step::kSchema) << "nothing runs after the missing schema";
  }
}

// Gives an empty string for a file that cannot be opened, so that the searches in the log fail and
// do not throw.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The real registry refuses the writes (its file read-only, and the capabilities that would
// override that dropped): the run goes to its end, the finish page shows the errors and the
// log names the values that are missing.
TEST(ConfigurationApplier, RegistryThatRefusesWritesEndsTheRunWithErrors) {
  wiztest::WizardMachine machine;
  const fs::path store = machine.root() / "registry" / "machine.db";
  // Changed before the capabilities are dropped and before the wizard opens the store.
  ASSERT_EQ(::chmod(store.c_str(), 0444), 0) << store;
  // Root would pass over the file's mode, so the test would see no refusal without this. It holds
  // until the end of the scope.
  testsupport::WithoutAccessOverride asUser;
  auto wizard = machine.makeWizard();
  SetupSession& session = machine.session();
  // Rules out the other kind of stop: with mode 0444 the run gets past the reading and fails only
  // when it writes.
  ASSERT_TRUE(session.getConfigurationError().isEmpty()) << "reading still works";
  ASSERT_TRUE(session.isFreshAgent());
  session.setNetworkServicesEnabled(true);
  wiztest::runApply(*wizard, 2);

  ASSERT_EQ(wizard->currentId(), kFinishedPage) << session.getErrorLog().toStdString();
  QWizardPage* finish = wizard->currentPage();
  // Each failed step by name, the first one's first error, and no word of a database that was
  // not chosen.
  const QString result = wiztest::child<QLabel>(finish, "labelResult")->text();
  // With two failed steps both names are joined by "and", and only the first error is quoted,
  // after "the first:". A single failed step has the shorter form.
  EXPECT_TRUE(
      result.startsWith("One or more errors occurred. \"Default e-mail actions\" and "
                        "\"Network services settings\" failed; the first: Unable to write "
                        "SOFTWARE\\brellix\\Corvane\\Targets\\Default Email: "))
      << result.toStdString();
  // The store's reason, not only the text of its code.
  EXPECT_TRUE(result.contains("is read-only for this user (code 5)")) << result.toStdString();
  EXPECT_FALSE(result.contains("database")) << result.toStdString();
  EXPECT_TRUE(wiztest::child<QPushButton>(finish, "buttonErrorLog")->isVisible());
  const ApplyReport& report =
      wiztest::page<ApplySettingsPage>(*wizard, kApplySettingsPage)->lastReport();
  EXPECT_EQ(stateOf(report, step::kDefaultActions), ApplyStep::State::Failed);
  EXPECT_EQ(stateOf(report, step::kNetworkDefaults), ApplyStep::State::Failed);
  EXPECT_EQ(stateOf(report, step::kNetworkService), ApplyStep::State::Skipped)
      << "no service without its settings";
  // Read from the file on disk and not from the session, so this also shows that the log was
  // written out.
  const std::string log = readFile(SetupSession::errorLogPath());
  EXPECT_NE(log.find("[ERROR][Unable to write SOFTWARE\\brellix\\Corvane\\Targets\\Default Email"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Software\\brellix\\Corvane\\Snmp"), std::string::npos) << log;
}

// A store that cannot be read is not a fresh agent: nothing is written and the wizard stays on
// the apply page with the reason in the log.
TEST(ConfigurationApplier, UnreadableStoreStopsBeforeAnythingIsWritten) {
  wiztest::WizardMachine machine;
  // Makes this an agent with settings of its own. Taken for a fresh one, it would get the default
  // e-mail action beside it, which the end of the test looks for.
  machine.addEmailAction("Mail");
  const fs::path store = machine.root() / "registry" / "machine.db";
  {
    ASSERT_EQ(::chmod(store.c_str(), 0), 0) << store;
    // Lives only in this inner block, so that the store can be opened up and exported after it.
    testsupport::WithoutAccessOverride asUser;
    auto wizard = machine.makeWizard();
    SetupSession& session = machine.session();
    EXPECT_FALSE(session.getConfigurationError().isEmpty());
    // An unreadable store must not pass for an empty one, or the defaults would be written over an
    // existing set-up.
    EXPECT_FALSE(session.isFreshAgent());
    wizard->show();
    wizard->setStartId(kApplySettingsPage);
    wizard->restart();
    wiztest::pressNext(*wizard);
    EXPECT_EQ(wizard->currentId(), kApplySettingsPage);
    EXPECT_TRUE(session.getErrorOccurred());
    EXPECT_TRUE(session.getErrorLog().contains("Unable to read the agent's configuration"))
        << session.getErrorLog().toStdString();
  }
  // Gives the owner access again, which the export needs in order to see what the store holds.
  ASSERT_EQ(::chmod(store.c_str(), 0600), 0) << store;
  const std::string exported = wiztest::exportProductKey(machine.root());
  EXPECT_EQ(exported.find("Default Email"), std::string::npos) << exported;
  // The action added at the start is still there, which also proves that the export read the store
  // and that the missing default is not due to an empty result.
  EXPECT_NE(exported.find("Mail"), std::string::npos) << exported;
}

}  // namespace
