// corvane_support: the self-support dialog. It checks the agent installation of this machine
// (CORVANE_ROOT) when the user asks for it and ends when the dialog closes.

#include <QApplication>

#include "tools/selfsupportutility/self_support_dialog.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("corvane_support");
  CSelfSupportUtilityDlg dialog;
  dialog.exec();
  return 0;
}
