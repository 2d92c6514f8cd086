#pragma once

#include <QString>
#include <QWizardPage>
#include <memory>

namespace Ui {
class DBEnableClass;
class DBServerSelectionClass;
}  // namespace Ui

namespace brellix::wizard {

class SetupSession;

// Database step on or off (or, with database actions configured, the update of their databases).
class DBEnable : public QWizardPage {
  Q_OBJECT

 public:
  explicit DBEnable(SetupSession& session, QWidget* parent = nullptr);
  ~DBEnable() override;

  void initializePage() override;
  int nextId() const override;

 private:
  std::unique_ptr<Ui::DBEnableClass> ui_;
  SetupSession* session_;  // the window's
};

// The database kind, with a note on each and a link to more information.
class DBServerSelection : public QWizardPage {
  Q_OBJECT

 public:
  static constexpr char kSqlServerArticleUrl[] =
      "https://support.brellix.invalid/kb/sql-server-remote-access";
  static constexpr char kRequirementsUrl[] =
      "https://docs.brellix.invalid/corvane/installation-requirements#database-tier";

  explicit DBServerSelection(SetupSession& session, QWidget* parent = nullptr);
  ~DBServerSelection() override;

  void initializePage() override;
  int nextId() const override;

 public slots:
  void changeServerNotes();
  void launchURL();

 private:
  std::unique_ptr<Ui::DBServerSelectionClass> ui_;
  SetupSession* session_;  // the window's
  QString postgreSqlNote_;
};

}  // namespace brellix::wizard
