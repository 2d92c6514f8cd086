/*
 * Checks the wizard's pages one at a time: what each shows at first, which input it refuses and
 * how it says so, and what it leaves in the session. The fixture builds a simulated machine and a
 * wizard for each test, and open() makes a page the start page so that no other page has to be
 * filled first. A test then edits the child widgets and looks at the labels, the Next button and
 * the session, mostly after validatePage(). The tests of host names and mail addresses share
 * checkRefusals, which runs a table of texts. The last test does without the fixture because its
 * machine has to be prepared before the wizard exists.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <algorithm>
#include <functional>

#include "configassistant/tests/wizard_test_support.h"

namespace {

using namespace brellix::wizard;
using wiztest::child;
using wiztest::typeInto;

// Compared with the label's raw text, markup included, so a change to the colour or wording on a
// page has to be made here as well.
constexpr char kRequired[] = "<font color='red'>*Required</font>";

class WizardForms : public ::testing::Test {
 protected:
  // The wizard is shown because isVisible() on a label is false while its window is hidden, and
  // checkRefusals expects visible reasons.
  void SetUp() override {
    wizard_ = machine_.makeWizard();
    wizard_->show();
  }
  // Shows page `id` as the first page, so it starts from its defaults.
  QWizardPage* open(int id) {
    wizard_->setStartId(id);
    wizard_->restart();
    return wizard_->currentPage();
  }
  // Reads the button itself, so it reflects what the user can do at this moment, before anything
  // is validated or stored.
  bool canGoOn() { return wizard_->button(QWizard::NextButton)->isEnabled(); }

  // A text for a field, and why the page refuses it (empty: taken).
  struct Case {
    // For a refused text the reason is matched with contains(), so a case may give just the part
    // that tells its refusal from others.
    QString text;
    QString reason;
  };
  // Gives `field` each case's text after `good`: a refused text keeps Next off, shows its reason
  // beside the field (and to a screen reader) and never reaches the state; a taken one clears
  // the reason and reaches the state on Next, as `kept` of the text says.
  void checkRefusals(QWizardPage* page, QLineEdit* field, QLabel* reason, const QString& good,
                     const std::vector<Case>& cases, const std::function<QString()>& stored,
                     const std::function<QString(const QString&)>& kept) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text.toStdString());
      // Going back to a taken text first makes each case independent of the one before: Next is on
      // and the reason is gone, so what is seen afterwards comes from this case's text.
      typeInto(field, good);
      ASSERT_TRUE(canGoOn());
      // Looks at UTF-16 units from 0x20 to 0x7e. A character beyond U+FFFF is two units far above
      // that range and so counts as not typable. An empty text passes the test and goes through
      // typeInto, which clears the field.
      const bool isTypable = std::all_of(c.text.begin(), c.text.end(), [](QChar ch) {
        return ch.unicode() >= 0x20 && ch.unicode() < 0x7f;
      });
      if (!isTypable) {
        // Pasted: QTest types printable ASCII only.
        field->setText(c.text);
        // setText() emits textChanged but not textEdited, which Qt keeps for edits by the user.
        // Sending it by hand lets a page that listens to textEdited react as it would to a paste.
        emit field->textEdited(c.text);
      } else {
        typeInto(field, c.text);
      }
      EXPECT_EQ(canGoOn(), c.reason.isEmpty()) << reason->text().toStdString();
      if (c.reason.isEmpty()) {
        EXPECT_EQ(reason->text(), "");
        // Next being on is not enough: this call is what has to bring the text into the session,
        // in the form `kept` gives.
        ASSERT_TRUE(page->validatePage());
        EXPECT_EQ(stored(), kept(c.text));
      } else {
        EXPECT_TRUE(reason->text().contains(c.reason)) << reason->text().toStdString();
        EXPECT_TRUE(reason->isVisible());
        EXPECT_EQ(field->accessibleDescription(), reason->text());
        // The session need not be unchanged, since a prefix may be stored while a text is typed.
        // It must just not hold the refused text in full.
        EXPECT_NE(stored(), kept(c.text)) << "a refused text reached the state";
      }
    }
  }

  // Declared before the wizard, so it is destroyed after it; members go in reverse order. Swapping
  // the two would leave the wizard outliving the machine that made it.
  wiztest::WizardMachine machine_;
  std::unique_ptr<cv_setup> wizard_;
};

TEST_F(WizardForms, SmtpServerPortFollowsSslAndRejectsPortsOutOfRange) {
  QWizardPage* page = open(kSmtpServerPage);
  auto* ssl = child<QCheckBox>(page, "sslCheckBox");
  auto* port = child<QLineEdit>(page, "portLineEdit");
  auto* marker = child<QLabel>(page, "portErrorLabel");
  // Nothing is validated up to here, so the checks below also say that ticking the box updates
  // both the port field and the session at once.
  ssl->setChecked(true);
  EXPECT_EQ(port->text(), "465");
  EXPECT_EQ(machine_.session().getSmtpPort(), "465");
  EXPECT_TRUE(machine_.session().getSmtpSsl());
  typeInto(port, "587");
  ssl->setChecked(false);
  EXPECT_EQ(port->text(), "25") << "clearing SSL puts 25 over a typed port";

  typeInto(port, "587");
  EXPECT_TRUE(canGoOn());
  ASSERT_TRUE(page->validatePage());
  EXPECT_EQ(machine_.session().getSmtpPort(), "587");
  // Both sides of the range are covered, along with signs, a leading blank and trailing letters
  // that a lenient number parser might let through. The field is typed into key by key, so "25x"
  // passes through the valid "25" and leaves that in the session.
  for (const char* bad : {"0", "65536", "-25", "+25", " 25", "abc", "", "25x", "99999"}) {
    SCOPED_TRACE(bad);
    typeInto(port, bad);
    EXPECT_FALSE(canGoOn());
    EXPECT_FALSE(marker->text().isEmpty());
    // Typing stores each valid prefix ("6553" on the way to "65536"), never a bad port.
    bool isNumber = false;
    const int stored = machine_.session().getSmtpPort().toInt(&isNumber);
    EXPECT_TRUE(isNumber && stored >= 1 && stored <= 65535)
        << machine_.session().getSmtpPort().toStdString();
  }
  // The highest port there is. Its reason must also vanish, since the last bad text left one
  // beside the field.
  typeInto(port, "65535");
  EXPECT_TRUE(canGoOn());
  EXPECT_TRUE(marker->text().isEmpty());
  typeInto(child<QLineEdit>(page, "serverLineEdit"), "mail.example.invalid");
  ASSERT_TRUE(page->validatePage());
  EXPECT_EQ(machine_.session().getSmtpServer(), "mail.example.invalid");
  EXPECT_EQ(machine_.session().getSmtpPort(), "65535");
}

// A server that is no host name or IP address keeps Next off and says why beside the field;
// empty (the recipients' mail exchanger), names and addresses pass.
TEST_F(WizardForms, SmtpServerPageRefusesAServerThatIsNoHost) {
  QWizardPage* page = open(kSmtpServerPage);
  auto* server = child<QLineEdit>(page, "serverLineEdit");
  auto* reason = child<QLabel>(page, "serverErrorLabel");
  EXPECT_EQ(child<QLabel>(page, "label_2")->buddy(), server) << "the field has its label";
  // The limits are hit exactly: 193 letters are one byte more than the 192 allowed. A colon
  // decides between two hints, as "mail.example.com:587" is sent to the port field while a bare
  // IPv6 address is asked to use brackets. A single dot is refused, yet one at the end of a full
  // name passes. In the reasons, control characters appear as escapes such as \x1b, so the label
  // does not carry them raw.
  const std::vector<Case> cases = {
      {"not a host!", "\"not a host!\" is no host name or IP address: it holds a space."},
      {"host!", "holds \"!\""},
      {"mail.example.com:587", "the port goes in the port field"},
      {"2001:db8::1", "an IPv6 address in brackets"},
      {"[2001:db8::zz]", "no IPv6 address"},
      {"192.0.2.300", "is no IPv4 address"},
      {"-mail.example.com", "starts or ends with \"-\""},
      {"mail..example.com", "two in a row"},
      {".", "is only a dot"},
      {QString(193, 'a'), "has more than 192 bytes"},
      {"mail\x1b]52;c;eA==\x07.example.com",
       "\"mail\\x1b]52;c;eA==\\x07.example.com\" is no host name or IP address: it holds a "
       "control character."},
      {QStringLiteral("mail.example.com\u202e"), "mail.example.com\\u202e"},
      // A character beyond U+FFFF is one character, not two halves.
      {QStringLiteral("mail\U000E0041.example.com"),
       "\"mail\\U000e0041.example.com\" is no host name or IP address: it holds a control "
       "character."},
      {"", ""},
      {"mail", ""},
      {"localhost", ""},
      {"mail.example.com", ""},
      {"mail.example.com.", ""},
      {"192.0.2.1", ""},
      {"[2001:db8::1]", ""},
      {"smtp-1.example.co.uk", ""},
  };
  // The server is kept as typed, with nothing trimmed or rewritten, hence the identity function as
  // `kept`.
  checkRefusals(
      page, server, reason, "mail.example.invalid", cases,
      [&] { return machine_.session().getSmtpServer(); }, [](const QString& text) { return text; });
}

TEST_F(WizardForms, SenderPageNeedsRecipientsAndStoresTheAddress) {
  QWizardPage* page = open(kSmtpSenderPage);
  EXPECT_FALSE(canGoOn());
  auto* recipients = child<QLineEdit>(page, "recipients");
  EXPECT_EQ(child<QLabel>(page, "label_4")->buddy(), recipients) << "the field has its label";
  // Three blanks are not an empty field, so a mere isEmpty() check on the page would let them
  // pass.
  typeInto(recipients, "   ");
  EXPECT_FALSE(canGoOn()) << "blanks are no address";
  typeInto(recipients, "a@example.invalid,b@example.invalid");
  ASSERT_TRUE(page->validatePage());
  EXPECT_EQ(machine_.session().getRecipients(), "a@example.invalid,b@example.invalid");
  EXPECT_EQ(machine_.session().getSenderName(), "$HOSTNAME");
  // Name and domain were not typed here; they are the page's own defaults, and validatePage()
  // joins them with "@". The recipients are stored as typed, without a blank added after the
  // comma.
  EXPECT_EQ(machine_.session().getSenderEmail(), "$HOSTNAME@example.invalid");
  typeInto(recipients, "");
  EXPECT_FALSE(canGoOn());
}

// A sender domain that is no mail domain keeps Next off and says why under it.
TEST_F(WizardForms, SenderPageRefusesASenderDomainThatIsNoMailDomain) {
  QWizardPage* page = open(kSmtpSenderPage);
  // Valid recipients come first, because without them Next is off anyway and the checks below
  // would say nothing about the domain.
  typeInto(child<QLineEdit>(page, "recipients"), "ops@example.com");
  auto* domain = child<QLineEdit>(page, "emailDomainLineEdit");
  auto* reason = child<QLabel>(page, "emailDomainErrorLabel");
  ASSERT_TRUE(canGoOn());
  // Compared as whole addresses below, since valid beginnings may be stored on the way: "exa" is a
  // domain, "exa_mple.com" is not. An empty domain must not leave an address that ends in "@".
  for (const char* bad : {"not a domain", "", "exa_mple.com", "example.123", "-x"}) {
    SCOPED_TRACE(bad);
    typeInto(domain, bad);
    EXPECT_FALSE(canGoOn());
    EXPECT_FALSE(reason->text().isEmpty());
    EXPECT_NE(machine_.session().getSenderEmail(), QStringLiteral("$HOSTNAME@") + bad);
  }
  // Names of a single label pass, so mail can be sent from a host without a domain of its own.
  for (const char* good : {"localhost", "x", "mail.example.com"}) {
    SCOPED_TRACE(good);
    typeInto(domain, good);
    EXPECT_TRUE(canGoOn());
    EXPECT_EQ(reason->text(), "");
    ASSERT_TRUE(page->validatePage());
    EXPECT_EQ(machine_.session().getSenderEmail(), QStringLiteral("$HOSTNAME@") + good);
  }
}

// The sender's first part stands before the "@" of the sender's address: what cannot stand there
// keeps Next off and says why under the field.
TEST_F(WizardForms, SenderPageRefusesAFirstPartThatCannotStandInAnAddress) {
  QWizardPage* page = open(kSmtpSenderPage);
  // As in the domain test, the recipients are filled so that the first part alone decides whether
  // Next is on.
  typeInto(child<QLineEdit>(page, "recipients"), "ops@example.com");
  auto* local = child<QLineEdit>(page, "emailLocalLineEdit");
  auto* reason = child<QLabel>(page, "emailLocalErrorLabel");
  EXPECT_EQ(child<QLabel>(page, "label_3")->buddy(), local) << "the field has its label";
  // 65 letters are one byte over the limit of 64. The character beyond U+FFFF takes two UTF-16
  // units but has to be reported as one escape, \U0001d173. The "$" in $HOSTNAME passes, because
  // the page's own default uses it.
  const std::vector<Case> cases = {
      {"bad sender", "\"bad sender\" cannot stand before the @ of an address: it holds a space."},
      {"", "The sender's address needs a first part"},
      {"a@b", "holds \"@\" before the @"},
      {".alerts", "a dot at the start or end"},
      {"al<erts", "holds \"<\" before the @"},
      {QString(65, 'a'), "more than 64 bytes"},
      {QStringLiteral("alerts\U0001D173"),
       "\"alerts\\U0001d173\" cannot stand before the @ of an address: it holds a control "
       "character."},
      {"$HOSTNAME", ""},
      {"alerts", ""},
      {"corvane.alerts+hb", ""},
  };
  checkRefusals(
      page, local, reason, "alerts", cases, [&] { return machine_.session().getSenderEmail(); },
      [](const QString& text) { return text + "@example.invalid"; });
}

// What is no mail address keeps Next off, never reaches the state, and the reason shows beside
// the field; addresses as the alert mail takes them pass.
TEST_F(WizardForms, SenderPageRefusesRecipientsThatAreNoMailAddresses) {
  QWizardPage* page = open(kSmtpSenderPage);
  auto* recipients = child<QLineEdit>(page, "recipients");
  auto* reason = child<QLabel>(page, "recipientsErrorLabel");
  const QString good = QStringLiteral("ops@example.com");
  // The three length limits are met separately. 65 letters exceed the 64 bytes before the "@". The
  // next address has 10 + 1 + 4 * 64 + 3 = 270 bytes, over 254, though its labels stay at 63
  // letters. The list repeats a valid 15-byte address 41 times, 40 * 16 + 15 = 655 bytes, so just
  // the total of 512 is broken. Quotes do not make a blank acceptable, and letters outside ASCII
  // pass on both sides of the "@".
  const std::vector<Case> cases = {
      {"not an address", "\"not an address\" is no mail address: it holds a space."},
      {"ops", "\"ops\" is no mail address: it has no @"},
      {"ops@", "it has nothing after the @"},
      {"@example.com", "it has nothing before the @"},
      {"ops@@example.com", "it has more than one @"},
      {"a@b@example.com", "it has more than one @"},
      {"ops@example..com", "a dot at its start or end, or two in a row"},
      {"ops@-example.com", "starts or ends with \"-\""},
      {"ops@exa_mple.com", "holds \"_\" in its domain"},
      {"ops@192.0.2.1", "an address literal goes in brackets"},
      {"ops@[192.0.2.300]", "a domain literal that is no address"},
      {"o..ps@example.com", "two in a row"},
      {"\"o p\"@example.com", "it holds a space"},
      {"o<p>@example.com", "holds \"<\" before the @"},
      {QStringLiteral("ops@example.com\u202e"),
       "\"ops@example.com\\u202e\" is no mail address: "
       "it holds a control character"},
      {"ops@example.com,,dev@example.com", "An entry between commas is empty"},
      {"ops@example.com, dev", "\"dev\" is no mail address"},
      {QString(65, 'a') + "@example.com", "more than 64 bytes before the @"},
      {QString(10, 'a') + "@" + (QString(63, 'b') + ".").repeated(4) + "com",
       "it has more than 254 bytes"},
      {(good + ",").repeated(40) + good, "The recipients take at most 512 bytes"},
      {good, ""},
      {"ops@example.com, dev@example.org,  boss@mail.example.co.uk", ""},
      {"first.last+alerts@example.com", ""},
      {"$HOSTNAME@example.com", ""},
      {"ops@[192.0.2.1]", ""},
      {"ops@[IPv6:2001:db8::1]", ""},
      {"root@localhost", ""},
      {"ops@mailhost, root@localhost", ""},
      {"ops@123", "ends in a number"},
      {QStringLiteral("jürgen@bücher.example"), ""},
      {QStringLiteral("\U00020000@\U00020000.example"), ""},
  };
  // Recipients are kept unchanged, including the blanks after commas, so what the user sees again
  // is what was typed.
  checkRefusals(
      page, recipients, reason, good, cases, [&] { return machine_.session().getRecipients(); },
      [](const QString& text) { return text; });
}

TEST_F(WizardForms, SqlServerPageMarksMissingFieldsAndHandlesWindowsAuthentication) {
  QWizardPage* page = open(kDbMsSqlPage);
  // Looks the label up and reads its text at each call, so one name can be checked before and
  // after an edit.
  auto marker = [&](const char* name) { return child<QLabel>(page, name)->text(); };
  EXPECT_EQ(marker("serverRequiredLabel"), kRequired);
  EXPECT_EQ(marker("passwordRequiredLabel"), kRequired);
  EXPECT_EQ(marker("portRequiredLabel"), "");
  EXPECT_FALSE(canGoOn());

  typeInto(child<QLineEdit>(page, "serverLineEdit"), "sql1");
  EXPECT_EQ(marker("serverRequiredLabel"), "");
  auto* windowsAuth = child<QCheckBox>(page, "windowsAuthCheckBox");
  // Windows authentication needs neither user nor password, so both fields are disabled and the
  // password's mark goes. With the server already typed, nothing else holds Next back.
  windowsAuth->setChecked(true);
  auto* user = child<QLineEdit>(page, "userLineEdit");
  auto* password = child<QLineEdit>(page, "passwordLineEdit");
  EXPECT_TRUE(user->text().isEmpty());
  EXPECT_FALSE(user->isEnabled());
  EXPECT_FALSE(password->isEnabled());
  EXPECT_EQ(marker("passwordRequiredLabel"), "");
  EXPECT_TRUE(canGoOn());
  typeInto(child<QLineEdit>(page, "instanceLineEdit"), "SQLEXPRESS");
  EXPECT_TRUE(canGoOn()) << "the instance is optional";

  // Storing, without a server to reach: an aborted wizard skips the connection test.
  machine_.session().setAborted(true);
  // Stores the empty user and password together with the switch. An account typed before the box
  // was ticked must not remain in the session next to Windows authentication.
  ASSERT_TRUE(page->validatePage());
  EXPECT_EQ(machine_.session().getDbUser(), "");
  EXPECT_EQ(machine_.session().getDbPassword(), "");
  EXPECT_TRUE(machine_.session().getUseWindowsAuth());
  EXPECT_EQ(machine_.session().getDbType(), 2);
  EXPECT_EQ(machine_.session().getDbInstance(), "SQLEXPRESS");
  machine_.session().setAborted(false);

  // Switching back restores the default user "sa" but no password, so the password is marked again
  // and Next goes off until one is typed.
  windowsAuth->setChecked(false);
  EXPECT_EQ(user->text(), "sa");
  EXPECT_EQ(marker("passwordRequiredLabel"), kRequired);
  EXPECT_FALSE(canGoOn());
  typeInto(password, "pw");
  EXPECT_TRUE(canGoOn());
}

// A port that is none is marked beside its field and keeps Next off on every page with a port,
// before any connection is tried.
TEST_F(WizardForms, DatabasePortsOutsideTheRangeAreRefusedBesideTheField) {
  constexpr char kPortMark[] = "<font color='red'>*Port 1-65535</font>";
  for (const int id : {kDbPostgreSqlPage, kDbMySqlPage, kDbMsSqlPage}) {
    SCOPED_TRACE(id);
    QWizardPage* page = open(id);
    // The other required fields get a value, so from here on the port alone decides whether Next
    // is on.
    for (const char* name : {"serverLineEdit", "userLineEdit", "passwordLineEdit"}) {
      typeInto(child<QLineEdit>(page, name), "x");
    }
    auto* port = child<QLineEdit>(page, "portLineEdit");
    auto* marker = child<QLabel>(page, "portRequiredLabel");
    struct Case {
      const char* text;
      QString mark;
    };
    // An empty port is marked as required, while any other bad text gets the port mark. The
    // neighbours of both limits are tried: 0 and 65536 fail, 1 and 65535 pass. "+5432" is refused
    // although a number parser may read it as 5432.
    const Case cases[] = {{"99999", kPortMark}, {"0", kPortMark},     {"65536", kPortMark},
                          {"-1", kPortMark},    {"+5432", kPortMark}, {"54 32", kPortMark},
                          {"abc", kPortMark},   {"", kRequired},      {"1", ""},
                          {"5432", ""},         {"65535", ""}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      typeInto(port, c.text);
      EXPECT_EQ(marker->text(), c.mark);
      EXPECT_EQ(canGoOn(), c.mark.isEmpty());
    }
  }
  // No message box may have been raised on any of the three pages; the refusal has to be the mark
  // beside the field.
  EXPECT_TRUE(machine_.prompts().messages.empty()) << machine_.prompts().describe();
}

TEST_F(WizardForms, OraclePageStoresNoPortAndTheNameAsSchema) {
  // Puts a port into the session as though another database page had stored one. That makes the
  // empty port at the end a sign that this page cleared it, not that it was empty all along.
  machine_.session().setDbPort("5432");
  QWizardPage* page = open(kDbOraclePage);
  for (const char* name :
       {"serverRequiredLabel", "passwordRequiredLabel", "databaseRequiredLabel"}) {
    EXPECT_EQ(child<QLabel>(page, name)->text(), kRequired) << name;
  }
  EXPECT_EQ(child<QLineEdit>(page, "userLineEdit")->text(), "SYSTEM");
  EXPECT_EQ(child<QLineEdit>(page, "defaultTsLineEdit")->text(), "USERS");
  EXPECT_EQ(child<QLineEdit>(page, "tempTsLineEdit")->text(), "TEMP");
  typeInto(child<QLineEdit>(page, "serverLineEdit"), "ora1");
  typeInto(child<QLineEdit>(page, "passwordLineEdit"), "pw");
  typeInto(child<QLineEdit>(page, "databaseLineEdit"), "CVDB");
  EXPECT_TRUE(canGoOn());
  // The tablespaces have defaults but are still required: removing one brings its mark back and
  // turns Next off. The value typed afterwards differs from the default, so the last check cannot
  // pass on "TEMP" left in place.
  typeInto(child<QLineEdit>(page, "tempTsLineEdit"), "");
  EXPECT_EQ(child<QLabel>(page, "tempTsRequiredLabel")->text(), kRequired);
  EXPECT_FALSE(canGoOn());
  typeInto(child<QLineEdit>(page, "tempTsLineEdit"), "TEMP2");
  // Skips the connection test, as no Oracle server is there to answer. It need not be reset, since
  // the machine ends with this test.
  machine_.session().setAborted(true);
  ASSERT_TRUE(page->validatePage());
  EXPECT_EQ(machine_.session().getDbPort(), "");
  EXPECT_EQ(machine_.session().getDbSchema(), "CVDB");
  EXPECT_EQ(machine_.session().getDbType(), 4);
  EXPECT_EQ(machine_.session().getOracleTempTablespace(), "TEMP2");
}

TEST_F(WizardForms, UsersPageChecksConfirmationsAndGeneratesPasswords) {
  QWizardPage* page = open(kDbUsersPage);
  auto* svcMarker = child<QLabel>(page, "errorSvcLabel");
  auto* webMarker = child<QLabel>(page, "errorWebLabel");
  EXPECT_EQ(svcMarker->text(), kRequired);
  EXPECT_EQ(webMarker->text(), kRequired);
  EXPECT_FALSE(canGoOn());
  // With the confirmation still empty, the mark changes from "required" to "do not match": it
  // depends on both fields of the pair.
  typeInto(child<QLineEdit>(page, "pwdService"), "agent-pw");
  EXPECT_EQ(svcMarker->text(), "<font color='red'>*Passwords do not match</font>");
  EXPECT_FALSE(canGoOn());
  typeInto(child<QLineEdit>(page, "pwdServiceConfirmation"), "agent-pw");
  // Both pairs now match in themselves, so the mark left is the one for using the same password
  // twice. It stands at the reporting user's fields, while the agent's mark stays empty.
  typeInto(child<QLineEdit>(page, "pwdWeb"), "agent-pw");
  typeInto(child<QLineEdit>(page, "pwdWebConfirmation"), "agent-pw");
  EXPECT_EQ(svcMarker->text(), "");
  EXPECT_EQ(webMarker->text(),
            "<font color='red'>*Password for agent and reporting user cannot be the same</font>");
  EXPECT_FALSE(canGoOn());

  // One click fills both pairs. The fields are also switched to plain text, so that the user can
  // read passwords nobody typed.
  child<QPushButton>(page, "buttonGeneratePasswords")->click();
  // Letters and digits only, 16 of them. The anchors matter: without them a longer text holding
  // such a run would match too.
  const QRegularExpression generated(QStringLiteral("^[0-9A-Za-z]{16}$"));
  for (const char* name :
       {"pwdService", "pwdServiceConfirmation", "pwdWeb", "pwdWebConfirmation"}) {
    auto* edit = child<QLineEdit>(page, name);
    EXPECT_TRUE(generated.match(edit->text()).hasMatch())
        << name << ": " << edit->text().toStdString();
    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal) << name;
  }
  // Empty marks say more than the pattern does: each confirmation equals its password, and the two
  // generated passwords differ.
  EXPECT_EQ(svcMarker->text(), "");
  EXPECT_EQ(webMarker->text(), "");
  EXPECT_TRUE(canGoOn());
  // The database pages were not visited, so type and server are set by hand before the page builds
  // its connection strings. Afterwards the session's database user is the reporting one,
  // corvane_web, while the agent's name appears in its own connection string.
  machine_.session().setDbType(6);
  machine_.session().setDbServer("db.example.invalid");
  ASSERT_TRUE(page->validatePage());
  EXPECT_EQ(machine_.session().getDbUser(), "corvane_web");
  EXPECT_EQ(machine_.session().getAgentDbPassword(), child<QLineEdit>(page, "pwdService")->text());
  EXPECT_TRUE(machine_.session().getAgentConnectionString().contains("corvane_svc"));
  EXPECT_TRUE(machine_.session().getWebConnectionString().contains("corvane_web"));
}

TEST_F(WizardForms, PurgePageStoresHourDaysAndSize) {
  QWizardPage* page = open(kDbPurgePage);
  // Asks whether the field would show if its page did, so the answer does not depend on the window
  // being visible.
  EXPECT_FALSE(child<QLineEdit>(page, "maxDbSize")->isVisibleTo(page)) << "no built-in database";
  // Leaves the page untouched, so the values below are its defaults: 7 days, a size of 10 and hour
  // 23.
  ASSERT_TRUE(page->validatePage());
  EXPECT_EQ(machine_.session().getPurgeDaysToKeep(), 7);
  EXPECT_EQ(machine_.session().getPurgeMaxDbSize(), 10);
  EXPECT_EQ(machine_.session().getPurgeHour(), 23);
  EXPECT_TRUE(machine_.session().getPurgeEnabled());

  // The first entry of the hour list is twelve o'clock, so the stored hour is the index plus 12
  // for the afternoon. Index 0 gives 0 at midnight and 12 at noon, 5 in the afternoon gives 5 + 12
  // = 17, and 11 gives 23.
  struct Case {
    int hourIndex;
    int amPm;
    int expectedHour;
  };
  for (const Case& c :
       std::vector<Case>{{0, 0, 0}, {0, 1, 12}, {11, 0, 11}, {11, 1, 23}, {5, 1, 17}}) {
    SCOPED_TRACE(c.expectedHour);
    child<QComboBox>(page, "purgeHour")->setCurrentIndex(c.hourIndex);
    child<QComboBox>(page, "purgeAmPm")->setCurrentIndex(c.amPm);
    ASSERT_TRUE(page->validatePage());
    EXPECT_EQ(machine_.session().getPurgeHour(), c.expectedHour);
  }
  auto* size = child<QLineEdit>(page, "maxDbSize");
  auto* error = child<QLabel>(page, "errorLabel");
  // The size is checked although its field is hidden here, so a bad one still keeps Next off and
  // puts its message into the error label.
  for (const char* bad : {"", "0", "-3", "ten"}) {
    SCOPED_TRACE(bad);
    typeInto(size, bad);
    EXPECT_FALSE(canGoOn());
    EXPECT_TRUE(error->text().contains("Please specify a valid maximum database size."));
  }
  typeInto(size, "1");
  EXPECT_TRUE(canGoOn());
  EXPECT_TRUE(error->text().isEmpty());
  // Leaves a bad size in the field on purpose, so that Next coming on below is due to the purge
  // being switched off. The session must then still hold the 10 stored at the start, not the 0
  // shown.
  typeInto(size, "0");
  auto* enable = child<QCheckBox>(page, "enablePurge");
  enable->setChecked(false);
  EXPECT_TRUE(canGoOn()) << "the size does not matter with the purge off";
  EXPECT_FALSE(child<QComboBox>(page, "purgeHour")->isEnabled());
  ASSERT_TRUE(page->validatePage());
  EXPECT_FALSE(machine_.session().getPurgeEnabled());
  EXPECT_EQ(machine_.session().getPurgeMaxDbSize(), 10) << "only the switch is stored";
}

TEST_F(WizardForms, DatabaseSelectionNotesAndLinks) {
  QWizardPage* page = open(kDbServerSelectionPage);
  auto* button = child<QPushButton>(page, "buttonViewKbArticle");
  auto* notes = child<QLabel>(page, "serverNotesLabel");
  EXPECT_EQ(child<QRadioButton>(page, "postgreSQLRadioButton")->text(), "PostgreSQL")
      << "no built-in database service here";
  EXPECT_EQ(notes->text(), "PostgreSQL database (recommended for new users)");
  EXPECT_FALSE(button->isVisibleTo(page));
  child<QRadioButton>(page, "msSqlRadioButton")->setChecked(true);
  EXPECT_EQ(button->text(), "View KB Article");
  EXPECT_TRUE(button->isVisibleTo(page));
  // The click is recorded in the prompts' list of addresses, where the test can count it, so the
  // two buttons can be compared by what they open.
  button->click();
  child<QRadioButton>(page, "oracleRadioButton")->setChecked(true);
  EXPECT_EQ(button->text(), "More Info");
  button->click();
  // An assertion rather than an expectation, because the next line indexes both entries and would
  // read past the end of a shorter list.
  ASSERT_EQ(machine_.prompts().urls.size(), 2u);
  EXPECT_NE(machine_.prompts().urls[0], machine_.prompts().urls[1]);
  EXPECT_EQ(page->nextId(), kDbOraclePage);
}

TEST_F(WizardForms, HeartbeatAndNetworkPagesStoreTheirSwitches) {
  QWizardPage* heartbeat = open(kHeartbeatEnablePage);
  // With the heartbeat off, the page for its account has no purpose, so the next page must be the
  // one for the network services.
  child<QCheckBox>(heartbeat, "hbCheckBox")->setChecked(false);
  EXPECT_EQ(heartbeat->nextId(), kNetworkServicesPage);
  EXPECT_FALSE(machine_.session().getHeartbeatEnabled());
  QWizardPage* network = open(kNetworkServicesPage);
  EXPECT_EQ(network->nextId(), kApplySettingsPage);
  EXPECT_TRUE(machine_.session().getNetworkServicesEnabled());
  // No validatePage() is called: nextId() itself stores the choice on this page, so it has to be
  // asked before the session is read. The target is the apply page with the switch on or off.
  child<QCheckBox>(network, "networkServicesEnabledCheckBox")->setChecked(false);
  EXPECT_EQ(network->nextId(), kApplySettingsPage) << "the page stores its choice on the way";
  EXPECT_FALSE(machine_.session().getNetworkServicesEnabled());
}

}  // namespace

namespace {

TEST(WizardEnablePages, EmailAndDatabaseSwitchesFollowTheAgent) {
  wiztest::WizardMachine machine;
  // The action has to exist before makeWizard(). The fixture above makes its wizard in SetUp(),
  // too early for this, so the test builds its own.
  machine.addDatabaseAction("Primary Database", "driver={PostgreSQL Unicode};server=db;");
  auto wizard = machine.makeWizard();
  wizard->show();
  wizard->setStartId(kSmtpEnablePage);
  wizard->restart();
  QWizardPage* email = wizard->currentPage();
  // The two radio buttons choose how much mail is sent, so they are of use only while mail is on.
  // The box is ticked again before one of them is chosen, since a disabled choice would mean
  // nothing.
  child<QCheckBox>(email, "smtpEnableCheckBox")->setChecked(false);
  EXPECT_FALSE(child<QRadioButton>(email, "radioDefaultOptOut")->isEnabled());
  EXPECT_FALSE(child<QRadioButton>(email, "radioMinimalOptIn")->isEnabled());
  child<QCheckBox>(email, "smtpEnableCheckBox")->setChecked(true);
  child<QRadioButton>(email, "radioMinimalOptIn")->setChecked(true);
  ASSERT_TRUE(email->validatePage());
  // The opt-in choice is kept as a cleared opt-out, hence 0.
  EXPECT_EQ(machine.session().getEmailVolumeOptOut(), 0);

  // Database actions exist: the page offers their update, ticked.
  wizard->setStartId(kDbEnablePage);
  // The same wizard goes on with another start page. Its session still holds what the e-mail page
  // stored.
  wizard->restart();
  QWizardPage* database = wizard->currentPage();
  EXPECT_EQ(child<QLabel>(database, "header")->text(), "Database Update");
  EXPECT_EQ(child<QCheckBox>(database, "dbCheckBox")->text(), "Update all configured databases");
  EXPECT_TRUE(child<QCheckBox>(database, "dbCheckBox")->isChecked());
  EXPECT_EQ(database->nextId(), kHeartbeatEnablePage) << "no selection page for an update";
  EXPECT_TRUE(machine.session().getDatabaseEnabled());
}

}  // namespace
