// cv_config_assistant: the set-up wizard of the Corvane agent.
//   cv_config_assistant [/initdb ACTION]

#include <QApplication>

#include "configassistant/cv_setup.h"
#include "foundation/shared_constants.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  brellix::wizard::installFontSubstitutions();
  brellix::wizard::quitOnTerminationSignals(application);
  const QString initDbTarget = brellix::wizard::initDbTargetFromArguments(argc, argv);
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
