/*
 * Drives the setup wizard as a user would, typing into the child widgets of its pages, and
 * compares what is kept on leaving a page with what the fields showed. Two tests walk a table of
 * fields: the e-mail cases run through the apply step and read the registry back, while the
 * database cases stop at the session's getters. The other two draw steps from a numbered seed and
 * also check when Next may be pressed. A page has to be current before its fields are edited, and
 * Next or validatePage() has to run before the session is compared.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "configassistant/tests/wizard_test_support.h"
#include "foundation/registry.h"
#include "platform/accounts/account_rights.h"

// Each field of each page edited last, after every other field of its page, then Next: what the
// wizard keeps is what the field showed, not what it showed when another field last changed.
namespace {

using namespace brellix::wizard;
using wiztest::child;
using wiztest::typeInto;

// The key both readers below look under. The backslashes are doubled for C++, so the key itself
// holds single ones.
constexpr char kDefaultEmailKey[] = "Software\\brellix\\Corvane\\Targets\\Default Email";

// Turns a failed read into a "<missing: reason>" text instead of failing on the spot, so the
// caller's EXPECT_EQ prints the reason. It also keeps a value that was never written apart from
// one written empty, which the "server emptied" case depends on: that one has to read back as "".
std::string registryText(const char* name) {
  CRegistry registry;
  char buffer[1024] = {};
  if (registry.GetStringValue(kDefaultEmailKey, name, buffer, sizeof buffer) == 0) {
    return std::string("<missing: ") + registry.GetLastErrorReason() + ">";
  }
  return buffer;
}

// Returns the number as decimal text, 587 as "587", so that numeric and text values can share the
// string map in MailField::written. A failed read gives the same kind of marker as registryText.
std::string registryNumber(const char* name) {
  CRegistry registry;
  std::uint32_t value = 0;
  if (registry.GetDwordValue(kDefaultEmailKey, name, value) == 0) {
    return std::string("<missing: ") + registry.GetLastErrorReason() + ">";
  }
  return std::to_string(value);
}

// One field of the e-mail pages: how to give it its value, and where the apply step writes it.
struct MailField {
  std::string name{};
  // Decides at which of the two stops in the loop the edit runs. The other page then keeps the
  // values of its fill function.
  int page = 0;
  // Gets the page that is current when the loop calls it. The lookups are by object name below
  // that page, so calling it with the other page would look for a field that is not there.
  std::function<void(QWizardPage*)> edit{};
  std::map<std::string, std::string> written{};  // registry value -> expected, after the edit
};

// The values every field gets first; each case then edits one field last.
void fillServerPage(QWizardPage* page) {
  // The SSL box is left alone here, so the "ssl" case's single click is the one change it gets.
  // The port typed here, 2525, is the value that click has to replace.
  typeInto(child<QLineEdit>(page, "serverLineEdit"), "first.example.invalid");
  typeInto(child<QLineEdit>(page, "portLineEdit"), "2525");
  typeInto(child<QLineEdit>(page, "usernameLineEdit"), "first-user");
  typeInto(child<QLineEdit>(page, "passwordLineEdit"), "first-pw");
}

void fillSenderPage(QWizardPage* page) {
  typeInto(child<QLineEdit>(page, "emailLocalLineEdit"), "first");
  typeInto(child<QLineEdit>(page, "emailDomainLineEdit"), "first.example.invalid");
  typeInto(child<QLineEdit>(page, "recipients"), "first@example.invalid");
}

TEST(WizardFieldsAtNext, EachMailFieldEditedLastIsWrittenAsTyped) {
  // The inner lambda copies the two pointers, which is enough because the callers pass string
  // literals. Capturing by reference would leave it with dangling parameters once typed() has
  // returned.
  auto typed = [](const char* field, const char* text) {
    return [=](QWizardPage* page) { typeInto(child<QLineEdit>(page, field), text); };
  };
  const std::vector<MailField> cases = {
      {"server",
       kSmtpServerPage,
       typed("serverLineEdit", "mail.example.invalid"),
       {{"SmtpHostname", "mail.example.invalid"}}},
      {"server emptied (the recipients' mail exchanger)",
       kSmtpServerPage,
       typed("serverLineEdit", ""),
       {{"SmtpHostname", ""}}},
      {"port", kSmtpServerPage, typed("portLineEdit", "587"), {{"SmtpPort", "587"}}},
      {"ssl",
       kSmtpServerPage,
       [](QWizardPage* page) { child<QCheckBox>(page, "sslCheckBox")->click(); },
       {{"SmtpSSL", "1"}, {"SmtpPort", "465"}}},
      {"user", kSmtpServerPage, typed("usernameLineEdit", "mailer"), {{"SmtpUsername", "mailer"}}},
      {"password",
       kSmtpServerPage,
       typed("passwordLineEdit", "last-pw"),
       {{"SmtpPassword", "last-pw"}}},
      {"sender's first part",
       kSmtpSenderPage,
       typed("emailLocalLineEdit", "alerts"),
       {{"SmtpSender", "alerts"}, {"SmtpSenderEmail", "alerts@first.example.invalid"}}},
      {"sender's domain",
       kSmtpSenderPage,
       typed("emailDomainLineEdit", "mail.example.com"),
       {{"SmtpSender", "first"}, {"SmtpSenderEmail", "first@mail.example.com"}}},
      {"recipients",
       kSmtpSenderPage,
       typed("recipients", "ops@example.com, root@localhost"),
       {{"SmtpRecipients", "ops@example.com, root@localhost"}}},
  };
  for (const MailField& c : cases) {
    SCOPED_TRACE(c.name);
    // Machine and wizard are built anew for each case, so a case does not start from the fields or
    // session its predecessor left.
    wiztest::WizardMachine machine;
    auto wizard = machine.makeWizard();
    wizard->show();
    // setStartId() by itself does not move a running wizard; restart() drops the visited pages and
    // enters the start page.
    wizard->setStartId(kSmtpEnablePage);
    wizard->restart();
    wiztest::pressNext(*wizard);
    ASSERT_EQ(wizard->currentId(), kSmtpServerPage);
    fillServerPage(wizard->currentPage());
    // The edit has to come after the fill and right before Next. The other way round, the fill
    // would overwrite it and another field would be the last to change.
    if (c.page == kSmtpServerPage) c.edit(wizard->currentPage());
    wiztest::pressNext(*wizard);
    ASSERT_EQ(wizard->currentId(), kSmtpSenderPage) << "Next refused on the server page";
    fillSenderPage(wizard->currentPage());
    if (c.page == kSmtpSenderPage) c.edit(wizard->currentPage());
    wiztest::pressNext(*wizard);
    ASSERT_EQ(wizard->currentId(), kDbEnablePage) << "Next refused on the sender page";
    // The e-mail action alone: no database, no service.
    machine.session().setDatabaseEnabled(false);
    machine.session().setHeartbeatEnabled(false);
    machine.session().setNetworkServicesEnabled(false);

    // Carries out what the pages stored, which is what puts the values into the registry. If the
    // wizard does not end on the finished page, the assertion prints the session's error log and
    // the test stops before reading anything back.
    wiztest::runApply(*wizard, 30);
    ASSERT_EQ(wizard->currentId(), kFinishedPage) << machine.session().getErrorLog().toStdString();
    for (const auto& [value, expected] : c.written) {
      // The map holds strings only, so the reader is picked by name. Another numeric value added
      // to the cases has to be named here too, or it would be read as text.
      const bool isNumber = value == "SmtpPort" || value == "SmtpSSL";
      EXPECT_EQ(isNumber ? registryNumber(value.c_str()) : registryText(value.c_str()), expected)
          << value << "; log: " << machine.session().getErrorLog().toStdString();
    }
  }
}

// The database pages keep what their fields show on Next too: each field edited last, then the
// page left (an aborted wizard skips the connection test, which needs a server).
TEST(WizardFieldsAtNext, EachDatabaseFieldEditedLastIsStoredAsTyped) {
  struct Case {
    std::string name{};
    int page = 0;
    const char* field = nullptr;
    // Holds a pointer to a getter of SetupSession. std::function calls it on the session passed as
    // its argument, so the loop can treat the getters alike.
    std::function<QString(SetupSession&)> stored{};
  };
  const std::vector<Case> cases = {
      {"PostgreSQL server", kDbPostgreSqlPage, "serverLineEdit", &SetupSession::getDbServer},
      {"PostgreSQL port", kDbPostgreSqlPage, "portLineEdit", &SetupSession::getDbPort},
      {"PostgreSQL database", kDbPostgreSqlPage, "databaseLineEdit", &SetupSession::getDbName},
      {"PostgreSQL user", kDbPostgreSqlPage, "userLineEdit", &SetupSession::getDbUser},
      {"PostgreSQL password", kDbPostgreSqlPage, "passwordLineEdit", &SetupSession::getDbPassword},
      {"MySQL server", kDbMySqlPage, "serverLineEdit", &SetupSession::getDbServer},
      {"MySQL port", kDbMySqlPage, "portLineEdit", &SetupSession::getDbPort},
      {"SQL Server instance", kDbMsSqlPage, "instanceLineEdit", &SetupSession::getDbInstance},
      {"SQL Server port", kDbMsSqlPage, "portLineEdit", &SetupSession::getDbPort},
      {"Oracle temporary tablespace", kDbOraclePage, "tempTsLineEdit",
       &SetupSession::getOracleTempTablespace},
      {"Oracle default tablespace", kDbOraclePage, "defaultTsLineEdit",
       &SetupSession::getOracleDefaultTablespace},
      {"agent's password", kDbUsersPage, "pwdServiceConfirmation",
       &SetupSession::getAgentDbPassword},
      {"reporting password", kDbUsersPage, "pwdWebConfirmation", &SetupSession::getWebDbPassword},
  };
  // Unlike the e-mail test, one machine and one wizard serve the whole table, so the session
  // carries values over from case to case. The other fields are therefore filled again each time,
  // which puts "first" or 1000 where an earlier case may have left its own value.
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  wizard->show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWizardPage* page = wiztest::openPage(*wizard, c.page);
    // What each field is given: a password and its confirmation alike, a port a port.
    auto valueOf = [&](QLineEdit* edit, bool isLast) -> QString {
      // The prefix matches a password and its confirmation, so both get the same text, and the
      // agent's differs from the reporting user's. Equal passwords for the two, or a confirmation
      // that differs, would keep Next off. That is why these two ignore isLast.
      const QString name = edit->objectName();
      if (name.startsWith("pwdService")) return QStringLiteral("agent-pw");
      if (name.startsWith("pwdWeb")) return QStringLiteral("web-pw");
      // Ports need numbers, since "first" or "last" would be refused. The two numbers differ, so a
      // stored 1000 would show that the last edit was lost.
      if (name == "portLineEdit") return isLast ? QStringLiteral("6543") : QStringLiteral("1000");
      return isLast ? QStringLiteral("last") : QStringLiteral("first");
    };
    // Every other field of the page first, then the case's.
    auto* field = child<QLineEdit>(page, c.field);
    ASSERT_NE(field, nullptr);
    // findChildren() searches the whole subtree, so a line edit added to a page joins in by
    // itself. If it takes neither free text nor a port, valueOf needs a branch for it.
    for (QLineEdit* edit : page->findChildren<QLineEdit*>()) {
      if (edit != field) typeInto(edit, valueOf(edit, false));
    }
    const QString last = valueOf(field, true);
    typeInto(field, last);
    ASSERT_TRUE(wizard->button(QWizard::NextButton)->isEnabled());
    // Set just around validatePage(), which stores the fields without moving the wizard on. It is
    // cleared again so that the next case opens its page in a wizard that is not aborted.
    machine.session().setAborted(true);
    ASSERT_TRUE(page->validatePage());
    machine.session().setAborted(false);
    EXPECT_EQ(c.stored(machine.session()), last);
  }
}

// Steps drawn from a seed on the e-mail pages: any field edited in any order, with good and bad
// texts, the SSL box toggled. Whenever the page lets the user go on, Next keeps exactly what the
// fields show; whenever it does not, a reason shows beside a field.
TEST(WizardFieldsAtNext, RandomEditsOfTheMailPagesThenNextKeepWhatTheFieldsShow) {
  struct Field {
    const char* name;
    std::vector<const char*> texts;
  };
  // Texts the page takes stand beside texts it refuses, such as port 99999 or "mail:25" as a
  // server, so a run may end in either branch below.
  const std::vector<Field> serverFields = {
      {"serverLineEdit",
       {"", "mail.example.com", "not a host!", "192.0.2.1", "[2001:db8::1]", "mail:25",
        "mailhost"}},
      {"portLineEdit", {"25", "587", "99999", "", "x1"}},
      {"usernameLineEdit", {"", "mailer", "m a i l"}},
      {"passwordLineEdit", {"", "pw", "p w!"}},
  };
  const std::vector<Field> senderFields = {
      {"emailLocalLineEdit", {"$HOSTNAME", "alerts", "bad sender", "", "a.b"}},
      {"emailDomainLineEdit", {"example.com", "localhost", "-x", "", "mail.example.invalid"}},
      {"recipients", {"ops@example.com", "root@localhost", "bad one", "", "a@b.c, d@e.f"}},
  };
  wiztest::WizardMachine machine;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The standard fixes the numbers mt19937 yields for a seed, and a plain remainder keeps the
    // picks the same with any library, which a standard distribution would not promise. The seed
    // in a failure's trace is thus enough to repeat it. pick() needs n above zero.
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto wizard = machine.makeWizard();
    wizard->show();
    wizard->setStartId(kSmtpServerPage);
    wizard->restart();
    for (const int id : {kSmtpServerPage, kSmtpSenderPage}) {
      QWizardPage* page = wizard->currentPage();
      ASSERT_EQ(wizard->currentId(), id);
      const auto& fields = id == kSmtpServerPage ? serverFields : senderFields;
      std::string steps;
      for (int step = 0; step < 6; ++step) {
        // The server page gets one more choice than it has fields: with four fields the draw is 0
        // to 4, and 4 means the SSL box. On the sender page the draw is 0 to 2 and cannot equal
        // fields.size(), so no check box is looked up there.
        const std::size_t which = pick(fields.size() + (id == kSmtpServerPage ? 1 : 0));
        if (which == fields.size()) {
          child<QCheckBox>(page, "sslCheckBox")->click();
          steps += " ssl";
          continue;
        }
        const Field& field = fields[which];
        const char* text = field.texts[pick(field.texts.size())];
        typeInto(child<QLineEdit>(page, field.name), QString::fromUtf8(text));
        steps += std::string(" ") + field.name + "=\"" + text + "\"";
      }
      // Placed after the loop because the trace copies the text it is given; set up earlier it
      // would show an empty list of steps.
      SCOPED_TRACE(steps);
      // Reads through the page pointer taken before Next, so after the wizard has moved on it
      // still gives the text of the page just left.
      auto text = [&](const char* name) { return child<QLineEdit>(page, name)->text(); };
      if (!wizard->button(QWizard::NextButton)->isEnabled()) {
        bool isExplained = false;
        // isVisible() is true only if the label's parents are shown as well, so a reason set on a
        // hidden label does not count.
        for (QLabel* label : page->findChildren<QLabel*>()) {
          isExplained = isExplained || (label->objectName().endsWith("ErrorLabel") &&
                                        !label->text().isEmpty() && label->isVisible());
        }
        // An empty recipients field is the one refusal without a reason: nothing typed yet.
        EXPECT_TRUE(isExplained || (id == kSmtpSenderPage && text("recipients").isEmpty()))
            << "Next is off without a reason beside a field";
        // The sender page cannot be reached past a refusal, so this seed ends here and the next
        // one starts with a new wizard.
        break;
      }
      wiztest::pressNext(*wizard);
      ASSERT_NE(wizard->currentId(), id) << "Next was on, yet the page was not left";
      const SetupSession& state = machine.session();
      if (id == kSmtpServerPage) {
        EXPECT_EQ(state.getSmtpServer(), text("serverLineEdit"));
        EXPECT_EQ(state.getSmtpPort(), text("portLineEdit"));
        EXPECT_EQ(state.getSmtpSsl(), child<QCheckBox>(page, "sslCheckBox")->isChecked());
        EXPECT_EQ(state.getSmtpUser(), text("usernameLineEdit"));
        EXPECT_EQ(state.getSmtpPassword(), text("passwordLineEdit"));
      } else {
        EXPECT_EQ(state.getSenderName(), text("emailLocalLineEdit"));
        EXPECT_EQ(state.getSenderEmail(),
                  text("emailLocalLineEdit") + "@" + text("emailDomainLineEdit"));
        EXPECT_EQ(state.getRecipients(), text("recipients"));
      }
    }
  }
}

// Steps drawn from a seed on the heartbeat's account page: the radio buttons, edits of the three
// fields, Tests that pass or fail. Next is on exactly when the system account is chosen or the
// fields hold what the last Test verified, untouched since; then Next keeps the account shown.
TEST(WizardFieldsAtNext, RandomStepsOnTheAccountPageThenNextKeepTheAccountShown) {
  if (!std::filesystem::exists(wiztest::kPamMatrix)) {
    GTEST_SKIP() << "pam_matrix.so (libpam-wrapper) not installed";
  }
  namespace acc = platform::accounts;
  wiztest::WizardMachine machine;
  wiztest::writePamConfiguration(machine.root());
  ASSERT_TRUE(acc::AccountRights(machine.root() / "registry")
                  .grant({"nobody", 65534}, acc::kServiceLogonRight));
  // Repeated entries raise the odds of the right value: two of four picks for the user and the
  // password, two of three for the domain. Without them few random edits would lead back to an
  // account that passes.
  const std::vector<std::pair<const char*, std::vector<const char*>>> fields = {
      {"usernameLineEdit", {"nobody", "ghost", "", "nobody"}},
      {"passwordLineEdit", {"nobody-pw", "wrong", "", "nobody-pw"}},
      {"domainLineEdit", {".", "", "."}},
  };
  struct Account {
    QString user, password, domain;
    // Compares user, password and domain together, so a change in any one of them makes two
    // accounts differ.
    bool operator==(const Account&) const = default;
  };
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto wizard = machine.makeWizard();
    machine.session().setNetworkServicesInstalled(true);
    wizard->show();
    QWizardPage* page = wiztest::openPage(*wizard, kHeartbeatUserPage);
    auto shown = [&] {
      return Account{child<QLineEdit>(page, "usernameLineEdit")->text(),
                     child<QLineEdit>(page, "passwordLineEdit")->text(),
                     child<QLineEdit>(page, "domainLineEdit")->text()};
    };
    auto* system = child<QRadioButton>(page, "radioUseSystemAccount");
    // The account that passes, typed first, so that Tests pass often enough.
    typeInto(child<QLineEdit>(page, "usernameLineEdit"), "nobody");
    typeInto(child<QLineEdit>(page, "passwordLineEdit"), "nobody-pw");
    typeInto(child<QLineEdit>(page, "domainLineEdit"), ".");
    std::optional<Account> verified;  // what the last Test verified, untouched since
    std::string steps;
    for (int step = 0; step < 10; ++step) {
      // Draws 0 to 2 are the two radio buttons and the Test button; 3 to 5 are edits, mapped to
      // fields[0] to fields[2] by subtracting 3. Adding a field means raising the 6 as well.
      const std::size_t action = pick(6);
      if (action == 0) {
        child<QRadioButton>(page, "radioSpecifyServiceAccount")->click();
        steps += " Specify";
      } else if (action == 1) {
        system->click();
        steps += " System";
      } else if (action == 2) {
        // A skipped action still uses up one of the ten steps and is not logged. The verified
        // account stays as it is, since choosing the system account and coming back does not touch
        // the fields.
        if (system->isChecked()) continue;  // the button is off
        // The count tells a new message from an old one. Without it, a Test that shows nothing
        // would be taken as passed when the last message of an earlier Test was "Success!".
        const std::size_t before = machine.prompts().messages.size();
        child<QPushButton>(page, "testPushButton")->click();
        const auto& messages = machine.prompts().messages;
        const bool passed = messages.size() > before && messages.back().title == "Success!";
        verified = passed ? std::optional<Account>(shown()) : std::nullopt;
        steps += passed ? " Test(passed)" : " Test(failed)";
      } else {
        if (system->isChecked()) continue;  // the fields are off
        const auto& [name, texts] = fields[action - 3];
        const char* text = texts[pick(texts.size())];
        typeInto(child<QLineEdit>(page, name), QString::fromLatin1(text));
        // Any edit voids the verification, even one that types the same text again: "nobody" over
        // "nobody" has to turn Next off until another Test passes.
        verified.reset();
        steps += std::string(" ") + name + "=\"" + text + "\"";
      }
    }
    SCOPED_TRACE(steps);
    const bool isSystem = system->isChecked();
    // After a passed Test and then an edit, verified is empty and Next must be off; after a click
    // on the system account it must be on whatever the fields hold. The assertion below compares
    // both ways, so a Next that is wrongly off fails too.
    const bool canGoOn = isSystem || (verified && *verified == shown());
    ASSERT_EQ(wizard->button(QWizard::NextButton)->isEnabled(), canGoOn);
    if (!canGoOn) continue;
    wiztest::pressNext(*wizard);
    ASSERT_EQ(wizard->currentId(), kApplySettingsPage);
    const Account kept{machine.session().getHeartbeatUser(),
                       machine.session().getHeartbeatPassword(),
                       machine.session().getHeartbeatDomain()};
    // With the system account, three empty strings have to be kept, whatever the disabled fields
    // still show. Qt compares a null and an empty QString as equal, so either will do.
    const Account expected = isSystem ? Account{} : shown();
    EXPECT_EQ(kept, expected) << "kept \"" << kept.domain.toStdString() << "\\"
                              << kept.user.toStdString() << "\", shown \""
                              << expected.domain.toStdString() << "\\"
                              << expected.user.toStdString() << "\"";
  }
}

}  // namespace
