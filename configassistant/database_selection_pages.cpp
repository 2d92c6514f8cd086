/*
 * Two wizard pages that settle whether a database is set up and of which kind. The first hands its
 * check box to the session and leads to the choice of kind when the box is on and no database
 * action exists yet; otherwise the session names the next page. The second turns its radio buttons
 * into the id of the matching server page and stores nothing in the session itself. Qt may call
 * nextId() repeatedly, also before Next is pressed, so both versions must stay cheap and
 * repeatable.
 */
#include "configassistant/database_selection_pages.h"

#include "configassistant/setup_session.h"
#include "configassistant/user_prompts.h"
#include "foundation/service_control.h"
#include "ui_db_enable.h"
#include "ui_db_server_selection.h"

namespace brellix::wizard {

DBEnable::DBEnable(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::DBEnableClass>()), session_(&session) {
  ui_->setupUi(this);
  // Runs before initializePage(), which ticks the box again where database actions exist.
  if (!session_->isFreshAgent()) ui_->dbCheckBox->setChecked(false);
}

DBEnable::~DBEnable() = default;

void DBEnable::initializePage() {
  if (!session_->getDatabaseActionExists()) return;
  ui_->dbCheckBox->setChecked(true);
  ui_->dbCheckBox->setText(QStringLiteral("Update all configured databases"));
  ui_->header->setText(QStringLiteral("Database Update"));
  ui_->label->setText(QStringLiteral(
      "One or databases were found. Check the box below to update all configured Corvane "
      "databases to the latest schema. This is only necessary when performance a minor or major "
      "version update."));
}

int DBEnable::nextId() const {
  const bool on = ui_->dbCheckBox->isChecked();
  session_->setDatabaseEnabled(on);
  // Existing database actions already have their databases, so the choice of kind is passed over
  // and the box then means an update.
  if (on && !session_->getDatabaseActionExists()) return kDbServerSelectionPage;
  return session_->nextPageId(kDbEnablePage);
}

DBServerSelection::DBServerSelection(SetupSession& session, QWidget* parent)
    : QWizardPage(parent), ui_(std::make_unique<Ui::DBServerSelectionClass>()), session_(&session) {
  ui_->setupUi(this);
  for (QRadioButton* button : {ui_->postgreSQLRadioButton, ui_->msSqlRadioButton,
                               ui_->mySqlRadioButton, ui_->oracleRadioButton}) {
    // A switch of buttons emits toggled twice, for the one going off and the one going on, so the
    // slot reads the buttons themselves.
    connect(button, &QRadioButton::toggled, this, &DBServerSelection::changeServerNotes);
  }
  connect(ui_->buttonViewKbArticle, &QPushButton::clicked, this, &DBServerSelection::launchURL);
  ui_->postgreSQLRadioButton->setChecked(true);
  // Needed in case the form already has this button checked, since toggled is emitted on a change
  // alone.
  changeServerNotes();
}

DBServerSelection::~DBServerSelection() = default;

void DBServerSelection::initializePage() {
  CServiceControl service("corvanedatabase");
  const int state = service.QueryState();
  // States 1 to 4 count as the built-in server being present; 0 or 5, say, gives the plain
  // wording.
  if (state >= 1 && state <= 4) {
    postgreSqlNote_ = QStringLiteral("Built-In PostgreSQL database (recommended for new users).");
  } else {
    ui_->postgreSQLRadioButton->setText(QStringLiteral("PostgreSQL"));
    postgreSqlNote_ = QStringLiteral("PostgreSQL database (recommended for new users)");
  }
  // Changing the note sends no toggled signal, so the label is refreshed by hand.
  changeServerNotes();
}

void DBServerSelection::changeServerNotes() {
  ui_->buttonViewKbArticle->hide();
  if (ui_->postgreSQLRadioButton->isChecked()) {
    ui_->serverNotesLabel->setText(postgreSqlNote_);
  } else if (ui_->msSqlRadioButton->isChecked()) {
    ui_->buttonViewKbArticle->setText(QStringLiteral("View KB Article"));
    ui_->serverNotesLabel->setText(QStringLiteral(
        "SQL Server 2000 and later are supported. Express versions are supported, but require "
        "that you (manually) enable remote access. Click button below for more info."));
  } else if (ui_->mySqlRadioButton->isChecked()) {
    ui_->buttonViewKbArticle->setText(QStringLiteral("More Info"));
    ui_->serverNotesLabel->setText(QStringLiteral(
        "MySQL 5.0 and later are supported. ODBC drivers are automatically installed by the "
        "agents. Limited Support."));
  } else if (ui_->oracleRadioButton->isChecked()) {
    ui_->buttonViewKbArticle->setText(QStringLiteral("More Info"));
    ui_->serverNotesLabel->setText(QStringLiteral(
        "Oracle 9i and later are supported. You will need to manually install the 32-bit Oracle "
        "ODBC driver on each monitored machine. Limited Support."));
  }
  if (!ui_->postgreSQLRadioButton->isChecked()) ui_->buttonViewKbArticle->show();
}

void DBServerSelection::launchURL() {
  // MySQL and Oracle share the requirements address.
  const char* url = ui_->msSqlRadioButton->isChecked() ? kSqlServerArticleUrl : kRequirementsUrl;
  openOrShowAddress(QUrl(QString::fromLatin1(url)), ui_->buttonViewKbArticle->text());
}

int DBServerSelection::nextId() const {
  if (ui_->msSqlRadioButton->isChecked()) return kDbMsSqlPage;
  if (ui_->mySqlRadioButton->isChecked()) return kDbMySqlPage;
  if (ui_->postgreSQLRadioButton->isChecked()) return kDbPostgreSqlPage;
  if (ui_->oracleRadioButton->isChecked()) return kDbOraclePage;
  return kHeartbeatEnablePage;
}

}  // namespace brellix::wizard
