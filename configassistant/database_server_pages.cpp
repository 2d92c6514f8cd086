/*
 * Four wizard pages that collect the connection details of a database server and try them out. A
 * shared base keeps a list of mandatory fields, and one function judges each field for both the
 * red marker and the Next button. On entry a page may be filled from the selected database action;
 * on Next it copies its fields into the session, has the session build the administrator's
 * connection string from them, and lets the connection test decide whether the page is left.
 * Setters must therefore come before the build, and the build before the test.
 */
#include "configassistant/database_server_pages.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>

#include "configassistant/field_checks.h"
#include "configassistant/qt_string_helpers.h"
#include "configassistant/setup_session.h"
#include "configassistant/user_prompts.h"
#include "database/connection_string.h"
#include "database/database_type.h"
#include "database/odbc_drivers.h"
#include "foundation/shared_constants.h"
#include "ui_db_ms_sql.h"
#include "ui_db_my_sql.h"
#include "ui_db_oracle.h"
#include "ui_db_postgresql.h"

namespace brellix::wizard {
namespace {

constexpr char kRequiredMarker[] = "<font color='red'>*Required</font>";

// The session takes the database kind as a plain number, so the enum is converted here.
std::int32_t kindCode(sql::DatabaseType kind) { return static_cast<std::int32_t>(kind); }

}  // namespace

DbServerPage::DbServerPage(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), session_(&session) {}

DbServerPage::~DbServerPage() = default;

// The textEdited signal comes from typing and not from setText(), so code that fills a field must
// call alertInvalidEntry() afterwards. The slot is virtual, which lets the SQL Server page put its
// own rule in place.
void DbServerPage::addMandatoryField(QLineEdit* edit, QLabel* marker, bool isPort) {
  fields_.push_back({edit, marker, isPort});
  connect(edit, &QLineEdit::textEdited, this, &DbServerPage::alertInvalidEntry);
}

// The returned text doubles as the verdict: empty means accepted. For a port field, no text gives
// the required marker, "70000" the port marker and "5432" an empty string.
QString DbServerPage::fieldMarker(const MandatoryField& field) {
  const QString text = field.edit->text();
  if (text.isEmpty()) return QString::fromLatin1(kRequiredMarker);
  // Refused here, beside the field, rather than by the driver after a connection attempt.
  if (field.isPort && !isPortNumber(text)) return QString::fromLatin1(kPortMarker);
  return {};
}

// The generated form classes share no base, only member names, hence a template. Its body lives in
// this file, so it can be used by the pages here.
template <typename Form>
void DbServerPage::addConnectionFields(const Form& form) {
  addMandatoryField(form.serverLineEdit, form.serverRequiredLabel);
  addMandatoryField(form.portLineEdit, form.portRequiredLabel, true);
  addMandatoryField(form.userLineEdit, form.userRequiredLabel);
  addMandatoryField(form.passwordLineEdit, form.passwordRequiredLabel);
  addMandatoryField(form.databaseLineEdit, form.databaseRequiredLabel);
}

// Values reach the session before the connection test, so they stay there even when the test fails
// and the page remains open.
template <typename Form>
void DbServerPage::storeConnectionFields(const Form& form) {
  session_->setDbServer(form.serverLineEdit->text());
  session_->setDbPort(form.portLineEdit->text());
  session_->setDbName(form.databaseLineEdit->text());
  session_->setDbUser(form.userLineEdit->text());
  session_->setDbPassword(form.passwordLineEdit->text());
}

void DbServerPage::labelFormFields(QGridLayout* grid) {
  for (int row = 0; row < grid->rowCount(); ++row) {
    QLayoutItem* caption = grid->itemAtPosition(row, 0);
    QLayoutItem* input = grid->itemAtPosition(row, 1);
    // Empty grid cells give null, and a cell holding a nested layout has no widget; such rows are
    // skipped.
    if (caption == nullptr || input == nullptr || input->widget() == nullptr) continue;
    auto* label = qobject_cast<QLabel*>(caption->widget());
    if (label == nullptr) continue;
    label->setBuddy(input->widget());
    // A check box without a text of its own takes its caption's as its name.
    if (auto* box = qobject_cast<QAbstractButton*>(input->widget()); box && box->text().isEmpty()) {
      // text() returns a copy, so dropping the colon alters the spoken name and leaves the visible
      // caption alone.
      box->setAccessibleName(label->text().remove(QLatin1Char(':')));
    }
  }
}

void DbServerPage::alertInvalidEntry() {
  for (const auto& field : fields_) field.marker->setText(fieldMarker(field));
  // Makes the wizard ask isComplete() again and switch Next on or off.
  emit completeChanged();
}

bool DbServerPage::isComplete() const {
  for (const auto& field : fields_) {
    if (!fieldMarker(field).isEmpty()) return false;
  }
  return true;
}

// Called from initializePage(), so entering the page through Next again overwrites what the user
// typed in these fields. User and password are not touched.
void DbServerPage::fillFromSelectedAction(QLineEdit* server, QLineEdit* instance, QLineEdit* port,
                                          QLineEdit* database) {
  if (session_->getInitDbTarget().isEmpty()) return;
  const QString text = session_->getSelectedActionConnectionString();
  if (text.isEmpty()) return;
  const sql::ConnectionStringParser parser(qt::toUtf8StdString(text));
  if (server != nullptr) server->setText(QString::fromStdString(parser.getServer()));
  if (instance != nullptr) instance->setText(QString::fromStdString(parser.getInstance()));
  // Without a port in the connection string, the field keeps the text it had; the other fields are
  // overwritten even by an empty value.
  if (port != nullptr && !parser.getPort().empty()) {
    port->setText(QString::fromStdString(parser.getPort()));
  }
  if (database != nullptr) database->setText(QString::fromStdString(parser.getDatabase()));
  alertInvalidEntry();
}

// ---- SQL Server ----

DBMsSql::DBMsSql(SetupSession& session, QWidget* parent)
    : DbServerPage(session, parent), ui_(std::make_unique<Ui::DBMsSqlClass>()) {
  ui_->setupUi(this);
  labelFormFields(ui_->formGrid);
  addConnectionFields(*ui_);
  alertInvalidEntry();
  // Slots run in the order they were connected: the credentials are cleared or refilled first,
  // then the markers are worked out from the new texts.
  connect(ui_->windowsAuthCheckBox, &QCheckBox::stateChanged, this, &DBMsSql::usingWindowsAuth);
  connect(ui_->windowsAuthCheckBox, &QCheckBox::stateChanged, this, &DBMsSql::alertInvalidEntry);
}

DBMsSql::~DBMsSql() = default;

bool DBMsSql::isCredentialField(const MandatoryField& field) const {
  return field.edit == ui_->userLineEdit || field.edit == ui_->passwordLineEdit;
}

void DBMsSql::alertInvalidEntry() {
  const bool trusted = ui_->windowsAuthCheckBox->isChecked();
  for (const auto& field : fields_) {
    const bool isExempt = trusted && isCredentialField(field);
    field.marker->setText(isExempt ? QString() : fieldMarker(field));
  }
  emit completeChanged();
}

// Must grant the same exemption as alertInvalidEntry(); otherwise Next would stay off with no
// marker to explain it.
bool DBMsSql::isComplete() const {
  const bool trusted = ui_->windowsAuthCheckBox->isChecked();
  for (const auto& field : fields_) {
    if (!fieldMarker(field).isEmpty() && !(trusted && isCredentialField(field))) return false;
  }
  return true;
}

void DBMsSql::usingWindowsAuth() {
  const bool trusted = ui_->windowsAuthCheckBox->isChecked();
  if (trusted) {
    ui_->userLineEdit->clear();
    ui_->passwordLineEdit->clear();
  } else {
    // Puts the default name back whatever was typed before; the password stays empty, so Next
    // waits until one is entered.
    ui_->userLineEdit->setText(QStringLiteral("sa"));
  }
  ui_->userLineEdit->setEnabled(!trusted);
  ui_->passwordLineEdit->setEnabled(!trusted);
}

void DBMsSql::initializePage() {
  fillFromSelectedAction(ui_->serverLineEdit, ui_->instanceLineEdit, ui_->portLineEdit,
                         ui_->databaseLineEdit);
}

// With Windows authentication on, the user and password stored here are empty, because
// usingWindowsAuth() cleared both edits.
bool DBMsSql::validatePage() {
  storeConnectionFields(*ui_);
  session_->setDbInstance(ui_->instanceLineEdit->text());
  session_->setUseWindowsAuth(ui_->windowsAuthCheckBox->isChecked());
  session_->setDbType(kindCode(sql::DatabaseType::SqlServer));
  session_->buildAdminConnectionString();
  return session_->testDatabaseConnection();
}

int DBMsSql::nextId() const { return session_->nextPageId(kDbMsSqlPage); }

// ---- MySQL ----

DBMySql::DBMySql(SetupSession& session, QWidget* parent)
    : DbServerPage(session, parent), ui_(std::make_unique<Ui::DBMySqlClass>()) {
  ui_->setupUi(this);
  labelFormFields(ui_->formGrid);
  addConnectionFields(*ui_);
  alertInvalidEntry();
}

DBMySql::~DBMySql() = default;

void DBMySql::initializePage() {
  fillFromSelectedAction(ui_->serverLineEdit, nullptr, ui_->portLineEdit, ui_->databaseLineEdit);
}

// Matches the start of the name without regard to case, so "MySQL ODBC 8.0 Unicode Driver" and
// "mariadb unicode" both count. An empty driver list gives false.
bool DBMySql::isMySqlDriverInstalled() {
  for (const auto& name : sql::installedOdbcDrivers()) {
    const QString driver = QString::fromStdString(name);
    if (driver.startsWith(QStringLiteral("MySQL ODBC"), Qt::CaseInsensitive) ||
        driver.startsWith(QStringLiteral("MariaDB"), Qt::CaseInsensitive)) {
      return true;
    }
  }
  return false;
}

bool DBMySql::validatePage() {
  storeConnectionFields(*ui_);
  session_->setDbType(kindCode(sql::DatabaseType::MySql));
  session_->buildAdminConnectionString();
  // The warning does not end the step: the connection test still runs, and its result decides.
  if (!session_->getAborted() && !isMySqlDriverInstalled()) {
    UserPrompts::current().message(QMessageBox::Warning,
                                   QStringLiteral("MySQL ODBC driver not installed"),
                                   QString::fromLatin1(kDriverMissingText));
    // Redraws the page at once, before the connection test begins, instead of on return to the
    // event loop.
    repaint();
  }
  return session_->testDatabaseConnection();
}

int DBMySql::nextId() const { return session_->nextPageId(kDbMySqlPage); }

// ---- PostgreSQL ----

DBPostgreSQL::DBPostgreSQL(SetupSession& session, QWidget* parent)
    : DbServerPage(session, parent), ui_(std::make_unique<Ui::DBPostgreSQL>()) {
  ui_->setupUi(this);
  labelFormFields(ui_->formGrid);
  addConnectionFields(*ui_);
  // The agent's setup staged a server of its own: offer it as it was set up.
  if (session_->isBuiltInPresetApplied()) {
    ui_->serverLineEdit->setText(session_->getDbServer());
    ui_->portLineEdit->setText(session_->getDbPort());
    ui_->userLineEdit->setText(session_->getDbUser());
    ui_->passwordLineEdit->setText(session_->getDbPassword());
  }
  alertInvalidEntry();
}

DBPostgreSQL::~DBPostgreSQL() = default;

void DBPostgreSQL::initializePage() {
  fillFromSelectedAction(ui_->serverLineEdit, nullptr, ui_->portLineEdit, ui_->databaseLineEdit);
}

bool DBPostgreSQL::validatePage() {
  storeConnectionFields(*ui_);
  // The schema is fixed to the product name here, whereas Oracle takes it from the database field.
  session_->setDbSchema(QString::fromLatin1(constants::kProductNameLower));
  session_->setDbType(kindCode(sql::DatabaseType::PostgreSql));
  session_->setDbSsl(ui_->SSLCheckBox->isChecked());
  session_->buildAdminConnectionString();
  return session_->testDatabaseConnection();
}

int DBPostgreSQL::nextId() const { return session_->nextPageId(kDbPostgreSqlPage); }

// ---- Oracle ----

DBOracle::DBOracle(SetupSession& session, QWidget* parent)
    : DbServerPage(session, parent), ui_(std::make_unique<Ui::DBOracleClass>()) {
  ui_->setupUi(this);
  labelFormFields(ui_->formGrid);
  // Registered one by one because this form has no port but two tablespaces, which the shared
  // helper does not know.
  addMandatoryField(ui_->serverLineEdit, ui_->serverRequiredLabel);
  addMandatoryField(ui_->userLineEdit, ui_->userRequiredLabel);
  addMandatoryField(ui_->passwordLineEdit, ui_->passwordRequiredLabel);
  addMandatoryField(ui_->databaseLineEdit, ui_->databaseRequiredLabel);
  addMandatoryField(ui_->defaultTsLineEdit, ui_->defaultTsRequiredLabel);
  addMandatoryField(ui_->tempTsLineEdit, ui_->tempTsRequiredLabel);
  alertInvalidEntry();
}

DBOracle::~DBOracle() = default;

void DBOracle::initializePage() {
  fillFromSelectedAction(ui_->serverLineEdit, nullptr, nullptr, ui_->databaseLineEdit);
}

bool DBOracle::validatePage() {
  session_->setDbType(kindCode(sql::DatabaseType::Oracle));
  session_->setDbServer(ui_->serverLineEdit->text());
  // Clears a port left in the session by another server page, for instance 5432 after the user
  // tried PostgreSQL, went back and chose Oracle.
  session_->setDbPort(QString());
  session_->setDbUser(ui_->userLineEdit->text());
  session_->setDbPassword(ui_->passwordLineEdit->text());
  session_->setDbName(ui_->databaseLineEdit->text());
  session_->setOracleDefaultTablespace(ui_->defaultTsLineEdit->text());
  session_->setOracleTempTablespace(ui_->tempTsLineEdit->text());
  // The one database field serves as both database name and schema.
  session_->setDbSchema(ui_->databaseLineEdit->text());
  session_->buildAdminConnectionString();
  return session_->testDatabaseConnection();
}

int DBOracle::nextId() const { return session_->nextPageId(kDbOraclePage); }

}  // namespace brellix::wizard
