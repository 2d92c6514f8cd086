/*
 * Collects the heartbeat settings: whether the service is wanted, the account it runs under, and
 * the network services option. The pages hand their choices to the shared SetupSession, two of
 * them from nextId and the account page from validatePage. A specified account must pass checkUser
 * before Next is enabled, and an edit afterwards voids the result. If the account lacks the right
 * to log on as a service, checkUser offers to grant it through AddServiceRightDialog and then
 * tests again.
 */
#include "configassistant/heartbeat_pages.h"

#include "configassistant/setup_session.h"
#include "configassistant/user_prompts.h"
#include "ui_add_service_right_dialog.h"
#include "ui_heartbeat_enable.h"
#include "ui_heartbeat_user.h"
#include "ui_network_services.h"

namespace brellix::wizard {
namespace {

constexpr char kRequiredMarker[] = "<font color='red'>*Required</font>";

}  // namespace

HeartbeatEnable::HeartbeatEnable(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::HeartbeatEnableClass>()), session_(&session) {
  ui_->setupUi(this);
}

HeartbeatEnable::~HeartbeatEnable() = default;

int HeartbeatEnable::nextId() const {
  const bool on = ui_->hbCheckBox->isChecked();
  // QWizard may call nextId more than once while the page is open, so this write has to be
  // harmless when repeated. It goes through a pointer, which is why a const method can make it.
  session_->setHeartbeatEnabled(on);
  return on ? kHeartbeatUserPage : session_->nextPageId(kHeartbeatEnablePage);
}

HeartbeatUser::HeartbeatUser(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::HeartbeatUserClass>()), session_(&session) {
  ui_->setupUi(this);
  accountVerified_ = false;
  alertInvalidEntry();
  for (QLineEdit* edit : {ui_->usernameLineEdit, ui_->passwordLineEdit, ui_->domainLineEdit}) {
    connect(edit, &QLineEdit::textEdited, this, &HeartbeatUser::alertInvalidEntry);
  }
  // checkUser is overloaded, so the cast picks the version without arguments for the button.
  connect(ui_->testPushButton, &QPushButton::clicked, this,
          static_cast<void (HeartbeatUser::*)()>(&HeartbeatUser::checkUser));
  // toggled also fires for the radio button being switched off. Qt unchecks the old button before
  // it signals the new one, so the slot of the button just chosen runs last and settles the state
  // of the fields.
  connect(ui_->radioSpecifyServiceAccount, &QRadioButton::toggled, this,
          &HeartbeatUser::userFieldsEnable);
  connect(ui_->radioUseSystemAccount, &QRadioButton::toggled, this,
          &HeartbeatUser::userFieldsDisable);
}

HeartbeatUser::~HeartbeatUser() = default;

void HeartbeatUser::alertInvalidEntry() {
  // The account that passed the test is the one typed then; any edit needs a new test.
  accountVerified_ = false;
  ui_->nameRequiredLabel->setText(ui_->usernameLineEdit->text().isEmpty() ? kRequiredMarker : "");
  ui_->passwordRequiredLabel->setText(ui_->passwordLineEdit->text().isEmpty() ? kRequiredMarker
                                                                              : "");
  ui_->domainRequiredLabel->setText(ui_->domainLineEdit->text().isEmpty() ? kRequiredMarker : "");
  emit completeChanged();
}

bool HeartbeatUser::validatePage() {
  // The account the page shows is the one the service is installed under: the system account, or
  // the fields, which hold the account the last test verified (an edit or a failed test clears
  // the verification and keeps Next off).
  if (ui_->radioUseSystemAccount->isChecked()) {
    // Drops an account that an earlier pass through this page may have stored.
    session_->clearHeartbeatAccount();
    return true;
  }
  if (!accountVerified_) return false;
  session_->setHeartbeatUser(ui_->usernameLineEdit->text());
  session_->setHeartbeatDomain(ui_->domainLineEdit->text());
  session_->setHeartbeatPassword(ui_->passwordLineEdit->text());
  return true;
}

bool HeartbeatUser::isComplete() const {
  if (ui_->radioUseSystemAccount->isChecked()) return true;
  return !ui_->usernameLineEdit->text().isEmpty() && !ui_->passwordLineEdit->text().isEmpty() &&
         !ui_->domainLineEdit->text().isEmpty() && accountVerified_;
}

void HeartbeatUser::checkUser() { checkUser(true); }

// The return value is true on every path; the outcome is in accountVerified_ and
// lastCheckVerified_. showMessage is true for the user's own test and false for the re-check after
// a grant, which offers no second dialog, so the two methods cannot call each other endlessly. A
// failed validate shows its warning in both cases.
bool HeartbeatUser::checkUser(bool showMessage) {
  // Only the outcome of this test counts: one that fails leaves the account unverified.
  lastCheckVerified_ = false;
  if (showMessage) {
    // Next goes off while the test runs. The re-check can skip this, because the outer call has
    // already done it.
    accountVerified_ = false;
    emit completeChanged();
  }
  account_.setUser(ui_->usernameLineEdit->text());
  account_.setDomain(ui_->domainLineEdit->text());
  account_.setPassword(ui_->passwordLineEdit->text());
  if (!account_.validate()) {
    UserPrompts::current().message(QMessageBox::Warning, QStringLiteral("Error Verifying User"),
                                   account_.getLastError());
  } else if (account_.canLogonAsService()) {
    accountVerified_ = true;
    lastCheckVerified_ = true;
    emit completeChanged();
  } else if (showMessage) {
    serviceRightDialog();  // its re-check sets lastCheckVerified_
  }
  // Reached by the outer call after any re-check has finished, so success is announced once,
  // whether the right was there before or has just been granted.
  if (showMessage && lastCheckVerified_) {
    UserPrompts::current().message(QMessageBox::Information, QStringLiteral("Success!"),
                                   QStringLiteral("User appears valid."));
  }
  return true;
}

void HeartbeatUser::serviceRightDialog() {
  AddServiceRightDialog dialog;
  if (UserPrompts::current().runDialog(dialog) != QDialog::Accepted) return;
  // Noted before the attempt, so the session counts as written to even if the grant fails.
  session_->noteWritten();
  (void)account_.grantLogonAsServiceRight();  // a failed grant has shown its own message
  // The grant's own result is ignored: the new test decides whether the account is verified.
  checkUser(false);
  emit completeChanged();
}

void HeartbeatUser::userFieldsEnable() {
  toggleUserFields(true);
  emit completeChanged();
}

void HeartbeatUser::userFieldsDisable() {
  toggleUserFields(false);
  emit completeChanged();
}

// The test button follows the fields, since the system account needs no test.
void HeartbeatUser::toggleUserFields(bool state) {
  ui_->usernameLineEdit->setEnabled(state);
  ui_->passwordLineEdit->setEnabled(state);
  ui_->domainLineEdit->setEnabled(state);
  ui_->testPushButton->setEnabled(state);
}

// The network services page is skipped when those services are already installed.
int HeartbeatUser::nextId() const {
  return session_->getNetworkServicesInstalled() ? kApplySettingsPage : kNetworkServicesPage;
}

AddServiceRightDialog::AddServiceRightDialog(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AddServiceRightDialog>()) {
  ui_->setupUi(this);
  // Yes and No become the Accepted and Rejected results that serviceRightDialog checks before it
  // grants anything.
  connect(ui_->yesPushButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->noPushButton, &QPushButton::clicked, this, &QDialog::reject);
}

AddServiceRightDialog::~AddServiceRightDialog() = default;

NetworkServices::NetworkServices(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::NetworkServices>()), session_(&session) {
  ui_->setupUi(this);
}

NetworkServices::~NetworkServices() = default;

int NetworkServices::nextId() const {
  // Stored before the session is asked for the next page, so the session has the current choice by
  // then.
  session_->setNetworkServicesEnabled(ui_->networkServicesEnabledCheckBox->isChecked());
  return session_->nextPageId(kNetworkServicesPage);
}

}  // namespace brellix::wizard
