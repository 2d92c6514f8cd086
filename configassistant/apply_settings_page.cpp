/*
 * Lists the pending set-up changes when the page is entered and carries them out when the wizard
 * validates it. The list is text built from the session's settings, while the work goes through a
 * ConfigurationApplier that gets the page's writer, its database provisioner, a fresh service
 * installer and the page itself as progress viewer. Failures flow back through the report into the
 * session, which holds the error log and the failed steps. The schema loader's signals and the
 * applier's progress calls drive one bar through one shared count. The remaining methods run a
 * single step each and send its outcome through logStep().
 */
#include "configassistant/apply_settings_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QWizard>

#include "configassistant/agent_configuration_writer.h"
#include "configassistant/odbc_database_provisioner.h"
#include "configassistant/registry_writes.h"
#include "configassistant/service_control_installer.h"
#include "configassistant/setup_session.h"
#include "configassistant/user_prompts.h"
#include "database/db_credentials.h"
#include "database/dbxml_loader.h"
#include "ui_apply_settings_page.h"

namespace brellix::wizard {
namespace {

// How the service manager names the account of a service installed without one.
constexpr char kSystemAccountName[] = "LocalSystem";

}  // namespace

// Keeps only the address of the session, which must therefore outlive the page.
ApplySettingsPage::ApplySettingsPage(SetupSession& session, QWidget* parent)
    : QWizardPage(parent),
      ui_(std::make_unique<Ui::ApplySettingsPage>()),
      session_(&session),
      writer_(std::make_unique<AgentConfigurationWriter>()),
      database_(std::make_unique<OdbcDatabaseProvisioner>(session)) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("ApplySettingsPage"));
  running_ = false;
  ui_->createTablesProgressBar->setValue(0);
  ui_->createTablesProgressBar->hide();
  ui_->currentTask->hide();
  ui_->iconWarning->hide();
  ui_->textWarning->hide();
  // Wraps the bar that setupUi() created, so it can only be built after that call.
  progressState_ = std::make_unique<QProgressBarWithState>(ui_->createTablesProgressBar);
  // The loader reports through signals rather than ApplyProgress, so its slots are wired here once
  // for the page's whole life.
  auto& loader = database_->loader();
  connect(&loader, &sql::parser::DBXMLoader::progressBarInit, this,
          &ApplySettingsPage::progressBarInit);
  connect(&loader, &sql::parser::DBXMLoader::progressBarIncrease, this,
          &ApplySettingsPage::progressBarIncrease);
  connect(&loader, &sql::parser::DBXMLoader::progressSetText, this,
          &ApplySettingsPage::progressSetText);
}

// Defined here, where the form, writer and provisioner are complete types; the header only
// forward-declares them, and unique_ptr needs the full type to delete one.
ApplySettingsPage::~ApplySettingsPage() = default;

// Rebuilds the list from nothing on each call, so going Back and Next again shows the current
// choices without repeated lines.
void ApplySettingsPage::initializePage() {
  todoText_.clear();
  if (session_->getEmailEnabled()) todoText_ += QStringLiteral("Configure email (SMTP) action\n");
  if (session_->getDatabaseEnabled()) {
    if (session_->getDatabaseActionExists()) {
      // A non-empty target means database-initialisation mode. In that mode, with no existing
      // database, an action named Sales gives "Initialize database Sales"; if the database exists,
      // or in ordinary mode, it gives "Update database Sales".
      const bool initDb = !session_->getInitDbTarget().isEmpty();
      for (const auto& action : session_->getDatabaseActions(!initDb)) {
        todoText_ += initDb && !session_->getDatabaseExists()
                         ? QStringLiteral("Initialize database")
                         : QStringLiteral("Update database");
        todoText_ += QLatin1Char(' ') + action.name + QLatin1Char('\n');
      }
      ui_->iconWarning->show();
      ui_->textWarning->show();
    } else {
      todoText_ += QStringLiteral("Setup database\n");
    }
  }
  // Each service named with the account it will run under, as the installer sets it.
  if (session_->getHeartbeatEnabled()) {
    // The domain matters only when a user is set: domain CORP with user svc reads "runs as
    // CORP\svc", while an empty user reads "runs as LocalSystem" whatever the domain holds.
    const QString user = session_->getHeartbeatUser();
    todoText_ +=
        QStringLiteral("Install & configure heartbeat service (runs as %1)\n")
            .arg(user.isEmpty() ? QString::fromLatin1(kSystemAccountName)
                                : session_->getHeartbeatDomain() + QLatin1Char('\\') + user);
  }
  if (session_->getNetworkServicesEnabled()) {
    todoText_ += QStringLiteral("Install & configure network services (runs as %1)\n")
                     .arg(QString::fromLatin1(kSystemAccountName));
  }
  if (!todoText_.isEmpty()) {
    ui_->todoItems->setPlainText(todoText_);
    ui_->todoItems->show();
  } else {
    ui_->todoItems->hide();
    // An empty list can still lead to one action, because the applier's service steps start an
    // agent that is not running. The header text asks the same question of the installer to say
    // which case applies.
    ui_->labelTodoHeader->setText(
        ServiceControlInstaller(serviceStartTimeout_).isAgentRunning()
            ? QStringLiteral("The wizard will not make any changes.")
            : QStringLiteral("The wizard will (re)start the Corvane agent."));
  }
}

// QWizard calls this before leaving the page forwards, and false keeps the user here. An aborted
// session passes straight through with nothing applied. The whole run happens inside this call.
bool ApplySettingsPage::validatePage() {
  if (session_->getAborted()) return true;
  ui_->createTablesProgressBar->show();
  ui_->currentTask->show();
  return ApplySettings();
}

bool ApplySettingsPage::isComplete() const { return !running_; }

void ApplySettingsPage::progressSetText(const QString& text) { showTask(text); }

// Restarts the shared count along with the bar, so the schema loader and the service steps can
// each use it from zero. A range of 0 to 0 would make Qt show a busy indicator instead of a
// fraction.
void ApplySettingsPage::progressBarInit(int steps) {
  progressState_->count = 0;
  ui_->createTablesProgressBar->setRange(0, steps);
  ui_->createTablesProgressBar->setValue(0);
}

void ApplySettingsPage::progressBarIncrease() {
  ++progressState_->count;
  ui_->createTablesProgressBar->setValue(progressState_->count);
  // The run occupies the GUI thread, so a normal update could wait for the event loop; repaint()
  // draws the new value at once.
  ui_->createTablesProgressBar->repaint();
}

void ApplySettingsPage::beginSteps(int steps) { progressBarInit(steps); }

// Raises the same count as progressBarIncrease(), here for steps reported by the applier rather
// than by the schema loader.
void ApplySettingsPage::advance() {
  if (QProgressBar* bar = progressState_->bar()) {
    ++progressState_->count;
    bar->setValue(progressState_->count);
    bar->repaint();
  }
}

void ApplySettingsPage::showTask(const QString& text) {
  ui_->currentTask->setText(text);
  ui_->currentTask->repaint();
}

void ApplySettingsPage::logError(const QString& text) { session_->logError(text); }

// A skipped step is no error. A failure made with failedLogged() has no lines to add here, yet it
// still marks the session as having had an error.
void ApplySettingsPage::logStep(const StepStatus& status) {
  for (const QString& line : status.errorLines) session_->logError(line);
  if (!status.isDone() && !status.isSkipped) session_->markErrorOccurred();
}

void ApplySettingsPage::setWizardButtonEnabled(int which, bool enabled) {
  // wizard() is null while the page belongs to no QWizard, and the call then does nothing.
  if (QWizard* window = wizard()) {
    if (QAbstractButton* button = window->button(static_cast<QWizard::WizardButton>(which))) {
      button->setEnabled(enabled);
    }
  }
}

void ApplySettingsPage::restoreButtons() {
  setWizardButtonEnabled(QWizard::BackButton, true);
  setWizardButtonEnabled(QWizard::NextButton, true);
  setWizardButtonEnabled(QWizard::CancelButton, true);
  ui_->createTablesProgressBar->hide();
  ui_->currentTask->clear();
  ui_->currentTask->hide();
  // Sets the page's own cursor only. The application-wide override cursor is a separate stack,
  // which ApplySettings() pops itself.
  setCursor(Qt::ArrowCursor);
}

const QString& ApplySettingsPage::getTablePrefix() const { return database_->tablePrefix(); }

QString ApplySettingsPage::schemaFilePath() const {
  return OdbcDatabaseProvisioner::schemaFilePath(session_->choices());
}

// Returns false only when the run stopped early; steps that merely failed are noted and the wizard
// moves on. The abort check is repeated because this is a public slot that can be called without
// validatePage().
bool ApplySettingsPage::ApplySettings() {
  if (session_->getAborted()) return true;
  // Must be set before completeChanged() is emitted: QWizard answers that signal by asking
  // isComplete(), which then disables Next for the run.
  running_ = true;
  session_->noteWritten();
  emit completeChanged();
  // A run repeated after a stop starts with an empty log, so it does not carry the earlier
  // attempt's lines.
  session_->clearErrorLog();
  // Override cursors stack, so each way out below has to restore this one exactly once.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  setWizardButtonEnabled(QWizard::BackButton, false);
  setWizardButtonEnabled(QWizard::CancelButton, false);

  // Built for each run, so it takes the time-out in force now, including one set after the page
  // was constructed.
  ServiceControlInstaller services(serviceStartTimeout_);
  ConfigurationApplier applier(*writer_, *database_, services, *this);
  report_ = applier.run(session_->choices());
  // Failed steps wrote their lines; the finish page names each step and its first error.
  for (const ApplyStep& entry : report_.steps) {
    if (entry.state == ApplyStep::State::Failed) {
      session_->noteFailedStep(entry.name, entry.firstError);
    }
  }
  if (report_.stopped) {
    restoreButtons();
    QApplication::restoreOverrideCursor();
    return false;
  }
  emit completeChanged();
  QApplication::restoreOverrideCursor();
  // Comes after the wait cursor is gone, so the message box shows a normal one. Being unable to
  // write the log is reported but does not hold the wizard here.
  if (QString problem = session_->writeLogFiles(); !problem.isEmpty()) {
    UserPrompts::current().message(QMessageBox::Warning, QStringLiteral("Unable to write log"),
                                   problem);
  }
  return true;
}

void ApplySettingsPage::createDefaultActions(bool emailEnabled, bool databaseEnabled) {
  // A copy: the two flags apply to this call and leave the session's own choices as they were.
  WizardChoices choices = session_->choices();
  choices.mail.enabled = emailEnabled;
  choices.database.enabled = databaseEnabled;
  logStep(writer_->writeDefaultActions(choices));
}

// Returns -1 unless the writer sets a position. The web reports configuration is written whether
// or not the action was.
std::int32_t ApplySettingsPage::createPrimaryDatabaseTarget() {
  std::int32_t position = -1;
  logStep(writer_->writePrimaryDatabaseAction(session_->choices(), position));
  configureWebReports();
  return position;
}

void ApplySettingsPage::writeSyslogDefaults() {
  // Collects the failures of the individual writes, so one step status can stand for all of them;
  // an empty list means done.
  RegistryWrites writes;
  AgentConfigurationWriter::writeSyslogDefaults(writes);
  logStep(writes.failures().isEmpty() ? StepStatus::done() : StepStatus::failed(writes.failures()));
}

void ApplySettingsPage::writeSnmpDefaults() {
  RegistryWrites writes;
  AgentConfigurationWriter::writeSnmpDefaults(writes);
  logStep(writes.failures().isEmpty() ? StepStatus::done() : StepStatus::failed(writes.failures()));
}

void ApplySettingsPage::createPurgeScript() {
  logStep(writer_->writePurgeScript(session_->choices()));
}

void ApplySettingsPage::createPurgeHealthPackage() {
  logStep(writer_->writePurgeHealthPackage(session_->choices()));
}

void ApplySettingsPage::createDatabaseAndLogins(const QString& connectionString) {
  logStep(database_->createDatabaseAndLogins(session_->choices(), SecretText(connectionString)));
}

// The result tells only whether the schema file was found. A load that fails for another reason is
// logged and still returns true.
bool ApplySettingsPage::loadDatabaseSchema(const QString& schemaFile,
                                           const QString& connectionString,
                                           const sql::DbCredentials& credentials) {
  bool schemaFileFound = true;
  logStep(database_->loadDatabaseSchema(schemaFile, SecretText(connectionString), credentials,
                                        schemaFileFound));
  return schemaFileFound;
}

void ApplySettingsPage::setSchemaVersion(const QString& connectionString) {
  logStep(database_->setSchemaVersion(connectionString.isEmpty()
                                          ? session_->choices().database.adminConnectionString
                                          : SecretText(connectionString)));
}

void ApplySettingsPage::installNetworkServices() {
  // Same order as in the full run: the service is installed only once its settings are written.
  if (StepStatus written = writer_->writeNetworkServicesDefaults(); !written.isDone()) {
    logStep(written);
    return;
  }
  logStep(ServiceControlInstaller(serviceStartTimeout_).installNetworkServices());
}

void ApplySettingsPage::installHeartbeatService() {
  logStep(ServiceControlInstaller(serviceStartTimeout_)
              .installHeartbeatService(session_->choices().heartbeat));
}

void ApplySettingsPage::startAgentService() {
  logStep(ServiceControlInstaller(serviceStartTimeout_).startAgentService());
}

void ApplySettingsPage::startWebReportsService() {
  logStep(ServiceControlInstaller(serviceStartTimeout_).startWebReportsService());
}

void ApplySettingsPage::configureWebReports() {
  logStep(writer_->writeWebReportsConfiguration(session_->choices()));
}

}  // namespace brellix::wizard
