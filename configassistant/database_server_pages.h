#pragma once

#include <QWizardPage>
#include <memory>
#include <vector>

class QGridLayout;
class QLabel;
class QLineEdit;

namespace Ui {
class DBMsSqlClass;
class DBMySqlClass;
class DBPostgreSQL;
class DBOracleClass;
}  // namespace Ui

namespace brellix::wizard {

class SetupSession;

// What the four server pages share: mandatory fields with a red marker while empty (and a port
// field's while it holds no port 1-65535), Next only when every field is taken, the fill from the
// database action of database-initialisation mode, and the connection test on Next (the page is
// left only when the server accepts the administrator).
class DbServerPage : public QWizardPage {
  Q_OBJECT

 public:
  DbServerPage(SetupSession& session, QWidget* parent);
  ~DbServerPage() override;

  bool isComplete() const override;

 public slots:
  virtual void alertInvalidEntry();

 protected:
  struct MandatoryField {
    QLineEdit* edit;
    QLabel* marker;
    bool isPort;
  };
  // Registers the field and refreshes its marker whenever the user edits it.
  void addMandatoryField(QLineEdit* edit, QLabel* marker, bool isPort = false);
  // The marker the field shows: "*Required" while it is empty, the port marker while a port field
  // holds no port; empty when it is taken.
  static QString fieldMarker(const MandatoryField& field);
  // Makes the label in the first column of each row of the form's grid name the input beside it,
  // for a screen reader (and the label's shortcut).
  static void labelFormFields(QGridLayout* grid);
  // The five fields of every page but Oracle's (server, port, user, password, database, in the
  // order their edits are connected), and storing them in the wizard state.
  template <typename Form>
  void addConnectionFields(const Form& form);
  template <typename Form>
  void storeConnectionFields(const Form& form);
  // In database-initialisation mode: server (without port and instance), instance, port (when
  // given) and database from the selected action's connection string. Null edits are skipped.
  void fillFromSelectedAction(QLineEdit* server, QLineEdit* instance, QLineEdit* port,
                              QLineEdit* database);

  SetupSession* session_;  // the window's
  std::vector<MandatoryField> fields_;
};

class DBMsSql : public DbServerPage {
  Q_OBJECT

 public:
  explicit DBMsSql(SetupSession& session, QWidget* parent = nullptr);
  ~DBMsSql() override;

  void initializePage() override;
  bool validatePage() override;
  bool isComplete() const override;
  int nextId() const override;

 public slots:
  void alertInvalidEntry() override;
  void usingWindowsAuth();

 private:
  bool isCredentialField(const MandatoryField& field) const;

  std::unique_ptr<Ui::DBMsSqlClass> ui_;
};

// Also checks that a MySQL-family ODBC driver is installed, and names the package when not.
class DBMySql : public DbServerPage {
  Q_OBJECT

 public:
  static constexpr char kDriverMissingText[] =
      "No MySQL ODBC driver is registered on this computer, so the wizard cannot reach a MySQL "
      "server. Install the Debian package odbc-mariadb (as root: apt-get install odbc-mariadb), "
      "then press Next again.";

  explicit DBMySql(SetupSession& session, QWidget* parent = nullptr);
  ~DBMySql() override;

  void initializePage() override;
  bool validatePage() override;
  int nextId() const override;

  // True when the driver manager lists a MySQL or MariaDB driver.
  static bool isMySqlDriverInstalled();

 private:
  std::unique_ptr<Ui::DBMySqlClass> ui_;
};

class DBPostgreSQL : public DbServerPage {
  Q_OBJECT

 public:
  explicit DBPostgreSQL(SetupSession& session, QWidget* parent = nullptr);
  ~DBPostgreSQL() override;

  void initializePage() override;
  bool validatePage() override;
  int nextId() const override;

 private:
  std::unique_ptr<Ui::DBPostgreSQL> ui_;
};

class DBOracle : public DbServerPage {
  Q_OBJECT

 public:
  explicit DBOracle(SetupSession& session, QWidget* parent = nullptr);
  ~DBOracle() override;

  void initializePage() override;
  bool validatePage() override;
  int nextId() const override;

 private:
  std::unique_ptr<Ui::DBOracleClass> ui_;
};

}  // namespace brellix::wizard
