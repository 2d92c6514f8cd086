/*
 * Checks the wizard's text helpers, the session state behind its pages, the two log files and the
 * login dialog. Most session tests stage values or actions on a WizardMachine first, then call
 * makeWizard, and read what the session has made of them before any page is visited. One test does
 * without that helper and builds the wizard on a bare temporary root, so that files appearing
 * there can be laid to the wizard.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QDate>
#include <QLabel>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>

#include "configassistant/database_users_pages.h"
#include "configassistant/qt_string_helpers.h"
#include "configassistant/tests/wizard_test_support.h"
#include "foundation/paths.h"
#include "foundation/string_helpers.h"
#include "testsupport/file_text.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace brellix::wizard;
namespace qt = brellix::qt;

TEST(QtStringHelpers, MatchTheFoundationsHelpers) {
  // The comparison ignores case but not blanks: the trailing space alone makes the second pair
  // differ.
  EXPECT_TRUE(qt::qstringEquals("CorVane", "corvane"));
  EXPECT_FALSE(qt::qstringEquals("corvane", "corvane "));
  // The literal is split after \x9f because a hex escape swallows every hex digit that follows,
  // and the e would be read as part of it.
  EXPECT_EQ(qt::toUtf8StdString(QString::fromUtf8("Stra\xc3\x9f"
                                                  "e")),
            "Stra\xc3\x9f"
            "e");
  // A null QString must come out as an ordinary empty string.
  EXPECT_EQ(qt::toStdString(QString()), "");

  struct LeftCase {
    QString text, separator, left;
  };
  // The cut falls at the last occurrence of the separator, whatever its case: ".tar" finds ".TAR"
  // in "archive.TAR.gz" and leaves "archive". Without a match the text comes back whole, as
  // "plain" does.
  for (const auto& c : std::vector<LeftCase>{{"C:\\A\\b.EXE", "\\", "C:\\A"},
                                             {"archive.TAR.gz", ".tar", "archive"},
                                             {"plain", "/", "plain"}}) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(qt::leftOfLast(c.text, c.separator), c.left);
  }
  // Single digits are padded to two. The compact pattern on the next line gives an empty text and
  // not 20260304, so a caller must not assume that any Qt date pattern will do.
  EXPECT_EQ(qt::formatDateTime("yyyy-MM-dd HH:mm:ss", 2026, 3, 4, 5, 6, 7), "2026-03-04 05:06:07");
  EXPECT_EQ(qt::formatDateTime("yyyyMMdd", 2026, 3, 4, 5, 6, 7), "");
  // Six pieces leave two entries. "bad" has no equals sign, "k=v=w" has two and the piece between
  // the double semicolons is empty, so these three are dropped, while "SERVER" and "server" fall
  // on the same key.
  const auto entries = qt::splitConnectionString("Driver=x;SERVER=a;bad;k=v=w;;server=b", ";", "=");
  EXPECT_EQ(entries.size(), 2);
  EXPECT_EQ(entries.value("driver"), "x");
  EXPECT_EQ(entries.value("server"), "b") << "a later key replaces an earlier one";
  EXPECT_EQ(qt::getLocalHostName(false).toStdString(), brellix::getLocalHostName(false));

  // A text on the heap, as a line edit or a getter holds it: the copy shares its buffer, and
  // wiping one must not leave the secret in the other.
  QString secret = QString::fromUtf8("hunter2");
  QString copy = secret;
  qt::secureClear(secret);
  EXPECT_TRUE(secret.isEmpty());
  EXPECT_FALSE(copy.contains(QStringLiteral("hunter2"))) << "a copy kept the secret";
  // Seven zero characters, one for each of "hunter2": the copy keeps its length because the
  // characters are overwritten in place. Had the wipe detached first, it would have zeroed a fresh
  // buffer and left this one readable.
  EXPECT_EQ(copy, QString(7, QChar(0))) << "the shared buffer is overwritten where it lies";
  // Literals live in read-only data: nothing to wipe there, and no crash for trying.
  QString literal = QStringLiteral("not a secret");
  qt::secureClear(literal);
  EXPECT_TRUE(literal.isEmpty());
}

// The first row meets all the conditions, and each later row breaks exactly one, so a failure
// names the condition that is no longer checked.
TEST(SetupSessionState, PresetNeedsPasswordPortAndNoDatabaseAction) {
  struct Case {
    std::string name, password;
    std::uint32_t port;
    bool databaseAction, applied;
  };
  for (const auto& c : std::vector<Case>{{"staged", "pw", 5433, false, true},
                                         {"port 0", "pw", 0, false, false},
                                         {"no password", "", 5433, false, false},
                                         {"database action", "pw", 5433, true, false}}) {
    SCOPED_TRACE(c.name);
    wiztest::WizardMachine machine;
    machine.stagePostgres(c.password, c.port, "/srv/pg");
    // Staging and actions have to be in place before makeWizard, as the preset is already decided
    // when the session is looked at below.
    if (c.databaseAction) machine.addDatabaseAction("Db", "driver={PostgreSQL Unicode};");
    auto wizard = machine.makeWizard();
    auto& session = machine.session();
    EXPECT_EQ(session.isBuiltInPresetApplied(), c.applied);
    EXPECT_EQ(session.getDatabaseEnabled(), c.applied);
    if (!c.applied) continue;
    // The staging call passed only a password, a port and a path. The server, user, schema,
    // database name and type are the preset's own, and changing one of them there breaks this
    // test.
    EXPECT_EQ(session.getDbServer().toStdString(), brellix::getLocalHostName(true));
    EXPECT_EQ(session.getDbPort(), "5433");
    EXPECT_EQ(session.getDbUser(), "postgres");
    EXPECT_EQ(session.getDbSchema(), "corvane");
    EXPECT_EQ(session.getDbName(), "Corvane");
    EXPECT_EQ(session.getDbType(), 6);
    EXPECT_TRUE(session.getAdminConnectionString().contains("postgres"));
    // The purge login is the same as the database login under the preset.
    EXPECT_EQ(session.getPurgeUser(), "postgres");
    EXPECT_EQ(session.getPurgePassword(), "pw");
    // The PostgreSQL page starts with what was staged.
    auto* page = wizard->page(kDbPostgreSqlPage);
    EXPECT_EQ(wiztest::child<QLineEdit>(page, "portLineEdit")->text(), "5433");
    EXPECT_EQ(wiztest::child<QLineEdit>(page, "passwordLineEdit")->text(), "pw");
  }
}

// Opening the wizard reads; only the user's choices, applied, write. On a new machine root it
// makes no store and starts no service manager (which would write the store as it starts).
TEST(SetupSessionState, OpeningTheWizardOnANewRootWritesNothing) {
  // Widgets need an application object before the first of them is made, and this test does not go
  // through makeWizard.
  wiztest::application();
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  // Only the store's database file and the services folder count; other files below the root would
  // not fail the test.
  auto isUntouched = [&] {
    return !std::filesystem::exists(root.path() / "registry" / "machine.db") &&
           !std::filesystem::exists(root.path() / "services");
  };
  // Runs only when an expectation fails, since the message is streamed only then. It names
  // everything below the root, including what isUntouched does not look at.
  auto listing = [&] {
    std::string names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
      names += entry.path().string() + "\n";
    }
    return names;
  };
  {
    // The block ends the wizard's life before the second check, which so covers its destructor
    // too. The braces in QString{} matter: with round ones the line would declare a function.
    brellix::wizard::cv_setup wizard(QString{});
    wizard.show();
    // Lets work queued by show() run, or the check would come too early to see what it writes.
    QCoreApplication::processEvents();
    EXPECT_TRUE(isUntouched()) << "opened:\n" << listing();
  }
  EXPECT_TRUE(isUntouched()) << "closed:\n" << listing();
  brellix::paths::resetCorvaneRoot();
}

// A preset is staged and an email action exists, yet asking for a database action by a name that
// is not there must bring up neither of them.
TEST(SetupSessionState, InitDbWithAnUnknownNameHoldsOneEmptyDatabaseEntry) {
  wiztest::WizardMachine machine;
  machine.stagePostgres("pw", 5433, "/srv/pg");
  machine.addEmailAction("Mail");
  auto wizard = machine.makeWizard(QStringLiteral("No Such Action"));
  auto& session = machine.session();
  const auto actions = session.getDatabaseActions(false);
  ASSERT_EQ(actions.size(), 1u);
  // The entry has its type but a null database, so code that walks this list must test the pointer
  // before using it. getDatabaseActionExists still says true for it.
  EXPECT_EQ(actions[0].type, 3);
  EXPECT_EQ(actions[0].database, nullptr);
  EXPECT_TRUE(session.getDatabaseActionExists());
  EXPECT_FALSE(session.isBuiltInPresetApplied());
  EXPECT_TRUE(session.getSelectedActionConnectionString().isEmpty());
  EXPECT_FALSE(session.getShowEmailPages());
  QString error;
  // The email action added above does not push the first free position past 1.
  EXPECT_EQ(SetupSession::nextFreeTargetPosition(error), 1);
  EXPECT_TRUE(error.isEmpty()) << error.toStdString();
}

TEST(SetupSessionState, ProductLoginsAndDatabaseNames) {
  // Both logins are needed, in any case: the upper-case one counts, but one alone is not enough.
  EXPECT_TRUE(SetupSession::hasProductLogins({"CORVANE_SVC", "corvane_web"}));
  EXPECT_FALSE(SetupSession::hasProductLogins({"corvane_svc"}));
  wiztest::WizardMachine machine;
  auto wizard = machine.makeWizard();
  // With nothing staged the session still looks for "corvane", again without regard to case; the
  // server's own postgres database does not count.
  EXPECT_TRUE(machine.session().hasDatabase({"postgres", "CORVANE"}));
  EXPECT_FALSE(machine.session().hasDatabase({"postgres"}));
  machine.session().setAborted(true);
  // True does not prove that a server answered, for none was set up here. After an abort the call
  // succeeds without a message, so whoever needs a connection must look at the aborted flag as
  // well.
  EXPECT_TRUE(machine.session().testDatabaseConnection()) << "no connection after an abort";
  EXPECT_TRUE(machine.prompts().messages.empty());
}

// Two runs over the same files show the difference: the error log is replaced by each run, the
// query log keeps the earlier ones.
TEST(SetupSessionState, LogFilesAreWrittenPrivatelyAndTheQueryLogGrows) {
  wiztest::WizardMachine machine;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto wizard = machine.makeWizard();
    auto& session = machine.session();
    session.logError(QStringLiteral("run %1 failed").arg(run));
    session.logQuery(QStringLiteral("CREATE LOGIN x"));
    session.appendQueryLog(QStringLiteral("SELECT %1;\n").arg(run));
    EXPECT_TRUE(session.getErrorOccurred());
    // An empty text means success; the files are read back after the loop.
    EXPECT_EQ(session.writeLogFiles(), "");
  }
  const auto errorLog = SetupSession::errorLogPath();
  const auto queryLog = SetupSession::queryLogPath();
  // Only the second run is left. Statements passed to logQuery land here beside the errors, in the
  // order they were logged, while appendQueryLog feeds the other file.
  EXPECT_EQ(testsupport::readFile(errorLog), "[ERROR][run 2 failed]\n[QUERY][CREATE LOGIN x]\n");
  const std::string queries = testsupport::readFile(queryLog);
  EXPECT_NE(queries.find("SELECT 1;\n"), std::string::npos) << queries;
  EXPECT_NE(queries.find("SELECT 2;\n"), std::string::npos) << queries;
  EXPECT_EQ(queries.rfind("-- ", 0), 0u) << "each run's block starts with its time";
  for (const auto& path : {errorLog, queryLog}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others. They must still hold after the second run has written to the existing
    // files.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
}

TEST(DbAuthenticationDialog, ServerAndDataSourceModes) {
  wiztest::application();
  {
    DbAuthenticationDialog dialog;
    dialog.setDatabaseServer(QStringLiteral("payroll-dsn"));
    dialog.setServerLabel(QStringLiteral("DSN:"));
    dialog.hideWindowsAuth();
    // A widget is visible only once its window is shown, so without this the hidden check box
    // below would prove nothing.
    dialog.show();
    EXPECT_EQ(wiztest::child<QLabel>(&dialog, "labelDbServer")->text(), "DSN:");
    EXPECT_FALSE(wiztest::child<QCheckBox>(&dialog, "windowsAuthCheckBox")->isVisible());
    EXPECT_EQ(dialog.getUsername(), "");
  }
  DbAuthenticationDialog dialog;
  dialog.setDatabaseServer(QStringLiteral("sql1"));
  dialog.setUsername(QStringLiteral("sa"));
  dialog.showWindowsAuth();
  dialog.show();
  wiztest::child<QLineEdit>(&dialog, "password")->setText(QStringLiteral("pw"));
  auto* windowsAuth = wiztest::child<QCheckBox>(&dialog, "windowsAuthCheckBox");
  EXPECT_TRUE(windowsAuth->isVisible());
  // Ticking the box empties both fields and locks the user name. Unticking unlocks it but does not
  // bring "sa" back, so the user has to type the login again.
  windowsAuth->setChecked(true);
  EXPECT_EQ(dialog.getUsername(), "");
  EXPECT_EQ(dialog.getPassword(), "");
  EXPECT_FALSE(wiztest::child<QLineEdit>(&dialog, "username")->isEnabled());
  windowsAuth->setChecked(false);
  EXPECT_TRUE(wiztest::child<QLineEdit>(&dialog, "username")->isEnabled());
  EXPECT_EQ(dialog.getUsername(), "") << "they stay empty";
}

}  // namespace
