/*
 * Runs the set-up steps in a fixed order over four collaborators and collects one report. Control
 * goes from run() to the database steps and then the service steps, and nearly every outcome
 * passes through record(), which logs error lines, adds the entry and tells the caller whether
 * dependent steps may follow. A failure normally leaves the run going; setting the report's
 * stopped flag ends it early, so the flag is checked after the database steps.
 */
#include "configassistant/configuration_applier.h"

namespace brellix::wizard {

// Compares exact, case-sensitive names. The purge and "Primary Database" steps are left out
// because the configuration writer does them, not the provisioner. A new provisioner step has to
// be added to this list to count.
bool step::isDatabaseStep(const QString& name) {
  for (const char* database :
       {kDatabase, kSchema, kSchemaVersion, kUpdateDatabases, kTemporaryConnection}) {
    if (name == QLatin1String(database)) return true;
  }
  return false;
}

bool ApplyReport::hasFailures() const {
  for (const ApplyStep& entry : steps) {
    if (entry.state == ApplyStep::State::Failed) return true;
  }
  return false;
}

// Returns the first match. The pointer leads into the steps vector, so adding another entry can
// invalidate it.
const ApplyStep* ApplyReport::find(const QString& name) const {
  for (const ApplyStep& entry : steps) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// False means failed or skipped alike. Done is judged by an empty reason, so a failure must carry
// some text. For example, error lines "a" and "b" are logged separately, the reason becomes "a; b"
// and the first error "a".
bool ConfigurationApplier::record(ApplyReport& report, const char* name, const StepStatus& status) {
  if (status.isDone()) {
    report.steps.push_back({QString::fromLatin1(name), ApplyStep::State::Done, {}, {}});
    return true;
  }
  if (status.isSkipped) {
    skip(report, name, status.reason);
    return false;
  }
  for (const QString& line : status.errorLines) progress_.logError(line);
  // A step that logged its own lines arrives with none, so its reason stands in as the first
  // error.
  report.steps.push_back({QString::fromLatin1(name), ApplyStep::State::Failed, status.reason,
                          status.errorLines.isEmpty() ? status.reason : status.errorLines.first()});
  return false;
}

void ConfigurationApplier::skip(ApplyReport& report, const char* name, const QString& why) {
  report.steps.push_back({QString::fromLatin1(name), ApplyStep::State::Skipped, why, {}});
}

ApplyReport ConfigurationApplier::run(const WizardChoices& choices) {
  ApplyReport report;
  if (!choices.agent.configurationError.isEmpty()) {
    // Defaults written over a configuration that exists but could not be read would replace
    // the agent's own actions.
    record(report, step::kReadConfiguration,
           StepStatus::failed({choices.agent.configurationError}));
    report.stopped = true;
    return report;
  }
  // Only a fresh agent gets the defaults; an existing one keeps the actions it has.
  if (choices.agent.freshAgent) {
    record(report, step::kDefaultActions, writer_.writeDefaultActions(choices));
    record(report, step::kEmailNotification,
           writer_.writeEmailNotification(choices.mail.volumeOptOut != 0));
  }
  if (choices.database.enabled) {
    runDatabaseSteps(choices, report);
    if (report.stopped) return report;
  }
  // Database-initialisation mode touches the database alone and leaves the services as they are.
  if (!choices.isInitDb()) runServiceSteps(choices, report);
  // The file is examined only when web reports are chosen, and written only when the writer says
  // it needs it, so an existing configuration is not replaced.
  if (choices.hasWebReports() && writer_.webReportsNeedConfiguration(choices)) {
    record(report, step::kWebReportsFile, writer_.writeWebReportsConfiguration(choices));
  }
  progress_.showTask(QStringLiteral("Complete"));
  return report;
}

void ConfigurationApplier::runDatabaseSteps(const WizardChoices& choices, ApplyReport& report) {
  if (choices.agent.freshAgent && choices.purge.enabled) {
    // The package schedules the script; a script that failed is already reported, and the
    // package is the place where the administrator mends it.
    record(report, step::kPurgeScript, writer_.writePurgeScript(choices));
    record(report, step::kPurgePackage, writer_.writePurgeHealthPackage(choices));
  }
  // With an action already present, its databases are updated and the creation path is passed
  // over. Initialisation mode goes on to create even then, but skips the action and consolidation
  // writes below.
  if (choices.agent.databaseActionExists && !choices.isInitDb()) {
    record(report, step::kUpdateDatabases, database_.updateDatabases(choices));
    return;
  }
  if (!choices.isInitDb()) {
    // Carries the new action's position from the first write to the consolidation package, which
    // is written only if that first write succeeded.
    std::int32_t position = -1;
    if (record(report, step::kPrimaryAction,
               writer_.writePrimaryDatabaseAction(choices, position))) {
      record(report, step::kConsolidation, writer_.writeConsolidationPackage(choices, position));
    } else {
      skip(report, step::kConsolidation,
           QStringLiteral("the \"Primary Database\" action it points at was not written"));
    }
  }
  // The schema runs even when the database step failed: the database may exist already, and
  // the loader reports its own connection failure.
  progress_.showTask(QStringLiteral("Creating Corvane database ..."));
  record(report, step::kDatabase, database_.createDatabaseAndLogins(choices));
  progress_.showTask(QStringLiteral("Creating Corvane tables, indexes, keys, ..."));
  bool schemaFileFound = true;
  const bool loaded = record(report, step::kSchema, database_.loadSchema(choices, schemaFileFound));
  // Tested before the load result, because a missing file ends the whole run while any other load
  // failure only skips the version row.
  if (!schemaFileFound) {
    report.stopped = true;
    return;
  }
  if (!loaded) {
    skip(report, step::kSchemaVersion,
         QStringLiteral("the schema was not loaded, so the version row would claim it was"));
    return;
  }
  progress_.showTask(QStringLiteral("Setting database schema version ..."));
  record(report, step::kSchemaVersion, database_.setSchemaVersion(choices));
  progress_.showTask(QStringLiteral("Setting database schema version done"));
}

void ConfigurationApplier::runServiceSteps(const WizardChoices& choices, ApplyReport& report) {
  // The bar counts exactly the steps that follow.
  const bool startAgent = !services_.isAgentRunning();
  // Network settings and service count as one step. With network services chosen, the agent
  // stopped and neither heartbeat nor web reports, the total is 2.
  const int steps = int(choices.networkServicesEnabled) + int(choices.heartbeat.enabled) +
                    int(startAgent) + int(choices.hasWebReports());
  // At least 1, to avoid an empty range; with no steps, the single advance at the end fills the
  // bar.
  progress_.beginSteps(steps > 0 ? steps : 1);
  if (choices.networkServicesEnabled) {
    progress_.showTask(QStringLiteral("Installing \"Network Services\" service ..."));
    if (record(report, step::kNetworkDefaults, writer_.writeNetworkServicesDefaults())) {
      record(report, step::kNetworkService, services_.installNetworkServices());
    } else {
      skip(report, step::kNetworkService,
           QStringLiteral("its settings were not written, and without them it drops every "
                          "message"));
    }
    // Advances after a failure or skip too, so the bar still reaches its end.
    progress_.advance();
  }
  if (choices.heartbeat.enabled) {
    progress_.showTask(QStringLiteral("Installing Heartbeat Monitor service ..."));
    record(report, step::kHeartbeatService, services_.installHeartbeatService(choices.heartbeat));
    progress_.advance();
  }
  if (startAgent) {
    progress_.showTask(QStringLiteral("Activating Corvane agent ..."));
    record(report, step::kAgentStart, services_.startAgentService());
    progress_.advance();
  }
  if (choices.hasWebReports()) {
    record(report, step::kWebReportsStart, services_.startWebReportsService());
    progress_.advance();
  }
  if (steps == 0) progress_.advance();
}

}  // namespace brellix::wizard
