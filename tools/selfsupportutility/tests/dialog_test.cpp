#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "agentconfig/tests/as_other_user.h"
#include "foundation/service_control.h"
#include "testsupport/named_sleepers.h"
#include "testsupport/silent_listener.h"
#include "testsupport/wait_for.h"
#include "tools/selfsupportutility/tests/self_support_fixture.h"

namespace {

using selfsupporttest::checkNow;
using selfsupporttest::dataFile;
using selfsupporttest::fillIn;
using selfsupporttest::SelfSupportTest;
using Dialog = CSelfSupportUtilityDlg;

std::filesystem::path artifact(const std::string& name) {
  const std::filesystem::path dir = CORVANE_TEST_ARTIFACT_DIR;
  std::filesystem::create_directories(dir);
  return dir / name;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DialogTest : public SelfSupportTest {
 protected:
  // The installation fixture with the agent stopped: row 0 fails with article 134.
  void importInstallation() {
    std::filesystem::create_directories(root_.path() / "install");
    importReg(fillIn(fileText(dataFile("installation.reg")),
                     {{"SERVICE", NOTIFY_TEST_SERVICE_PATH},
                      {"AGENT_ARGS", ""},
                      {"INSTALLDIR", (root_.path() / "install").string()}}));
  }

  static void clickRow(Dialog& dialog, int row, Qt::KeyboardModifiers modifiers = {}) {
    QTreeWidget* list = dialog.checkList();
    const QRect rect = list->visualItemRect(list->topLevelItem(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, rect.center());
  }

  static QString details(const Dialog& dialog) { return dialog.detailsBox()->toPlainText(); }
  static QString rowText(const Dialog& dialog, int row) {
    return dialog.checkList()->topLevelItem(row)->text(1);
  }

  static void save(QWidget& widget, const std::string& name) {
    EXPECT_TRUE(widget.grab().save(QString::fromStdString(artifact(name).string())))
        << artifact(name);
  }
};

TEST_F(DialogTest, BeforeARunEveryRowWaitsAndMoreDetailsStaysOff) {
  auto dialog = makeDialog();
  dialog->show();
  QTreeWidget* list = dialog->checkList();
  EXPECT_EQ(dialog->windowTitle(), "Corvane Self Support Utility");
  EXPECT_EQ(list->headerItem()->text(0), "Performed Check");
  EXPECT_EQ(list->headerItem()->text(1), "Details / Status");
  // Every check's name whole, and the details up to the list's right edge.
  EXPECT_GE(list->columnWidth(0), 250);
  EXPECT_GE(list->columnWidth(0), static_cast<QAbstractItemView*>(list)->sizeHintForColumn(0));
  EXPECT_GE(list->columnWidth(1), 350);
  EXPECT_EQ(list->header()->length(), list->viewport()->width());
  EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_TRUE(dialog->closeButton()->isDefault());
  ASSERT_EQ(list->topLevelItemCount(), Dialog::kCheckCount);
  EXPECT_EQ(list->topLevelItem(0)->text(0), "Check Corvane Agent");
  EXPECT_EQ(list->topLevelItem(11)->text(0), "Verify Actions");
  for (int row = 0; row < Dialog::kCheckCount; ++row) {
    SCOPED_TRACE(row);
    const QTreeWidgetItem* item = list->topLevelItem(row);
    EXPECT_EQ(item->data(0, Dialog::kImageRole).toInt(), Dialog::kImageNotRun);
    EXPECT_EQ(item->text(1), "");
    clickRow(*dialog, row);
    EXPECT_EQ(details(*dialog), "");
    EXPECT_FALSE(dialog->moreDetailsButton()->isEnabled());
  }
  save(*dialog, "self_support_before_run.png");
}

TEST_F(DialogTest, MouseClicksShowARowAndItsArticleAndKeysDoNot) {
  importInstallation();
  auto dialog = makeDialog();
  dialog->show();
  QTreeWidget* list = dialog->checkList();
  checkNow(*dialog, true);
  ASSERT_EQ(rowText(*dialog, 0), "The Corvane agent is stopped.");
  ASSERT_EQ(rowText(*dialog, 2), "OK");
  ASSERT_EQ(list->topLevelItem(0)->data(0, Dialog::kImageRole).toInt(), Dialog::kImageProblem);

  // A failing row: its whole text, and its article.
  clickRow(*dialog, 3);
  EXPECT_EQ(details(*dialog), rowText(*dialog, 3));
  EXPECT_TRUE(dialog->moreDetailsButton()->isEnabled());
  QTest::mouseClick(dialog->moreDetailsButton(), Qt::LeftButton);
  ASSERT_EQ(openedUrls_.size(), 1u);
  EXPECT_EQ(openedUrls_[0], "https://kb.corvane.example/article/144");
  save(*dialog, "self_support_after_run.png");
  // Without a browser the address is shown in a message.
  isOpenRefused_ = true;
  QTest::mouseClick(dialog->moreDetailsButton(), Qt::LeftButton);
  auto* box = dialog->findChild<QMessageBox*>("articleAddressBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(),
            "No browser could be opened here. The article is at:\n"
            "https://kb.corvane.example/article/144");
  save(*box, "self_support_no_browser.png");
  box->close();
  ASSERT_EQ(openedUrls_.size(), 2u);
  openedUrls_.pop_back();  // the refused attempt; the counts below are of the others
  isOpenRefused_ = false;

  // The empty area below the rows: nothing selected.
  const QRect last = list->visualItemRect(list->topLevelItem(Dialog::kCheckCount - 1));
  const int emptyY = list->viewport()->height() - 3;
  ASSERT_LT(last.bottom(), emptyY) << "no empty area below the rows";
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(20, emptyY));
  EXPECT_EQ(details(*dialog), "");
  EXPECT_FALSE(dialog->moreDetailsButton()->isEnabled());

  // Keyboard moves change neither the box nor the button.
  clickRow(*dialog, 2);
  const QString passing = rowText(*dialog, 2);
  EXPECT_FALSE(dialog->moreDetailsButton()->isEnabled());
  QTest::keyClick(list, Qt::Key_Up);
  ASSERT_EQ(list->currentItem(), list->topLevelItem(1));
  EXPECT_EQ(details(*dialog), passing);
  EXPECT_FALSE(dialog->moreDetailsButton()->isEnabled());

  // With several rows selected the first one counts, whichever was clicked last.
  clickRow(*dialog, 0);
  clickRow(*dialog, 4, Qt::ControlModifier);
  EXPECT_EQ(list->selectedItems().size(), 2);
  EXPECT_EQ(details(*dialog), "The Corvane agent is stopped.");
  EXPECT_TRUE(dialog->moreDetailsButton()->isEnabled());
  QTest::mouseClick(dialog->moreDetailsButton(), Qt::LeftButton);
  ASSERT_EQ(openedUrls_.size(), 2u);
  EXPECT_EQ(openedUrls_[1], "https://kb.corvane.example/article/134");

  // Once the agent runs, its row passes and no longer offers the old article.
  CServiceControl agent("Corvane");
  ASSERT_TRUE(agent.StartAndWait(30)) << agent.GetLastErrorText();
  checkNow(*dialog, true);
  EXPECT_EQ(rowText(*dialog, 0), "OK, Corvane service running.");
  EXPECT_EQ(list->topLevelItem(0)->data(0, Dialog::kImageRole).toInt(), Dialog::kImagePassed);
  clickRow(*dialog, 0);
  EXPECT_EQ(details(*dialog), "OK, Corvane service running.");
  EXPECT_FALSE(dialog->moreDetailsButton()->isEnabled());
  dialog->OnBnClickedMoreDetails();
  EXPECT_EQ(openedUrls_.size(), 2u);
}

TEST_F(DialogTest, EscapeEndsTheDialogAndTheContextMenuOffersAbout) {
  auto dialog = makeDialog();
  std::string aboutText;
  std::string menuText;
  // The menu and the About box run modal loops of their own: they are driven from timers.
  QTimer::singleShot(0, [&] {
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10),
                            dialog->mapToGlobal(QPoint(10, 10)));
    QTimer::singleShot(0, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_NE(menu, nullptr);
      menuText = menu->actions().value(0)->text().toStdString();
      QTimer::singleShot(0, [&] {
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (about == nullptr) return;
        for (QLabel* label : about->findChildren<QLabel*>()) {
          aboutText += label->text().toStdString();
        }
        aboutText += "|" + about->windowTitle().toStdString();
        save(*about, "self_support_about.png");
        about->accept();
        QTimer::singleShot(0, [&] { QTest::keyClick(dialog.get(), Qt::Key_Escape); });
      });
      menu->actions().value(0)->trigger();
      menu->close();
    });
    QApplication::sendEvent(dialog.get(), &event);
  });
  EXPECT_EQ(dialog->exec(), QDialog::Rejected);
  EXPECT_EQ(menuText, "&About SelfSupportUtility...");
  EXPECT_EQ(aboutText, "Self Support Utility Version 1.0|About Self Support Utility");
  EXPECT_FALSE(dialog->isVisible());
}

// A database action at a server that accepts the connection and never answers: the dialog keeps
// processing events while the check waits, the row then reports the time-out, and a dialog
// closed during a run starts no further check.
TEST_F(DialogTest, ASilentDatabaseServerTimesOutWhileTheDialogStaysResponsive) {
  testsupport::SilentListener silent;
  importReg(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\Primary "
      "Database]\n\"Position\"=dword:0\n\"ID\"=dword:0\n\"type\"=dword:3\n"
      "\"ODBC_ConnectionString\"=\"driver={PostgreSQL Unicode};server=127.0.0.1;port=" +
      std::to_string(silent.port()) + ";database=corvane;uid=corvane_svc;pwd=secret;\"\n");
  constexpr int kDatabaseRow = 3;
  auto dialog = makeDialog();
  dialog->show();
  // Fires only while the GUI thread runs its event loop.
  bool wasResponsive = false;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const bool isWaitingForDatabase = dialog->isChecking() &&
                                      !rowText(*dialog, kDatabaseRow - 1).isEmpty() &&
                                      rowText(*dialog, kDatabaseRow).isEmpty();
    if (isWaitingForDatabase && !dialog->checkNowButton()->isEnabled()) wasResponsive = true;
  });
  ticker.start(50);
  checkNow(*dialog, true);
  ticker.stop();
  EXPECT_TRUE(wasResponsive) << "no timer fired while the database check waited";
  EXPECT_TRUE(dialog->checkNowButton()->isEnabled());
  const QString expected =
      "Unable to connect to database action \"Primary Database\" due to the following error: The "
      "database server did not answer within 15 seconds: [08001] ";
  EXPECT_TRUE(rowText(*dialog, kDatabaseRow).startsWith(expected))
      << rowText(*dialog, kDatabaseRow).toStdString();
  const QTreeWidgetItem* item = dialog->checkList()->topLevelItem(kDatabaseRow);
  EXPECT_EQ(item->data(0, Dialog::kArticleRole).toInt(), 147);
  EXPECT_EQ(item->data(0, Dialog::kImageRole).toInt(), Dialog::kImageProblem);
  EXPECT_FALSE(rowText(*dialog, Dialog::kCheckCount - 1).isEmpty()) << "the run stopped early";
  clickRow(*dialog, kDatabaseRow);
  EXPECT_EQ(details(*dialog), rowText(*dialog, kDatabaseRow));
  save(*dialog, "self_support_database_timeout.png");

  // Closed while the database check waits: that check ends, no later one starts.
  auto closed = makeDialog();
  closed->show();
  QSignalSpy finished(closed.get(), &Dialog::checksFinished);
  closed->OnBnClickedCheckNow();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !rowText(*closed, kDatabaseRow - 1).isEmpty(); }, 120000));
  QTest::mouseClick(closed->closeButton(), Qt::LeftButton);
  EXPECT_FALSE(closed->isVisible());
  ASSERT_TRUE(finished.wait(120000)) << "the run did not end after the close";
  // The worker may have seen the stop before it began the database check.
  const QString databaseRow = rowText(*closed, kDatabaseRow);
  EXPECT_TRUE(databaseRow.isEmpty() || databaseRow.startsWith(expected))
      << databaseRow.toStdString();
  EXPECT_TRUE(rowText(*closed, kDatabaseRow + 1).isEmpty())
      << rowText(*closed, kDatabaseRow + 1).toStdString();
}

// The only thing a run ever writes: the product's two keys, on a store that had nothing.
TEST_F(DialogTest, ARunOnAnEmptyStoreCreatesOnlyTheProductKeys) {
  // A new root has no store until something writes to it.
  ASSERT_FALSE(std::filesystem::exists(root_.path() / "registry" / "machine.db"));
  const std::string before = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE]\r\n\r\n";
  auto dialog = makeDialog();
  dialog->show();
  checkNow(*dialog);
  EXPECT_EQ(rowText(*dialog, 0), "The Corvane service is not installed.");
  EXPECT_EQ(rowText(*dialog, 2),
            "The key HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane holds no configuration: "
            "Corvane has not been configured on this machine yet.");
  clickRow(*dialog, 2);
  EXPECT_EQ(details(*dialog), rowText(*dialog, 2));
  save(*dialog, "self_support_unconfigured.png");
  const std::string after = exportMachine();
  EXPECT_EQ(after, before +
                       "[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\brellix]\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]\r\n\r\n")
      << "before:\n"
      << before << "after:\n"
      << after;
}

// Without the right to write the store the keys stay missing and the check still answers.
TEST_F(DialogTest, ARunWithoutWriteRightsStillChecks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  importReg("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Setup]\n\"x\"=dword:1\n");
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  const std::string before = exportMachine();
  auto dialog = makeDialog();
  // The child uses no Qt and no store the parent opened: it checks and reports.
  const std::string answer = readertest::runAsOtherUser([&dialog] {
    std::string status;
    return std::to_string(dialog->checkDatabaseConfiguration(status)) + "|" + status;
  });
  EXPECT_EQ(answer.substr(0, 4), "144|") << answer;
  EXPECT_EQ(exportMachine(), before);
}

// One picture of the dialog on a real X server, after a run, with a failing row selected.
TEST(DialogOnXServer, ScreenshotUnderXvfb) {
  if (std::getenv("SELFSUPPORT_XVFB_CHILD") != nullptr) {
    testsupport::TempRoot root;
    brellix::paths::resetCorvaneRoot();
    int argc = 1;
    char name[] = "selfsupportutility_tests";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    CSelfSupportUtilityDlg::Options options;
    options.audit.askKernel = false;
    options.audit.rulesFile = dataFile("audit_none.rules");
    CSelfSupportUtilityDlg dialog(std::move(options));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    checkNow(dialog, true);
    QTreeWidget* list = dialog.checkList();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->topLevelItem(5)).center());
    QTest::qWait(200);  // let the X server draw what the last events changed
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    ASSERT_TRUE(shot.save(QString::fromStdString(artifact("self_support_xvfb.png").string())));
    std::set<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 7) {
      for (int x = 0; x < shot.width(); x += 7) colours.insert(shot.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 8u) << "the screen looks empty";
    (void)platform::services::ServiceManagerClient::shutdownManager(root.path());
    brellix::paths::resetCorvaneRoot();
    return;
  }
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  // A display number of our own: the first whose lock file nobody holds. Another server may take
  // the number between the look and the start; ours then ends at once, and the next is tried.
  int display = 100 + static_cast<int>(::getpid() % 400);
  std::unique_ptr<testsupport::RunningProgram> server;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;; ++display) {
    if (std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock")) continue;
    server = std::make_unique<testsupport::RunningProgram>(
        std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(display), "-screen", "0",
                                 "800x520x24", "-nolisten", "tcp"});
    // Ready once the display's lock names our server.
    bool isOurs = false;
    ASSERT_TRUE(testsupport::waitFor([&] {
      std::istringstream lock(fileText("/tmp/.X" + std::to_string(display) + "-lock"));
      int owner = 0;
      isOurs = lock >> owner && owner == server->pid() &&
               std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display));
      const char state = testsupport::NamedSleepers::stateOf(server->pid());
      return isOurs || state == 'Z' || state == '?';
    })) << server->output();
    if (isOurs) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server->output();
  }
  testsupport::RunningProgram& xvfb = *server;
  const std::string name = ":" + std::to_string(display);
  std::filesystem::remove(artifact("self_support_xvfb.png"));
  testsupport::ScopedEnv child("SELFSUPPORT_XVFB_CHILD", "1");
  testsupport::ScopedEnv x("DISPLAY", name);
  testsupport::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
  // The dialog draws no OpenGL. Mesa's software driver, once loaded, pulls in libsensors and
  // unloads both at exit, so the leak checker would report libsensors' configuration as a leak of
  // a module it can no longer name, and no suppression could match it.
  testsupport::ScopedEnv noGl("QT_XCB_GL_INTEGRATION", "none");
  const auto result =
      testsupport::runProgram({std::filesystem::read_symlink("/proc/self/exe").string(),
                               "--gtest_filter=DialogOnXServer.ScreenshotUnderXvfb"},
                              std::chrono::seconds(120));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
  EXPECT_TRUE(std::filesystem::exists(artifact("self_support_xvfb.png")));
  // Asked to end, Xvfb removes its lock file and socket; killed, it would leave both.
  xvfb.signal(SIGTERM);
  EXPECT_FALSE(xvfb.wait(std::chrono::seconds(30)).isTimedOut);
}

}  // namespace
