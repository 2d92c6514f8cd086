#pragma once

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QUrl>
#include <QWizard>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "configassistant/cv_setup.h"
#include "configassistant/setup_session.h"
#include "configassistant/user_prompts.h"
#include "foundation/shared_constants.h"
#include "testsupport/pam_matrix.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"

// Helpers of the wizard's tests: the offscreen application, prompts that answer and record, and
// a machine of its own per test (CORVANE_ROOT, registry, service manager).
namespace wiztest {

// The one QApplication of the test program, on the offscreen platform.
QApplication& application();

// Answers the wizard's questions from a queue (No when empty), runs dialogs through a handler
// (rejected when none), and records everything.
class RecordingPrompts : public brellix::wizard::UserPrompts {
 public:
  struct Message {
    QMessageBox::Icon icon;
    QString title;
    QString text;
  };

  RecordingPrompts() { install(this); }
  ~RecordingPrompts() override { install(nullptr); }

  QMessageBox::StandardButton question(const QString& title, const QString& text,
                                       const QString& informativeText,
                                       QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton defaultButton) override;
  void message(QMessageBox::Icon icon, const QString& title, const QString& text) override;
  int runDialog(QDialog& dialog) override;
  bool openUrl(const QUrl& url) override;
  bool startDetached(const QString& program) override;

  // "title: text" of every message, for failure output.
  std::string describe() const;
  bool hasMessage(const QString& title) const;

  std::deque<QMessageBox::StandardButton> answers;
  std::vector<QString> questions;      // their titles
  std::vector<QString> questionTexts;  // their texts
  std::vector<Message> messages;
  std::function<int(QDialog&)> dialogHandler;
  std::vector<QString> dialogs;
  std::vector<QUrl> urls;
  bool isOpenRefused = false;  // openUrl records the address and reports that nothing opened it
  std::vector<QString> started;
};

// One test's machine: its own CORVANE_ROOT with registry and service manager (stopped at the
// end), the recording prompts installed, and a fresh wizard state for each wizard made.
class WizardMachine {
 public:
  WizardMachine();
  ~WizardMachine();
  WizardMachine(const WizardMachine&) = delete;
  WizardMachine& operator=(const WizardMachine&) = delete;

  // A new wizard window (the wizard's state is made anew), in the style main() gives it.
  std::unique_ptr<brellix::wizard::cv_setup> makeWizard(const QString& initDbTarget = {});
  // The state of the wizard made last (kept when the wizard is gone).
  brellix::wizard::SetupSession& session() { return *session_; }

  void installService(const std::string& name);
  void addEmailAction(const std::string& name);
  void addDatabaseAction(const std::string& name, const std::string& connectionString);
  void stagePostgres(const std::string& password, std::uint32_t port, const std::string& dataDir);

  const std::filesystem::path& root() const { return root_.path(); }
  testsupport::RegistryWriter& registry() { return *registry_; }
  RecordingPrompts& prompts() { return prompts_; }

 private:
  testsupport::TempRoot root_;
  std::unique_ptr<testsupport::RegistryWriter> registry_;
  RecordingPrompts prompts_;
  int nextPosition_ = 0;
  std::shared_ptr<brellix::wizard::SetupSession> session_;
};

// PAM for the machine root: pam_matrix with one password file per logon type. nobody may log on
// every way; "ghost" (an account PAM knows but this machine does not) only interactively.
using testsupport::kPamMatrix;
void writePamConfiguration(const std::filesystem::path& root);
// This computer's name without its domain.
std::string hostName();
// The .reg text (REGEDIT4) of "HKLM\Software\brellix\Corvane" with this computer's name, in
// any letter case, replaced by "HOSTNAME".
std::string exportProductKey(const std::filesystem::path& root);
// The service `name` running `program` (a stand-in for a program outside this system), set to
// start on demand; started when `running`.
void installStandIn(const std::string& name, const std::string& program, bool running);

// Shows page `id` as the wizard's first page, from its defaults; the page.
QWizardPage* openPage(QWizard& wizard, int id);
// Presses Next (the button) and lets the wizard settle.
void pressNext(QWizard& wizard);
// Shows the wizard on its apply page and presses Next there: the apply run, which gives each
// service `startSeconds` to start, up to the page the run leads to.
void runApply(QWizard& wizard, int startSeconds);
// Replaces the text as a user would, so the edit signals what it signals for typing.
void typeInto(QLineEdit* edit, const QString& text);

// The page of `id`, cast.
template <typename Page>
Page* page(QWizard& wizard, int id) {
  return dynamic_cast<Page*>(wizard.page(id));
}

// A child of `root` by object name and type; fails the test when missing.
template <typename Widget>
Widget* child(QObject* root, const char* name) {
  return root->findChild<Widget*>(QString::fromLatin1(name));
}

}  // namespace wiztest
