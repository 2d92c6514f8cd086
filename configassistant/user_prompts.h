#pragma once

#include <QMessageBox>
#include <QString>
#include <QUrl>

class QDialog;

namespace brellix::wizard {

// The one way the wizard talks to the user outside its pages, and starts things outside itself:
// message boxes, modal dialogs, the browser and the management console. The default shows and
// starts the real things; tests install their own that answers and records. GUI thread only.
class UserPrompts {
 public:
  virtual ~UserPrompts() = default;

  // A modal question box; the button that was pressed.
  virtual QMessageBox::StandardButton question(const QString& title, const QString& text,
                                               const QString& informativeText,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton);
  // A modal box with OK only.
  virtual void message(QMessageBox::Icon icon, const QString& title, const QString& text);
  // Runs the dialog modally; its result code.
  virtual int runDialog(QDialog& dialog);
  virtual bool openUrl(const QUrl& url);
  // Starts a program without arguments and without waiting for it; no shell.
  virtual bool startDetached(const QString& program);

  // The prompts in use: the default ones unless a test installed others.
  static UserPrompts& current();
  // Installs `prompts` (not owned; null puts the default back).
  static void install(UserPrompts* prompts);
};

// Opens `url` with the current prompts; when nothing opens it (no desktop opener), says where it
// is in a message titled `title` instead.
void openOrShowAddress(const QUrl& url, const QString& title);

}  // namespace brellix::wizard
