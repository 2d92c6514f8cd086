#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QTreeWidget>
#include <QUrl>
#include <array>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "tools/selfsupportutility/audit_policy.h"

// Queued signals carry the status as a std::string: each side holds a copy of its own, where a
// QString would share its buffer between the threads.
Q_DECLARE_METATYPE(std::string)

class QPlainTextEdit;
class QPushButton;
class OdbcSession;

// The list of checks. It reports a left mouse click anywhere on it (a row or the empty area)
// once the view has handled the click, so the selection is already the new one; keyboard moves
// are not reported.
class CheckListWidget : public QTreeWidget {
  Q_OBJECT
 public:
  using QTreeWidget::QTreeWidget;

 signals:
  void mouseClicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// The About box: the program icon, "Self Support Utility Version 1.0" and OK.
class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

// The self-support dialog: twelve checks of the local agent installation in a list, run one
// after the other when "Check Now" is pressed. Each check replaces the shared status text and
// returns 0 (passed or not applicable) or the number of the knowledge-base article that explains
// the problem; a row remembers the article of its last problem, and "More Details" opens it. The
// checks only read, except that the database check makes sure the product's registry keys exist.
//
// A run goes on a worker thread that the dialog owns, so that the dialog stays responsive while a
// check waits (a database connect may wait out its 15-second time-out); each finished check
// reaches its row through a queued signal, and Check Now is off until the run ends. Closing the
// dialog stops the run after the check under way; the destructor joins the worker.
//
// The widgets and slots are for the GUI thread only; the check methods run on the worker during
// a run and may be called directly by one thread when no run is under way. The checks use the
// registry store and service manager of the current CORVANE_ROOT and the ODBC configuration of
// the environment.
class CSelfSupportUtilityDlg : public QDialog {
  Q_OBJECT
 public:
  struct Options {
    // Opens an article's address and says whether something did; the desktop's browser when
    // empty.
    std::function<bool(const QUrl&)> openUrl;
    // Where the audit policy of rows 5 and 6 comes from.
    selfsupport::AuditPolicySource audit;
  };

  // Status image indices (`statusImages`), in the order they are created.
  enum StatusImage {
    kImageInformation,
    kImageWarning,
    kImageError,
    kImageProblem,
    kImagePassed,
    kImageNotRun
  };
  static constexpr int kCheckCount = 12;
  // Item data roles of a row: the article number of its last problem, its status image index.
  static constexpr int kArticleRole = Qt::UserRole;
  static constexpr int kImageRole = Qt::UserRole + 1;

  explicit CSelfSupportUtilityDlg(Options options = {}, QWidget* parent = nullptr);
  ~CSelfSupportUtilityDlg() override;

  // The knowledge-base address of an article.
  static QUrl knowledgeBaseAddress(int article);

  // The checks, one per row.
  int checkAgentService(std::string& status);
  int checkHeartbeatAgent(std::string& status);
  int checkRegistryAccess(std::string& status);
  int checkDatabaseConfiguration(std::string& status);
  int checkInstallationDirectory(std::string& status);
  int verifyProcessTracking(std::string& status);
  int verifyLogonTracking(std::string& status);
  int lookForMcAfee(std::string& status);
  int verifyIisInstallation(std::string& status);
  int lookForSqlServerExpress2005(std::string& status);
  int verifySqlServerExpress2005Installation(std::string& status);
  int verifyActions(std::string& status);

  // Connects `session` to a database action; false with the (password-free) error text.
  bool connectDatabaseAction(OdbcSession& session, const std::string& connectionString,
                             const std::string& dataSourceName, const std::string& user,
                             const std::string& password, std::string& errorText);
  bool disconnectDatabase(OdbcSession& session);

  // True when the last check ended on an internal failure (its row shows the warning image).
  bool wasInternalFailure() const { return isInternalFailure_; }
  // True while a run that Check Now started has rows to show.
  bool isChecking() const { return worker_.joinable(); }

  QTreeWidget* checkList() const { return checkList_; }
  QPlainTextEdit* detailsBox() const { return detailsBox_; }
  QPushButton* moreDetailsButton() const { return moreDetailsButton_; }
  QPushButton* checkNowButton() const { return checkNowButton_; }
  QPushButton* closeButton() const { return closeButton_; }
  const QIcon& statusImage(int index) const { return statusImages_.at(index); }

 signals:
  // A run ended and every row it reached shows its outcome.
  void checksFinished();
  // From the worker: one check ended (its row, result, internal failure, status text).
  void checkDone(int row, int result, bool isInternalFailure, const std::string& status);
  // From the worker: the run has nothing more to report.
  void runEnded();

 public slots:
  // Starts a run of the twelve checks, unless one is under way; the rows show their outcome as
  // the checks end.
  void OnBnClickedCheckNow();
  // A click on the list: the first selected row's status and article button.
  void OnNMClickCheckList();
  // Opens the article of the first selected row.
  void OnBnClickedMoreDetails();
  void showAbout();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void done(int result) override;

 private:
  void initCheckList();
  // The worker: runs the checks one after the other until all ran or a stop is requested.
  void runChecks(std::stop_token stop);
  void showCheck(int row, int result, bool isInternalFailure, const std::string& status);
  void endRun();
  int firstSelectedRow() const;
  // Ends a check on a failure of the check itself: result 0 with the given text, shown with the
  // warning image.
  int internalFailure(std::string& status, const char* text);

  Options options_;
  QIcon appIcon_;
  std::array<QIcon, 6> statusImages_;
  QString detailsText_;
  CheckListWidget* checkList_ = nullptr;
  QPlainTextEdit* detailsBox_ = nullptr;
  QPushButton* moreDetailsButton_ = nullptr;
  QPushButton* checkNowButton_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  // Written by the checks: on the worker during a run, else by the caller of a check.
  int sqlExpressFound_ = 0;
  bool isInternalFailure_ = false;
  // Declared last, so that it is joined before the members the checks use go.
  std::jthread worker_;
};
