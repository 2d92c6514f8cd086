#pragma once

#include <QDialog>
#include <QWizardPage>
#include <memory>

namespace Ui {
class DBUsersClass;
class DBPurgeClass;
class DatabaseAuthenticationDialog;
}  // namespace Ui

namespace brellix::wizard {

class SetupSession;

// The passwords of the product's two database logins, confirmed (or, when both logins already
// exist on the server, their existing passwords, each tried before the page is left).
class DBUsers : public QWizardPage {
  Q_OBJECT

 public:
  explicit DBUsers(SetupSession& session, QWidget* parent = nullptr);
  ~DBUsers() override;

  void initializePage() override;
  bool validatePage() override;
  bool isComplete() const override;
  int nextId() const override;

 public slots:
  void alertInvalidEntry();
  void generateRandomPasswords();

 private:
  bool servicePasswordMissing() const;
  bool webPasswordMissing() const;
  bool servicePasswordsMatch() const;
  bool webPasswordsMatch() const;
  bool passwordsIdentical() const;
  void buildLoginConnectionStrings();
  // Existing-logins mode: logs on with each login and its password.
  bool existingPasswordsWork();

  std::unique_ptr<Ui::DBUsersClass> ui_;
  SetupSession* session_;  // the window's
  bool confirmationRequired_ = true;
};

// The daily purge of the database: on or off, hour, days to keep, maximum size.
class DBPurge : public QWizardPage {
  Q_OBJECT

 public:
  explicit DBPurge(SetupSession& session, QWidget* parent = nullptr);
  ~DBPurge() override;

  bool validatePage() override;
  bool isComplete() const override;
  int nextId() const override;

 public slots:
  void alertInvalidEntry();
  void toggleWidgets();
  void toggleMaxDbSizeLabels();

 private:
  std::unique_ptr<Ui::DBPurgeClass> ui_;
  SetupSession* session_;  // the window's
};

// Asks for administrative credentials of one database server or data source. Testing them is the
// caller's.
class DbAuthenticationDialog : public QDialog {
  Q_OBJECT

 public:
  explicit DbAuthenticationDialog(QWidget* parent = nullptr);
  ~DbAuthenticationDialog() override;

  void setDatabaseServer(const QString& text);
  void setServerLabel(const QString& text);
  void setUsername(const QString& text);
  void showWindowsAuth();
  void hideWindowsAuth();
  QString getUsername() const;
  QString getPassword() const;

 public slots:
  void usingWindowsAuth();

 private:
  std::unique_ptr<Ui::DatabaseAuthenticationDialog> ui_;
};

}  // namespace brellix::wizard
