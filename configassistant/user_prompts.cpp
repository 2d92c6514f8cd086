/*
 * Routes the wizard's boxes, dialogs and program starts through one replaceable object. Callers go
 * through UserPrompts::current(), which picks the installed object or else a built-in default, and
 * the virtual methods here are what that default does. The installed pointer is plain shared state
 * without a lock or ownership, so whoever installs an object must take it out before the object
 * dies.
 */
#include "configassistant/user_prompts.h"

#include <QDialog>
#include <QFile>

#include "platform/program_start.h"

namespace brellix::wizard {
namespace {

// Returns a reference to the pointer, so install() can assign through it.
UserPrompts*& installed() {
  static UserPrompts* prompts = nullptr;
  return prompts;
}

}  // namespace

QMessageBox::StandardButton UserPrompts::question(const QString& title, const QString& text,
                                                  const QString& informativeText,
                                                  QMessageBox::StandardButtons buttons,
                                                  QMessageBox::StandardButton defaultButton) {
  QMessageBox box(QMessageBox::Question, title, text, buttons);
  box.setInformativeText(informativeText);
  box.setDefaultButton(defaultButton);
  // exec() returns the pressed standard button as an int.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void UserPrompts::message(QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok);
  box.exec();
}

int UserPrompts::runDialog(QDialog& dialog) { return dialog.exec(); }

bool UserPrompts::openUrl(const QUrl& url) {
  // The desktop's opener, as Qt's own would start it, but through the one start that hands on
  // no descriptor of the wizard's (Qt's detached start keeps them all).
  return platform::startForUser({"xdg-open", url.toString(QUrl::FullyEncoded).toStdString()})
      .isOk();
}

void openOrShowAddress(const QUrl& url, const QString& title) {
  if (UserPrompts::current().openUrl(url)) return;
  const QString where = url.isLocalFile() ? url.toLocalFile() : url.toString();
  UserPrompts::current().message(
      QMessageBox::Information, title,
      QStringLiteral("No program could open it here. It is at:\n") + where);
}

bool UserPrompts::startDetached(const QString& program) {
  // encodeName turns the name into the bytes the file system uses.
  return platform::startForUser({QFile::encodeName(program).toStdString()}).isOk();
}

UserPrompts& UserPrompts::current() {
  static UserPrompts defaults;
  UserPrompts* prompts = installed();
  return prompts != nullptr ? *prompts : defaults;
}

void UserPrompts::install(UserPrompts* prompts) { installed() = prompts; }

}  // namespace brellix::wizard
