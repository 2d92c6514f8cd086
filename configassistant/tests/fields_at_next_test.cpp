#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <functional>
#include <map>
#include <string>

#include "configassistant/tests/wizard_test_support.h"
#include "foundation/registry.h"

// Each field of each page edited last, after every other field of its page, then Next: what the
// wizard keeps is what the field showed, not what it showed when another field last changed.
namespace {

using namespace brellix::wizard;
using wiztest::child;
using wiztest::typeInto;

constexpr char kDefaultEmailKey[] = "Software\\brellix\\Corvane\\Targets\\Default Email";

std::string registryText(const char* name) {
  CRegistry registry;
  char buffer[1024] = {};
  if (registry.GetStringValue(kDefaultEmailKey, name, buffer, sizeof buffer) == 0) {
    return std::string("<missing: ") + registry.GetLastErrorReason() + ">";
  }
  return buffer;
}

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
  int page = 0;
  std::function<void(QWizardPage*)> edit{};
  std::map<std::string, std::string> written{};  // registry value -> expected, after the edit
};

// The values every field gets first; each case then edits one field last.
void fillServerPage(QWizardPage* page) {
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
    wiztest::WizardMachine machine;
    auto wizard = machine.makeWizard();
    wizard->show();
    wizard->setStartId(kSmtpEnablePage);
    wizard->restart();
    wiztest::pressNext(*wizard);
    ASSERT_EQ(wizard->currentId(), kSmtpServerPage);
    fillServerPage(wizard->currentPage());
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

    wiztest::runApply(*wizard, 30);
    ASSERT_EQ(wizard->currentId(), kFinishedPage) << machine.session().getErrorLog().toStdString();
    for (const auto& [value, expected] : c.written) {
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
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  wizard->show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wizard->setStartId(c.page);
    wizard->restart();
    QWizardPage* page = wizard->currentPage();
    // What each field is given: a password and its confirmation alike, a port a port.
    auto valueOf = [&](QLineEdit* edit, bool isLast) -> QString {
      const QString name = edit->objectName();
      if (name.startsWith("pwdService")) return QStringLiteral("agent-pw");
      if (name.startsWith("pwdWeb")) return QStringLiteral("web-pw");
      if (name == "portLineEdit") return isLast ? QStringLiteral("6543") : QStringLiteral("1000");
      return isLast ? QStringLiteral("last") : QStringLiteral("first");
    };
    // Every other field of the page first, then the case's.
    auto* field = child<QLineEdit>(page, c.field);
    ASSERT_NE(field, nullptr);
    for (QLineEdit* edit : page->findChildren<QLineEdit*>()) {
      if (edit != field) typeInto(edit, valueOf(edit, false));
    }
    const QString last = valueOf(field, true);
    typeInto(field, last);
    ASSERT_TRUE(wizard->button(QWizard::NextButton)->isEnabled());
    machine.session().setAborted(true);
    ASSERT_TRUE(page->validatePage());
    machine.session().setAborted(false);
    EXPECT_EQ(c.stored(machine.session()), last);
  }
}

}  // namespace
