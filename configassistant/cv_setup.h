#pragma once

#include <QObject>
#include <QString>
#include <QWizard>
#include <memory>

class QLabel;
class QApplication;

namespace brellix::wizard {

class SetupSession;

// Swallows Escape (with any modifiers), so the wizard is never left by accident.
class KeyPressEater : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The wizard window: creates the wizard state with the command line's database-action name and
// hands it to the 17 pages (ids 0-16) it creates. Leaving it by Cancel or the close button asks
// first; its destructor empties the line edits, wipes the state's secrets and deletes the staged
// values of the agent's setup. Starts the management console when the wizard ends with the
// launch option set. GUI thread only.
class cv_setup : public QWizard {
  Q_OBJECT

 public:
  static constexpr int kPageMinimumWidth = 620;

  explicit cv_setup(const QString& initDbTarget);
  ~cv_setup() override;

  SetupSession& session() { return *session_; }
  // The state, for a caller that keeps it past the window (tests).
  std::shared_ptr<SetupSession> sharedSession() const { return session_; }

  // Asks whether to abort; on Yes marks the state aborted.
  bool confirmAbort();

 public slots:
  void accept() override;
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void setupUi();
  void retranslateUi();
  // Overwrites and empties every line edit of the pages, passwords included.
  void clearLineEdits();

  std::unique_ptr<KeyPressEater> keyPressEater_;
  QLabel* sidebar_ = nullptr;  // owned by the window
  std::shared_ptr<SetupSession> session_;
  bool hasShown_ = false;
};

// The database-action name of "/initdb NAME" (the first argument compared without regard to
// case); empty for any other command line.
QString initDbTargetFromArguments(int argc, char** argv);

// Maps the fonts the forms name to fonts this system has.
void installFontSubstitutions();

}  // namespace brellix::wizard
