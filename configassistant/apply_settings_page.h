#pragma once

#include <QObject>
#include <QString>
#include <QWizardPage>
#include <cstdint>
#include <memory>

#include "configassistant/configuration_applier.h"

class QProgressBar;

namespace Ui {
class ApplySettingsPage;
class DialogFinished;
}  // namespace Ui

namespace brellix::sql {
class DbCredentials;
}  // namespace brellix::sql

namespace brellix::wizard {

class SetupSession;
class AgentConfigurationWriter;
class OdbcDatabaseProvisioner;

// The apply page's progress bar and its count of advances.
class QProgressBarWithState : public QObject {
  Q_OBJECT

 public:
  explicit QProgressBarWithState(QProgressBar* bar) : bar_(bar) {}
  QProgressBar* bar() const { return bar_; }
  int count = 0;

 signals:
  void progressBarInit(int steps);
  void progressBarUpdate(int value);

 private:
  QProgressBar* bar_;  // the page's widget, not owned
};

// The last page before the finish page: lists what the wizard is about to do and, on Next, has
// a ConfigurationApplier carry it out on the GUI thread over the real registry writer, database
// provisioner and service installer, showing its progress. Each failed step goes to the wizard
// state's error log, and the finish page shows the run ended with errors; an unreadable agent
// configuration or a missing schema file on the creation path keeps the wizard here. The step
// operations below run one step each on their own, their failures logged the same way.
class ApplySettingsPage : public QWizardPage, private ApplyProgress {
  Q_OBJECT

 public:
  explicit ApplySettingsPage(SetupSession& session, QWidget* parent = nullptr);
  ~ApplySettingsPage() override;

  void initializePage() override;
  bool validatePage() override;
  bool isComplete() const override;

  // How long each service start waits (seconds).
  void setServiceStartTimeout(int seconds) { serviceStartTimeout_ = seconds; }
  const QString& getTablePrefix() const;
  QString getTodoText() const { return todoText_; }
  // The report of the last run.
  const ApplyReport& lastReport() const { return report_; }

  // Configuration writes.
  void createDefaultActions(bool emailEnabled, bool databaseEnabled);
  std::int32_t createPrimaryDatabaseTarget();
  void writeSyslogDefaults();
  void writeSnmpDefaults();
  void createPurgeScript();
  void createPurgeHealthPackage();
  // Database steps; an empty connection string stands for the administrator's.
  void createDatabaseAndLogins(const QString& connectionString);
  bool loadDatabaseSchema(const QString& schemaFile, const QString& connectionString,
                          const sql::DbCredentials& credentials);
  void setSchemaVersion(const QString& connectionString);
  // Services.
  void installNetworkServices();
  void installHeartbeatService();
  void startAgentService();
  void startWebReportsService();
  void configureWebReports();
  // After a run that stopped: Back, Next and Cancel enabled, progress hidden.
  void restoreButtons();
  // The schema file of the installation folder.
  QString schemaFilePath() const;

 public slots:
  void progressSetText(const QString& text);
  void progressBarInit(int steps);
  void progressBarIncrease();
  bool ApplySettings();

 private:
  // ApplyProgress.
  void showTask(const QString& text) override;
  void beginSteps(int steps) override;
  void advance() override;
  void logError(const QString& text) override;

  void setWizardButtonEnabled(int which, bool enabled);
  // Logs the error lines of a step run on its own.
  void logStep(const StepStatus& status);

  std::unique_ptr<QProgressBarWithState> progressState_;
  QString todoText_;
  int serviceStartTimeout_ = 60;
  bool running_ = false;
  std::unique_ptr<Ui::ApplySettingsPage> ui_;
  SetupSession* session_;  // the window's
  std::unique_ptr<AgentConfigurationWriter> writer_;
  std::unique_ptr<OdbcDatabaseProvisioner> database_;
  ApplyReport report_;
};

// The last page: says whether the run had errors and offers the log; after a plain set-up
// without errors it offers to start the management console (ticked where its program is there,
// else shown off with the reason). In database-initialisation mode it stores the new connection
// for the named action.
class DialogFinished : public QWizardPage {
  Q_OBJECT

 public:
  explicit DialogFinished(SetupSession& session, QWidget* parent = nullptr);
  ~DialogFinished() override;

  void initializePage() override;
  void writeTemporaryConnectionString();

 public slots:
  void showErrorLog();
  void updateLaunchGuiFlag();

 private:
  void offerConsole();

  std::unique_ptr<Ui::DialogFinished> ui_;
  SetupSession* session_;  // the window's
};

}  // namespace brellix::wizard
