// corvane_support: the self-support dialog. It checks the agent installation of this machine
// (CORVANE_ROOT) when the user asks for it and ends when the dialog closes.

#include <QApplication>
#include <QGuiApplication>
#include <string>

#include "foundation/paths.h"
#include "platform/command_line.h"
#include "servicecore/held_toolkit_messages.h"
#include "servicecore/quit_on_signals.h"
#include "servicecore/toolkit_platform.h"
#include "tools/selfsupportutility/self_support_dialog.h"

namespace {

constexpr char kUsage[] =
    "Usage: corvane_support\n"
    "\n"
    "The self-support dialog: checks the agent installation of the machine root CORVANE_ROOT\n"
    "(default /var/lib/corvane) when asked and repairs nothing; needs a display (or\n"
    "QT_QPA_PLATFORM=offscreen). Qt's own options (-platform NAME, -style NAME) are accepted.\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "Exit status: 0 the dialog was closed (by SIGINT or SIGTERM too), 1 the display could not\n"
    "be reached (the reason follows), 2 a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
  namespace cl = platform::command_line;
  cl::prepareProcess();
  if (auto done = cl::answerBeforeToolkit(argc, argv, "corvane_support", kUsage)) return *done;
  if (auto refused = brellix::paths::refuseEmptyRoot("corvane_support")) return *refused;
  if (auto refused = brellix::refuseUnknownToolkitPlatform(argc, argv, "corvane_support")) {
    return *refused;
  }
  brellix::HeldToolkitMessages toolkitMessages("corvane_support");
  QApplication application(argc, argv);
  if (auto done = cl::checkWordsLeftByToolkit(argc, argv, "corvane_support")) return *done;
  toolkitMessages.release();
  if (QGuiApplication::primaryScreen() == nullptr) {
    return cl::reportNoScreen("corvane_support", QGuiApplication::platformName().toStdString());
  }
  QApplication::setApplicationName("corvane_support");
  // A stop signal closes the dialog as its Close button does: the checks stop, status 0.
  brellix::quitOnTerminationSignals(application);
  CSelfSupportUtilityDlg dialog;
  dialog.exec();
  return 0;
}
