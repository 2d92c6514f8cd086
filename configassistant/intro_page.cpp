/*
 * Fills the wizard's opening page from the session whenever the page is initialised. A
 * database-initialisation target takes precedence over the state of the agent; with no target and
 * a fresh agent the texts laid out in the form stay as they are. The page decides nothing about
 * the route: the session names the page that follows.
 */
#include "configassistant/intro_page.h"

#include "configassistant/setup_session.h"
#include "ui_intro_page.h"

namespace brellix::wizard {

IntroPage::IntroPage(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::IntroPageClass>()), session_(&session) {
  ui_->setupUi(this);
}

IntroPage::~IntroPage() = default;

void IntroPage::initializePage() {
  if (!session_->getInitDbTarget().isEmpty()) {
    ui_->header->setText(QStringLiteral("Setup / Update Database"));
    QString text =
        QStringLiteral("Click next to initialize or update a database for use with Corvane.");
    // The notice is put in front of the usual text and nothing here blocks Next.
    if (session_->isInitDbTargetUnknown()) {
      text = QStringLiteral("The agent has no action named \"%1\" (given after /initdb). ")
                 .arg(session_->getInitDbTarget()) +
             text;
    }
    ui_->textContent->setText(text);
  } else if (!session_->isFreshAgent()) {
    ui_->header->setText(QStringLiteral("Welcome back!"));
    ui_->textContent->setText(QStringLiteral(
        "It looks like Corvane Compact is already installed on your system. This wizard will "
        "allow you to activate features which are not yet configured."));
  }
}

int IntroPage::nextId() const { return session_->nextPageId(kIntroPage); }

}  // namespace brellix::wizard
