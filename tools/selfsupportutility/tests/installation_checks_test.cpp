/*
 * Runs the self-support dialog's installation checks against a registry and service manager that
 * the tests prepare, then compares the text, article number and image of each row under test. The
 * large table test gives every case a root of its own: a common registry fixture is imported
 * first, the case's own fragment is laid over it, services are started or files made, and only
 * then is the dialog created and run. The heartbeat test follows the same order in its own loop,
 * because it also grants and revokes account rights and provokes a refused start. The last two
 * tests keep one dialog over two runs, to show that a later run reports the registry as it is by
 * then.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTreeWidget>
#include <chrono>
#include <fstream>
#include <functional>

#include "foundation/service_control.h"
#include "platform/accounts/account_rights.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/wait_for.h"
#include "tools/selfsupportutility/tests/self_support_fixture.h"

namespace {

using selfsupporttest::checkNow;
using selfsupporttest::dataFile;
using selfsupporttest::fillIn;
using selfsupporttest::SelfSupportTest;
using Dialog = CSelfSupportUtilityDlg;

// Reads the file byte for byte, with no newline translation. A file that cannot be opened gives an
// empty string and no error, so a wrong fixture name shows up only later, through what gets
// imported.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one row shows after a run.
struct Expected {
  // Zero-based position among the top-level items of the check list.
  int row;
  // 0 stands for a row that refers to no article. The number also picks the expected image when
  // none is given below.
  int article;
  std::string status;
  // A row with article 0 that is not green has to name its image, as row 8 of the plain
  // installation does with the warning image.
  int image = -1;  // -1: the problem cross when article > 0, else the green tick
};

// Filled by position in the table below, so the order of the fields matters. A case that leaves
// out the last field reads the full audit rules.
struct Case {
  const char* what;
  // Holds key and value lines only, since runChecks puts the REGEDIT4 header in front. An empty
  // string skips the second import.
  std::string reg;              // imported after the installation fixture
  std::string agentArguments;   // added to the agent's command line
  // May be nullptr, for a case that needs nothing beyond its registry.
  std::function<void()> setUp;  // runs after the import (starts services, makes files)
  // Rows not listed here are not compared, so a case names just those its change bears on.
  std::vector<Expected> rows;
  std::string auditRules = "audit_full.rules";  // the rules file that rows 5 and 6 read
};

class InstallationChecks : public SelfSupportTest {
 protected:
  // Lies under the fixture's root_, not under the root that runCase makes for each case. All cases
  // of one test therefore share this directory, and a path built from it while the table is filled
  // still holds when the case runs. The blank in the name puts a path with a space through the
  // import and the checks.
  std::filesystem::path installDir() const { return root_.path() / "install dir"; }

  // The ASSERT macros return from this function alone, not from the test, so whoever calls it has
  // to look at HasFatalFailure afterwards. The two cases that use it expect 4 for a running agent
  // and 2 for one whose start is pending.
  void startAgent(int expectedState) {
    CServiceControl agent("Corvane");
    ASSERT_TRUE(agent.Start()) << agent.GetLastErrorText();
    // Polls until the manager reports the wanted state, so that the dialog does not read the
    // service while it is still on its way there.
    ASSERT_TRUE(testsupport::waitFor([&] { return agent.QueryState() == expectedState; }))
        << "agent state " << agent.QueryState();
  }

  // Runs one case on a CORVANE_ROOT of its own, whose service manager it stops at the end.
  void runCase(const Case& c) {
    SCOPED_TRACE(c.what);
    // Declared before everything that uses it and destroyed last, after the manager working on it
    // has been shut down.
    testsupport::TempRoot caseRoot;
    // Has to come between the making of the new root and the first import, so that the paths are
    // worked out for this case and not carried over from the one before.
    brellix::paths::resetCorvaneRoot();
    // A separate function on purpose of control flow: its early return after a fatal failure still
    // comes back here, and the manager is shut down either way.
    runChecks(c);
    const platform::Status ended =
        platform::services::ServiceManagerClient::shutdownManager(caseRoot.path());
    EXPECT_TRUE(ended) << ended.toString();
  }

  // Each step builds on the one before: the fragment changes what the fixture wrote, setUp starts
  // services that the registry describes, and the dialog looks at the result.
  void runChecks(const Case& c) {
    // Does nothing when the directory is already there, which is so from the second case on.
    std::filesystem::create_directories(installDir());
    // The fixture is a template: each name on the left is replaced by this run's value before the
    // import.
    importReg(
        fillIn(fileText(dataFile("installation.reg")), {{"SERVICE", NOTIFY_TEST_SERVICE_PATH},
                                                        {"AGENT_ARGS", c.agentArguments},
                                                        {"INSTALLDIR", installDir().string()}}));
    // Being the later import, the fragment wins over the fixture. In this format "name"=- removes
    // a value and a key written as [-key] is removed with all below it, which is how the cases for
    // missing things are made.
    if (!c.reg.empty()) importReg("REGEDIT4\n\n" + c.reg);
    if (c.setUp) c.setUp();
    // Catches a failed ASSERT inside setUp, which has returned only from its own function. The
    // flag belongs to the whole test, so once a case has failed fatally the later ones stop here
    // too.
    if (HasFatalFailure()) return;
    auto dialog = makeDialog(auditRules(c.auditRules));
    checkNow(*dialog);
    for (const Expected& e : c.rows) {
      SCOPED_TRACE("row " + std::to_string(e.row));
      // The row must exist in the list, since topLevelItem returns null for an index outside it.
      const QTreeWidgetItem* item = dialog->checkList()->topLevelItem(e.row);
      EXPECT_EQ(item->text(1).toStdString(), e.status);
      EXPECT_EQ(item->data(0, Dialog::kArticleRole).toInt(), e.article);
      // An image named by the case wins. Otherwise article 134 with image -1 expects the problem
      // image, and article 0 with image -1 expects the passed one.
      const int image = e.image >= 0    ? e.image
                        : e.article > 0 ? Dialog::kImageProblem
                                        : Dialog::kImagePassed;
      EXPECT_EQ(item->data(0, Dialog::kImageRole).toInt(), image);
    }
  }
};

// Compared in full, like the other texts below, so a change of wording in the dialog needs the
// same change here.
const std::string kLocalSystemText =
    "The Heartbeat Agent is running under the LocalSystem account, which is not recommended when "
    "monitoring remote Corvane agents. While the LocalSystem account has administrative "
    "permissions on the local host, it does in many cases not have enough permissions to query "
    "remote machines.";
const std::string kNoDatabaseText =
    "No database actions are configured. You will need to setup at least one database action in "
    "order to consolidate events, system health data and tracking information.";
// Expected both when the product key has been deleted and on a root where nothing was ever
// imported.
const std::string kUnconfiguredText =
    "The key HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane holds no configuration: Corvane has "
    "not been configured on this machine yet.";
// For an installdir value that is absent; the next text is for one that is present but names
// something other than a directory.
const std::string kNoInstallDirText =
    "No installdir value present in registry. You can ignore this error if you only have the "
    "Corvane agent installed on this machine.";
const std::string kBadInstallDirText =
    "Unable to open installation directory. Please make sure that the "
    "HKLM\\Software\\brellix\\Corvane\\installdir value points to the directory where Corvane was "
    "installed.";
const std::string kNoProcessTrackingText =
    "Process Tracking is not enabled, Corvane will not be able to collect process tracking "
    "information";
const std::string kNoLogonTrackingText =
    "Logon Tracking is not enabled, Corvane will not be able to collect logon information";
// Ends with a newline so that value lines can follow directly. As a plain pointer it has to be
// wrapped in std::string before a literal can be added to it.
constexpr const char* kProduct = "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]\n";
constexpr const char* kSubcomponents =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\Oc "
    "Manager\\Subcomponents]\n";

// The first case pins all twelve rows, 0 to 11, of the unchanged fixture. Each later case changes
// one thing or a few and checks only the rows affected.
TEST_F(InstallationChecks, EachRowReportsWhatTheStoreAndTheServicesShow) {
  const std::string stopped = "The Corvane agent is stopped.";
  // Rows 5 and 6 read the same rules file, so both must show this one text, each with its own
  // article. The first part comes from the platform's text for error 2; the path and the reason
  // are added to it.
  const std::string unreadableRules = platform::win32ErrorText(2) + " (read the audit rules " +
                                      dataFile("no_such.rules").string() +
                                      ": No such file or directory)";
  // The whole table is built before any case runs, and the lambdas capture the fixture to call
  // startAgent or installDir later. Some cases also pin what is not reported: with two disabled
  // actions, Mail is off through enable=0 and Syslog through seven schedule values of 0, yet row
  // 11 names Syslog alone. In the case of other software, the port 1434 in the registry must turn
  // up in row 10 against the default 1433.
  const std::vector<Case> cases = {
      {"a plain installation, agent stopped",
       "",
       "",
       nullptr,
       {{0, 134, stopped},
        {1, 135, "The Heartbeat Agent is stopped."},
        {2, 0, "OK"},
        {3, 144, kNoDatabaseText},
        {4, 0, installDir().string()},
        {5, 0, "Process Tracking is enabled."},
        {6, 0, "Logon Tracking is enabled."},
        {7, 0, "OK, McAfee not installed."},
        {8, 0, "Internal Error.", Dialog::kImageWarning},
        {9, 0, "Microsoft SQL Server Express 2005 not installed."},
        {10, 0, "Microsoft SQL Server Express 2005 does not appear to be installed."},
        {11, 0, "All actions are in a valid state."}}},
      {"agent running",
       "",
       "",
       [this] { startAgent(4); },
       {{0, 0, "OK, Corvane service running."}}},
      {"agent start pending",
       "",
       "--no-ready",
       [this] { startAgent(2); },
       {{0, 134, "An unknown error ocurred."}}},
      {"agent and heartbeat missing",
       "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corvane]\n"
       "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CorvaneHeartbeatMonitor]\n",
       "",
       nullptr,
       {{0, 134, "The Corvane service is not installed."},
        {1, 0, "OK, Heartbeat Agent not installed."}}},
      {"an eight-byte eula",
       std::string(kProduct) + "\"eula\"=hex:01,02,03,04,05,06,07,08\n",
       "",
       nullptr,
       {{2, 136, platform::win32ErrorText(234)}}},
      {"no eula",
       std::string(kProduct) + "\"eula\"=-\n",
       "",
       nullptr,
       {{2, 136,
         "The value \"eula\" of HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane does not "
         "exist."}}},
      {"no product key",
       "[-HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]\n",
       "",
       nullptr,
       {{2, 136, kUnconfiguredText}}},
      {"installdir missing",
       std::string(kProduct) + "\"installdir\"=-\n",
       "",
       nullptr,
       {{4, 140, kNoInstallDirText}}},
      {"installdir is a file",
       std::string(kProduct) + "\"installdir\"=\"" + (installDir() / "file").string() + "\"\n",
       "",
       [this] { std::ofstream(installDir() / "file") << "x"; },
       {{4, 140, kBadInstallDirText}}},
      {"only the agent package",
       "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane "
       "Agent]\n\"DisplayName\"=\"CORVANE agent\"\n" +
           std::string(kProduct) + "\"installdir\"=-\n",
       "",
       nullptr,
       {{4, 0, "Not applicable, only Corvane Agent is installed on this host."}}},
      {"two disabled actions",
       "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\Mail]\n\"enable\"=dword:0\n"
       "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\Syslog]\n"
       "\"schedule_0\"=dword:0\n\"schedule_1\"=dword:0\n\"schedule_2\"=dword:0\n"
       "\"schedule_3\"=dword:0\n\"schedule_4\"=dword:0\n\"schedule_5\"=dword:0\n"
       "\"schedule_6\"=dword:0\n",
       "",
       nullptr,
       {{11, 999, "Action \"Syslog\" is currently disabled due to its schedule."}}},
      {"an e-mail action whose server is no host",
       "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\Mail]\n"
       "\"SmtpHostname\"=\"not a host!\"\n",
       "",
       nullptr,
       {{11, 999,
         "Action \"Mail\" cannot send: \"not a host!\" is no host name or IP address: it "
         "holds a space."}}},
      {"an e-mail action whose sender is no address",
       "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\Mail]\n"
       "\"SmtpSenderEmail\"=\"bad sender@x\"\n",
       "",
       nullptr,
       {{11, 999,
         "Action \"Mail\" cannot send: \"bad sender@x\" is no mail address: it holds a "
         "space."}}},
      // With no recipient the mail code has no one to send to.
      {"an e-mail action without recipients",
       "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\Mail]\n"
       "\"SmtpRecipients\"=\"\"\n",
       "",
       nullptr,
       {{11, 999, "Action \"Mail\" cannot send: Give at least one mail address."}}},
      {"an e-mail action of local addresses and an IPv6 server",
       "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\Mail]\n"
       "\"SmtpHostname\"=\"[::1]\"\n\"SmtpSenderEmail\"=\"root@localhost\"\n"
       "\"SmtpRecipients\"=\"ops@mailhost, root@localhost\"\n",
       "",
       nullptr,
       {{11, 0, "All actions are in a valid state."}}},
      {"no targets",
       "[-HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets]\n",
       "",
       nullptr,
       {{3, 144, kNoDatabaseText},
        {11, 0,
         "No actions are configured: the key \"HKLM\\Software\\brellix\\Corvane\\Targets\" is "
         "missing.",
         Dialog::kImageWarning}}},
      {"an empty targets key",
       "[-HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets]\n"
       "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets]\n",
       "",
       nullptr,
       {{11, 0,
         "No actions are configured: the key \"HKLM\\Software\\brellix\\Corvane\\Targets\" holds "
         "none.",
         Dialog::kImageWarning}}},
      {"other software installed",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Network Associates\\TVD\\Shared Components\\On Access "
       "Scanner\\BehaviourBlocking]\n" +
           std::string(kSubcomponents) + "\"iis_common\"=dword:1\n\"iis_asp\"=dword:0\n" +
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\SQLX]\n"
           "\"DisplayName\"=\"Microsoft SQL Server 2005 Express Edition (SQLEXPRESS)\"\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL "
           "Server\\SQLEXPRESS\\MSSQLServer\\SuperSocketNetLib\\Tcp]\n\"TcpPort\"=\"1434\"\n",
       "",
       nullptr,
       {{7, 121,
         "McAfee is installed on this machine and might prevent the management console from "
         "sending configuration updates to it."},
        {8, 142,
         "ASP Support is not enabled on IIS. You will have to add ASP support to this IIS "
         "installation before you can host the Web reports on this machine."},
        {9, 95,
         "Microsoft SQL Server Express 2005 found. By default, SQL Server Express does not "
         "accept remote connections and needs to be reconfigured to allow remote access."},
        {10, 115,
         "The default TCP port of this instance of SQL Server 2005 is set to TCP port 1434 "
         "instead of the default port 1433. Make sure that you configure your Corvane database "
         "action to communicate with port 1434."}}},
      {"SQL Server in Windows authentication mode, IIS with ASP",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL "
       "Server\\MSSQL.1\\MSSQLSERVER]\n\"LoginMode\"=dword:1\n" +
           std::string(kSubcomponents) + "\"iis_common\"=dword:1\n\"iis_asp\"=dword:1\n",
       "",
       nullptr,
       {{8, 0, "ASP Support enabled."},
        {10, 114,
         "The default instance of SQL Server 2005 is set to \"Windows Authentication Mode\", not "
         "a recommended setup for Corvane. It is recommended that you configure SQL Server for "
         "\"SQL Server and Windows Authentication Mode\""}}},
      {"auditing switched off",
       "",
       "",
       nullptr,
       {{5, 141, kNoProcessTrackingText}, {6, 142, kNoLogonTrackingText}},
       "audit_disabled.rules"},
      {"program starts recorded, log-ons not",
       "",
       "",
       nullptr,
       {{5, 0, "Process Tracking is enabled."}, {6, 142, kNoLogonTrackingText}},
       "audit_exec_only.rules"},
      {"audit rules that cannot be read",
       "",
       "",
       nullptr,
       {{5, 141, unreadableRules}, {6, 142, unreadableRules}},
       "no_such.rules"},
  };
  // A failed comparison does not end the loop, and the trace set in runCase tells which case it
  // came from.
  for (const Case& c : cases) runCase(c);
}

// The heartbeat row says the state the manager knows, and passes only a service that runs under
// an account of its own that the machine has: a stopped one, one whose start was refused and one
// under LocalSystem are each named as what they are, whatever account the settings hold.
TEST_F(InstallationChecks, TheHeartbeatRowSaysItsStateUnderEachAccount) {
  // Only root may switch a process to another user, and several rows run the service as nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "starting a service under another account needs root";
  // Made once and kept for the whole test, because the services started in the loop run from this
  // path, some of them as nobody, who must be able to reach it.
  const testsupport::ReachableCopy program(NOTIFY_TEST_SERVICE_PATH);
  // Starts with the opening bracket, which the deletion below relies on when it cuts off the first
  // character.
  const std::string key =
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CorvaneHeartbeatMonitor]\n";
  // Decides what happens after the import: the two running kinds start the service, Stopped leaves
  // it alone, Refused points it at a program that does not exist, and NotInstalled removes its
  // key.
  enum class Kind { Running, RunningWithoutTheRight, Stopped, Refused, NotInstalled };
  struct Row {
    const char* what;
    Kind kind;
    // Goes into the registry text as it stands, so a backslash must be escaped for that format as
    // well. The literal ".\\\\LocalSystem" puts two backslashes into the text, and the import
    // stores one.
    const char* account;
    // 0 also means that the passed image is expected, any other number the problem image.
    int article;
    std::string status;  // for Refused: what the text begins with
  };
  // Only the beginning of the text; what follows it depends on the path of the missing program,
  // which differs from row to row.
  const std::string refused = "The Heartbeat Agent is stopped; its last start was refused: ";
  // Stopped, refused and not installed each appear with both LocalSystem and nobody and expect the
  // same answer, which shows that the account matters only once the service runs.
  const std::vector<Row> rows = {
      {"running, LocalSystem", Kind::Running, "LocalSystem", 135, kLocalSystemText},
      // Other names of the same account: the manager runs each as root.
      {"running, .\\LocalSystem", Kind::Running, ".\\\\LocalSystem", 135, kLocalSystemText},
      {"running, root", Kind::Running, "root", 135, kLocalSystemText},
      {"running, an account", Kind::Running, "nobody", 0,
       "OK, Heartbeat agent running under the nobody user account."},
      // Its right revoked while it runs: its next start would be refused.
      {"running, an account without the right", Kind::RunningWithoutTheRight, "nobody", 135,
       "The Heartbeat Agent is running under the nobody user account, but its next start will "
       "be refused: service \"CorvaneHeartbeatMonitor\" runs as nobody, whose account has not "
       "been granted SeServiceLogonRight; grant it as root with cvaccount grant nobody (code "
       "1069)."},
      {"stopped, LocalSystem", Kind::Stopped, "LocalSystem", 135,
       "The Heartbeat Agent is stopped."},
      {"stopped, an account", Kind::Stopped, "nobody", 135, "The Heartbeat Agent is stopped."},
      {"start refused, LocalSystem", Kind::Refused, "LocalSystem", 135, refused},
      {"start refused, an account", Kind::Refused, "nobody", 135, refused},
      {"not installed, LocalSystem", Kind::NotInstalled, "LocalSystem", 0,
       "OK, Heartbeat Agent not installed."},
      {"not installed, an account", Kind::NotInstalled, "nobody", 0,
       "OK, Heartbeat Agent not installed."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new root for each row, so that neither a granted right nor a service state reaches the
    // next one.
    testsupport::TempRoot caseRoot;
    brellix::paths::resetCorvaneRoot();
    // Lets accounts other than the owner enter the root, which has to be so before a service is
    // started as nobody.
    ASSERT_EQ(::chmod(caseRoot.path().c_str(), 0755), 0);
    // Where the account may look: its start is refused for the missing program alone.
    const std::string missing = (caseRoot.path() / "no-such-heartbeat").string();
    std::filesystem::create_directories(installDir());
    importReg(
        fillIn(fileText(dataFile("installation.reg")), {{"SERVICE", NOTIFY_TEST_SERVICE_PATH},
                                                        {"AGENT_ARGS", ""},
                                                        {"INSTALLDIR", installDir().string()}}));
    const std::string image = r.kind == Kind::Refused ? missing : program.str();
    // For NotInstalled, "[HKEY..." becomes "[-HKEY...", which deletes the key. Otherwise the
    // account and the program of the fixture are replaced. The path is written between escaped
    // quotes, so the stored value keeps quotes of its own and a path with a space stays one
    // program name.
    importReg("REGEDIT4\n\n" + (r.kind == Kind::NotInstalled
                                    ? "[-" + key.substr(1)
                                    : key + "\"ObjectName\"=\"" + r.account + "\"\n\"ImagePath\"=" +
                                          "\"\\\"" + image + "\\\"\"" + "\n"));
    // Both accounts that the rows run under get the right before any start. A refusal can then not
    // come from a missing right, and the row that lacks it loses it later.
    for (const platform::accounts::AccountId& holder :
         {platform::accounts::AccountId{"nobody", 65534},
          platform::accounts::AccountId{"root", 0}}) {
      ASSERT_TRUE(platform::accounts::AccountRights(caseRoot.path() / "registry")
                      .grant(holder, platform::accounts::kServiceLogonRight));
    }
    CServiceControl heartbeat("CorvaneHeartbeatMonitor");
    if (r.kind == Kind::Running || r.kind == Kind::RunningWithoutTheRight) {
      ASSERT_TRUE(heartbeat.StartAndWait(60)) << heartbeat.GetLastErrorReason();
    }
    // Has to follow the start: without the right the service would not have come up, and the row
    // is about one that is running already.
    if (r.kind == Kind::RunningWithoutTheRight) {
      ASSERT_TRUE(platform::accounts::AccountRights(caseRoot.path() / "registry")
                      .revoke({"nobody", 65534}, platform::accounts::kServiceLogonRight));
    }
    // The start must fail and leave the service in state 1, which is stopped, before the dialog
    // looks; otherwise the row would be judged on another state.
    if (r.kind == Kind::Refused) {
      EXPECT_FALSE(heartbeat.Start());
      ASSERT_EQ(heartbeat.QueryState(), 1);
    }
    auto dialog = makeDialog();
    checkNow(*dialog);
    const QTreeWidgetItem* item = dialog->checkList()->topLevelItem(1);
    const std::string shown = item->text(1).toStdString();
    // The path varies, so the text is checked in three parts. Searching backwards from position 0
    // can match only at the very beginning, so a result of 0 means that the text starts with the
    // expected words. The missing path must appear somewhere, and the end must carry code 2, for a
    // file not found.
    if (r.kind == Kind::Refused) {
      EXPECT_EQ(shown.rfind(r.status, 0), 0u) << shown;
      EXPECT_NE(shown.find(missing), std::string::npos) << shown;
      EXPECT_TRUE(shown.ends_with(" (code 2).")) << shown;
    } else {
      EXPECT_EQ(shown, r.status);
    }
    EXPECT_EQ(item->data(0, Dialog::kArticleRole).toInt(), r.article);
    EXPECT_EQ(item->data(0, Dialog::kImageRole).toInt(),
              r.article > 0 ? Dialog::kImageProblem : Dialog::kImagePassed);
    // Comes before caseRoot goes out of scope, since the running rows leave a service behind that
    // the manager still holds.
    const platform::Status ended =
        platform::services::ServiceManagerClient::shutdownManager(caseRoot.path());
    EXPECT_TRUE(ended) << ended.toString();
  }
}

}  // namespace

namespace {

// On a machine root nothing has been written to yet, the registry row says what is missing, and
// says it alike at every run: the run makes the empty product key after that row.
TEST_F(InstallationChecks, AFreshRootLacksTheProductKeyAndSaysSoAtEveryRun) {
  // Nothing is imported first. One dialog serves both runs, so anything the first run writes or
  // remembers is there when the second one starts.
  auto dialog = makeDialog();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    checkNow(*dialog);
    // Row 2 is the one that the cases on the eula value and the product key check as well.
    const QTreeWidgetItem* row = dialog->checkList()->topLevelItem(2);
    EXPECT_EQ(row->text(1).toStdString(), kUnconfiguredText);
    EXPECT_EQ(row->data(0, Dialog::kArticleRole).toInt(), 136);
  }
}

// A run looks for SQL Server Express afresh: once it is gone, both of its rows say so.
TEST_F(InstallationChecks, SqlServerExpressIsLookedForAgainOnEachRun) {
  // Kept without brackets so that the same path can serve to create the key and, with a minus sign
  // in front, to delete it.
  const std::string uninstall =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\SQLX";
  importReg("REGEDIT4\n\n[" + uninstall +
            "]\n\"DisplayName\"=\"Microsoft SQL Server 2005 Express Edition\"\n");
  auto dialog = makeDialog();
  checkNow(*dialog);
  // The list is kept over both runs, but its items are looked up by index each time, so the test
  // does not depend on a run leaving the old items in place.
  QTreeWidget* list = dialog->checkList();
  // The uninstall entry alone is enough for row 9 to find the product. No port and no login mode
  // were imported, so row 10 has nothing to object to.
  EXPECT_EQ(list->topLevelItem(9)->data(0, Dialog::kArticleRole).toInt(), 95);
  EXPECT_EQ(list->topLevelItem(10)->text(1), "SQL Server configuration OK.");

  // Only the registry changes between the runs. The dialog stays the same, so a finding kept from
  // the first run would show in the rows below.
  importReg("REGEDIT4\n\n[-" + uninstall + "]\n");
  checkNow(*dialog);
  EXPECT_EQ(list->topLevelItem(9)->text(1), "Microsoft SQL Server Express 2005 not installed.");
  // The article has to go back from 95 to 0 along with the text, or the row would still refer to
  // the earlier finding.
  EXPECT_EQ(list->topLevelItem(9)->data(0, Dialog::kArticleRole).toInt(), 0);
  EXPECT_EQ(list->topLevelItem(10)->text(1),
            "Microsoft SQL Server Express 2005 does not appear to be installed.");
}

}  // namespace
