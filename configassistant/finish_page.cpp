#include <QDesktopServices>
#include <QUrl>

#include "configassistant/apply_settings_page.h"
#include "configassistant/configuration_applier.h"
#include "configassistant/registry_writes.h"
#include "configassistant/setup_session.h"
#include "configassistant/target_writer.h"
#include "configassistant/user_prompts.h"
#include "ui_dialog_finished.h"

namespace brellix::wizard {
namespace {

// The longest error the page shows; the log has every line in full.
constexpr int kShownErrorLength = 400;

QString shownError(QString text) {
  text = text.trimmed();
  if (text.size() > kShownErrorLength) text = text.left(kShownErrorLength) + QStringLiteral("...");
  if (!text.endsWith(QLatin1Char('.'))) text += QLatin1Char('.');
  return text;
}

// The result after a run with errors: the failed steps by name and the first one's first error,
// and the database only when one of its steps failed. The first error logged stands in when no
// step is named.
QString failureText(const std::vector<SetupSession::FailedStep>& steps,
                    const QString& firstLoggedError) {
  QString text = QStringLiteral("One or more errors occurred.");
  bool isDatabaseInDoubt = false;
  if (steps.empty()) {
    if (!firstLoggedError.isEmpty()) {
      text += QStringLiteral(" The first: ") + shownError(firstLoggedError);
    }
  } else {
    QStringList names;
    for (const SetupSession::FailedStep& failed : steps) {
      names << QLatin1Char('"') + failed.name + QLatin1Char('"');
      isDatabaseInDoubt = isDatabaseInDoubt || step::isDatabaseStep(failed.name);
    }
    const QString last = names.takeLast();
    text += QLatin1Char(' ') +
            (names.isEmpty() ? last
                             : names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last);
    text +=
        steps.size() == 1 ? QStringLiteral(" failed: ") : QStringLiteral(" failed; the first: ");
    text += shownError(steps.front().firstError);
  }
  // The database is in doubt only when one of its steps failed: after any other failure the
  // page would send the user looking in the wrong place.
  text += isDatabaseInDoubt
              ? QStringLiteral(
                    "\nPlease review the log and/or contact support to determine whether "
                    "the database has been setup correctly.")
              : QStringLiteral("\nPlease review the log and/or contact support.");
  return text;
}

}  // namespace

DialogFinished::DialogFinished(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::DialogFinished>()), session_(&session) {
  ui_->setupUi(this);
  setObjectName(QStringLiteral("DialogFinished"));
  connect(ui_->buttonErrorLog, &QPushButton::clicked, this, &DialogFinished::showErrorLog);
  connect(ui_->launchGUI, &QCheckBox::clicked, this, &DialogFinished::updateLaunchGuiFlag);
}

DialogFinished::~DialogFinished() = default;

void DialogFinished::initializePage() {
  ui_->launchGUI->hide();
  ui_->consoleMissing->hide();
  // Written before the result is shown, so a failed write shows as the error it is.
  if (!session_->getErrorOccurred()) writeTemporaryConnectionString();
  if (session_->getErrorOccurred()) {
    ui_->iconMain->setPixmap(QPixmap(QStringLiteral(":/images/exclamation_32")));
    ui_->labelResult->setText(failureText(session_->failedSteps(), session_->firstLoggedError()));
    ui_->labelSupport->show();
    ui_->buttonErrorLog->show();
    ui_->errorExplanation->show();
    ui_->warningSign->show();
    return;
  }
  if (!session_->getInitDbTarget().isEmpty()) {
    ui_->labelResult->setText(QStringLiteral(
        "Congratulations, the database has been initialized successfully and can now be used by "
        "Corvane."));
  } else if (session_->getDatabaseActionExists() && session_->getDatabaseEnabled()) {
    ui_->labelResult->setText(QStringLiteral(
        "Congratulations, all configured databases have been updated successfully and can now "
        "be used by the latest version of Corvane."));
  } else {
    offerConsole();
  }
  ui_->labelSupport->hide();
  ui_->buttonErrorLog->hide();
  ui_->errorExplanation->hide();
  ui_->warningSign->hide();
}

void DialogFinished::offerConsole() {
  ui_->launchGUI->show();
  // The console is installed apart from this system: where its program is missing the option
  // is shown off, with the reason, rather than failing at Finish.
  const bool isInstalled = session_->isConsoleInstalled();
  ui_->launchGUI->setEnabled(isInstalled);
  ui_->launchGUI->setChecked(isInstalled);
  if (!isInstalled) {
    // The path starts a line of its own: after a word, the wrap would break it right after its
    // leading "/".
    ui_->consoleMissing->setText(
        QStringLiteral("The Management Console is not installed on this computer, so it cannot be "
                       "launched from here. There is no program\n%1")
            .arg(session_->consoleProgram()));
    ui_->consoleMissing->show();
  }
  ui_->launchGUI->setToolTip(isInstalled ? QString() : ui_->consoleMissing->text());
  session_->setLaunchConsole(ui_->launchGUI->isChecked());
}

void DialogFinished::showErrorLog() {
  openOrShowAddress(
      QUrl::fromLocalFile(QString::fromStdString(SetupSession::errorLogPath().string())),
      QStringLiteral("View Log"));
}

void DialogFinished::updateLaunchGuiFlag() {
  session_->setLaunchConsole(ui_->launchGUI->isChecked());
}

void DialogFinished::writeTemporaryConnectionString() {
  if (session_->getInitDbTarget().isEmpty() ||
      session_->choices().database.agentConnectionString.isEmpty()) {
    return;
  }
  // Only the agent's login: the administrator's connection string holds its password, which
  // the agent has no use for.
  TargetWriter target(session_->getInitDbTarget());
  target.setConnectionString(session_->choices().database.agentConnectionString);
  RegistryWrites writes;
  target.writeTemporaryConnectionString(writes);
  if (writes.failures().isEmpty()) return;
  for (const QString& failure : writes.failures()) session_->logError(failure);
  session_->noteFailedStep(QString::fromLatin1(step::kTemporaryConnection),
                           writes.failures().first());
  // The log was written at the end of the run; this line belongs in it too.
  if (QString problem = session_->rewriteErrorLogFile(); !problem.isEmpty()) {
    UserPrompts::current().message(QMessageBox::Warning, QStringLiteral("Unable to write log"),
                                   problem);
  }
}

}  // namespace brellix::wizard
