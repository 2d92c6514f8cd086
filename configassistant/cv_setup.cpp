#include "configassistant/cv_setup.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include "configassistant/apply_settings_page.h"
#include "configassistant/database_selection_pages.h"
#include "configassistant/database_server_pages.h"
#include "configassistant/database_users_pages.h"
#include "configassistant/email_pages.h"
#include "configassistant/heartbeat_pages.h"
#include "configassistant/intro_page.h"
#include "configassistant/qt_string_helpers.h"
#include "configassistant/setup_session.h"
#include "configassistant/user_prompts.h"
#include "foundation/shared_constants.h"

// The pictures are compiled into the wizard's static library, whose resources register only when
// asked to (outside any namespace, as Qt's macro requires).
static void initWizardResources() { Q_INIT_RESOURCE(wizard); }

namespace brellix::wizard {
namespace {

constexpr char kAbortQuestionNothingWritten[] =
    "Are you sure you want to abort this wizard? Nothing has been changed yet: your Corvane "
    "installation stays as it is, and the settings entered here are not kept.";
constexpr char kAbortQuestionApplied[] =
    "Are you sure you want to close this wizard? Its run is over: this page shows how it went.";

}  // namespace

bool KeyPressEater::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    return true;
  }
  return QObject::eventFilter(watched, event);
}

cv_setup::cv_setup(const QString& initDbTarget)
    : QWizard(nullptr), keyPressEater_(std::make_unique<KeyPressEater>()) {
  initWizardResources();
  setupUi();
  session_ = std::make_shared<SetupSession>(initDbTarget);
  SetupSession& session = *session_;
  setPage(kIntroPage, new IntroPage(session));
  setPage(kSmtpEnablePage, new SMTPEnable(session));
  setPage(kSmtpServerPage, new SMTPServer(session));
  setPage(kSmtpSenderPage, new SMTPSender(session));
  setPage(kDbEnablePage, new DBEnable(session));
  setPage(kDbServerSelectionPage, new DBServerSelection(session));
  setPage(kDbMsSqlPage, new DBMsSql(session));
  setPage(kDbMySqlPage, new DBMySql(session));
  setPage(kDbPostgreSqlPage, new DBPostgreSQL(session));
  setPage(kDbOraclePage, new DBOracle(session));
  setPage(kDbUsersPage, new DBUsers(session));
  setPage(kDbPurgePage, new DBPurge(session));
  setPage(kHeartbeatEnablePage, new HeartbeatEnable(session));
  setPage(kHeartbeatUserPage, new HeartbeatUser(session));
  setPage(kNetworkServicesPage, new NetworkServices(session));
  setPage(kApplySettingsPage, new ApplySettingsPage(session));
  setPage(kFinishedPage, new DialogFinished(session));
  setOption(QWizard::NoBackButtonOnLastPage);
  // One width for every page, wide enough for the widest in this system's fonts, so the window
  // does not change its size from page to page.
  for (int id : pageIds()) page(id)->setMinimumWidth(kPageMinimumWidth);
  resize(sizeHint().expandedTo(QSize(574, 363)));
  installEventFilter(keyPressEater_.get());
}

cv_setup::~cv_setup() {
  clearLineEdits();
  if (const QString problem = session_->wipeSecrets(); !problem.isEmpty()) {
    // The window is going: standard error is the one place left to say it.
    qWarning("Unable to delete the staged database values: %s", qPrintable(problem));
  }
  removeEventFilter(keyPressEater_.get());
}

void cv_setup::clearLineEdits() { qt::wipeLineEdits(*this); }

void cv_setup::setupUi() {
  if (objectName().isEmpty()) setObjectName(QStringLiteral("cv_setupClass"));
  resize(574, 363);
  setWindowIcon(QIcon(QStringLiteral(":/images/main_32")));
  // The sidebar picture sits in the wizard's side area, so pages lay out beside it.
  sidebar_ = new QLabel(this);
  sidebar_->setObjectName(QStringLiteral("label"));
  sidebar_->setFixedSize(163, 314);
  sidebar_->setPixmap(QPixmap(QStringLiteral(":/images/sidebar")));
  sidebar_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  setSideWidget(sidebar_);
  retranslateUi();
  QMetaObject::connectSlotsByName(this);
}

void cv_setup::retranslateUi() {
  setWindowTitle(QCoreApplication::translate("cv_setupClass", "Corvane Configuration Assistant"));
  sidebar_->setText(QString());
}

bool cv_setup::confirmAbort() {
  // The warning of damage only where it can be true: after something was written and before the
  // run is over.
  const char* question = kAbortQuestionNothingWritten;
  if (currentId() == kFinishedPage) {
    question = kAbortQuestionApplied;
  } else if (session_->hasWritten()) {
    question = constants::kInterruptionQuestion;
  }
  const auto answer = UserPrompts::current().question(
      constants::kInterruptionTitle, QString::fromLatin1(question), constants::kInterruptionPrompt,
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return false;
  session_->setAborted(true);
  return true;
}

void cv_setup::showEvent(QShowEvent* event) {
  // The size the constructor took knew neither the wizard style nor the style sheet that the
  // caller sets afterwards; at the first show both are in place.
  if (!hasShown_) {
    hasShown_ = true;
    ensurePolished();
    resize(sizeHint().expandedTo(size()));
  }
  QWizard::showEvent(event);
}

void cv_setup::closeEvent(QCloseEvent* event) {
  if (confirmAbort()) {
    event->accept();
  } else {
    event->ignore();
  }
}

void cv_setup::reject() {
  if (confirmAbort()) accept();
}

void cv_setup::accept() {
  if (session_->getLaunchConsole()) {
    // A console that cannot be started is no reason to keep the wizard open, but the user hears
    // of it.
    const QString& console = session_->consoleProgram();
    if (!UserPrompts::current().startDetached(console)) {
      UserPrompts::current().message(QMessageBox::Warning,
                                     QStringLiteral("Unable to start the management console"),
                                     QStringLiteral("Unable to start ") + console);
    }
  }
  QDialog::accept();
}

QString initDbTargetFromArguments(int argc, char** argv) {
  if (argc < 3) return {};
  if (!qt::qstringEquals(QString::fromLocal8Bit(argv[1]), QStringLiteral("/initdb"))) return {};
  return QString::fromLocal8Bit(argv[2]);
}

void installFontSubstitutions() {
  const QStringList sans = {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")};
  for (const char* family : {"Segoe UI", "Segoe UI,Arial", "Arial", "MS Sans Serif",
                             "Microsoft Sans Serif", "Microsoft Sans Serif,Segoe UI,Arial"}) {
    QFont::insertSubstitutions(QString::fromLatin1(family), sans);
  }
  QFont::insertSubstitutions(QStringLiteral("Courier New"), {QStringLiteral("Liberation Mono"),
                                                             QStringLiteral("DejaVu Sans Mono")});
}

}  // namespace brellix::wizard
