#include "configassistant/apply_settings_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QWizard>
#include <map>
#include <string>

#include "configassistant/database_users_pages.h"
#include "configassistant/package_registry.h"
#include "configassistant/qt_string_helpers.h"
#include "configassistant/setup_session.h"
#include "configassistant/user_prompts.h"
#include "configassistant/web_reports_config.h"
#include "database/connection_string.h"
#include "database/db_credentials.h"
#include "database/dbxml_loader.h"
#include "foundation/service_control.h"
#include "foundation/shared_constants.h"
#include "foundation/string_helpers.h"
#include "ui_apply_settings_page.h"

namespace brellix::wizard {
namespace {

namespace cfg = corvane::configuration;

constexpr int kServiceRunning = 4;
constexpr char kAgentService[] = "Corvane";
constexpr char kPlaceholderRecipient[] = "recipient@example.invalid";

int agentServiceState() {
  CServiceControl agent(kAgentService);
  return agent.QueryState();
}

// A connection string rebuilt from its entries with the login replaced (an empty value drops
// the entry), brace-quoting what needs it, so no value can add or change another entry.
QString withLogin(const QString& connectionString, const sql::DbCredentials& login) {
  auto entries = sql::ConnectionStringParser::parseEntries(qt::toUtf8StdString(connectionString));
  auto replace = [&](const char* first, const char* second, const std::string& value) {
    if (entries.count(first) != 0) {
      entries[first] = value;
    } else if (entries.count(second) != 0) {
      entries[second] = value;
    }
  };
  replace("uid", "user", login.user());
  replace("pwd", "password", login.password());
  std::string text;
  for (auto& [key, value] : entries) {
    if (value.empty()) continue;
    // The driver keeps its braces, as the driver manager expects them around a name.
    text += key == "driver" ? sql::driverClause(value) + ";"
                            : key + "=" + sql::quoteConnectionValue(value) + ";";
    brellix::secureClear(value);
  }
  QString result = QString::fromUtf8(text.c_str());
  brellix::secureClear(text);
  return result;
}

// The server a connection string names, with its port when it has one: two servers on one
// host are two servers, each with its own administrator.
QString serverKey(const QString& connectionString) {
  const auto entries =
      sql::ConnectionStringParser::parseEntries(qt::toUtf8StdString(connectionString));
  auto value = [&](const char* key) {
    const auto found = entries.find(key);
    return found == entries.end() ? QString() : QString::fromStdString(found->second);
  };
  const QString port = value("port");
  return port.isEmpty() ? value("server") : value("server") + QLatin1Char(':') + port;
}

QString driverName(const QString& connectionString) {
  const auto entries =
      sql::ConnectionStringParser::parseEntries(qt::toUtf8StdString(connectionString));
  const auto found = entries.find("driver");
  return found == entries.end() ? QString() : QString::fromStdString(found->second);
}

}  // namespace

ApplySettingsPage::ApplySettingsPage(QWidget* parent)
    : QWizardPage(parent),
      ui_(std::make_unique<Ui::ApplySettingsPage>()),
      session_(SetupSession::instance()) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("ApplySettingsPage"));
  running_ = false;
  ui_->createTablesProgressBar->setValue(0);
  ui_->createTablesProgressBar->hide();
  ui_->currentTask->hide();
  ui_->iconWarning->hide();
  ui_->textWarning->hide();
  loader_ = std::make_unique<sql::parser::DBXMLoader>();
  progressState_ = std::make_unique<QProgressBarWithState>(ui_->createTablesProgressBar);
  connect(loader_.get(), &sql::parser::DBXMLoader::progressBarInit, this,
          &ApplySettingsPage::progressBarInit);
  connect(loader_.get(), &sql::parser::DBXMLoader::progressBarIncrease, this,
          &ApplySettingsPage::progressBarIncrease);
  connect(loader_.get(), &sql::parser::DBXMLoader::progressSetText, this,
          &ApplySettingsPage::progressSetText);
  connect(loader_.get(), &sql::parser::DBXMLoader::sendComplete, &eventLoop_, &QEventLoop::quit);
}

ApplySettingsPage::~ApplySettingsPage() {
  // A run never outlives the page: the loader is waited for before it is destroyed.
  if (loader_) loader_->waitForEnd();
}

void ApplySettingsPage::initializePage() {
  todoText_.clear();
  if (session_->getEmailEnabled()) todoText_ += QStringLiteral("Configure email (SMTP) action\n");
  if (session_->getDatabaseEnabled()) {
    if (session_->getDatabaseActionExists()) {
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
  if (session_->getHeartbeatEnabled()) {
    todoText_ += QStringLiteral("Install & configure heartbeat service\n");
  }
  if (session_->getNetworkServicesEnabled()) {
    todoText_ += QStringLiteral("Install & configure network services\n");
  }
  if (!todoText_.isEmpty()) {
    ui_->todoItems->setPlainText(todoText_);
    ui_->todoItems->show();
  } else {
    ui_->todoItems->hide();
    ui_->labelTodoHeader->setText(
        agentServiceState() == kServiceRunning
            ? QStringLiteral("The wizard will not make any changes.")
            : QStringLiteral("The wizard will (re)start the Corvane agent."));
  }
}

bool ApplySettingsPage::validatePage() {
  if (session_->getAborted()) return true;
  ui_->createTablesProgressBar->show();
  ui_->currentTask->show();
  return ApplySettings();
}

bool ApplySettingsPage::isComplete() const { return !running_; }

void ApplySettingsPage::progressSetText(const QString& text) { showTask(text); }

void ApplySettingsPage::progressBarInit(int steps) {
  progressState_->count = 0;
  ui_->createTablesProgressBar->setRange(0, steps);
  ui_->createTablesProgressBar->setValue(0);
}

void ApplySettingsPage::progressBarIncrease() {
  ++progressState_->count;
  ui_->createTablesProgressBar->setValue(progressState_->count);
  ui_->createTablesProgressBar->repaint();
}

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

void ApplySettingsPage::setWizardButtonEnabled(int which, bool enabled) {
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
  setCursor(Qt::ArrowCursor);
}

QString ApplySettingsPage::schemaFilePath() const {
  return QDir(session_->getInstallDir()).filePath(QString::fromLatin1(constants::kSchemaFileName));
}

bool ApplySettingsPage::ApplySettings() {
  if (session_->getAborted()) return true;
  running_ = true;
  emit completeChanged();
  session_->clearErrorLog();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  setWizardButtonEnabled(QWizard::BackButton, false);
  setWizardButtonEnabled(QWizard::CancelButton, false);

  if (session_->isFreshAgent()) {
    if (session_->getRecipients().isEmpty()) {
      session_->setRecipients(QString::fromLatin1(kPlaceholderRecipient));
    }
    createDefaultActions(session_->getEmailEnabled(), session_->getDatabaseEnabled());
    PackageRegistry().setGlobal(0, QStringLiteral("Email Notification"),
                                session_->getEmailVolumeOptOut() != 0);
  }

  const bool initDb = !session_->getInitDbTarget().isEmpty();
  if (session_->getDatabaseEnabled()) {
    if (session_->isFreshAgent() && session_->getPurgeEnabled()) {
      createPurgeScript();
      createPurgeHealthPackage();
    }
    if (!session_->getDatabaseActionExists() || initDb) {
      if (!initDb) {
        const std::int32_t position = createPrimaryDatabaseTarget();
        if (QString failure =
                createDatabaseConsolidationPackage(session_->getInstallDir(), position);
            !failure.isEmpty()) {
          session_->logError(failure);
        }
      }
      tablePrefix_ = session_->getDbSchema();
      if (!tablePrefix_.isEmpty()) tablePrefix_ += QLatin1Char('.');
      showTask(QStringLiteral("Creating Corvane database ..."));
      createDatabaseAndLogins({});
      showTask(QStringLiteral("Creating Corvane tables, indexes, keys, ..."));
      if (!loadDatabaseSchema(schemaFilePath(), session_->getAdminConnectionString(), {})) {
        restoreButtons();
        QApplication::restoreOverrideCursor();
        return false;
      }
    } else {
      updateDatabases();
    }
  }

  if (!initDb) {
    // The bar counts exactly the steps that follow.
    const bool startAgent = agentServiceState() != kServiceRunning;
    const int steps = int(session_->getNetworkServicesEnabled()) +
                      int(session_->getHeartbeatEnabled()) + int(startAgent) +
                      int(session_->hasWebReports());
    progressBarInit(steps > 0 ? steps : 1);
    if (session_->getNetworkServicesEnabled()) {
      installNetworkServices();
      advance();
    }
    if (session_->getHeartbeatEnabled()) {
      installHeartbeatService();
      advance();
    }
    if (startAgent) {
      showTask(QStringLiteral("Activating Corvane agent ..."));
      startAgentService();
      advance();
    }
    if (session_->hasWebReports()) {
      startWebReportsService();
      advance();
    }
    if (steps == 0) advance();
  }
  if (session_->hasWebReports() &&
      WebReportsConfigWriter::needsConfiguration(session_->getWebReportsLocation())) {
    configureWebReports();
  }

  showTask(QStringLiteral("Complete"));
  emit completeChanged();
  QApplication::restoreOverrideCursor();
  if (QString problem = session_->writeLogFiles(); !problem.isEmpty()) {
    UserPrompts::current().message(QMessageBox::Warning, QStringLiteral("Unable to write log"),
                                   problem);
  }
  return true;
}

void ApplySettingsPage::updateDatabases() {
  struct Server {
    sql::DbCredentials credentials;
    QString connectionString;
    bool isDsn = false;
    QString driver;
  };
  const auto actions = session_->getDatabaseActions(true);
  std::map<QString, Server> servers;  // in key order
  for (const auto& action : actions) {
    if (!action.database) continue;
    const cfg::ActionDatabase& db = *action.database;
    if (db.connectionMode == 1) {
      Server& server = servers[serverKey(db.connectionString)];
      server = Server{{}, db.connectionString, false, driverName(db.connectionString)};
    } else {
      Server& server = servers[db.dataSourceName];
      server = Server{{}, {}, true, {}};
    }
  }

  QApplication::restoreOverrideCursor();
  for (auto& [key, server] : servers) {
    DbAuthenticationDialog dialog;
    dialog.setStyleSheet(QString::fromLatin1(constants::kWizardStyleSheet));
    dialog.setDatabaseServer(key);
    if (server.driver == QLatin1String("{SQL Server}") ||
        server.driver == QLatin1String("SQL Server")) {
      dialog.showWindowsAuth();
    } else {
      dialog.hideWindowsAuth();
    }
    if (server.isDsn) {
      dialog.setServerLabel(QStringLiteral("DSN:"));
    } else {
      sql::ConnectionStringParser kind(
          "driver=" + sql::quoteConnectionValue(qt::toUtf8StdString(server.driver)));
      const std::string admin = sql::getDefaultAdminUser(kind.detectDatabaseType());
      if (!admin.empty()) dialog.setUsername(QString::fromStdString(admin));
    }
    while (UserPrompts::current().runDialog(dialog) == QDialog::Accepted) {
      QString user = dialog.getUsername();
      QString password = dialog.getPassword();
      bool passed = false;
      if (server.isDsn) {
        passed =
            session_->testConnectionWithCredentials(QStringLiteral("DSN=") + key, user, password);
      } else {
        QString text =
            withLogin(server.connectionString,
                      sql::DbCredentials(qt::toUtf8StdString(user), qt::toUtf8StdString(password)));
        passed = session_->testConnectionWithCredentials(text, {}, {});
        qt::secureClear(text);
      }
      if (passed) {
        server.credentials =
            sql::DbCredentials(qt::toUtf8StdString(user), qt::toUtf8StdString(password));
      }
      qt::secureClear(user);
      qt::secureClear(password);
      if (passed) break;
    }
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);

  for (const auto& action : actions) {
    if (!action.database) continue;
    const cfg::ActionDatabase& db = *action.database;
    tablePrefix_ = db.tablePrefix;
    if (db.connectionMode == 1) {
      QString text =
          withLogin(db.connectionString, servers[serverKey(db.connectionString)].credentials);
      (void)loadDatabaseSchema(schemaFilePath(), text, {});
      qt::secureClear(text);
    } else {
      (void)loadDatabaseSchema(schemaFilePath(), QStringLiteral("DSN=") + db.dataSourceName,
                               servers[db.dataSourceName].credentials);
    }
  }
}

}  // namespace brellix::wizard
