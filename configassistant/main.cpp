// cv_config_assistant: the set-up wizard of the Corvane agent.
//   cv_config_assistant [/initdb ACTION]

#include <QApplication>
#include <QGuiApplication>
#include <string>
#include <string_view>

#include "configassistant/cv_setup.h"
#include "foundation/paths.h"
#include "foundation/shared_constants.h"
#include "platform/command_line.h"
#include "servicecore/held_toolkit_messages.h"
#include "servicecore/quit_on_signals.h"
#include "servicecore/toolkit_platform.h"

namespace {

constexpr char kUsage[] =
    "Usage: cv_config_assistant [/initdb ACTION]\n"
    "\n"
    "The set-up wizard of the Corvane agent on the machine root CORVANE_ROOT (default\n"
    "/var/lib/corvane); needs a display (or QT_QPA_PLATFORM=offscreen). Qt's own options\n"
    "(-platform NAME, -style NAME) are accepted.\n"
    "  /initdb ACTION   work on the database of the database action ACTION\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "Exit status: 0 the wizard was closed (by SIGINT or SIGTERM too), 1 the display could not\n"
    "be reached (the reason follows), 2 a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
  namespace cl = platform::command_line;
  cl::prepareProcess();
  static constexpr cl::OptionSpec kProgramOptions[] = {{"/initdb", '\0', "an ACTION"}};
  // A value coming back is the exit status. Returning at this point is before QApplication is
  // constructed, so such an answer needs no display.
  if (auto done =
          cl::answerBeforeToolkit(argc, argv, "cv_config_assistant", kUsage, kProgramOptions)) {
    return *done;
  }
  if (auto refused = brellix::paths::refuseEmptyRoot("cv_config_assistant")) return *refused;
  // Qt itself ends the process when it cannot load a platform plugin, so this check has to come
  // before the QApplication.
  if (auto refused = brellix::refuseUnknownToolkitPlatform(argc, argv, "cv_config_assistant")) {
    return *refused;
  }
  // Declared ahead of the QApplication so that it is there while Qt starts up and, as locals are
  // destroyed in reverse order, outlives it.
  brellix::HeldToolkitMessages toolkitMessages("cv_config_assistant");
  // QApplication takes argc by reference and removes the options it recognises from argc and argv,
  // so the code below works on the shortened command line.
  QApplication application(argc, argv);
  // What Qt left of the command line: nothing, or "/initdb ACTION".
  if (auto done = cl::checkWordsLeftByToolkit(argc, argv, "cv_config_assistant", kProgramOptions)) {
    return *done;
  }
  toolkitMessages.release();
  if (QGuiApplication::primaryScreen() == nullptr) {
    return cl::reportNoScreen("cv_config_assistant", QGuiApplication::platformName().toStdString());
  }
  brellix::wizard::installFontSubstitutions();
  brellix::quitOnTerminationSignals(application);
  const QString initDbTarget = brellix::wizard::initDbTargetFromArguments(argc, argv);
  // Declared outside the block because the window is destroyed at the closing brace, after the
  // event loop has ended and while the QApplication still exists.
  int result = 0;
  {
    brellix::wizard::cv_setup window(initDbTarget);
    window.setStyleSheet(QString::fromLatin1(brellix::constants::kWizardStyleSheet));
    window.setWizardStyle(QWizard::ModernStyle);
    window.show();
    result = QApplication::exec();
  }
  return result;
}
