#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSet>
#include <QTest>
#include <QTextEdit>
#include <QTextLayout>
#include <algorithm>

#include "configassistant/configuration_applier.h"
#include "configassistant/database_users_pages.h"
#include "configassistant/heartbeat_pages.h"
#include "configassistant/tests/wizard_test_support.h"

namespace {

using namespace brellix::wizard;

QString screenshotDir() {
  const QString dir = QStringLiteral(CORVANE_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  return dir;
}

bool isShown(const QWidget* widget, const QWidget* top) {
  return widget->isVisibleTo(top) && widget->width() > 0 && widget->height() > 0;
}

// Checks what a person would see wrong: a picture of one colour, text cut off, inputs on top of
// each other. Saves the picture under `name`.
void checkLooks(QWidget& top, const QString& name) {
  SCOPED_TRACE(name.toStdString());
  QCoreApplication::processEvents();
  const QImage image = top.grab().toImage();
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(screenshotDir() + "/" + name + ".png")) << "saving " << name.toStdString();
  EXPECT_GE(image.width(), 250);
  EXPECT_GE(image.height(), 120);
  QSet<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < 3; y += 7) {
    for (int x = 0; x < image.width() && colours.size() < 3; x += 7)
      colours.insert(image.pixel(x, y));
  }
  EXPECT_GE(colours.size(), 3) << "the picture is (nearly) one colour";

  for (QLabel* label : top.findChildren<QLabel*>()) {
    if (!isShown(label, &top) || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->objectName().toStdString() + ": " + label->text().left(40).toStdString());
    if (label->wordWrap()) {
      EXPECT_GE(label->height(), label->heightForWidth(label->width()))
          << "wrapped text is cut at the bottom";
    } else {
      EXPECT_GE(label->width(), label->minimumSizeHint().width()) << "text is cut";
    }
  }
  for (QAbstractButton* button : top.findChildren<QAbstractButton*>()) {
    if (!isShown(button, &top) || button->text().isEmpty()) continue;
    SCOPED_TRACE(button->objectName().toStdString());
    EXPECT_GE(button->width(), button->sizeHint().width()) << "button text is cut";
  }
  std::vector<QWidget*> inputs;
  for (QWidget* widget : top.findChildren<QWidget*>()) {
    if (!isShown(widget, &top)) continue;
    if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget) ||
        qobject_cast<QAbstractButton*>(widget)) {
      if (qobject_cast<QComboBox*>(widget->parentWidget())) continue;  // a combo box's own parts
      inputs.push_back(widget);
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (std::size_t j = i + 1; j < inputs.size(); ++j) {
      const QRect a(inputs[i]->mapTo(&top, QPoint(0, 0)), inputs[i]->size());
      const QRect b(inputs[j]->mapTo(&top, QPoint(0, 0)), inputs[j]->size());
      EXPECT_FALSE(a.intersects(b)) << inputs[i]->objectName().toStdString() << " overlaps "
                                    << inputs[j]->objectName().toStdString();
    }
  }
}

// Checks that every input and button a person sees says what it is: a button its text, a field
// a label that names it as its buddy (or an accessible name).
void checkLabelled(QWidget& top) {
  QSet<const QWidget*> named;
  for (QLabel* label : top.findChildren<QLabel*>()) {
    if (label->buddy() != nullptr && !label->text().isEmpty()) named.insert(label->buddy());
  }
  for (QWidget* widget : top.findChildren<QWidget*>()) {
    if (!isShown(widget, &top) || qobject_cast<QComboBox*>(widget->parentWidget())) continue;
    SCOPED_TRACE(widget->objectName().toStdString());
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      EXPECT_FALSE(button->text().isEmpty() && button->accessibleName().isEmpty())
          << "a button without a label";
    } else if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget)) {
      EXPECT_TRUE(named.contains(widget) || !widget->accessibleName().isEmpty())
          << "an input without a label";
    }
  }
}

TEST(WizardLooks, EveryPageAndDialogShowsItsTextUncutAndItsInputsApart) {
  wiztest::WizardMachine machine;
  machine.stagePostgres("staged-pw", 5432, "/var/lib/corvane/pgdata");
  auto wizard = machine.makeWizard();
  wizard->show();
  for (int id = kIntroPage; id <= kFinishedPage; ++id) {
    wizard->setStartId(id);
    wizard->restart();
    ASSERT_EQ(wizard->currentId(), id);
    const QString className = QString::fromLatin1(wizard->currentPage()->metaObject()->className())
                                  .section(QStringLiteral("::"), -1);
    checkLooks(*wizard,
               QStringLiteral("page_%1_%2").arg(id, 2, 10, QLatin1Char('0')).arg(className));
  }

  AddServiceRightDialog right;
  right.setStyleSheet(QString::fromLatin1(brellix::constants::kWizardStyleSheet));
  right.show();
  checkLooks(right, QStringLiteral("dialog_AddServiceRightDialog"));

  DbAuthenticationDialog authentication;
  authentication.setStyleSheet(QString::fromLatin1(brellix::constants::kWizardStyleSheet));
  authentication.setDatabaseServer(QStringLiteral("db1.example.invalid"));
  authentication.showWindowsAuth();
  authentication.show();
  checkLooks(authentication, QStringLiteral("dialog_DbAuthenticationDialog"));
}

// The window opens at the width every page keeps, with the first page's text uncut: the size is
// taken once the style and style sheet are in place, as main() sets them.
TEST(WizardLooks, TheFirstPageOpensAtTheWidthEveryPageKeeps) {
  for (const QString& initDb : {QString(), QStringLiteral("Archive")}) {
    SCOPED_TRACE(initDb.toStdString());
    wiztest::WizardMachine machine;
    machine.addDatabaseAction("Archive", "driver={PostgreSQL Unicode};server=db1;database=a;");
    auto wizard = machine.makeWizard(initDb);
    wizard->show();
    checkLooks(*wizard, initDb.isEmpty() ? QStringLiteral("first_page")
                                         : QStringLiteral("first_page_initdb"));
    const int opened = wizard->width();
    EXPECT_GE(opened, cv_setup::kPageMinimumWidth);
    for (int id = kIntroPage; id <= kFinishedPage; ++id) {
      wizard->setStartId(id);
      wizard->restart();
      QCoreApplication::processEvents();
      EXPECT_EQ(wizard->width(), opened) << "page " << id;
    }
  }
}

// Recipients that are no mail address: the reason shows beside the field, whole, and the page
// keeps its inputs apart.
TEST(WizardLooks, TheSenderPageShowsWhyItsRecipientsAreRefused) {
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  wizard->show();
  wizard->setStartId(kSmtpSenderPage);
  wizard->restart();
  auto* recipients = wizard->currentPage()->findChild<QLineEdit*>(QStringLiteral("recipients"));
  ASSERT_NE(recipients, nullptr);
  recipients->setFocus();
  QTest::keyClicks(recipients, QStringLiteral("ops@example.com, not an address"));
  auto* reason = wizard->currentPage()->findChild<QLabel*>(QStringLiteral("recipientsErrorLabel"));
  ASSERT_NE(reason, nullptr);
  EXPECT_TRUE(isShown(reason, wizard.get()));
  EXPECT_EQ(reason->text(),
            QStringLiteral("\"not an address\" is no mail address: it holds a space."));
  checkLooks(*wizard, QStringLiteral("page_sender_recipients_refused"));
}

// Every field a page refuses at once: each reason shows beside its field, whole, the inputs
// stay apart, and every field keeps its label.
TEST(WizardLooks, EachRefusedFieldShowsWhyBesideIt) {
  struct Case {
    int page;
    std::vector<std::pair<const char*, const char*>> typed;  // field, text
    std::vector<const char*> reasons;                        // labels that must show
  };
  const std::vector<Case> cases = {
      {kSmtpServerPage,
       {{"serverLineEdit", "not a host!"}, {"portLineEdit", "99999"}},
       {"serverErrorLabel", "portErrorLabel"}},
      {kSmtpSenderPage,
       {{"emailLocalLineEdit", "bad sender"},
        {"emailDomainLineEdit", "-x"},
        {"recipients", "root@localhost, not an address"}},
       {"emailLocalErrorLabel", "emailDomainErrorLabel", "recipientsErrorLabel"}},
      {kDbPostgreSqlPage, {{"portLineEdit", "99999"}}, {"portRequiredLabel"}},
  };
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  wizard->show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    QWizardPage* page = wiztest::openPage(*wizard, c.page);
    for (const auto& [field, text] : c.typed) {
      wiztest::typeInto(page->findChild<QLineEdit*>(QString::fromLatin1(field)),
                        QString::fromLatin1(text));
    }
    for (const char* name : c.reasons) {
      auto* reason = page->findChild<QLabel*>(QString::fromLatin1(name));
      ASSERT_NE(reason, nullptr) << name;
      EXPECT_TRUE(isShown(reason, wizard.get())) << name;
      EXPECT_FALSE(reason->text().isEmpty()) << name;
    }
    EXPECT_FALSE(wizard->button(QWizard::NextButton)->isEnabled());
    checkLooks(*wizard, QStringLiteral("page_%1_refused").arg(c.page, 2, 10, QLatin1Char('0')));
    checkLabelled(*wizard);
  }
}

// The lines a word-wrapped label makes of its text at its width, as its layout breaks them.
QStringList wrappedLines(const QLabel& label) {
  QStringList lines;
  const int width = label.contentsRect().width();
  for (const QString& paragraph : label.text().split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      lines << paragraph.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
  }
  return lines;
}

// The last page of a plain set-up on a computer without the management console: the launch
// option is shown off (unticked, disabled) with the reason in full beside it, and the path of
// the program it looked for whole on a line, not broken after its leading "/".
TEST(WizardLooks, TheLastPageWithoutAConsoleShowsTheLaunchOptionOffAndWhy) {
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  const QString console = QString::fromStdString((machine.root() / "corvane_gui").string());
  machine.session().setConsoleProgram(console);
  wizard->show();
  wizard->setStartId(kFinishedPage);
  wizard->restart();
  QWizardPage* page = wizard->currentPage();
  auto* launch = wiztest::child<QCheckBox>(page, "launchGUI");
  auto* missing = wiztest::child<QLabel>(page, "consoleMissing");
  ASSERT_NE(launch, nullptr);
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(launch->isVisible());
  EXPECT_FALSE(launch->isEnabled());
  EXPECT_FALSE(launch->isChecked());
  EXPECT_TRUE(missing->isVisible());
  EXPECT_TRUE(missing->text().contains(console)) << missing->text().toStdString();
  const QStringList lines = wrappedLines(*missing);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
    return line.contains(console);
  })) << lines.join(QStringLiteral("|")).toStdString();
  // The reason sits right below the option it explains.
  EXPECT_GE(missing->mapTo(page, QPoint(0, 0)).y(),
            launch->mapTo(page, QPoint(0, launch->height())).y());
  checkLooks(*wizard, QStringLiteral("page_16_DialogFinished_no_console"));
  checkLabelled(*wizard);
}

// The apply page while it updates configured databases, and the finish page after errors.
TEST(WizardLooks, ApplyAndFinishPagesInTheirOtherStates) {
  wiztest::WizardMachine machine;
  machine.addDatabaseAction("Events A", "driver={PostgreSQL Unicode};server=db1;database=a;");
  machine.addDatabaseAction("Events B", "driver={PostgreSQL Unicode};server=db2;database=b;");
  auto wizard = machine.makeWizard();
  machine.session().setDatabaseEnabled(true);
  machine.session().setEmailEnabled(true);
  machine.session().setHeartbeatEnabled(true);
  machine.session().setNetworkServicesEnabled(true);
  wizard->show();
  wizard->setStartId(kApplySettingsPage);
  wizard->restart();
  QWizardPage* apply = wizard->currentPage();
  EXPECT_EQ(wiztest::child<QTextEdit>(apply, "todoItems")->toPlainText(),
            "Configure email (SMTP) action\nUpdate database Events A\nUpdate database Events B\n"
            "Install & configure heartbeat service (runs as LocalSystem)\n"
            "Install & configure network services (runs as LocalSystem)\n");
  EXPECT_TRUE(wiztest::child<QLabel>(apply, "textWarning")->isVisible());
  // As the page looks while the schema loader works.
  auto* progress = wiztest::child<QProgressBar>(apply, "createTablesProgressBar");
  progress->setRange(0, 10);
  progress->setValue(4);
  progress->show();
  auto* task = wiztest::child<QLineEdit>(apply, "currentTask");
  task->setText(QStringLiteral("Creating table Computers"));
  task->show();
  checkLooks(*wizard, QStringLiteral("page_15_ApplySettingsPage_running"));

  // Two failed steps, the first with as long an error as a store's reason gets: the page shows
  // it whole up to its cut, and every line of it.
  const QString refused = QStringLiteral(
      "Unable to write SOFTWARE\\brellix\\Corvane\\Targets\\Default Email: refusing to write "
      "to HKEY_LOCAL_MACHINE: the list of keys this store keeps apart was not found (looked for "
      "/opt/tools/share/corvane/registry-protected, /opt/share/corvane/registry-protected, "
      "/usr/local/share/corvane/registry-protected), so a secret could reach the file every "
      "user reads (code 5)");
  machine.session().logError(refused);
  machine.session().noteFailedStep(QString::fromLatin1(step::kDefaultActions), refused);
  machine.session().noteFailedStep(QString::fromLatin1(step::kUpdateDatabases),
                                   QStringLiteral("Unable to connect"));
  wizard->setStartId(kFinishedPage);
  wizard->restart();
  checkLooks(*wizard, QStringLiteral("page_16_DialogFinished_errors"));
}

}  // namespace
