#pragma once

#include <QWizardPage>
#include <memory>

class QLabel;

namespace Ui {
class SMTPEnableClass;
class SMTPServerClass;
class SMTPSenderClass;
}  // namespace Ui

namespace brellix::wizard {

class SetupSession;

// E-mail alerts on or off, and the e-mail volume.
class SMTPEnable : public QWizardPage {
  Q_OBJECT

 public:
  explicit SMTPEnable(SetupSession& session, QWidget* parent = nullptr);
  ~SMTPEnable() override;

  bool validatePage() override;
  int nextId() const override;

 public slots:
  void toggleOptions();

 private:
  std::unique_ptr<Ui::SMTPEnableClass> ui_;
  SetupSession* session_;  // the window's
};

// SMTP server, port, SSL and optional authentication, stored as they stand on Next. A port outside
// 1-65535, or a server that is no host name or IP address (foundation/mail_address.h), is marked
// beside its field and keeps Next disabled; it never reaches the state.
class SMTPServer : public QWizardPage {
  Q_OBJECT

 public:
  explicit SMTPServer(SetupSession& session, QWidget* parent = nullptr);
  ~SMTPServer() override;

  bool isComplete() const override;
  bool validatePage() override;

 public slots:
  void alertInvalidEntry();
  void updateSettings() const;
  void setDefaultPort();

 private:
  bool isPortValid() const;

  std::unique_ptr<Ui::SMTPServerClass> ui_;
  SetupSession* session_;  // the window's
  QLabel* serverError_;    // owned by the page
};

// Sender address and recipients, stored as they stand on Next. Recipients that are not mail
// addresses, or a sender whose first part or domain could not stand in an address
// (foundation/mail_address.h), keep Next disabled and never reach the state; the reason shows
// beside the field. The sender's first part doubles as its display name.
class SMTPSender : public QWizardPage {
  Q_OBJECT

 public:
  explicit SMTPSender(SetupSession& session, QWidget* parent = nullptr);
  ~SMTPSender() override;

  bool isComplete() const override;
  bool validatePage() override;
  int nextId() const override;

 public slots:
  void alertInvalidEntry();

 private:
  std::unique_ptr<Ui::SMTPSenderClass> ui_;
  SetupSession* session_;    // the window's
  QLabel* recipientsError_;  // owned by the page
  QLabel* domainError_;      // owned by the page
  QLabel* localError_;       // owned by the page
};

}  // namespace brellix::wizard
