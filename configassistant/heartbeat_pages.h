#pragma once

#include <QDialog>
#include <QWizardPage>
#include <memory>

#include "configassistant/service_account.h"

namespace Ui {
class HeartbeatEnableClass;
class HeartbeatUserClass;
class NetworkServices;
class AddServiceRightDialog;
}  // namespace Ui

namespace brellix::wizard {

class SetupSession;

// Whether the heartbeat monitor is to be installed.
class HeartbeatEnable : public QWizardPage {
  Q_OBJECT

 public:
  explicit HeartbeatEnable(SetupSession& session, QWidget* parent = nullptr);
  ~HeartbeatEnable() override;

  int nextId() const override;

 private:
  std::unique_ptr<Ui::HeartbeatEnableClass> ui_;
  SetupSession* session_;  // the window's
};

// The account the heartbeat monitor runs under, verified by logging on with it; an account that
// may not log on as a service is offered the right. On Next the state takes the account the page
// shows: the system account, or the fields, which Next takes only while they hold the account
// the last test verified. Switching to the system account and back keeps that verification.
class HeartbeatUser : public QWizardPage {
  Q_OBJECT

 public:
  explicit HeartbeatUser(SetupSession& session, QWidget* parent = nullptr);
  ~HeartbeatUser() override;

  bool isComplete() const override;
  bool validatePage() override;
  int nextId() const override;

 public slots:
  void alertInvalidEntry();
  bool checkUser(bool showMessage);
  void checkUser();
  void serviceRightDialog();
  void userFieldsEnable();
  void userFieldsDisable();
  void toggleUserFields(bool state);

 private:
  std::unique_ptr<Ui::HeartbeatUserClass> ui_;
  SetupSession* session_;  // the window's
  ServiceAccount account_;
  // The fields hold the account the last test verified.
  bool accountVerified_ = false;
  // Whether the last check (with the re-check after a grant) verified the account.
  bool lastCheckVerified_ = false;
};

// The question whether to grant the right to log on as a service.
class AddServiceRightDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AddServiceRightDialog(QWidget* parent = nullptr);
  ~AddServiceRightDialog() override;

 private:
  std::unique_ptr<Ui::AddServiceRightDialog> ui_;
};

// Whether the network services are to be installed.
class NetworkServices : public QWizardPage {
  Q_OBJECT

 public:
  explicit NetworkServices(SetupSession& session, QWidget* parent = nullptr);
  ~NetworkServices() override;

  int nextId() const override;

 private:
  std::unique_ptr<Ui::NetworkServices> ui_;
  SetupSession* session_;  // the window's
};

}  // namespace brellix::wizard
