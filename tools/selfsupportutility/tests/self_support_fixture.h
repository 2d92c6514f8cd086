#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/paths.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "tools/selfsupportutility/self_support_dialog.h"

namespace selfsupporttest {

inline std::filesystem::path dataFile(const std::string& name) {
  return std::filesystem::path(CORVANE_SOURCE_DIR) / "tools/selfsupportutility/tests/data" / name;
}

// The process's application object, on the offscreen platform unless another one was asked
// for. It lives until the process ends: the offscreen platform does not free its screen when
// the application goes, which the leak checker would report.
inline QApplication& application() {
  static int argc = 1;
  static char name[] = "selfsupportutility_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// `text` with every "@NAME@" of `replacements` filled in.
inline std::string fillIn(std::string text,
                          const std::vector<std::pair<std::string, std::string>>& replacements) {
  for (const auto& [name, value] : replacements) {
    const std::string marker = "@" + name + "@";
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size())) {
      text.replace(at, marker.size(), value);
    }
  }
  return text;
}

// Starts a run of the checks (a click on Check Now, or its slot called) and waits, with the
// events processed, until every row shows its outcome.
inline void checkNow(CSelfSupportUtilityDlg& dialog, bool isClicked = false) {
  QSignalSpy finished(&dialog, &CSelfSupportUtilityDlg::checksFinished);
  if (isClicked) {
    QTest::mouseClick(dialog.checkNowButton(), Qt::LeftButton);
  } else {
    dialog.OnBnClickedCheckNow();
  }
  ASSERT_TRUE(finished.wait(120000)) << "the checks did not end within 120 s";
}

// A fresh CORVANE_ROOT whose registry store the tests fill with cvreg, and whose service manager
// is shut down at the end, with the dialog under test.
class SelfSupportTest : public ::testing::Test {
 protected:
  SelfSupportTest() {
    application();
    brellix::paths::resetCorvaneRoot();
  }
  ~SelfSupportTest() override {
    const platform::Status ended =
        platform::services::ServiceManagerClient::shutdownManager(root_.path());
    EXPECT_TRUE(ended) << ended.toString();
    brellix::paths::resetCorvaneRoot();
  }

  // Imports .reg text with cvreg, as an operator would.
  void importReg(const std::string& text) {
    const auto file = root_.path() / "fixture.reg";
    std::ofstream(file, std::ios::binary) << text;
    const auto result = testsupport::runProgram({CVREG_PATH, "import", file.string()});
    ASSERT_EQ(result.exitCode, 0) << result.output << "\n" << text;
  }

  std::string exportMachine() {
    const auto result =
        testsupport::runProgram({CVREG_PATH, "export", "HKEY_LOCAL_MACHINE", "-", "--regedit4"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  }

  // A rules file of the audit tests' data as the dialog's audit source.
  static selfsupport::AuditPolicySource auditRules(const std::string& name) {
    selfsupport::AuditPolicySource source;
    source.askKernel = false;
    source.rulesFile = dataFile(name);
    return source;
  }

  std::unique_ptr<CSelfSupportUtilityDlg> makeDialog(
      selfsupport::AuditPolicySource audit = auditRules("audit_full.rules")) {
    CSelfSupportUtilityDlg::Options options;
    options.audit = std::move(audit);
    options.openUrl = [this](const QUrl& url) {
      openedUrls_.push_back(url.toString());
      return !isOpenRefused_;
    };
    return std::make_unique<CSelfSupportUtilityDlg>(std::move(options));
  }

  testsupport::TempRoot root_;
  std::vector<QString> openedUrls_;
  bool isOpenRefused_ = false;  // the opener reports that no browser came up
};

}  // namespace selfsupporttest
