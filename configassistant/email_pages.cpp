#include "configassistant/email_pages.h"

#include <QLabel>
#include <QVBoxLayout>

#include "configassistant/field_checks.h"
#include "configassistant/setup_session.h"
#include "foundation/mail_address.h"
#include "ui_smtp_enable.h"
#include "ui_smtp_sender.h"
#include "ui_smtp_server.h"

namespace brellix::wizard {
namespace {

// A red label beside a field that says why what it holds is refused; plain text, since it quotes
// what was typed.
QLabel* makeErrorLabel(QWidget* page, const char* name) {
  auto* label = new QLabel(page);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: rgb(200, 0, 0);"));
  return label;
}

// Shows why `field` is refused (empty: it is taken) beside it and to a screen reader.
void showProblem(QLineEdit* field, QLabel* label, const QString& problem) {
  label->setText(problem);
  field->setAccessibleDescription(problem);
}

}  // namespace

SMTPEnable::SMTPEnable(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::SMTPEnableClass>()), session_(&session) {
  ui_->setupUi(this);
  connect(ui_->smtpEnableCheckBox, &QCheckBox::toggled, this, &SMTPEnable::toggleOptions);
}

SMTPEnable::~SMTPEnable() = default;

void SMTPEnable::toggleOptions() {
  const bool on = ui_->smtpEnableCheckBox->isChecked();
  ui_->radioDefaultOptOut->setEnabled(on);
  ui_->radioMinimalOptIn->setEnabled(on);
}

bool SMTPEnable::validatePage() {
  session_->setEmailVolumeOptOut(ui_->radioDefaultOptOut->isChecked() ? 1 : 0);
  return true;
}

int SMTPEnable::nextId() const {
  const bool on = ui_->smtpEnableCheckBox->isChecked();
  session_->setEmailEnabled(on);
  return on ? kSmtpServerPage : session_->nextPageId(kSmtpEnablePage);
}

SMTPServer::SMTPServer(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::SMTPServerClass>()), session_(&session) {
  ui_->setupUi(this);
  // The labels name the fields for a screen reader.
  ui_->label_2->setBuddy(ui_->serverLineEdit);
  ui_->label_3->setBuddy(ui_->portLineEdit);
  ui_->usernameLabel->setBuddy(ui_->usernameLineEdit);
  ui_->passwordLabel->setBuddy(ui_->passwordLineEdit);
  serverError_ = makeErrorLabel(this, "serverErrorLabel");
  ui_->serverGrid->addWidget(serverError_, 0, 2, 1, 2, Qt::AlignLeft | Qt::AlignVCenter);
  connect(ui_->serverLineEdit, &QLineEdit::textEdited, this, &SMTPServer::alertInvalidEntry);
  connect(ui_->portLineEdit, &QLineEdit::textEdited, this, &SMTPServer::alertInvalidEntry);
  connect(ui_->sslCheckBox, &QCheckBox::stateChanged, this, &SMTPServer::setDefaultPort);
  connect(ui_->sslCheckBox, &QCheckBox::stateChanged, this, &SMTPServer::updateSettings);
  connect(ui_->usernameLineEdit, &QLineEdit::textEdited, this, &SMTPServer::updateSettings);
  connect(ui_->passwordLineEdit, &QLineEdit::textEdited, this, &SMTPServer::updateSettings);
  emit completeChanged();
}

SMTPServer::~SMTPServer() = default;

bool SMTPServer::isPortValid() const { return isPortNumber(ui_->portLineEdit->text()); }

void SMTPServer::alertInvalidEntry() {
  ui_->portErrorLabel->setText(isPortValid() ? QString() : QString(kPortMarker));
  showProblem(ui_->serverLineEdit, serverError_, mailServerProblem(ui_->serverLineEdit->text()));
  emit completeChanged();
}

void SMTPServer::updateSettings() const {
  // What is refused never reaches the state.
  if (mailServerProblem(ui_->serverLineEdit->text()).isEmpty()) {
    session_->setSmtpServer(ui_->serverLineEdit->text());
  }
  if (isPortValid()) session_->setSmtpPort(ui_->portLineEdit->text());
  session_->setSmtpSsl(ui_->sslCheckBox->isChecked());
  session_->setSmtpUser(ui_->usernameLineEdit->text());
  session_->setSmtpPassword(ui_->passwordLineEdit->text());
}

void SMTPServer::setDefaultPort() {
  ui_->portLineEdit->setText(ui_->sslCheckBox->isChecked() ? QStringLiteral("465")
                                                           : QStringLiteral("25"));
  alertInvalidEntry();
}

bool SMTPServer::isComplete() const {
  return isPortValid() && mailServerProblem(ui_->serverLineEdit->text()).isEmpty();
}

bool SMTPServer::validatePage() {
  // Every field as it stands now, whichever was edited last.
  updateSettings();
  return true;
}

SMTPSender::SMTPSender(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::SMTPSenderClass>()), session_(&session) {
  ui_->setupUi(this);
  ui_->emailDomainLineEdit->setText(QString::fromLatin1(kPlaceholderMailDomain));
  // The labels name the fields for a screen reader.
  ui_->label_3->setBuddy(ui_->emailLocalLineEdit);
  ui_->label_4->setBuddy(ui_->recipients);
  ui_->emailDomainLineEdit->setAccessibleName(QStringLiteral("Sender Email domain"));
  // Why the recipients are refused, beside them.
  recipientsError_ = makeErrorLabel(this, "recipientsErrorLabel");
  recipientsError_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  ui_->senderGrid->addWidget(recipientsError_, 2, 2, 2, 3, Qt::AlignLeft | Qt::AlignTop);
  // Why the sender's domain is refused, under it.
  domainError_ = makeErrorLabel(this, "emailDomainErrorLabel");
  ui_->senderGrid->addWidget(domainError_, 1, 3, 1, 2, Qt::AlignLeft | Qt::AlignTop);
  // Why the sender's first part is refused, under it, below its "Display Name" caption.
  localError_ = makeErrorLabel(this, "emailLocalErrorLabel");
  ui_->senderGrid->removeWidget(ui_->label);
  auto* localColumn = new QVBoxLayout;
  localColumn->setSpacing(0);
  localColumn->addWidget(ui_->label);
  localColumn->addWidget(localError_);
  ui_->senderGrid->addLayout(localColumn, 1, 1, Qt::AlignLeft | Qt::AlignTop);
  connect(ui_->recipients, &QLineEdit::textEdited, this, &SMTPSender::alertInvalidEntry);
  connect(ui_->emailDomainLineEdit, &QLineEdit::textEdited, this, &SMTPSender::alertInvalidEntry);
  connect(ui_->emailLocalLineEdit, &QLineEdit::textEdited, this, &SMTPSender::alertInvalidEntry);
}

SMTPSender::~SMTPSender() = default;

void SMTPSender::alertInvalidEntry() {
  const QString text = ui_->recipients->text();
  // An empty field is not yet an error: Next stays off until something is typed.
  showProblem(ui_->recipients, recipientsError_,
              text.isEmpty() ? QString() : recipientsProblem(text));
  showProblem(ui_->emailDomainLineEdit, domainError_,
              mailDomainProblem(ui_->emailDomainLineEdit->text()));
  showProblem(ui_->emailLocalLineEdit, localError_,
              senderLocalPartProblem(ui_->emailLocalLineEdit->text()));
  emit completeChanged();
}

bool SMTPSender::isComplete() const {
  // What is no mail address never leaves the page: the alert mail would go nowhere.
  return recipientsProblem(ui_->recipients->text()).isEmpty() &&
         mailDomainProblem(ui_->emailDomainLineEdit->text()).isEmpty() &&
         senderLocalPartProblem(ui_->emailLocalLineEdit->text()).isEmpty();
}

bool SMTPSender::validatePage() {
  // Every field as it stands now, whichever was edited last.
  session_->setSenderName(ui_->emailLocalLineEdit->text());
  session_->setSenderEmail(ui_->emailLocalLineEdit->text() + QLatin1Char('@') +
                           ui_->emailDomainLineEdit->text());
  session_->setRecipients(ui_->recipients->text());
  return true;
}

int SMTPSender::nextId() const { return session_->nextPageId(kSmtpSenderPage); }

}  // namespace brellix::wizard
