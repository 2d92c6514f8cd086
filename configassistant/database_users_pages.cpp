/*
 * Drives the database part of the setup wizard: the passwords of the agent and web logins, the
 * purge settings, and a dialog for an administrator's logon. Both pages work on the SetupSession
 * they are given: validatePage copies the fields into it on Next, and nextId asks it which page
 * follows. On the login page an edit runs alertInvalidEntry, which refreshes the red markers and
 * emits completeChanged, upon which QWizard asks isComplete whether Next may be enabled.
 * confirmationRequired_ decides whether that page takes new passwords or tries existing ones. The
 * dialog uses no session; its caller reads the entries through the getters.
 */
#include "configassistant/database_users_pages.h"

#include "configassistant/qt_string_helpers.h"
#include "configassistant/setup_session.h"
#include "database/database_odbc.h"
#include "foundation/string_helpers.h"
#include "ui_db_authentication_dialog.h"
#include "ui_db_purge.h"
#include "ui_db_users.h"

namespace brellix::wizard {
namespace {

constexpr char kRequiredMarker[] = "<font color='red'>*Required</font>";
constexpr char kMismatchMarker[] = "<font color='red'>*Passwords do not match</font>";
constexpr char kSamePasswordMarker[] =
    "<font color='red'>*Password for agent and reporting user cannot be the same</font>";
// The login names are fixed; the page asks only for their passwords, and
// buildLoginConnectionStrings combines the two.
constexpr char kAgentLogin[] = "corvane_svc";
constexpr char kWebLogin[] = "corvane_web";
constexpr int kGeneratedPasswordLength = 16;

}  // namespace

DBUsers::DBUsers(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::DBUsersClass>()), session_(&session) {
  ui_->setupUi(this);
  alertInvalidEntry();
  for (QLineEdit* edit :
       {ui_->pwdService, ui_->pwdServiceConfirmation, ui_->pwdWeb, ui_->pwdWebConfirmation}) {
    // textEdited fires for typing but not for setText, so code that fills the fields has to call
    // alertInvalidEntry itself.
    connect(edit, &QLineEdit::textEdited, this, &DBUsers::alertInvalidEntry);
  }
  connect(ui_->buttonGeneratePasswords, &QPushButton::clicked, this,
          &DBUsers::generateRandomPasswords);
}

// Defined here because unique_ptr needs the complete Ui type to delete it, and the header only
// forward-declares it.
DBUsers::~DBUsers() = default;

// Missing means that both fields are empty. With one of the two filled, servicePasswordsMatch
// reports a mismatch instead.
bool DBUsers::servicePasswordMissing() const {
  return ui_->pwdService->text().isEmpty() && ui_->pwdServiceConfirmation->text().isEmpty();
}

bool DBUsers::webPasswordMissing() const {
  return ui_->pwdWeb->text().isEmpty() && ui_->pwdWebConfirmation->text().isEmpty();
}

bool DBUsers::servicePasswordsMatch() const {
  return !confirmationRequired_ || ui_->pwdServiceConfirmation->text() == ui_->pwdService->text();
}

bool DBUsers::webPasswordsMatch() const {
  return !confirmationRequired_ || ui_->pwdWeb->text() == ui_->pwdWebConfirmation->text();
}

// Applies to newly chosen passwords only: logins that already exist may share one, and refusing it
// would leave the user stuck on the page.
bool DBUsers::passwordsIdentical() const {
  return confirmationRequired_ && ui_->pwdWeb->text() == ui_->pwdService->text();
}

void DBUsers::initializePage() {
  if (!session_->getProductLoginsExist()) return;
  // Existing-logins mode needs the logins on the server and either a fresh agent or an empty list
  // of database actions. Otherwise the page keeps asking for confirmed passwords.
  if (!session_->isFreshAgent() && !session_->getDatabaseActions(false).empty()) return;
  confirmationRequired_ = false;
  ui_->buttonGeneratePasswords->hide();
  ui_->label_agent_pwd_confirm->hide();
  ui_->label_web_pwd_confirm->hide();
  ui_->pwdServiceConfirmation->hide();
  ui_->pwdWebConfirmation->hide();
  ui_->description->setText(QStringLiteral("Please specify the password for the database users:"));
  // The markers on show were worked out with confirmation required, so they are refreshed for the
  // new mode.
  alertInvalidEntry();
}

void DBUsers::alertInvalidEntry() {
  if (servicePasswordMissing()) {
    ui_->errorSvcLabel->setText(kRequiredMarker);
  } else {
    ui_->errorSvcLabel->setText(servicePasswordsMatch() ? QString() : QString(kMismatchMarker));
  }
  // One label serves three complaints, so the first that applies wins. With "a" twice for the
  // agent and "a", "b" for the web login, the mismatch shows; once both web fields hold "a", the
  // same-password text replaces it.
  if (webPasswordMissing()) {
    ui_->errorWebLabel->setText(kRequiredMarker);
  } else if (!webPasswordsMatch()) {
    ui_->errorWebLabel->setText(kMismatchMarker);
  } else if (passwordsIdentical()) {
    ui_->errorWebLabel->setText(kSamePasswordMarker);
  } else {
    ui_->errorWebLabel->clear();
  }
  emit completeChanged();
}

bool DBUsers::isComplete() const {
  // In existing-logins mode a confirmation field is hidden, so "missing" means the one field.
  if (servicePasswordMissing() || webPasswordMissing()) return false;
  // A hidden confirmation field can still hold text, such as a generated password from an earlier
  // visit. The missing checks then return false although the visible field is empty, so that field
  // is tested by itself.
  if (!confirmationRequired_ &&
      (ui_->pwdService->text().isEmpty() || ui_->pwdWeb->text().isEmpty())) {
    return false;
  }
  return servicePasswordsMatch() && webPasswordsMatch() && !passwordsIdentical();
}

void DBUsers::generateRandomPasswords() {
  std::string agent = getRandomString(kGeneratedPasswordLength, false);
  std::string web = getRandomString(kGeneratedPasswordLength, false);
  ui_->pwdService->setText(QString::fromStdString(agent));
  ui_->pwdServiceConfirmation->setText(ui_->pwdService->text());
  ui_->pwdWeb->setText(QString::fromStdString(web));
  ui_->pwdWebConfirmation->setText(ui_->pwdWeb->text());
  // The fields have their own copies by now, so the plain strings are wiped.
  secureClear(agent);
  secureClear(web);
  for (QLineEdit* edit :
       {ui_->pwdService, ui_->pwdServiceConfirmation, ui_->pwdWeb, ui_->pwdWebConfirmation}) {
    edit->setEchoMode(QLineEdit::Normal);
  }
  alertInvalidEntry();
  emit completeChanged();
}

// Both connection strings are built from the session's one current user and password, so each
// round sets the user, sets the password and then builds. Moving a build call past the next
// setDbUser would put the wrong login into its string.
void DBUsers::buildLoginConnectionStrings() {
  DatabaseChoices& db = session_->choices().database;
  session_->setDbUser(kAgentLogin);
  db.password = db.agentPassword;
  session_->buildAgentConnectionString();
  session_->setDbUser(kWebLogin);
  db.password = db.webPassword;
  session_->buildWebConnectionString();
}

// Stops at the first login that fails, so the web login is tried only once the agent's has worked.
bool DBUsers::existingPasswordsWork() {
  const DatabaseChoices& db = session_->choices().database;
  for (const SecretText* connection : {&db.agentConnectionString, &db.webConnectionString}) {
    // The product database may not exist yet: the logins are tried on the server's own one.
    std::string server = sql::DatabaseOdbc::makeServerConnectionString(connection->utf8());
    QString text = QString::fromStdString(server);
    secureClear(server);
    const bool works = session_->testConnectionWithCredentials(text, {}, {});
    // Wiped before the result is looked at, so the text is cleared after a failed logon too.
    qt::secureClear(text);
    if (!works) return false;
  }
  return true;
}

bool DBUsers::validatePage() {
  // The passwords go into the session first, since buildLoginConnectionStrings takes them from its
  // choices.
  session_->setAgentDbPassword(ui_->pwdService->text());
  session_->setWebDbPassword(ui_->pwdWeb->text());
  buildLoginConnectionStrings();
  // Returning false keeps the wizard on this page. New passwords are not tried here, and an
  // aborted session skips the logon.
  if (!confirmationRequired_ && !session_->getAborted()) return existingPasswordsWork();
  return true;
}

int DBUsers::nextId() const { return session_->nextPageId(kDbUsersPage); }

// ---- Purge ----

DBPurge::DBPurge(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::DBPurgeClass>()), session_(&session) {
  ui_->setupUi(this);
  // setTabOrder puts its second widget right after its first, so the calls have to follow the
  // chain from front to back.
  setTabOrder(ui_->enablePurge, ui_->daysToKeepData);
  setTabOrder(ui_->daysToKeepData, ui_->purgeHour);
  setTabOrder(ui_->purgeHour, ui_->purgeAmPm);
  setTabOrder(ui_->purgeAmPm, ui_->maxDbSize);
  connect(ui_->maxDbSize, &QLineEdit::textEdited, this, &DBPurge::alertInvalidEntry);
  connect(ui_->enablePurge, &QCheckBox::toggled, this, &DBPurge::toggleWidgets);
  toggleMaxDbSizeLabels();
}

DBPurge::~DBPurge() = default;

void DBPurge::toggleWidgets() {
  const bool on = ui_->enablePurge->isChecked();
  for (QWidget* widget : std::initializer_list<QWidget*>{ui_->daysToKeepData, ui_->maxDbSize,
                                                         ui_->purgeHour, ui_->purgeAmPm}) {
    widget->setEnabled(on);
  }
  // isComplete ignores the size while purging is off, so the checkbox alone can turn Next on or
  // off.
  emit completeChanged();
}

void DBPurge::alertInvalidEntry() {
  ui_->errorLabel->setText(
      isComplete() ? QString()
                   : QStringLiteral(
                         "<font color='red'>Please specify a valid maximum database size.</font>"));
  emit completeChanged();
}

void DBPurge::toggleMaxDbSizeLabels() {
  const bool builtIn = !session_->getStagingDataDir().isEmpty();
  ui_->labelMaxDbSize->setVisible(builtIn);
  ui_->maxDbSize->setVisible(builtIn);
  ui_->labelMaxDbSizeGb->setVisible(builtIn);
}

bool DBPurge::isComplete() const {
  if (!ui_->enablePurge->isChecked()) return true;
  // toInt gives 0 for empty, non-numeric or overflowing text, so these are refused just like a
  // typed 0; 1 is the smallest size accepted.
  return ui_->maxDbSize->text().toInt(nullptr, 10) >= 1;
}

bool DBPurge::validatePage() {
  const bool on = ui_->enablePurge->isChecked();
  session_->setPurgeEnabled(on);
  // With purging off, the days, size and hour are not passed on to the session.
  if (!on) return true;
  session_->setPurgeDaysToKeep(ui_->daysToKeepData->currentText().toInt());
  session_->setPurgeMaxDbSize(ui_->maxDbSize->text().toInt());
  // List positions count from 0 and hours from 1, so index 10 is stored as hour 11. The second
  // argument is false for the first AM/PM entry and true for the one after it.
  session_->setPurgeTime(ui_->purgeHour->currentIndex() + 1, ui_->purgeAmPm->currentIndex() != 0);
  return true;
}

int DBPurge::nextId() const { return session_->nextPageId(kDbPurgePage); }

// ---- Authentication dialog ----

DbAuthenticationDialog::DbAuthenticationDialog(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::DatabaseAuthenticationDialog>()) {
  ui_->setupUi(this);
  setTabOrder(ui_->username, ui_->password);
  setTabOrder(ui_->password, ui_->databaseServer);
  setTabOrder(ui_->databaseServer, ui_->buttonBox);
  connect(ui_->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(ui_->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(ui_->windowsAuthCheckBox, &QCheckBox::stateChanged, this,
          &DbAuthenticationDialog::usingWindowsAuth);
  // Hidden until a caller asks for it with showWindowsAuth, so by default the dialog takes a user
  // name and password.
  ui_->windowsAuthCheckBox->hide();
  ui_->username->setFocus();
}

DbAuthenticationDialog::~DbAuthenticationDialog() = default;

void DbAuthenticationDialog::setDatabaseServer(const QString& text) {
  ui_->databaseServer->setText(text);
}

void DbAuthenticationDialog::setServerLabel(const QString& text) {
  ui_->labelDbServer->setText(text);
}

void DbAuthenticationDialog::setUsername(const QString& text) {
  ui_->username->setText(text);
  // The name is already filled in, so typing can start at the password.
  ui_->password->setFocus();
}

void DbAuthenticationDialog::showWindowsAuth() { ui_->windowsAuthCheckBox->show(); }

void DbAuthenticationDialog::hideWindowsAuth() { ui_->windowsAuthCheckBox->hide(); }

QString DbAuthenticationDialog::getUsername() const { return ui_->username->text(); }

QString DbAuthenticationDialog::getPassword() const { return ui_->password->text(); }

void DbAuthenticationDialog::usingWindowsAuth() {
  const bool trusted = ui_->windowsAuthCheckBox->isChecked();
  // The typed credentials are dropped, so the getters return empty strings while the box is
  // ticked. Unticking enables the fields again but does not bring the old text back.
  if (trusted) {
    ui_->username->clear();
    ui_->password->clear();
  }
  ui_->username->setEnabled(!trusted);
  ui_->password->setEnabled(!trusted);
}

}  // namespace brellix::wizard
