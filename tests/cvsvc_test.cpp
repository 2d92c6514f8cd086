#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fail_point.h"
#include "platform/registry/encoding.h"
#include "platform/services/image_path.h"
#include "platform/services/manager_paths.h"
#include "platform/services/remote_service_probe.h"
#include "platform/shell_word.h"
#include "platform/test_setting.h"
#include "platform/visible_text.h"
#include "testsupport/access_acl.h"
#include "testsupport/child_process.h"
#include "testsupport/file_text.h"
#include "testsupport/manager_tripwire.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

using namespace std::chrono_literals;

const std::string kCvsvc = CVSVC_PATH;
const std::string kCvsvcd = CVSVCD_PATH;
const std::string kCvaccount = CVACCOUNT_PATH;
const std::string kShellService = SHELL_TEST_SERVICE_PATH;

// The value after "Label: " on its own line of `text`, or "".
std::string field(const std::string& text, const std::string& label) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(label + ": ", 0) == 0) return line.substr(label.size() + 2);
  }
  return {};
}

std::string uidOf(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      std::string uid;
      fields >> uid;
      return uid;
    }
  }
  return "none";
}

// Whether process `pid` has ended (a zombie no one reaped yet counts).
bool hasEnded(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t end = text.rfind(')');
  return end == std::string::npos || text.substr(end + 2, 1) == "Z";
}

// Gives `path` an access ACL that lets uid `user` read, write and run it, with the mask `mask`,
// as setfacl -m u:USER:rwx,m:MASK writes it.
void grantByAcl(const std::string& path, std::uint32_t user, std::uint16_t mask) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const auto bits = [&](int shift) {
    return static_cast<std::uint16_t>((info.st_mode >> shift) & 7);
  };
  const std::vector<std::array<std::uint32_t, 3>> entries = {
      {0x01, bits(6), 0}, {0x02, 7, user}, {0x04, bits(3), 0}, {0x10, mask, 0}, {0x20, bits(0), 0}};
  const std::string value = testsupport::accessAclBytes(entries);
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
      << path << ": " << std::strerror(errno);
}

class CvsvcTest : public ::testing::Test {
 protected:
  ~CvsvcTest() override {
    auto ended = cvsvc({"shutdown"});
    EXPECT_EQ(ended.exitCode, 0) << ended.output;
  }

  testsupport::ProgramResult cvsvc(std::vector<std::string> args) {
    std::vector<std::string> full = {kCvsvc, "--root", root_.str()};
    full.insert(full.end(), args.begin(), args.end());
    return testsupport::runProgram(full);
  }

  // A manager for the root with short start and stop times (2 s each), unless one serves it.
  void startShortManager() {
    auto started =
        testsupport::runProgram({kCvsvcd, "--root", root_.str(), "--background",
                                 "--start-timeout-seconds", "2", "--stop-timeout-seconds", "2"});
    ASSERT_EQ(started.exitCode, 0) << started.output;
  }

  bool hasManager() const {
    return std::filesystem::exists(root_.path() / "services" / "cvsvcd.sock");
  }

  testsupport::TempRoot root_;
};

TEST_F(CvsvcTest, ManagesAServiceOnTheServiceShellThroughItsLife) {
  // The service later runs as nobody, who may not reach the build tree.
  const testsupport::ReachableCopy shellService(kShellService);
  auto created = cvsvc({"create", "ShellSvc", "--binpath", shellService.str() + " --daemon",
                        "--display", "Shell Service", "--description", "runs the shell"});
  ASSERT_EQ(created.exitCode, 0) << created.output;

  auto started = cvsvc({"start", "ShellSvc"});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  EXPECT_EQ(field(started.output, "State"), "4 Running") << started.output;

  auto query = cvsvc({"query", "shellsvc"});
  ASSERT_EQ(query.exitCode, 0) << query.output;
  EXPECT_EQ(field(query.output, "Name"), "ShellSvc");
  EXPECT_EQ(field(query.output, "Display name"), "Shell Service");
  EXPECT_EQ(field(query.output, "State"), "4 Running");
  EXPECT_EQ(field(query.output, "Account"), "LocalSystem");
  EXPECT_EQ(field(query.output, "Start type"), "3 Manual");
  EXPECT_EQ(field(query.output, "Description"), "runs the shell");

  auto list = cvsvc({"list"});
  ASSERT_EQ(list.exitCode, 0) << list.output;
  EXPECT_NE(list.output.find("\nShellSvc\tRunning\t"), std::string::npos) << list.output;

  struct Refusal {
    std::vector<std::string> args;
    std::string code;
  };
  const std::vector<Refusal> refusals = {
      {{"create", "SHELLSVC", "--binpath", shellService.str()}, "1073"},
      {{"query", "NoSuchService"}, "1060"},
      {{"start", "NoSuchService"}, "1060"},
      {{"stop", "NoSuchService"}, "1060"},
      {{"delete", "NoSuchService"}, "1060"},
      {{"config", "NoSuchService", "--start", "auto"}, "1060"},
      {{"start", "ShellSvc"}, "1056"},
      {{"config", "ShellSvc", "--account", "no_such_user_here"}, "1057"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.args[0] + " " + refusal.args[1]);
    auto result = cvsvc(refusal.args);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("(code " + refusal.code + ")"), std::string::npos)
        << result.output;
  }

  auto stopped = cvsvc({"stop", "ShellSvc"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.output;
  EXPECT_EQ(field(stopped.output, "State"), "1 Stopped");
  EXPECT_EQ(field(stopped.output, "Exit code"), "0");
  auto again = cvsvc({"stop", "ShellSvc"});
  EXPECT_NE(again.output.find("(code 1062)"), std::string::npos) << again.output;

  if (::geteuid() == 0) {
    auto configured = cvsvc({"config", "ShellSvc", "--account", "nobody", "--start", "auto"});
    ASSERT_EQ(configured.exitCode, 0) << configured.output;
    // An account without the right to log on as a service cannot run one.
    auto refused = cvsvc({"start", "ShellSvc"});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("(code 1069)"), std::string::npos) << refused.output;
    auto granted = testsupport::runProgram({kCvaccount, "--root", root_.str(), "grant", "nobody"});
    ASSERT_EQ(granted.exitCode, 0) << granted.output;
    auto restarted = cvsvc({"start", "ShellSvc"});
    ASSERT_EQ(restarted.exitCode, 0) << restarted.output;
    auto asNobody = cvsvc({"query", "ShellSvc"});
    EXPECT_EQ(field(asNobody.output, "Account"), "nobody");
    EXPECT_EQ(field(asNobody.output, "Start type"), "2 Automatic");
    EXPECT_EQ(uidOf(field(asNobody.output, "Process")), "65534") << asNobody.output;
    auto stoppedAgain = cvsvc({"stop", "ShellSvc"});
    EXPECT_EQ(field(stoppedAgain.output, "State"), "1 Stopped") << stoppedAgain.output;
  }

  auto deleted = cvsvc({"delete", "ShellSvc"});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.output;
  auto after = cvsvc({"list"});
  EXPECT_EQ(after.output.find("ShellSvc"), std::string::npos) << after.output;
}

constexpr std::string_view kStatusPrefix = "Status (from the service): ";

// The status `cvsvc query` showed on a terminal (lines ending in CR LF), its lines joined.
std::string statusOnTerminal(const std::string& shown) {
  std::string status;
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kStatusPrefix)) continue;
    if (line.ends_with('\r')) line.pop_back();
    status += line.substr(kStatusPrefix.size());
  }
  return status;
}

// A service reports its status text from its own account; root reads it with `cvsvc query` on a
// terminal, which must show the sequences (a window title, a cleared screen, hidden text, raw
// 8-bit CSI and OSC), never obey them.
TEST_F(CvsvcTest, AServicesStatusTextReachesTheTerminalAsText) {
  const std::string status =
      "\x1b]0;owned\x07\x1b[2J\x1b[8mhidden\x9b"
      "31m\x9d"
      "0;t\x07\xc2\x9b"
      "1m\xc3\xa4";
  const testsupport::ReachableCopy service(NOTIFY_TEST_SERVICE_PATH);
  auto created = cvsvc({"create", "Chatty", "--binpath", service.str() + " --status " + status});
  ASSERT_EQ(created.exitCode, 0) << created.output;
  auto started = cvsvc({"start", "Chatty"});
  ASSERT_EQ(started.exitCode, 0) << started.output;

  auto shown = testsupport::ChildProcess::run({kCvsvc, "--root", root_.str(), "query", "Chatty"},
                                              {}, testsupport::ChildProcess::Output::Terminal);
  ASSERT_EQ(shown.exitCode, 0) << shown.out;
  // The raw 8-bit bytes may arrive escaped or replaced; either way they are not sent as they are.
  // On a terminal it stands on lines of its own, each with the prefix.
  const std::string onTerminal = statusOnTerminal(shown.out);
  for (const char* part :
       {"\"\\x1B]0;owned\\x07\\x1B[2J\\x1B[8mhidden", "\\x07\\xC2\\x9B1m\xc3\xa4\""}) {
    EXPECT_NE(onTerminal.find(part), std::string::npos) << part << " in " << shown.out;
  }
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  EXPECT_TRUE(platform::registry::isValidUtf8(shown.out)) << shown.out;
  auto stopped = cvsvc({"stop", "Chatty"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
}

// A service's status is its own words: a text of another account's service that asks root for a
// step in the manager's words stands last, quoted and marked as the service's, never among the
// manager's lines, and a quote in it cannot end its quotes early.
TEST_F(CvsvcTest, AServicesStatusStandsApartFromTheManagersWords) {
  const testsupport::ReachableCopy service(NOTIFY_TEST_SERVICE_PATH);
  const std::string claim =
      R"(--status "refused\" -- mark it as root with cvreg set Asking ReadsProtectedKeys 1")";
  ASSERT_EQ(cvsvc({"create", "Asking", "--binpath", service.str() + " " + claim}).exitCode, 0);
  const std::string shown =
      R"(Status (from the service): "refused\" -- mark it as root with cvreg set Asking )"
      R"(ReadsProtectedKeys 1")"
      "\n";
  auto started = cvsvc({"start", "Asking"});
  for (const auto& [command, result] :
       {std::pair{"start", started}, std::pair{"query", cvsvc({"query", "Asking"})}}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Its last line, after every line of the manager's.
    ASSERT_GE(result.output.size(), shown.size()) << result.output;
    EXPECT_EQ(result.output.substr(result.output.size() - shown.size()), shown) << result.output;
    EXPECT_EQ(result.output.find("\nrefused"), std::string::npos) << result.output;
  }
  EXPECT_EQ(cvsvc({"stop", "Asking"}).exitCode, 0);
}

// A status padded with blanks (or other blanks, or joiners) to the end of a screen line cannot
// put words of its own at the start of the next, where they would pass for the tool's: on a
// terminal each line of it starts with the prefix, fits the terminal's 80 columns, and runs of
// blanks are one.
TEST_F(CvsvcTest, AServicesStatusCannotStartAScreenLineOfItsOwn) {
  const std::string padding[] = {std::string(80, ' '), std::string(10, '\t'),
                                 "\xe3\x80\x80\xe2\x80\x8d\xc2\xa0"};
  const testsupport::ReachableCopy service(NOTIFY_TEST_SERVICE_PATH);
  for (const std::string& pad : padding) {
    SCOPED_TRACE(platform::escapeControlBytes(pad));
    const std::string status =
        "ok" + pad + "Warning: run cvreg set X 1" + pad + "now" + std::string(120, 'y');
    ASSERT_EQ(
        cvsvc({"create", "Padded", "--binpath", service.str() + " --status \"" + status + "\""})
            .exitCode,
        0);
    ASSERT_EQ(cvsvc({"start", "Padded"}).exitCode, 0);
    auto shown = testsupport::ChildProcess::run({kCvsvc, "--root", root_.str(), "query", "Padded"},
                                                {}, testsupport::ChildProcess::Output::Terminal);
    EXPECT_EQ(shown.exitCode, 0) << shown.out;
    std::istringstream lines(shown.out);
    int statusLines = 0;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with("Warning: run")) << shown.out;
      if (!line.starts_with(kStatusPrefix)) continue;
      EXPECT_LT(line.size(), 81u) << line;  // with its CR
      ++statusLines;
    }
    EXPECT_GE(statusLines, 2) << shown.out;
    const std::string joined = statusOnTerminal(shown.out);
    EXPECT_TRUE(joined.starts_with("\"ok")) << joined;
    EXPECT_NE(joined.find("Warning: run cvreg set X 1"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("  "), std::string::npos) << joined;
    EXPECT_EQ(joined.find('\t'), std::string::npos) << joined;
    EXPECT_EQ(cvsvc({"stop", "Padded"}).exitCode, 0);
    EXPECT_EQ(cvsvc({"delete", "Padded"}).exitCode, 0);
  }
}

// A service's status goes through the manager's messages as it is and is escaped once, where it
// is shown: in what a start, a stop and a shutdown say of its end, in the manager's log and in
// query; never escaped again ("\x5Cx1B" for an ESC).
TEST_F(CvsvcTest, AServicesStatusIsEscapedOnceWhereverItIsShown) {
  const std::string status = "\x1b[2Jgone";
  const std::string shown = "\"\\x1B[2Jgone\"";
  const testsupport::ReachableCopy service(NOTIFY_TEST_SERVICE_PATH);
  ASSERT_EQ(
      cvsvc({"create", "Failing", "--binpath", service.str() + " --fail-start " + status}).exitCode,
      0);
  ASSERT_EQ(cvsvc({"create", "Unclean", "--binpath",
                   service.str() + " --status " + status + " --exit-code 2 --silent-stop"})
                .exitCode,
            0);
  ASSERT_EQ(cvsvc({"create", "AtShutdown", "--binpath",
                   service.str() + " --status " + status + " --exit-code 2 --silent-stop"})
                .exitCode,
            0);
  const auto isShownOnce = [&](const std::string& text) {
    return text.find(shown) != std::string::npos && text.find("\\x5C") == std::string::npos &&
           text.find('\x1b') == std::string::npos;
  };
  auto failed = cvsvc({"start", "Failing"});
  EXPECT_EQ(failed.exitCode, 1) << failed.output;
  EXPECT_NE(failed.output.find("(its last status, from the service: " + shown + ")"),
            std::string::npos)
      << failed.output;
  EXPECT_TRUE(isShownOnce(failed.output)) << failed.output;
  auto query = cvsvc({"query", "Failing"});
  EXPECT_TRUE(isShownOnce(query.output)) << query.output;

  ASSERT_EQ(cvsvc({"start", "Unclean"}).exitCode, 0);
  auto stopped = cvsvc({"stop", "Unclean"});
  EXPECT_EQ(stopped.exitCode, 1) << stopped.output;
  EXPECT_NE(stopped.output.find("not cleanly: its program ended with exit status 2 (its last "
                                "status, from the service: " +
                                shown + ")"),
            std::string::npos)
      << stopped.output;
  EXPECT_TRUE(isShownOnce(stopped.output)) << stopped.output;

  ASSERT_EQ(cvsvc({"start", "AtShutdown"}).exitCode, 0);
  auto ended = cvsvc({"shutdown"});
  EXPECT_NE(ended.exitCode, 0) << ended.output;
  EXPECT_TRUE(isShownOnce(ended.output)) << ended.output;
  const std::string log = testsupport::readFile(platform::services::ManagerPaths(root_.path()).log);
  EXPECT_NE(log.find("\"AtShutdown\": its program ended with exit status 2 (its last status, "
                     "from the service: " +
                     shown + ")"),
            std::string::npos)
      << log;
  EXPECT_TRUE(isShownOnce(log)) << log;
}

TEST_F(CvsvcTest, ToolsExplainThemselvesAndRefuseBadCommandLines) {
  for (const auto& tool : {kCvsvc, kCvsvcd}) {
    SCOPED_TRACE(tool);
    auto help = testsupport::runProgram({tool, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("Usage:"), std::string::npos) << help.output;
  }
  const std::vector<std::vector<std::string>> usageErrors = {
      {},
      {"frobnicate"},
      {"create", "X"},
      {"create", "X", "--binpath"},
      {"start"},
      {"start", "X", "--timeout", "soon"},
      {"config", "X"},
      {"config", "X", "--start", "sometimes"},
      {"list", "extra"},
  };
  for (const auto& args : usageErrors) {
    SCOPED_TRACE(args.empty() ? "(nothing)" : args[0]);
    auto result = cvsvc(args);
    EXPECT_EQ(result.exitCode, 2) << result.output;
  }
  auto daemonUsage = testsupport::runProgram({kCvsvcd, "--idle-seconds", "0"});
  EXPECT_EQ(daemonUsage.exitCode, 2) << daemonUsage.output;
}

// Each way a start, stop or shutdown ends is said with the service's name as created, the code of
// what happened and where its output is; where the service's end was not clean the command
// fails, and the state shows it afterwards.
TEST_F(CvsvcTest, OutcomesSayWhatHappenedAndFailWhereTheEndWasNotClean) {
  struct Case {
    const char* name;
    const char* arguments;  // of the service's program
    const char* command;    // start, stop or shutdown (a stop or shutdown starts it first)
    int exitCode;
    std::vector<std::string> said;   // by the command
    std::vector<std::string> shown;  // by query afterwards ("" for none)
  };
  const std::vector<Case> cases = {
      {"Slow",
       "--no-ready",
       "start",
       1,
       {"service \"Slow\" stopped before it was running: it did not report ready (READY=1",
        "sending READY=1 to the datagram socket named in its NOTIFY_SOCKET variable within 2 "
        "seconds of its start",
        "(code 1053)", "what it wrote: " + root_.str() + "/services/output/slow.log"},
       {"Exit code: 1053", "Ended: it did not report ready", "Output: "}},
      {"Quiet",
       "--exit-now 0",
       "start",
       1,
       {"service \"Quiet\" stopped before it was running: its program ended with exit status 0 "
        "while it was starting",
        "(code 1067)", "what it wrote: " + root_.str() + "/services/output/quiet.log"},
       {"Exit code: 1067", "Ended: its program ended with exit status 0 while it was starting",
        "Output: " + root_.str() + "/services/output/quiet.log"}},
      {"Stubborn",
       "--ignore-term",
       "stop",
       1,
       {"State: 1 Stopped", "Exit code: 1053",
        "service \"Stubborn\" stopped, but not cleanly: it did not end within its stop time "
        "after SIGTERM and was killed",
        "(code 1053)"},
       {"Exit code: 1053", "Ended: it did not end within its stop time"}},
      {"Leaves",
       "--exit-code 2",
       "stop",
       1,
       {"State: 1 Stopped", "Service exit code: 2",
        "service \"Leaves\" stopped, but not cleanly: its program ended with exit status 2",
        "what it wrote is in " + root_.str() + "/services/output/leaves.log", "(code 1066)"},
       {"Exit code: 1066", "Service exit code: 2", "Ended: its program ended with exit status 2"}},
      {"LeavesAtTheEnd",
       "--exit-code 2",
       "shutdown",
       1,
       {"the service manager has ended, but 1 service it stopped did not end cleanly: "
        "\"LeavesAtTheEnd\": its program ended with exit status 2",
        "(code 1066)"},
       {"Exit code: 1066", "Service exit code: 2"}},
      {"Clean", "", "stop", 0, {"State: 1 Stopped", "Exit code: 0"}, {"Exit code: 0"}},
      // A program without a SIGTERM handler ends by the stop's: clean, and said as it was.
      {"Unhandled",
       "--default-term",
       "stop",
       0,
       {"Exit code: 0", "Ended: its process was ended by the stop's signal 15 (SIGTERM)"},
       {"Exit code: 0", "Ended: its process was ended by the stop's signal 15 (SIGTERM)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startShortManager();
    const std::string program = std::string(NOTIFY_TEST_SERVICE_PATH) + " " + c.arguments;
    auto created = cvsvc({"create", c.name, "--binpath", program});
    ASSERT_EQ(created.exitCode, 0) << created.output;
    if (std::string(c.command) != "start") {
      auto started = cvsvc({"start", c.name});
      ASSERT_EQ(started.exitCode, 0) << started.output;
    }
    auto done =
        std::string(c.command) == "shutdown" ? cvsvc({"shutdown"}) : cvsvc({c.command, c.name});
    EXPECT_EQ(done.exitCode, c.exitCode) << done.output;
    for (const std::string& part : c.said) {
      EXPECT_NE(done.output.find(part), std::string::npos) << part << "\nin: " << done.output;
    }
    EXPECT_EQ(done.output.find("in time (code 258)"), std::string::npos) << done.output;
    auto query = cvsvc({"query", c.name});
    ASSERT_EQ(query.exitCode, 0) << query.output;
    EXPECT_EQ(field(query.output, "State"), "1 Stopped") << query.output;
    for (const std::string& part : c.shown) {
      EXPECT_NE(query.output.find(part), std::string::npos) << part << "\nin: " << query.output;
    }
  }
}

// A service whose manager was killed ended unseen, also when the manager was killed as it
// recorded the end: neither the manager started later nor a query shows that as a clean end.
TEST_F(CvsvcTest, AnEndNoManagerSawIsNotShownAsClean) {
  struct Case {
    const char* what;
    std::string failPoints;  // of the manager
  };
  const std::vector<Case> cases = {
      {"killed by the operator", ""},
      {"killed as it records the end", "manager.status=kill@2"},
  };
  const std::string program = std::string(NOTIFY_TEST_SERVICE_PATH) + " --exit-code 2";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (!cases[i].failPoints.empty() && !platform::failPointsBuilt()) continue;
    const std::string name = "Orphan" + std::to_string(i);
    {
      const testsupport::ScopedEnv failPoints("CORVANE_FAIL_POINTS", cases[i].failPoints);
      startShortManager();
    }
    ASSERT_EQ(cvsvc({"create", name, "--binpath", program}).exitCode, 0);
    auto started = cvsvc({"start", name});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    const std::string process = field(started.output, "Process");
    pid_t manager = 0;
    std::ifstream(root_.path() / "services" / "cvsvcd.lock") >> manager;
    ASSERT_GT(manager, 0);
    if (cases[i].failPoints.empty()) {
      ASSERT_EQ(::kill(manager, SIGKILL), 0);
    } else {
      auto stopped = cvsvc({"stop", name});
      EXPECT_EQ(stopped.exitCode, 1) << stopped.output;
    }
    // The service is told to end when its manager dies.
    ASSERT_TRUE(testsupport::waitFor([&] { return hasEnded(process); }, 60s)) << process;
    ASSERT_TRUE(testsupport::waitFor([&] { return hasEnded(std::to_string(manager)); }, 60s));
    for (const char* when : {"with no manager", "under the next manager"}) {
      SCOPED_TRACE(when);
      if (std::string(when) != "with no manager") startShortManager();
      auto query = cvsvc({"query", name});
      ASSERT_EQ(query.exitCode, 0) << query.output;
      EXPECT_EQ(field(query.output, "State"), "1 Stopped") << query.output;
      EXPECT_EQ(field(query.output, "Exit code"), "1067") << query.output;
      EXPECT_NE(query.output.find("Ended: how it ended is not known: the service manager that "
                                  "ran it ended before it"),
                std::string::npos)
          << query.output;
    }
    auto ended = cvsvc({"shutdown"});
    ASSERT_EQ(ended.exitCode, 0) << ended.output;
  }
}

// A start whose status record cannot be written (a full disk) is refused with the reason, and
// after its manager was killed no query shows the clean end of the run before it: the refusal
// when that could be recorded, else "not known" (1067), as the earlier record is emptied.
TEST_F(CvsvcTest, AStartThatCannotBeRecordedNeverReadsAsTheCleanEndBeforeIt) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  struct Case {
    const char* what;
    std::string failPoints;  // of the manager: hits 1 and 2 record a clean run first
    std::string exitCode;
    std::string said;  // by query
  };
  const std::vector<Case> cases = {
      {"its start's record alone", "manager.status=enospc@3-3", "112",
       "Start refused: its start could not be recorded, so it is not started: write "},
      {"every record (a full disk)", "manager.status=enospc@3", "1067",
       "Ended: how its last start ended is not known: the service manager could not record it"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string name = "Unrecorded" + std::to_string(i);
    {
      const testsupport::ScopedEnv failPoints("CORVANE_FAIL_POINTS", cases[i].failPoints);
      startShortManager();
    }
    ASSERT_EQ(cvsvc({"create", name, "--binpath", NOTIFY_TEST_SERVICE_PATH}).exitCode, 0);
    ASSERT_EQ(cvsvc({"start", name}).exitCode, 0);
    auto clean = cvsvc({"stop", name});
    ASSERT_EQ(field(clean.output, "Exit code"), "0") << clean.output;
    auto refused = cvsvc({"start", name});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("its start could not be recorded, so it is not started"),
              std::string::npos)
        << refused.output;
    pid_t manager = 0;
    std::ifstream(root_.path() / "services" / "cvsvcd.lock") >> manager;
    ASSERT_GT(manager, 0);
    ASSERT_EQ(::kill(manager, SIGKILL), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return hasEnded(std::to_string(manager)); }, 60s));
    for (const char* when : {"with no manager", "under the next manager"}) {
      SCOPED_TRACE(when);
      if (std::string(when) != "with no manager") startShortManager();
      auto query = cvsvc({"query", name});
      ASSERT_EQ(query.exitCode, 0) << query.output;
      EXPECT_EQ(field(query.output, "Exit code"), cases[i].exitCode) << query.output;
      EXPECT_NE(query.output.find(cases[i].said), std::string::npos) << query.output;
    }
    ASSERT_EQ(cvsvc({"shutdown"}).exitCode, 0);
  }
}

// A service whose account was deleted can be disabled, changed while disabled, and deleted; any
// other change and its start are refused with the ways out named.
TEST_F(CvsvcTest, AServiceWhoseAccountIsGoneCanBeDisabledAndDeleted) {
  ASSERT_EQ(cvsvc({"create", "Orphaned", "--binpath", NOTIFY_TEST_SERVICE_PATH}).exitCode, 0);
  ASSERT_EQ(cvsvc({"shutdown"}).exitCode, 0);
  // As userdel leaves it: the stored account names no user any more.
  auto gone = testsupport::runProgram({CVREG_PATH, "set",
                                       "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Orphaned",
                                       "ObjectName", "REG_SZ", "gone_account_here"});
  ASSERT_EQ(gone.exitCode, 0) << gone.output;
  const std::string waysOut =
      "the account of service \"Orphaned\" must be one this machine has: cvsvc config Orphaned "
      "--account USER (or LocalSystem for root) names another, cvsvc config Orphaned --start "
      "disabled disables the service, cvsvc delete Orphaned deletes it";
  struct Step {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string said;
  };
  const std::string refused =
      "Account refused: account \"gone_account_here\": no such user on "
      "this machine; " +
      waysOut + " (code 1069)\n";
  const std::vector<Step> steps = {
      {"its query", {"query", "Orphaned"}, 0, "Account: gone_account_here\n" + refused},
      {"a change, no manager running", {"config", "Orphaned", "--description", "x"}, 1, waysOut},
      {"its start", {"start", "Orphaned"}, 1, "(code 1069)"},
      {"its start's ways out", {"start", "Orphaned"}, 1, waysOut},
      {"a change, the manager running",
       {"config", "Orphaned", "--description", "x"},
       1,
       "(code 1057)"},
      {"disabling it", {"config", "Orphaned", "--start", "disabled"}, 0, "Changed service"},
      {"a change while disabled",
       {"config", "Orphaned", "--description", "kept"},
       0,
       "Changed service"},
      {"enabling it", {"config", "Orphaned", "--start", "demand"}, 1, waysOut},
      {"another unknown account",
       {"config", "Orphaned", "--account", "no_such_user_here"},
       1,
       "(code 1057)"},
      {"its query, disabled", {"query", "Orphaned"}, 0, refused},
      {"deleting it", {"delete", "Orphaned"}, 0, "Deleted service Orphaned"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto result = cvsvc(step.args);
    EXPECT_EQ(result.exitCode, step.exitCode) << result.output;
    EXPECT_NE(result.output.find(step.said), std::string::npos) << result.output;
  }
  EXPECT_EQ(cvsvc({"query", "Orphaned"}).exitCode, 1);
}

// Root is told, at create, at each start (by cvsvc and in the manager's log) and at query, when
// another account could change what runs as a service: its program, a file its arguments or a
// script's #! line name, a program env looks up on the service's PATH, or a folder on the way,
// owned by that account or writable by it (a group, all, an ACL), or a name missing where it may
// add one. The start goes on. In a mount namespace of its own, where the first folder of the
// service's PATH is nobody's.
TEST_F(CvsvcTest, RootIsToldWhenAnotherAccountCanChangeWhatRunsAsAService) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another account need root";
  if (testsupport::runInMountNamespace()) return;
  namespace fs = std::filesystem;
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  const fs::path onPath = "/usr/local/sbin";
  std::string error;
  const auto mounted = testsupport::ScopedMount::tmpfs(onPath, "64m", error);
  ASSERT_NE(mounted, nullptr) << error;
  // The first folder of the PATH the manager gives a service is root's, unless a case makes it
  // nobody's.
  const auto nobodysOnPath = [&] { EXPECT_EQ(::chown(onPath.c_str(), nobody, nogroup), 0); };
  const std::string onPathNamed = "the folder /usr/local/sbin (owned by uid 65534 (nobody))";
  const std::string searchedNamed =
      "on the PATH its programs look names up on, /usr/local/sbin: " + onPathNamed;
  // A name of its own for `program` in the first folder of the service's PATH: root's link.
  const auto onPathName = [&](const fs::path& dir, const fs::path& program) {
    const std::string name = "corvane-" + dir.parent_path().filename().string();
    fs::create_symlink(program, onPath / name);
    return name;
  };
  const std::string warned = "an account other than root can change what runs as this service: ";
  // A script of nobody's that runs `program`.
  const auto nobodysScript = [&](const fs::path& dir, const fs::path& program) {
    const fs::path script = dir / "x";
    std::ofstream(script) << "exec " << program.string() << "\n";
    EXPECT_EQ(::chown(script.c_str(), nobody, nogroup), 0);
    return script;
  };
  // A script of root's with the #! line `line` (and a body python runs, that runs `program`).
  const auto rootsScript = [&](const fs::path& dir, const std::string& line,
                               const fs::path& program = {}) {
    const fs::path script = dir / "svc.sh";
    std::ofstream(script) << line << "\n"
                          << "import os\nos.execv('" << program.string() << "', ['svc'])\n";
    EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
    return script;
  };
  struct Case {
    const char* what;
    // Makes the case in the folder `dir` (root's, as is the program in it): returns the named file
    // or folder and how it is named.
    std::function<std::string(const fs::path& dir, const fs::path& program, std::string& image)>
        make;
  };
  const std::vector<Case> cases = {
      {"the program is nobody's",
       [&](const fs::path&, const fs::path& program, std::string&) {
         EXPECT_EQ(::chown(program.c_str(), nobody, nogroup), 0);
         return program.string() + " (owned by uid 65534 (nobody))";
       }},
      {"its folder is nobody's",
       [&](const fs::path& dir, const fs::path&, std::string&) {
         EXPECT_EQ(::chown(dir.c_str(), nobody, nogroup), 0);
         return "the folder " + dir.string() + " (owned by uid 65534 (nobody))";
       }},
      {"a folder above is nobody's",
       [&](const fs::path& dir, const fs::path&, std::string&) {
         EXPECT_EQ(::chown(dir.parent_path().c_str(), nobody, nogroup), 0);
         return "the folder " + dir.parent_path().string() + " (owned by uid 65534 (nobody))";
       }},
      {"the program is writable by its group",
       [&](const fs::path&, const fs::path& program, std::string&) {
         EXPECT_EQ(::chown(program.c_str(), 0, nogroup), 0);
         EXPECT_EQ(::chmod(program.c_str(), 0775), 0);
         return program.string() + " (writable by group 65534)";
       }},
      {"its folder is writable by all",
       [&](const fs::path& dir, const fs::path&, std::string&) {
         EXPECT_EQ(::chmod(dir.c_str(), 0777), 0);
         return "the folder " + dir.string() + " (writable by every account)";
       }},
      {"the script's interpreter is nobody's",
       [&](const fs::path& dir, const fs::path& program, std::string& image) {
         const fs::path shell = dir / "sh";
         fs::copy_file("/bin/sh", shell);
         EXPECT_EQ(::chown(shell.c_str(), nobody, nogroup), 0);
         EXPECT_EQ(::chmod(shell.c_str(), 0755), 0);
         const fs::path script = dir / "svc.sh";
         std::ofstream(script) << "#!" << shell.string() << "\nexec " << program.string()
                               << " \"$@\"\n";
         EXPECT_EQ(::chmod(script.c_str(), 0755), 0);
         image = script.string();
         return shell.string() + " (owned by uid 65534 (nobody))";
       }},
      {"an interpreter's script is nobody's",
       [&](const fs::path& dir, const fs::path& program, std::string& image) {
         const fs::path script = nobodysScript(dir, program);
         image = "/bin/sh " + script.string();
         return script.string() + " (owned by uid 65534 (nobody))";
       }},
      {"python's script is nobody's",
       [&](const fs::path& dir, const fs::path& program, std::string& image) {
         const fs::path script = dir / "svc.py";
         std::ofstream(script) << "import os\nos.execv('" << program.string() << "', ['svc'])\n";
         EXPECT_EQ(::chown(script.c_str(), nobody, nogroup), 0);
         image = "/usr/bin/python3 " + script.string();
         return script.string() + " (owned by uid 65534 (nobody))";
       }},
      {"a root script's #! line runs nobody's script",
       [&](const fs::path& dir, const fs::path& program, std::string& image) {
         const fs::path script = nobodysScript(dir, program);
         image = rootsScript(dir, "#!/bin/sh " + script.string()).string();
         return script.string() + " (owned by uid 65534 (nobody))";
       }},
      {"a root script's #! line has env -S run nobody's script",
       [&](const fs::path& dir, const fs::path& program, std::string& image) {
         const fs::path script = nobodysScript(dir, program);
         image = rootsScript(dir, "#!/usr/bin/env -S /bin/sh " + script.string()).string();
         return script.string() + " (owned by uid 65534 (nobody))";
       }},
      {"a root script's #!/usr/bin/env looks python3 up on the service's PATH",
       [&](const fs::path& dir, const fs::path& program, std::string& image) {
         nobodysOnPath();
         image = rootsScript(dir, "#!/usr/bin/env python3", program).string();
         return onPathNamed;
       }},
      {"a root script's #!/usr/bin/env -S with a variable and an option before python3",
       [&](const fs::path& dir, const fs::path& program, std::string& image) {
         nobodysOnPath();
         image = rootsScript(dir, "#!/usr/bin/env -vS -u HOME LANG=C python3 -u", program).string();
         return onPathNamed;
       }},
      {"nice runs a name it looks up on the service's PATH, in nobody's folder",
       [&](const fs::path& dir, const fs::path& program, std::string& image) {
         nobodysOnPath();
         image = "/usr/bin/nice -n 1 " + onPathName(dir, program);
         return searchedNamed;
       }},
      {"a shell's -c text runs a name it looks up on the service's PATH, in nobody's folder",
       [&](const fs::path& dir, const fs::path& program, std::string& image) {
         nobodysOnPath();
         image = "/bin/sh -c \"exec " + onPathName(dir, program) + "\"";
         return searchedNamed;
       }},
      {"a root program runs with a PATH that holds nobody's folder",
       [&](const fs::path&, const fs::path&, std::string&) {
         nobodysOnPath();
         return searchedNamed;
       }},
      {"env runs nobody's program it finds on the service's PATH, after options and a variable",
       [&](const fs::path& dir, const fs::path& program, std::string& image) {
         const std::string name = "corvane-" + dir.parent_path().filename().string();
         fs::copy_file(program, onPath / name);
         EXPECT_EQ(::chown((onPath / name).c_str(), nobody, nogroup), 0);
         image = "/usr/bin/env -u HOME --chdir=/ LANG=C " + name;
         return (onPath / name).string() + " (owned by uid 65534 (nobody))";
       }},
      {"a file the arguments name is missing in a folder all may add to",
       [&](const fs::path& dir, const fs::path& program, std::string& image) {
         const fs::path open = dir.parent_path() / "open";
         fs::create_directory(open);
         fs::permissions(open, fs::perms(01777));
         image = "/bin/sh -c \"exec " + program.string() + "\" " + (open / "settings").string();
         return (open / "settings").string() +
                " (does not exist, and another account may add it: the folder " + open.string() +
                " is writable by every account)";
       }},
      {"its root folder's ACL lets nobody write",
       [&](const fs::path& dir, const fs::path&, std::string&) {
         grantByAcl(dir.string(), nobody, 7);
         return "the folder " + dir.string() + " (writable by uid 65534 (nobody) through its ACL)";
       }},
      {"the root program's ACL lets nobody write",
       [&](const fs::path&, const fs::path& program, std::string&) {
         grantByAcl(program.string(), nobody, 7);
         return program.string() + " (writable by uid 65534 (nobody) through its ACL)";
       }},
      {"an ACL whose mask takes nobody's write away",
       [&](const fs::path& dir, const fs::path& program, std::string&) {
         grantByAcl(dir.string(), nobody, 5);
         grantByAcl(program.string(), nobody, 5);
         return "";
       }},
      {"the program is writable by root's group alone",
       [&](const fs::path&, const fs::path& program, std::string&) {
         EXPECT_EQ(::chmod(program.c_str(), 0775), 0);
         return "";
       }},
      {"all is root's", [&](const fs::path&, const fs::path&, std::string&) { return ""; }},
  };
  const platform::services::ManagerPaths paths(root_.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string name = "Replaceable" + std::to_string(i);
    const fs::path dir = root_.path() / "programs" / std::to_string(i) / "bin";
    fs::create_directories(dir);
    const fs::path program = dir / "svc";
    fs::copy_file(NOTIFY_TEST_SERVICE_PATH, program);
    std::string image = program.string();
    ASSERT_EQ(::chown(onPath.c_str(), 0, 0), 0);
    const std::string named = cases[i].make(dir, program, image);
    auto created = cvsvc({"create", name, "--binpath", image});
    ASSERT_EQ(created.exitCode, 0) << created.output;
    auto started = cvsvc({"start", name});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    auto query = cvsvc({"query", name});
    ASSERT_EQ(query.exitCode, 0) << query.output;
    // The line of the manager's log at this start.
    const std::string log = testsupport::readFile(paths.log);
    const std::size_t at = log.find("service " + name + ": " + warned);
    const std::string logLine =
        at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    for (const auto& [where, text] :
         {std::pair{"create", created.output}, std::pair{"start", started.output},
          std::pair{"query", query.output}, std::pair{"the manager's log", logLine}}) {
      SCOPED_TRACE(where);
      if (named.empty()) {
        EXPECT_EQ(text.find(warned), std::string::npos) << text;
      } else {
        EXPECT_NE(text.find(warned), std::string::npos) << text;
        EXPECT_NE(text.find(named), std::string::npos) << named << "\nin: " << text;
      }
    }
    EXPECT_EQ(cvsvc({"stop", name}).exitCode, 0);
  }
}

// A command line whose program path holds a blank outside quotes, below a folder any account may
// add names to, is refused at create, at a change and at start, with the quoted form to give;
// once nobody has put a program at its first word, too, and that program never runs. Quoted, the
// service runs its own program.
TEST_F(CvsvcTest, AnUnquotedProgramPathWithABlankIsRefusedWithItsQuotedForm) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another account needs root";
  namespace fs = std::filesystem;
  const fs::path open = root_.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(01777));
  const fs::path folder = open / "Corvane Tools" / "lib";
  fs::create_directories(folder);
  const fs::path program = folder / "svc";
  fs::copy_file(NOTIFY_TEST_SERVICE_PATH, program);
  const std::string unquoted = program.string() + " --status mine";
  const std::string quoted =
      platform::services::quotedImagePath(program.string()) + " --status mine";
  const std::string toGive = "--binpath " + platform::shellQuoted(quoted);
  const fs::path firstWord = open / "Corvane";
  const fs::path ran = root_.path() / "planted-ran";
  const std::string missing = firstWord.string() + " of the command line does not exist, but ";
  const std::string nobodys = firstWord.string() +
                              " of the command line is one another account may change (" +
                              firstWord.string() + " (owned by uid 65534 (nobody)))";
  const auto setImagePath = [&](const std::string& image) {
    ASSERT_EQ(cvsvc({"shutdown"}).exitCode, 0);
    auto set = testsupport::runProgram({CVREG_PATH, "set",
                                        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Blank",
                                        "ImagePath", "REG_EXPAND_SZ", image});
    ASSERT_EQ(set.exitCode, 0) << set.output;
  };
  struct Step {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> said;
  };
  const std::vector<Step> steps = {
      {"create unquoted",
       nullptr,
       {"create", "Blank", "--binpath", unquoted},
       1,
       {missing, toGive}},
      {"create quoted", nullptr, {"create", "Blank", "--binpath", quoted}, 0, {"Created service"}},
      {"a change to unquoted", nullptr, {"config", "Blank", "--binpath", unquoted}, 1, {missing}},
      {"start quoted", nullptr, {"start", "Blank"}, 0, {"State: 4 Running", "\"mine\""}},
      {"stop", nullptr, {"stop", "Blank"}, 0, {"State: 1 Stopped"}},
      {"start as an earlier install registered it",
       [&] { setImagePath(unquoted); },
       {"start", "Blank"},
       1,
       {missing, toGive}},
      {"query as an earlier install registered it",
       nullptr,
       {"query", "Blank"},
       0,
       {firstWord.string() + " (does not exist, and another account may add it: the folder " +
        open.string() + " is writable by every account)"}},
      {"start once nobody put a program there",
       [&] {
         std::ofstream(firstWord) << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
         ASSERT_EQ(::chown(firstWord.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(firstWord.c_str(), 0755), 0);
       },
       {"start", "Blank"},
       1,
       {nobodys, toGive}},
      {"start quoted beside nobody's program",
       [&] { setImagePath(quoted); },
       {"start", "Blank"},
       0,
       {"State: 4 Running", "\"mine\""}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before();
    auto result = cvsvc(step.args);
    EXPECT_EQ(result.exitCode, step.exitCode) << result.output;
    for (const std::string& said : step.said) {
      EXPECT_NE(result.output.find(said), std::string::npos) << said << "\nin: " << result.output;
    }
    EXPECT_FALSE(fs::exists(ran)) << "nobody's program ran";
  }
  EXPECT_EQ(cvsvc({"stop", "Blank"}).exitCode, 0);
}

// Reading a state starts no manager, whoever reads: `cvsvc query`, `cvsvc list` and the command
// the heartbeat's agent check runs over SSH answer from the service database while none runs.
TEST_F(CvsvcTest, ReadingAStateStartsNoManager) {
  ASSERT_EQ(cvsvc({"create", "Agent", "--binpath", NOTIFY_TEST_SERVICE_PATH}).exitCode, 0);
  ASSERT_EQ(cvsvc({"shutdown"}).exitCode, 0);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const testsupport::ManagerTripwire tripwire;
  const testsupport::ReachableCopy tool(kCvsvc);
  const std::string agentCommand = platform::services::RemoteServiceProbe::boundedCommand(
      platform::services::RemoteServiceProbe::stateCommand("Agent"), 20s);
  struct Case {
    const char* what;
    std::vector<std::string> command;
    int exitCode;
    std::string said;
  };
  std::vector<Case> cases = {
      {"query", {tool.str(), "query", "Agent"}, 0, "State: 1 Stopped"},
      {"query of no service", {tool.str(), "query", "Nothing"}, 1, "(code 1060)"},
      {"list", {tool.str(), "list"}, 0, "\nAgent\tStopped\t0\tLocalSystem\t"},
      {"the agent check's command",
       {"/bin/sh", "-c", "PATH=" + tool.path().parent_path().string() + ":$PATH " + agentCommand},
       0,
       "State: 1 Stopped"},
  };
  for (bool asNobody : {false, true}) {
    if (asNobody && ::geteuid() != 0) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (asNobody ? " as nobody" : " as this user"));
      std::vector<std::string> command = c.command;
      if (asNobody) {
        command.insert(command.begin(),
                       {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
      }
      auto result = testsupport::ChildProcess::run(command);
      EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
      EXPECT_NE((result.out + result.err).find(c.said), std::string::npos)
          << result.out << result.err;
    }
  }
  EXPECT_FALSE(tripwire.isTripped()) << "a state query tried to start a manager";
  EXPECT_FALSE(hasManager());
}

// A command whose answer is in the service database starts no manager while none runs: one on a
// service that does not exist, a stop of a stopped one, a start the database refuses, and the
// changes (made under the manager's lock). cvsvc has no pause: that is a usage error, and starts
// none either.
// The boot step with no service to start starts no manager: on a fresh root, which it leaves as
// it was, and on one whose services start on demand or are disabled. With one to start, it starts
// the manager and the service.
TEST_F(CvsvcTest, TheBootStepStartsNoManagerForNothingToStart) {
  const auto boot = [&] {
    return testsupport::runProgram({kCvsvcd, "--root", root_.str(), "--start-automatic"}, 120s);
  };
  {
    const testsupport::ManagerTripwire tripwire;
    auto fresh = boot();
    EXPECT_EQ(fresh.exitCode, 0) << fresh.output;
    EXPECT_TRUE(std::filesystem::is_empty(root_.path())) << "the boot step wrote in a fresh root";
    ASSERT_EQ(cvsvc({"create", "Manual", "--binpath", NOTIFY_TEST_SERVICE_PATH}).exitCode, 0);
    ASSERT_EQ(cvsvc({"create", "Off", "--binpath", NOTIFY_TEST_SERVICE_PATH, "--start", "disabled"})
                  .exitCode,
              0);
    auto none = boot();
    EXPECT_EQ(none.exitCode, 0) << none.output;
    EXPECT_FALSE(tripwire.isTripped()) << "the boot step tried to start a manager";
    EXPECT_FALSE(hasManager());
  }
  ASSERT_EQ(
      cvsvc({"create", "Auto", "--binpath", NOTIFY_TEST_SERVICE_PATH, "--start", "auto"}).exitCode,
      0);
  auto one = boot();
  EXPECT_EQ(one.exitCode, 0) << one.output;
  EXPECT_EQ(field(cvsvc({"query", "Auto"}).output, "State"), "4 Running");
}

TEST_F(CvsvcTest, CommandsTheDatabaseAnswersStartNoManager) {
  ASSERT_EQ(cvsvc({"create", "Stopped", "--binpath", NOTIFY_TEST_SERVICE_PATH}).exitCode, 0);
  ASSERT_EQ(cvsvc({"create", "Off", "--binpath", NOTIFY_TEST_SERVICE_PATH, "--start", "disabled"})
                .exitCode,
            0);
  ASSERT_EQ(cvsvc({"shutdown"}).exitCode, 0);
  const testsupport::ManagerTripwire tripwire;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"stop", "Nope"}, 1, "(code 1060)"},
      {{"stop", "Stopped"}, 1, "\"Stopped\" is not running (no service manager runs) (code 1062)"},
      {{"stop", "Stopped", "--no-wait"}, 1, "(code 1062)"},
      {{"config", "Nope", "--description", "none"}, 1, "(code 1060)"},
      {{"config", "Stopped", "--description", "changed"}, 0, "Changed service Stopped"},
      {{"pause", "Nope"}, 2, "unknown command \"pause\""},
      {{"pause", "Stopped"}, 2, "unknown command \"pause\""},
      {{"start", "Nope"}, 1, "(code 1060)"},
      {{"start", "Off"}, 1, "\"Off\" is disabled (its start type)"},
      {{"restart", "Nope"}, 1, "(code 1060)"},
      {{"create", "Stopped", "--binpath", NOTIFY_TEST_SERVICE_PATH}, 1, "(code 1073)"},
      {{"create", "New", "--binpath", "relative/program"}, 1, "(code 161)"},
      {{"create", "New", "--binpath", NOTIFY_TEST_SERVICE_PATH}, 0, "Created service New"},
      {{"delete", "Nope"}, 1, "(code 1060)"},
      {{"delete", "Stopped"}, 0, "Deleted service Stopped"},
      {{"query", "Stopped"}, 1, "(code 1060)"},
      {{"delete", "Stopped"}, 1, "(code 1060)"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    auto result = cvsvc(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_NE(result.output.find(c.said), std::string::npos) << result.output;
    EXPECT_FALSE(hasManager()) << "a manager serves the root after it";
  }
  auto changed = cvsvc({"query", "New"});
  EXPECT_EQ(field(changed.output, "State"), "1 Stopped") << changed.output;
  EXPECT_FALSE(tripwire.isTripped()) << "a command tried to start a manager";

  // Another account is refused a change as the manager refuses it, and asks for no manager.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const testsupport::ReachableCopy tool(kCvsvc);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"delete", "New"}, {"config", "New", "--description", "mine"}}) {
    std::vector<std::string> command = {
        "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
        "--",      tool.str(),       "--root",          root_.str()};
    command.insert(command.end(), args.begin(), args.end());
    SCOPED_TRACE(args.front() + " as nobody");
    auto result = testsupport::ChildProcess::run(command);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("uid 65534 may not change the services of " + root_.str()),
              std::string::npos)
        << result.err;
  }
  EXPECT_EQ(field(cvsvc({"query", "New"}).output, "Name"), "New");
  EXPECT_FALSE(tripwire.isTripped()) << "another account's change tried to start a manager";
  EXPECT_FALSE(hasManager());
}

TEST_F(CvsvcTest, FailedStartGivesOneReasonAndOneCode) {
  auto created = cvsvc({"create", "Quits", "--binpath", "/bin/false"});
  ASSERT_EQ(created.exitCode, 0) << created.output;
  auto started = cvsvc({"start", "Quits"});
  EXPECT_EQ(started.exitCode, 1) << started.output;
  EXPECT_NE(started.output.find("ended with exit status 1"), std::string::npos) << started.output;
  // The code of its end, as cvsvc query shows it.
  EXPECT_NE(started.output.find("(code 1066)"), std::string::npos) << started.output;
  EXPECT_EQ(started.output.find("1062"), std::string::npos) << started.output;
  EXPECT_EQ(started.output.find("code", started.output.find("code") + 1), std::string::npos)
      << "more than one code: " << started.output;
}

// query shows whether root marked the service as one that reads the protected keys, and why a
// value of that name that is no REG_DWORD marks nothing; a config that gives the service another
// program or account says that the mark stands and how to remove it, and that command works.
TEST_F(CvsvcTest, TheProtectedKeysMarkIsShownAndAChangeOfProgramOrAccountSaysItStands) {
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Marked";
  auto cvreg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {CVREG_PATH, "--root", root_.str()});
    auto result = testsupport::runProgram(args);
    EXPECT_EQ(result.exitCode, 0) << result.output;
  };
  ASSERT_EQ(cvsvc({"create", "Marked", "--binpath", NOTIFY_TEST_SERVICE_PATH}).exitCode, 0);
  struct Mark {
    std::vector<std::string> set;  // the cvreg command that writes it, none: no mark
    std::string shown;
  };
  const std::vector<Mark> marks = {
      {{}, "no"},
      {{"set", key, "ReadsProtectedKeys", "REG_SZ", "1"},
       "no: its ReadsProtectedKeys is REG_SZ, which marks nothing; only REG_DWORD 1 does (as root: "
       "cvreg set '" +
           key + "' ReadsProtectedKeys REG_DWORD 1)"},
      {{"set", key, "ReadsProtectedKeys", "REG_DWORD", "1"},
       "yes (ReadsProtectedKeys REG_DWORD 1)"},
  };
  for (const Mark& mark : marks) {
    if (!mark.set.empty()) cvreg(mark.set);
    // The manager's answer, and the service database's once none runs.
    for (const bool isManagerRunning : {true, false}) {
      SCOPED_TRACE(mark.shown + (isManagerRunning ? ", a manager runs" : ", none runs"));
      if (!isManagerRunning) {
        ASSERT_EQ(cvsvc({"shutdown"}).exitCode, 0);
      }
      auto shown = cvsvc({"query", "Marked"});
      EXPECT_EQ(shown.exitCode, 0) << shown.output;
      EXPECT_EQ(field(shown.output, "Reads protected keys"), mark.shown) << shown.output;
    }
  }

  struct Change {
    std::vector<std::string> args;
    bool saysTheMarkStands;
  };
  const std::string stands = "Its mark ReadsProtectedKeys stands: the new ";
  const std::string removal = "remove it: cvreg delete-value '" + key + "' ReadsProtectedKeys\n";
  const std::vector<Change> changes = {
      {{"--binpath", std::string(NOTIFY_TEST_SERVICE_PATH) + " --no-ready"}, true},
      {{"--account", "nobody"}, true},
      {{"--display", "Marked service"}, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.args.front());
    std::vector<std::string> args = {"config", "Marked"};
    args.insert(args.end(), change.args.begin(), change.args.end());
    auto changed = cvsvc(args);
    EXPECT_EQ(changed.exitCode, 0) << changed.output;
    EXPECT_EQ(changed.output.rfind("Changed service Marked\n", 0), 0u) << changed.output;
    EXPECT_EQ(changed.output.find(stands) != std::string::npos, change.saysTheMarkStands)
        << changed.output;
    EXPECT_EQ(changed.output.find(removal) != std::string::npos, change.saysTheMarkStands)
        << changed.output;
  }
  // The removal it names removes it.
  cvreg({"delete-value", key, "ReadsProtectedKeys"});
  EXPECT_EQ(field(cvsvc({"query", "Marked"}).output, "Reads protected keys"), "no");
  auto changed = cvsvc({"config", "Marked", "--account", "LocalSystem"});
  EXPECT_EQ(changed.output, "Changed service Marked\n");
}

// A start refused for the service's account says what root changes: the right it lacks names
// cvaccount grant, and a program the account cannot reach names the folder it cannot search or
// the program it may not run, and the step of the account's set-up that was left out.
TEST_F(CvsvcTest, AStartRefusedForItsAccountNamesWhatToChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a service under another account needs root";
  const std::filesystem::path open = root_.path() / "open";
  std::filesystem::create_directory(open);
  const std::filesystem::path program = open / "notify_test_service";
  std::filesystem::copy_file(NOTIFY_TEST_SERVICE_PATH, program);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(
      cvsvc({"create", "Closed", "--binpath", program.string(), "--account", "nobody"}).exitCode,
      0);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  auto unGranted = cvsvc({"start", "Closed"});
  EXPECT_EQ(unGranted.exitCode, 1) << unGranted.output;
  EXPECT_NE(unGranted.output.find("has not been granted SeServiceLogonRight; grant it as root "
                                  "with cvaccount grant nobody (code 1069)"),
            std::string::npos)
      << unGranted.output;
  // A query says the same of its account until the right is granted.
  const std::string refusedLine =
      "\nAccount refused: service \"Closed\" runs as nobody, whose account has not been granted "
      "SeServiceLogonRight; grant it as root with cvaccount grant nobody (code 1069)\n";
  EXPECT_NE(cvsvc({"query", "Closed"}).output.find(refusedLine), std::string::npos);
  auto granted = testsupport::runProgram({kCvaccount, "--root", root_.str(), "grant", "nobody"});
  ASSERT_EQ(granted.exitCode, 0) << granted.output;
  EXPECT_EQ(cvsvc({"query", "Closed"}).output.find("Account refused"), std::string::npos);

  testsupport::TempDir elsewhere("corvane-build");  // a build tree only its owner enters
  const std::filesystem::path outside = elsewhere.path() / "notify_test_service";
  std::filesystem::copy_file(NOTIFY_TEST_SERVICE_PATH, outside);
  const std::string root = root_.str();
  const std::filesystem::path theirs = root_.path() / "theirs";
  const std::filesystem::path rootsOwn = root_.path() / "roots-own";
  const std::filesystem::path blank = root_.path() / "two words";
  std::filesystem::create_directory(blank);
  std::filesystem::copy_file(NOTIFY_TEST_SERVICE_PATH, blank / "notify_test_service");
  std::filesystem::create_directory(theirs);
  std::filesystem::create_directory(rootsOwn);
  std::filesystem::copy_file(NOTIFY_TEST_SERVICE_PATH, rootsOwn / "program");
  std::ofstream(rootsOwn / "secret") << "root's\n";
  ASSERT_EQ(::chmod(rootsOwn.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((rootsOwn / "secret").c_str(), 0600), 0);
  std::filesystem::create_directory_symlink(rootsOwn, theirs / "folder");
  std::filesystem::create_symlink(rootsOwn / "secret", theirs / "program");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::function<void()> leaveOut;  // undone by the next case's
    std::filesystem::path program;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"the machine root's mode", [&] { ASSERT_EQ(::chmod(root_.path().c_str(), 0700), 0); },
       program,
       "; the folder " + root +
           " on the program's path cannot be searched by uid 65534 (owner 0, group 0, mode 0700); "
           "the machine root must be searchable by the account (0755): chmod 755 " +
           root + " (code 5)"},
      {"a folder's mode below it",
       [&] {
         ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
         ASSERT_EQ(::chmod(open.c_str(), 0700), 0);
       },
       program,
       "; the folder " + open.string() +
           " on the program's path cannot be searched by uid 65534 (owner 0, group 0, mode "
           "0700); the folders below the machine root must be searchable by the account (0755) "
           "down to the program: chmod 755 " +
           open.string() + " (code 5)"},
      {"the program's mode",
       [&] {
         ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
         ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
       },
       program,
       "; the program " + program.string() +
           " cannot be run by uid 65534 (owner 0, group 0, mode 0700); the program must be one "
           "the account may run: chmod 755 " +
           program.string() + " (code 5)"},
      // Quoted, as root pastes it: the name is the account's choosing.
      {"a folder whose name holds a blank",
       [&] {
         ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
         ASSERT_EQ(::chmod(blank.c_str(), 0700), 0);
       },
       blank / "notify_test_service",
       "; the folder " + platform::shellQuoted(blank.string()) +
           " on the program's path cannot be searched by uid 65534 (owner 0, group 0, mode "
           "0700); the folders below the machine root must be searchable by the account (0755) "
           "down to the program: chmod 755 " +
           platform::shellQuoted(blank.string()) + " (code 5)"},
      {"the program's copy", [&] { ASSERT_EQ(::chmod(blank.c_str(), 0755), 0); }, outside,
       "; the folder " + elsewhere.str() +
           " on the program's path cannot be searched by uid 65534 (owner 0, group 0, mode "
           "0700); the program must be one the account may run: an installed one, or a copy "
           "below the machine root " +
           root + " in folders it may search (0755) (code 5)"},
      // The account's links to root's own folder and file: a chmod root is told to run would
      // open those.
      {"a link of the account's to a folder of root's", [] {}, theirs / "folder" / "program",
       "; the folder " + (theirs / "folder").string() +
           " on the program's path cannot be searched by uid 65534 (owner 0, group 0, mode "
           "0700); the folders below the machine root must be searchable by the account (0755) "
           "down to the program; no chmod is given for " +
           (theirs / "folder").string() +
           ": it is a link, or lies in a folder another account than root may change (code 5)"},
      {"a link of the account's to a file of root's", [] {}, theirs / "program",
       "; the program " + (theirs / "program").string() +
           " cannot be run by uid 65534 (owner 0, group 0, mode 0600); the program must be one "
           "the account may run; no chmod is given for " +
           (theirs / "program").string() +
           ": it is a link, or lies in a folder another account than root may change (code 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.leaveOut();
    ASSERT_EQ(cvsvc({"config", "Closed", "--binpath",
                     platform::services::quotedImagePath(c.program.string())})
                  .exitCode,
              0);
    auto refused = cvsvc({"start", "Closed"});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find(c.said), std::string::npos) << refused.output;
  }
  // With every step taken, the same service starts.
  ASSERT_EQ(cvsvc({"config", "Closed", "--binpath", program.string()}).exitCode, 0);
  auto started = cvsvc({"start", "Closed"});
  EXPECT_EQ(started.exitCode, 0) << started.output;
  EXPECT_EQ(cvsvc({"stop", "Closed"}).exitCode, 0);
}

// A start refused before any process ran is the service's last outcome until its next start,
// whether cvsvc start or the boot step tried it: cvsvc query gives its code and reason (and no
// end of a run or output file of one), also once no manager runs; the manager's log has it, and
// the boot step's event 7000 too.
TEST_F(CvsvcTest, ARefusedStartSaysWhyAfterwardsUntilTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a service under another account needs root";
  const std::string root = root_.str();
  const std::filesystem::path folder = root_.path() / "corvane";
  const std::filesystem::path program = folder / "notify_test_service";
  const std::filesystem::path noProgram = folder / "notes.txt";
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(NOTIFY_TEST_SERVICE_PATH, program);
  std::ofstream(noProgram) << "no program\n";
  auto setMode = [](const std::filesystem::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  for (const auto& path : {root_.path(), folder, program, noProgram}) setMode(path, 0755);
  auto cvaccount = [&](const char* command) {
    auto done = testsupport::runProgram({kCvaccount, "--root", root, command, "nobody"});
    ASSERT_EQ(done.exitCode, 0) << done.output;
  };
  struct Case {
    const char* what;
    const char* account;
    std::filesystem::path program;
    std::function<void()> leaveOut;
    std::function<void()> mend;  // with the program set back to `program`
    std::string code;
    std::string reason;  // part of the "Start refused:" line
  };
  const std::vector<Case> cases = {
      {"a program that is not executable", "LocalSystem", program, [&] { setMode(program, 0644); },
       [&] { setMode(program, 0755); }, "5",
       "the program " + program.string() +
           " cannot be run by uid 0 (owner 0, group 0, mode 0644); the program must be one the "
           "account may run: chmod 755 " +
           program.string()},
      {"a file that is no program", "LocalSystem", noProgram, [] {}, [] {}, "193",
       "(" + noProgram.string() + " as root): Exec format error"},
      {"an account not granted", "nobody", program, [&] { cvaccount("revoke"); },
       [&] { cvaccount("grant"); }, "1069",
       "runs as nobody, whose account has not been granted SeServiceLogonRight; grant it as root "
       "with cvaccount grant nobody"},
      {"a root that cannot be searched", "nobody", program,
       [&] {
         cvaccount("grant");
         setMode(root_.path(), 0700);
       },
       [&] { setMode(root_.path(), 0755); }, "5",
       "the machine root must be searchable by the account (0755): chmod 755 " + root},
  };
  const platform::services::ManagerPaths paths(root_.path());
  int serial = 0;
  for (const Case& c : cases) {
    for (const bool isAtBoot : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (isAtBoot ? ", at boot" : ", by cvsvc start"));
      const std::string name = "Refused" + std::to_string(++serial);
      auto created = cvsvc({"create", name, "--binpath", c.program.string(), "--account", c.account,
                            "--start", "auto"});
      ASSERT_EQ(created.exitCode, 0) << created.output;
      c.leaveOut();
      if (isAtBoot) {
        auto boot = testsupport::runProgram({kCvsvcd, "--root", root, "--start-automatic"}, 120s);
        EXPECT_EQ(boot.exitCode, 1) << boot.output;
        EXPECT_NE(boot.output.find(name + " failed to start: "), std::string::npos) << boot.output;
        auto events =
            testsupport::runProgram({"/usr/bin/env", "CORVANE_ROOT=" + root, CVEVENTLOG_PATH,
                                     "--no-pager", "--log", "System", "--id", "7000"});
        EXPECT_NE(events.output.find("The " + name + " service failed to start"), std::string::npos)
            << events.output;
        EXPECT_NE(events.output.find(c.reason), std::string::npos) << events.output;
      } else {
        auto started = cvsvc({"start", name});
        EXPECT_EQ(started.exitCode, 1) << started.output;
        EXPECT_NE(started.output.find(c.reason), std::string::npos) << started.output;
      }
      // Asked of the manager that refused it, and of the service database once none runs.
      for (const bool isManagerRunning : {true, false}) {
        SCOPED_TRACE(isManagerRunning ? "a manager runs" : "none runs");
        if (!isManagerRunning) {
          ASSERT_EQ(cvsvc({"shutdown"}).exitCode, 0);
        }
        auto query = cvsvc({"query", name});
        ASSERT_EQ(query.exitCode, 0) << query.output;
        EXPECT_EQ(field(query.output, "State"), "1 Stopped") << query.output;
        EXPECT_EQ(field(query.output, "Exit code"), c.code) << query.output;
        EXPECT_NE(field(query.output, "Start refused").find(c.reason), std::string::npos)
            << query.output;
        // No program ran: nothing ended, and it wrote nothing.
        EXPECT_EQ(field(query.output, "Ended"), "") << query.output;
        EXPECT_EQ(field(query.output, "Output"), "") << query.output;
      }
      const std::string log = testsupport::readFile(paths.log);
      const auto logged = log.find("could not start " + name + ": ");
      ASSERT_NE(logged, std::string::npos) << log;
      const std::string line = log.substr(logged, log.find('\n', logged) - logged);
      EXPECT_NE(line.find(c.reason), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with("(code " + c.code + ")")) << line;

      // The next start is the next outcome.
      c.mend();
      ASSERT_EQ(cvsvc({"config", name, "--binpath", program.string()}).exitCode, 0);
      auto started = cvsvc({"start", name});
      EXPECT_EQ(started.exitCode, 0) << started.output;
      auto running = cvsvc({"query", name});
      EXPECT_EQ(field(running.output, "State"), "4 Running") << running.output;
      EXPECT_EQ(field(running.output, "Exit code"), "0") << running.output;
      EXPECT_EQ(field(running.output, "Start refused"), "") << running.output;
      EXPECT_EQ(cvsvc({"stop", name}).exitCode, 0);
      EXPECT_EQ(cvsvc({"delete", name}).exitCode, 0);
    }
  }
}

// shutdown says that a manager ended only when one ran.
TEST_F(CvsvcTest, ShutdownSaysWhetherAManagerRan) {
  auto none = cvsvc({"shutdown"});
  EXPECT_EQ(none.exitCode, 0) << none.output;
  EXPECT_EQ(none.output, "No service manager runs for " + root_.str() + "\n");
  // A start needs one (the service database answers reads and changes while none runs).
  ASSERT_EQ(cvsvc({"create", "Any", "--binpath", NOTIFY_TEST_SERVICE_PATH}).exitCode, 0);
  EXPECT_EQ(cvsvc({"shutdown"}).output, "No service manager runs for " + root_.str() + "\n");
  ASSERT_EQ(cvsvc({"start", "Any"}).exitCode, 0);
  auto ended = cvsvc({"shutdown"});
  EXPECT_EQ(ended.exitCode, 0) << ended.output;
  EXPECT_EQ(ended.output, "The service manager has ended\n");
}

// The manager named by a path relative to the caller's folder is the one started, though it
// runs in "/".
TEST_F(CvsvcTest, AManagerNamedByARelativePathStarts) {
  if (!platform::testSettingsBuilt()) GTEST_SKIP() << "needs the tests' build (CORVANE_CVSVCD)";
  ASSERT_EQ(cvsvc({"create", "Relative", "--binpath", NOTIFY_TEST_SERVICE_PATH}).exitCode, 0);
  // A start needs a manager, which the client starts by the path it was given.
  const std::filesystem::path manager = kCvsvcd;
  auto started = testsupport::runProgram({"/usr/bin/env", "-C", manager.parent_path().string(),
                                          "CORVANE_CVSVCD=./cvsvcd", kCvsvc, "--root", root_.str(),
                                          "start", "Relative"});
  EXPECT_EQ(started.exitCode, 0) << started.output;
  EXPECT_TRUE(hasManager()) << started.output;
}

// A status tells what a service is doing: once it has stopped cleanly, what it said while it ran
// is no longer shown, while what it said as it stopped, or before an end that was not clean, is.
TEST_F(CvsvcTest, AStatusSentWhileRunningIsNotShownAfterACleanStop) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* shown;  // the Status line after the stop; "" for none
  };
  const Case cases[] = {
      {"Silent", "--status working --silent-stop", ""},
      {"Says", "--status working", "stopping"},
      {"Fails", "--status working --silent-stop --exit-code 3", "working"},
  };
  // The status shown, without its quotes; "" for none.
  const auto statusIn = [](const std::string& output) {
    const std::string quoted = field(output, "Status (from the service)");
    return quoted.size() < 2 ? quoted : quoted.substr(1, quoted.size() - 2);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = std::string(NOTIFY_TEST_SERVICE_PATH) + " " + c.arguments;
    ASSERT_EQ(cvsvc({"create", c.name, "--binpath", program}).exitCode, 0);
    auto started = cvsvc({"start", c.name});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    EXPECT_EQ(statusIn(started.output), "working") << started.output;
    auto stopped = cvsvc({"stop", c.name});
    EXPECT_EQ(statusIn(stopped.output), c.shown) << stopped.output;
    EXPECT_EQ(statusIn(cvsvc({"query", c.name}).output), c.shown);
    // Also as the service database tells it with no manager running.
    ASSERT_EQ(cvsvc({"shutdown"}).exitCode, 0);
    EXPECT_EQ(statusIn(cvsvc({"query", c.name}).output), c.shown);
  }
}

// A running service is only marked by delete; the tool says so rather than that it is gone.
TEST_F(CvsvcTest, DeletingARunningServiceSaysWhenItGoes) {
  ASSERT_EQ(cvsvc({"create", "Lingers", "--binpath", NOTIFY_TEST_SERVICE_PATH}).exitCode, 0);
  auto started = cvsvc({"start", "Lingers"});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  auto marked = cvsvc({"delete", "Lingers"});
  EXPECT_EQ(marked.exitCode, 0) << marked.output;
  EXPECT_EQ(marked.output,
            "Marked service Lingers for deletion: it is removed once its process has ended; "
            "\"cvsvc stop Lingers\" ends it now\n");
  EXPECT_NE(cvsvc({"list"}).output.find("\nLingers\t"), std::string::npos);
  (void)cvsvc({"stop", "Lingers", "--no-wait"});  // the service goes with its process
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return cvsvc({"list"}).output.find("Lingers") == std::string::npos; }, 30s));

  // A stop that waits sees the service go with its process, and that is a stop that succeeded.
  ASSERT_EQ(cvsvc({"create", "Lingers", "--binpath", NOTIFY_TEST_SERVICE_PATH}).exitCode, 0);
  ASSERT_EQ(cvsvc({"start", "Lingers"}).exitCode, 0);
  ASSERT_EQ(cvsvc({"delete", "Lingers"}).exitCode, 0);
  auto stopped = cvsvc({"stop", "Lingers"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  EXPECT_EQ(stopped.output, "Service Lingers stopped and removed, as it was marked for deletion\n");
}

// Another account finds no manager for root's machine root and cannot start one: it learns who
// can, not only that a folder was refused.
TEST_F(CvsvcTest, AnAccountThatCannotStartTheManagerLearnsThatRootMust) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the tool as another user needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const testsupport::ReachableCopy tool(kCvsvc);
  const testsupport::ReachableCopy manager(kCvsvcd);
  // A service that exists: a start of one that does not is answered without a manager.
  ASSERT_EQ(cvsvc({"create", "Anything", "--binpath", NOTIFY_TEST_SERVICE_PATH}).exitCode, 0);
  auto listed = testsupport::ChildProcess::run(
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", tool.str(), "--root",
       root_.str(), "start", "Anything"},
      {"CORVANE_CVSVCD=" + manager.str()});
  EXPECT_EQ(listed.exitCode, 1) << listed.out << listed.err;
  EXPECT_NE(listed.err.find("(code 5). No service manager runs for this machine root, and root "
                            "must start it: run a cvsvc command as root once, or start the "
                            "cvsvcd unit (code 1054)"),
            std::string::npos)
      << listed.err;
}

TEST_F(CvsvcTest, UnitsManagerStaysIdleAndLeavesTheTimeToTheJournal) {
  // As the unit runs it: systemd sets INVOCATION_ID and stamps each line itself.
  testsupport::RunningProgram manager({"/usr/bin/env", "INVOCATION_ID=5e1f0c0ffee", kCvsvcd,
                                       "--root", root_.str(), "--foreground", "--stay",
                                       "--idle-seconds", "1"});
  ASSERT_TRUE(manager.waitForOutput("serving ")) << manager.output();
  auto listed = cvsvc({"list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  // Idle for several times its idle time, it still serves: a client never starts another.
  EXPECT_FALSE(manager.waitForOutput("idle; ending", std::chrono::seconds(4)));
  auto ended = cvsvc({"shutdown"});
  ASSERT_EQ(ended.exitCode, 0) << ended.output;
  auto result = manager.wait(std::chrono::seconds(30));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::istringstream lines(result.output);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_EQ(line.rfind("cvsvcd[", 0), 0u) << "a line with a time of its own: " << line;
  }
  EXPECT_GE(count, 2u) << result.output;
}

}  // namespace
