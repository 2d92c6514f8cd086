#pragma once

#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QWizardPage>
#include <cstdint>
#include <memory>

class QProgressBar;

namespace Ui {
class ApplySettingsPage;
class DialogFinished;
}  // namespace Ui

namespace brellix::sql {
class DbCredentials;
namespace parser {
class DBXMLoader;
}
}  // namespace brellix::sql

namespace brellix::wizard {

class SetupSession;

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

// The last page before the finish page: lists what the wizard is about to do and, on Next,
// does all of it on the GUI thread: the default actions of a fresh agent, the database (created,
// or the configured ones updated), the services, the agent's and the web reports' start and the
// web reports' file. Failures go to the wizard state's error log and the run goes on; only a
// missing schema file on the creation path keeps the wizard here. While the schema loader runs
// on its thread the page waits in a local event loop that its progress signals reach.
class ApplySettingsPage : public QWizardPage {
  Q_OBJECT

 public:
  explicit ApplySettingsPage(QWidget* parent = nullptr);
  ~ApplySettingsPage() override;

  void initializePage() override;
  bool validatePage() override;
  bool isComplete() const override;

  // How long each service start waits (seconds).
  void setServiceStartTimeout(int seconds) { serviceStartTimeout_ = seconds; }
  const QString& getTablePrefix() const { return tablePrefix_; }
  QString getTodoText() const { return todoText_; }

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
  // After a failed creation path: Back, Next and Cancel enabled, progress hidden.
  void restoreButtons();
  // The schema file of the installation folder.
  QString schemaFilePath() const;

 public slots:
  void progressSetText(const QString& text);
  void progressBarInit(int steps);
  void progressBarIncrease();
  bool ApplySettings();

 private:
  void advance();
  void showTask(const QString& text);
  void setWizardButtonEnabled(int which, bool enabled);
  void updateDatabases();
  void startService(const char* name, const char* failureText);

  std::unique_ptr<QProgressBarWithState> progressState_;
  std::unique_ptr<sql::parser::DBXMLoader> loader_;
  QString todoText_;
  int serviceStartTimeout_ = 60;
  bool running_ = false;
  QEventLoop eventLoop_;
  std::unique_ptr<Ui::ApplySettingsPage> ui_;
  QString tablePrefix_;
  std::shared_ptr<SetupSession> session_;
};

// The last page: says whether the run had errors and offers the log; after a plain set-up
// without errors it offers to start the management console. In database-initialisation mode it
// stores the new connection for the named action.
class DialogFinished : public QWizardPage {
  Q_OBJECT

 public:
  explicit DialogFinished(QWidget* parent = nullptr);
  ~DialogFinished() override;

  void initializePage() override;
  void writeTemporaryConnectionString();

 public slots:
  void showErrorLog();
  void updateLaunchGuiFlag();

 private:
  std::unique_ptr<Ui::DialogFinished> ui_;
  std::shared_ptr<SetupSession> session_;
};

}  // namespace brellix::wizard
