// corvane_support: the self-support dialog. It checks the agent installation of this machine
// (CORVANE_ROOT) when the user asks for it and ends when the dialog closes.

#include <QApplication>
#include <string>

#include "platform/command_line.h"
#include "servicecore/held_toolkit_messages.h"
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
    "Exit status: 0 the dialog was closed, 1 the display could not be reached (the reason\n"
    "follows), 2 a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
  namespace cl = platform::command_line;
  cl::prepareProcess();
  if (auto done = cl::answerBeforeToolkit(argc, argv, "corvane_support", kUsage)) return *done;
  brellix::HeldToolkitMessages toolkitMessages;
  QApplication application(argc, argv);
  if (argc > 1) return cl::usageError("corvane_support", cl::problems::unexpectedWord(argv[1]));
  toolkitMessages.release();
  QApplication::setApplicationName("corvane_support");
  CSelfSupportUtilityDlg dialog;
  dialog.exec();
  return 0;
}
