#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "configassistant/wizard_choices.h"

namespace brellix::wizard {

// The outcome of one step of the apply run, as a collaborator reports it. `errorLines` go to the
// error log one line each; a step whose lines already reached the log (the schema loader writes
// its own report) fails with only a `reason`.
struct [[nodiscard]] StepStatus {
  static StepStatus done() { return {}; }
  static StepStatus failed(const QStringList& errorLines) {
    return {errorLines.join(QStringLiteral("; ")), errorLines};
  }
  static StepStatus failedLogged(const QString& reason) { return {reason, {}}; }
  // Nothing to do, and why (the service to start is not installed).
  static StepStatus skipped(const QString& why) { return {why, {}, true}; }
  bool isDone() const { return reason.isEmpty(); }

  QString reason;
  QStringList errorLines;
  bool isSkipped = false;
};

// One entry of the run's report.
struct ApplyStep {
  enum class State { Done, Failed, Skipped };
  QString name;
  State state = State::Done;
  // Why it failed or was skipped; empty when done.
  QString reason;
  // Of a failed step: its first error line, or its reason when it logged its lines itself.
  QString firstError;
};

// The report of one apply run: one entry per step, in the order they ran or were passed over.
struct ApplyReport {
  std::vector<ApplyStep> steps;
  // The run stopped before its end (an unreadable configuration, a missing schema file) and
  // the wizard stays on the apply page.
  bool stopped = false;

  bool hasFailures() const;
  // The step of that name, or nullptr.
  const ApplyStep* find(const QString& name) const;
};

// The names of the steps as the report and the error log give them.
namespace step {
inline constexpr char kReadConfiguration[] = "Read the agent's configuration";
inline constexpr char kDefaultActions[] = "Default e-mail actions";
inline constexpr char kEmailNotification[] = "E-mail notification package";
inline constexpr char kPurgeScript[] = "Database purge script";
inline constexpr char kPurgePackage[] = "Database purge package";
inline constexpr char kPrimaryAction[] = "Primary Database action";
inline constexpr char kConsolidation[] = "Database Consolidation package";
inline constexpr char kDatabase[] = "Database and logins";
inline constexpr char kSchema[] = "Database schema";
inline constexpr char kSchemaVersion[] = "Database schema version";
inline constexpr char kUpdateDatabases[] = "Update databases";
inline constexpr char kNetworkDefaults[] = "Network services settings";
inline constexpr char kNetworkService[] = "Network services service";
inline constexpr char kHeartbeatService[] = "Heartbeat monitor service";
inline constexpr char kAgentStart[] = "Agent start";
inline constexpr char kWebReportsStart[] = "Web reports start";
inline constexpr char kWebReportsFile[] = "Web reports configuration file";
// The finish page's step in database-initialisation mode.
inline constexpr char kTemporaryConnection[] = "Connection string of the database action";
// Whether the step works on the database: only their failures leave it in doubt.
bool isDatabaseStep(const QString& name);
}  // namespace step

// The registry (and file) writes of the apply run.
class ConfigurationWriter {
 public:
  virtual ~ConfigurationWriter() = default;
  virtual StepStatus writeDefaultActions(const WizardChoices& choices) = 0;
  virtual StepStatus writeEmailNotification(bool optOut) = 0;
  virtual StepStatus writePurgeScript(const WizardChoices& choices) = 0;
  virtual StepStatus writePurgeHealthPackage(const WizardChoices& choices) = 0;
  // Sets `position` to the new action's position.
  virtual StepStatus writePrimaryDatabaseAction(const WizardChoices& choices,
                                                std::int32_t& position) = 0;
  virtual StepStatus writeConsolidationPackage(const WizardChoices& choices,
                                               std::int32_t position) = 0;
  virtual StepStatus writeNetworkServicesDefaults() = 0;
  // True when the web reports' file is missing or empty.
  virtual bool webReportsNeedConfiguration(const WizardChoices& choices) = 0;
  virtual StepStatus writeWebReportsConfiguration(const WizardChoices& choices) = 0;
};

// The database work of the apply run.
class DatabaseProvisioner {
 public:
  virtual ~DatabaseProvisioner() = default;
  virtual StepStatus createDatabaseAndLogins(const WizardChoices& choices) = 0;
  // False in `schemaFileFound` when there is no schema file: the run stops.
  virtual StepStatus loadSchema(const WizardChoices& choices, bool& schemaFileFound) = 0;
  virtual StepStatus setSchemaVersion(const WizardChoices& choices) = 0;
  virtual StepStatus updateDatabases(const WizardChoices& choices) = 0;
};

// The services the apply run installs and starts.
class ServiceInstaller {
 public:
  virtual ~ServiceInstaller() = default;
  virtual StepStatus installNetworkServices() = 0;
  virtual StepStatus installHeartbeatService(const HeartbeatChoices& account) = 0;
  virtual bool isAgentRunning() = 0;
  virtual StepStatus startAgentService() = 0;
  virtual StepStatus startWebReportsService() = 0;
};

// What the run tells its viewer as it goes.
class ApplyProgress {
 public:
  virtual ~ApplyProgress() = default;
  virtual void showTask(const QString& text) = 0;
  // The bar counts `steps` advances from here.
  virtual void beginSteps(int steps) = 0;
  virtual void advance() = 0;
  // A failed step's error lines, for the error log.
  virtual void logError(const QString& text) = 0;
};

// Carries out the apply step over its collaborators and reports each step. Steps that fail do
// not stop the run, except where a later step would build on what is missing:
// - an unreadable agent configuration stops the run before anything is written;
// - a missing schema file stops the creation path (the wizard stays on its page);
// - the consolidation package is skipped without the "Primary Database" action it points at,
//   the version row after a failed schema load (it would claim a schema that is not there), and
//   the network services' service without its settings (it would drop every message).
// Everything else still runs after a failure: the e-mail actions, the purge script and package,
// the database, the services and the web reports' file do not build on one another, and each
// failure is reported on its own.
// Not thread-safe; the collaborators are the caller's and must outlive the call.
class ConfigurationApplier {
 public:
  ConfigurationApplier(ConfigurationWriter& writer, DatabaseProvisioner& database,
                       ServiceInstaller& services, ApplyProgress& progress)
      : writer_(writer), database_(database), services_(services), progress_(progress) {}

  ApplyReport run(const WizardChoices& choices);

 private:
  // Records the step and logs its error lines; true when it was done.
  bool record(ApplyReport& report, const char* name, const StepStatus& status);
  void skip(ApplyReport& report, const char* name, const QString& why);
  void runDatabaseSteps(const WizardChoices& choices, ApplyReport& report);
  void runServiceSteps(const WizardChoices& choices, ApplyReport& report);

  ConfigurationWriter& writer_;
  DatabaseProvisioner& database_;
  ServiceInstaller& services_;
  ApplyProgress& progress_;
};

}  // namespace brellix::wizard
