#include "configassistant/email_pages.h"

#include <QLabel>

#include "configassistant/mail_address.h"
#include "configassistant/setup_session.h"
#include "ui_smtp_enable.h"
#include "ui_smtp_sender.h"
#include "ui_smtp_server.h"

namespace brellix::wizard {
namespace {

constexpr char kPortMarker[] = "<font color='red'>*Port 1-65535</font>";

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
  connect(ui_->serverLineEdit, &QLineEdit::textEdited, this, &SMTPServer::alertInvalidEntry);
  connect(ui_->portLineEdit, &QLineEdit::textEdited, this, &SMTPServer::alertInvalidEntry);
  connect(ui_->sslCheckBox, &QCheckBox::stateChanged, this, &SMTPServer::setDefaultPort);
  connect(ui_->sslCheckBox, &QCheckBox::stateChanged, this, &SMTPServer::updateSettings);
  connect(ui_->usernameLineEdit, &QLineEdit::textEdited, this, &SMTPServer::updateSettings);
  connect(ui_->passwordLineEdit, &QLineEdit::textEdited, this, &SMTPServer::updateSettings);
  emit completeChanged();
}

SMTPServer::~SMTPServer() = default;

bool SMTPServer::isPortValid() const {
  bool isNumber = false;
  const int port = ui_->portLineEdit->text().toInt(&isNumber, 10);
  return isNumber && port >= 1 && port <= 65535;
}

void SMTPServer::alertInvalidEntry() {
  ui_->portErrorLabel->setText(isPortValid() ? QString() : QString(kPortMarker));
  emit completeChanged();
}

void SMTPServer::updateSettings() const {
  session_->setSmtpServer(ui_->serverLineEdit->text());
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
  updateSettings();
  return isPortValid();
}

SMTPSender::SMTPSender(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::SMTPSenderClass>()), session_(&session) {
  ui_->setupUi(this);
  ui_->emailDomainLineEdit->setText(QString::fromLatin1(kPlaceholderMailDomain));
  // The label names the field for a screen reader.
  ui_->label_4->setBuddy(ui_->recipients);
  // Why the recipients are refused, beside them; plain text, since it quotes what was typed.
  recipientsError_ = new QLabel(this);
  recipientsError_->setObjectName(QStringLiteral("recipientsErrorLabel"));
  recipientsError_->setTextFormat(Qt::PlainText);
  recipientsError_->setWordWrap(true);
  recipientsError_->setStyleSheet(QStringLiteral("color: rgb(200, 0, 0);"));
  recipientsError_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  ui_->senderGrid->addWidget(recipientsError_, 2, 2, 2, 3, Qt::AlignLeft | Qt::AlignTop);
  // Why the sender's domain is refused, under it.
  domainError_ = new QLabel(this);
  domainError_->setObjectName(QStringLiteral("emailDomainErrorLabel"));
  domainError_->setTextFormat(Qt::PlainText);
  domainError_->setWordWrap(true);
  domainError_->setStyleSheet(QStringLiteral("color: rgb(200, 0, 0);"));
  ui_->senderGrid->addWidget(domainError_, 1, 3, 1, 2, Qt::AlignLeft | Qt::AlignTop);
  connect(ui_->recipients, &QLineEdit::textEdited, this, &SMTPSender::alertInvalidEntry);
  connect(ui_->emailDomainLineEdit, &QLineEdit::textEdited, this, &SMTPSender::alertInvalidEntry);
}

SMTPSender::~SMTPSender() = default;

void SMTPSender::alertInvalidEntry() {
  const QString text = ui_->recipients->text();
  // An empty field is not yet an error: Next stays off until something is typed.
  const QString problem = text.isEmpty() ? QString() : recipientsProblem(text);
  recipientsError_->setText(problem);
  ui_->recipients->setAccessibleDescription(problem);
  const QString domainProblem = mailDomainProblem(ui_->emailDomainLineEdit->text());
  domainError_->setText(domainProblem);
  ui_->emailDomainLineEdit->setAccessibleDescription(domainProblem);
  emit completeChanged();
}

bool SMTPSender::isComplete() const {
  // What is no mail address never reaches the state: the alert mail would go nowhere.
  if (!recipientsProblem(ui_->recipients->text()).isEmpty() ||
      !mailDomainProblem(ui_->emailDomainLineEdit->text()).isEmpty()) {
    return false;
  }
  storeSettings();
  return true;
}

void SMTPSender::storeSettings() const {
  session_->setSenderName(ui_->emailLocalLineEdit->text());
  session_->setSenderEmail(ui_->emailLocalLineEdit->text() + QLatin1Char('@') +
                           ui_->emailDomainLineEdit->text());
  session_->setRecipients(ui_->recipients->text());
}

int SMTPSender::nextId() const { return session_->nextPageId(kSmtpSenderPage); }

}  // namespace brellix::wizard
