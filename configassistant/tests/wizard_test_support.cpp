/*
 * Gives a wizard test its own world and the means to drive it. A WizardMachine brings up the
 * shared application, a root and a registry. The test adds services, actions or staged database
 * values to it, and makeWizard builds a window and keeps hold of its session. The free functions
 * then move that window the way a user would, by restarting it at a page, clicking Next or sending
 * keys. Whatever the wizard asks or shows through UserPrompts meanwhile lands in the machine's
 * RecordingPrompts, so no modal box waits for an answer.
 */
#include "configassistant/tests/wizard_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "configassistant/apply_settings_page.h"
#include "foundation/paths.h"
#include "foundation/service_control.h"
#include "platform/accounts/logon.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "platform/services/image_path.h"
#include "platform/services/service_manager_client.h"

// Qt's offscreen platform never frees its screen (and what hangs on it) at exit; the stacks of
// those blocks end inside Qt, so they are named here rather than hiding our own leaks. fontconfig,
// which Qt asks for a font for characters beyond its own (past U+FFFF), frees its configuration
// only through FcFini, which Qt does not call.
extern "C" const char* __lsan_default_suppressions() {
  // Each line is a pattern matched against the frames of a leak's stack. The last one is anchored
  // with ^ and $, so it matches that one constructor and not every function whose name contains
  // it.
  return "leak:libqoffscreen.so\n"
         "leak:libfontconfig.so\n"
         "leak:QScreen::QScreen\n"
         "leak:QPlatformScreen::QPlatformScreen\n"
         "leak:QWindowSystemInterface::handleScreenAdded\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
         "leak:^QObject::QObject(QObject*)$\n";
}

namespace wiztest {

QApplication& application() {
  // QApplication keeps a reference to argc and the argv pointer for its whole life, so all three
  // are static rather than locals of the first call.
  static int argc = 1;
  static char name[] = "configassistant_tests";
  static char* argv[] = {name, nullptr};
  // The platform plugin is chosen while QApplication is constructed, so this has to come first. A
  // platform already set in the environment wins.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  // The static initializer runs the lambda on the first call only, once the application above
  // exists.
  [[maybe_unused]] static const bool fontsReady = [] {
    brellix::wizard::installFontSubstitutions();
    return true;
  }();
  return app;
}

// Both texts are recorded before the queue is looked at, so an unanswered question shows up too,
// and equal indexes in the two lists belong to one question. With answers holding just Yes, the
// first question gets Yes and the second No.
QMessageBox::StandardButton RecordingPrompts::question(const QString& title, const QString& text,
                                                       const QString&, QMessageBox::StandardButtons,
                                                       QMessageBox::StandardButton) {
  questions.push_back(title);
  questionTexts.push_back(text);
  if (answers.empty()) return QMessageBox::No;
  const auto answer = answers.front();
  answers.pop_front();
  return answer;
}

void RecordingPrompts::message(QMessageBox::Icon icon, const QString& title, const QString& text) {
  messages.push_back({icon, title, text});
}

// The handler gets the live dialog in place of exec(), so it can fill in fields and return the
// result code itself, with no modal loop running.
int RecordingPrompts::runDialog(QDialog& dialog) {
  dialogs.push_back(dialog.objectName());
  return dialogHandler ? dialogHandler(dialog) : QDialog::Rejected;
}

bool RecordingPrompts::openUrl(const QUrl& url) {
  urls.push_back(url);
  // A refusal sends openOrShowAddress on to its message, which then turns up in `messages`.
  return !isOpenRefused;
}

bool RecordingPrompts::startDetached(const QString& program) {
  started.push_back(program);
  return true;
}

std::string RecordingPrompts::describe() const {
  std::ostringstream out;
  for (const auto& m : messages)
    out << "[" << m.title.toStdString() << ": " << m.text.toStdString() << "] ";
  return out.str();
}

bool RecordingPrompts::hasMessage(const QString& title) const {
  for (const auto& m : messages) {
    if (m.title == title) return true;
  }
  return false;
}

// The members are built before this body runs, so the temporary root exists and the prompts are
// installed by now. The product key is created empty, so a test that adds no action still has one.
WizardMachine::WizardMachine() {
  application();
  brellix::paths::resetCorvaneRoot();
  registry_ = std::make_unique<testsupport::RegistryWriter>();
  registry_->createKey("Software\\brellix\\Corvane");
}

// The session is let go while root and registry still exist, and the manager is stopped while its
// root can still be named. Members die in reverse order of declaration, so root_ goes last, after
// the prompts have put the default back.
WizardMachine::~WizardMachine() {
  session_.reset();
  // A manager that never started has nothing to stop; the root goes either way.
  (void)platform::services::ServiceManagerClient::shutdownManager(root_.path());
  registry_.reset();
  brellix::paths::resetCorvaneRoot();
}

std::unique_ptr<brellix::wizard::cv_setup> WizardMachine::makeWizard(const QString& initDbTarget) {
  auto wizard = std::make_unique<brellix::wizard::cv_setup>(initDbTarget);
  // Shared ownership keeps the session readable after the window is destroyed. The next call
  // replaces it, and session() may be used only once a wizard has been made.
  session_ = wizard->sharedSession();
  wizard->setWizardStyle(QWizard::ModernStyle);
  wizard->setStyleSheet(QString::fromLatin1(brellix::constants::kWizardStyleSheet));
  return wizard;
}

// ASSERT_TRUE returns from this helper only. The calling test goes on, marked as failed, unless it
// checks for that itself.
void WizardMachine::installService(const std::string& name) {
  CServiceControl control(name);
  ASSERT_TRUE(control.Create(name, "test service", "/bin/true", false))
      << name << ": " << control.GetLastErrorText();
}

void WizardMachine::addEmailAction(const std::string& name) {
  const std::string key = "Software\\brellix\\Corvane\\Targets\\" + name;
  registry_->setDword(key, "type", 0);
  // The counter is shared with addDatabaseAction, so positions follow the order of the calls: an
  // e-mail action and then a database action get 0 and 1.
  registry_->setDword(key, "Position", static_cast<std::uint32_t>(nextPosition_++));
  registry_->setDword(key, "enable", 1);
  registry_->setString(key, "SmtpRecipients", "ops@example.invalid");
}

void WizardMachine::addDatabaseAction(const std::string& name,
                                      const std::string& connectionString) {
  const std::string key = "Software\\brellix\\Corvane\\Targets\\" + name;
  registry_->setDword(key, "type", 3);
  registry_->setDword(key, "Position", static_cast<std::uint32_t>(nextPosition_++));
  registry_->setDword(key, "enable", 1);
  registry_->setString(key, "ODBC_ConnectionString", connectionString);
}

void WizardMachine::stagePostgres(const std::string& password, std::uint32_t port,
                                  const std::string& dataDir) {
  const char* key = brellix::constants::kStagingKey;
  registry_->setString(key, "postgresql_password", password);
  registry_->setDword(key, "postgresql_port", port);
  registry_->setString(key, "postgresql_datadir", dataDir);
}

// Each logon type gets a PAM service file and a password file of its own. A password line reads
// user:password:service, and pam_matrix accepts it only for the service it names, so a logon of
// one type can't pass on another type's entry.
void writePamConfiguration(const std::filesystem::path& root) {
  namespace acc = platform::accounts;
  namespace fs = std::filesystem;
  const fs::path pamd = root / "pam.d";
  fs::create_directories(pamd);
  // create_directories leaves the mode to the umask, so it is set outright here.
  fs::permissions(pamd, fs::perms(0755));
  for (auto type :
       {acc::LogonType::Service, acc::LogonType::Interactive, acc::LogonType::Network}) {
    const std::string service = acc::pamServiceName(type);
    const fs::path passdb = root / (service + ".passdb");
    std::ofstream db(passdb);
    db << "nobody:nobody-pw:" << service << "\n";
    if (type == acc::LogonType::Interactive) db << "ghost:ghost-pw:" << service << "\n";
    std::ofstream(pamd / service) << "auth required " << kPamMatrix << " passdb=" << passdb.string()
                                  << "\naccount required " << kPamMatrix
                                  << " passdb=" << passdb.string() << "\n";
  }
}

std::string hostName() {
  // The array starts zeroed and its last byte is never offered to gethostname, so even a cut-off
  // name ends in a null.
  char host[256] = {};
  // On failure the name stays empty, and the comparisons that use it fail visibly.
  (void)::gethostname(host, sizeof(host) - 1);
  // "build7.example.invalid" becomes "build7". Without a dot, find gives npos and substr keeps the
  // whole name.
  return std::string(host).substr(0, std::string(host).find('.'));
}

// A failure comes back as the text itself, so a test that compares the result with an expected
// export shows the reason in its mismatch.
std::string exportProductKey(const std::filesystem::path& root) {
  namespace reg = platform::registry;
  reg::Registry registry(root / "registry");
  auto key =
      registry.openKey(reg::Root::LocalMachine, "Software\\brellix\\Corvane", reg::Access::Read);
  if (!key) return "cannot open the product key: " + key.status().toString();
  auto bytes = reg::exportRegData(*key, reg::RegFormat::Regedit4);
  if (!bytes) return "cannot export the product key: " + bytes.status().toString();
  std::string text(bytes->begin(), bytes->end());
  const std::string host = hostName();
  for (const std::string& form : {QString::fromStdString(host).toUpper().toStdString(),
                                  QString::fromStdString(host).toLower().toStdString(), host}) {
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
      text.replace(at, form.size(), "HOSTNAME");
    }
  }
  return text;
}

// When Create fails, the assertion leaves the helper, so the start is tried only on a service that
// was created.
void installStandIn(const std::string& name, const std::string& program, bool running) {
  CServiceControl control(name);
  ASSERT_TRUE(control.Create(name, "stand-in", platform::services::quotedImagePath(program), false))
      << name << ": " << control.GetLastErrorText();
  if (running) {
    ASSERT_TRUE(control.StartAndWait(30)) << name << ": " << control.GetLastErrorText();
  }
}

// Setting the start id alone doesn't move the wizard; restart() clears the visited pages and
// enters the new start page. The returned page still belongs to the wizard.
QWizardPage* openPage(QWizard& wizard, int id) {
  wizard.setStartId(id);
  wizard.restart();
  return wizard.currentPage();
}

void pressNext(QWizard& wizard) {
  // Through the button, so a page that is not complete keeps the wizard where it is.
  wizard.button(QWizard::NextButton)->click();
  QCoreApplication::processEvents();
}

// The time limit is set after the restart and before Next, because Next begins the run. The wizard
// must have an ApplySettingsPage under that id, since the cast result is used directly.
void runApply(QWizard& wizard, int startSeconds) {
  wizard.show();
  wizard.setStartId(brellix::wizard::kApplySettingsPage);
  wizard.restart();
  page<brellix::wizard::ApplySettingsPage>(wizard, brellix::wizard::kApplySettingsPage)
      ->setServiceStartTimeout(startSeconds);
  pressNext(wizard);
}

void typeInto(QLineEdit* edit, const QString& text) {
  ASSERT_NE(edit, nullptr);
  // With everything selected, the first key replaces the old text. An empty `text` would send no
  // key at all and leave the old text standing, hence the Delete key below.
  edit->selectAll();
  if (text.isEmpty()) {
    QTest::keyClick(edit, Qt::Key_Delete);
  } else {
    QTest::keyClicks(edit, text);
  }
}

}  // namespace wiztest
