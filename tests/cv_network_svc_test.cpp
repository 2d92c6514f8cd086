// cv_network_svc as an operator runs it in a console: a fresh CORVANE_ROOT, the configuration
// changed with cvreg while it runs, stopped with Ctrl+C.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/tests/loopback_socket.h"
#include "testsupport/child_process.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

namespace fs = std::filesystem;
using testsupport::countOf;
using namespace std::chrono_literals;

// Both program paths are fixed at compile time through macros, so the tests start these exact
// binaries and do not depend on what PATH finds.
const std::string kService = CV_NETWORK_SVC_PATH;
const std::string kCvreg = CVREG_PATH;
constexpr char kProduct[] = "HKLM\\Software\\brellix\\Corvane";
constexpr char kSyslog[] = "HKLM\\Software\\brellix\\Corvane\\syslog";

// Reads the program's output until `text` has appeared `times` times or the time is up.
bool waitForLines(testsupport::RunningProgram& program, const std::string& text, std::size_t times,
                  std::chrono::milliseconds timeout = 30s) {
  // The steady clock keeps the limit right even if the system time is set while a test waits.
  // Because the limit is checked between pauses, a wait can overrun it by about one pause of 200
  // ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count covers the whole output since the program started, not what is new since the last
  // call. A test that waits for a second occurrence must therefore ask for 2, not for 1 again.
  while (countOf(program.output(), text) < times) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The text is one the program does not print, so this call serves as a pause of up to 200 ms
    // between two counts.
    program.waitForOutput("\x01 never printed", 200ms);
  }
  return true;
}

// Each test gets its own fixture object, and with it its own root and its own counter. Members are
// built before the constructor body, so root_ exists when the first cvreg runs; the destructor
// body runs before root_ goes away.
class CvNetworkSvcTest : public ::testing::Test {
 protected:
  CvNetworkSvcTest() {
    brellix::paths::resetCorvaneRoot();
    cvreg({"create", std::string(kProduct) + "\\Targets"});
    // The syslog key is created without values. The test of the empty configuration depends on
    // this: its reading pass stops at the first value, "daemon_udp".
    cvreg({"create", kSyslog});
  }
  ~CvNetworkSvcTest() override { brellix::paths::resetCorvaneRoot(); }

  void cvreg(std::vector<std::string> args) {
    args.insert(args.begin(), kCvreg);
    const auto result = testsupport::runProgram(args);
    // ASSERT_EQ needs a function that returns void, and on failure it leaves only this function.
    // GoogleTest skips the test body after a fatal failure in the constructor, but a failed call
    // from within a test body lets that body go on.
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  void setDword(const std::string& key, const std::string& name, int value) {
    cvreg({"set", key, name, "REG_DWORD", std::to_string(value)});
  }
  // The syslog receiver on (UDP) or off, every sender allowed, event logging on.
  void setSyslog(bool isOn) {
    setDword(kSyslog, "daemon_udp", isOn ? 1 : 0);
    // Each call asks for a port anew, so switching the receiver off and on again may move it to
    // another port. UDP and TCP get the same number, which cannot clash here because TCP stays
    // off.
    const int port = testsupport::freePort();
    setDword(kSyslog, "port_udp", port);
    setDword(kSyslog, "daemon_tcp", 0);
    setDword(kSyslog, "port_tcp", port);
    // The value has to be present even though it is 0: without it the reading pass ends before the
    // event-log values, and the daemon stays off.
    setDword(kSyslog, "syslog_maxmessages", 0);
    setDword(kSyslog, "syslog_maxtime", 0);
    setDword(kSyslog, "syslog_maxtime_interval", 0);
    setDword(kSyslog, "allow_all_ip_networks", 1);
    setDword(kSyslog, "evt_enable", 1);
  }
  // The counter is raised before it is written, so a test writes 1, then 2, then 3, and each write
  // differs from the one before. Call this after the settings are written, so that the service
  // finds them complete when it notices the change.
  void raiseTrigger() { setDword(std::string(kProduct) + "\\Notify", "trigger", ++trigger_); }

  // Ends the program as Ctrl+C does and checks what a clean stop leaves behind. Call it once per
  // test, because it expects exactly one event 115 in the whole root. Its checks are EXPECTs,
  // since ASSERT cannot be used in a function that returns a value.
  testsupport::ProgramResult stop(testsupport::RunningProgram& program) {
    const auto requested = std::chrono::steady_clock::now();
    program.signal(SIGINT);
    // The wait allows 30 s although the stop must take less than 10 s. A stop of 12 s, for
    // example, then fails the deadline check alone, and the exit code and the full output can
    // still be examined.
    testsupport::ProgramResult result = program.wait(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - requested, 10s) << "the stop deadline";
    EXPECT_FALSE(result.isTimedOut);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("All components have terminated"), std::string::npos)
        << result.output;
    EXPECT_EQ(testsupport::readEvents({115}).size(), 1u);
    return result;
  }

  testsupport::TempRoot root_;
  int trigger_ = 0;
};

TEST_F(CvNetworkSvcTest, WithAnEmptyConfigurationItWaitsAndStopsOnCtrlC) {
  testsupport::RunningProgram program(kService, {kService, "--nodaemon"});
  // Three occurrences, one for each of the syslog, SNMP and ARP toggles that the loop below looks
  // for by name.
  ASSERT_TRUE(waitForLines(program, "Daemon not active and nobody wants it active", 3))
      << program.output();
  for (const char* toggle : {"[toggleSyslogDaemon]", "[toggleSnmpDaemon]", "[toggleArpDaemon]"}) {
    EXPECT_NE(program.output().find(toggle), std::string::npos) << toggle;
  }
  // The empty syslog key: the log names the first value the reading pass missed.
  EXPECT_NE(program.output().find("Syslog settings: reading stopped at the value \"daemon_udp\" "
                                  "of the syslog key"),
            std::string::npos)
      << program.output();
  const testsupport::ProgramResult result = stop(program);
  // These lines are written while the program ends, so they are looked for in the final result and
  // not in the output read before the stop.
  EXPECT_NE(result.output.find("Stop request received, service needs to shut down"),
            std::string::npos);
  EXPECT_NE(result.output.find("Session Log End"), std::string::npos);
  EXPECT_TRUE(fs::exists(root_.path() / "corvane" / "logs" / "cv_network_svc_1.log"));
  const auto source = testsupport::runProgram(
      {kCvreg, "query",
       "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Corvane Network "
       "Services",
       "EventMessageFile"});
  EXPECT_EQ(source.exitCode, 0) << source.output;
  // The registered path is compared with the canonical one, so the check also holds when the build
  // directory is reached through a symbolic link.
  EXPECT_NE(source.output.find(fs::canonical(kService).string()), std::string::npos)
      << "the event source is registered with this program as its message file\n"
      << source.output;
  const auto stopped = testsupport::readEvents({115});
  // stop() has already checked the count, but its EXPECT does not end the test. This ASSERT keeps
  // the index below from reading an empty vector.
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].eventType, platform::eventlog::event_type::kWarning);
  EXPECT_EQ(stopped[0].source, "Corvane Network Services");
}

// A console whose output fails (a full disk) costs the service none of its ending: the stop is
// logged to the end of its text log, and only then does the failed output make the status 1.
TEST_F(CvNetworkSvcTest, AConsoleThatTakesNothingLeavesTheTextLogWhole) {
  // In bash -c the first argument after the script becomes $0, here the service's path. exec
  // replaces the shell, so pid() is the service itself and SIGINT reaches it directly. Only
  // standard output goes to /dev/full; standard error stays readable for the check of the message.
  testsupport::ChildProcess program(
      {"/bin/bash", "-c", "exec \"$0\" --nodaemon >/dev/full", kService});
  const fs::path log = root_.path() / "corvane" / "logs" / "cv_network_svc_1.log";
  // Nothing can be read from the console here, so the text log has to show that the service is up
  // before it is signalled.
  ASSERT_TRUE(testsupport::waitFor([&] {
    return countOf(testsupport::readFile(log), "Daemon not active and nobody wants it active") == 3;
  })) << testsupport::readFile(log);
  ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
  const auto stopped = program.wait();
  EXPECT_EQ(stopped.exitCode, 1) << stopped.err;
  EXPECT_NE(stopped.err.find("cv_network_svc: write standard output: No space left on device"),
            std::string::npos)
      << stopped.err;
  const std::string text = testsupport::readFile(log);
  EXPECT_NE(text.find("Stop request received, service needs to shut down"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Session Log End"), std::string::npos) << text;
  EXPECT_EQ(testsupport::readEvents({115}).size(), 1u);
}

// "debuglevel_ns" changed while the service runs applies at the next configuration poll, as
// every other setting does, and the text log says so; lowered again, the detail stops.
TEST_F(CvNetworkSvcTest, AChangedDebugLevelAppliesWhileItRuns) {
  setDword(kProduct, "debuglevel_ns", 1);
  testsupport::RunningProgram program(kService, {kService, "--nodaemon"});
  // This line appears even at level 1, so it marks the end of the start-up. Only after it does a
  // count of zero for the level-3 line mean anything.
  ASSERT_TRUE(waitForLines(program, "Running, but it receives nothing", 1)) << program.output();
  const std::string kToggleLine = "Daemon not active and nobody wants it active";
  EXPECT_EQ(countOf(program.output(), kToggleLine), 0u) << "a level-3 line at level 1";

  setDword(kProduct, "debuglevel_ns", 4);
  raiseTrigger();
  ASSERT_TRUE(waitForLines(program, "The text log's level (debuglevel_ns) is now 4, was 1", 1))
      << program.output();
  // The count was zero at level 1, so all three occurrences come from after the change to level 4.
  ASSERT_TRUE(waitForLines(program, kToggleLine, 3)) << program.output();

  // Level 2 still shows the stop's lines.
  setDword(kProduct, "debuglevel_ns", 2);
  raiseTrigger();
  const std::string kLowered = "The text log's level (debuglevel_ns) is now 2, was 4";
  ASSERT_TRUE(waitForLines(program, kLowered, 1)) << program.output();
  // Another change that gives no listener work: at level 2 its passes write nothing more.
  raiseTrigger();
  // The trigger has been raised three times by now, and each raise is expected to give one event
  // 100. The third event shows that the last change was handled at level 2, so the absence of
  // lines checked below is not just a matter of looking too early.
  ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::readEvents({100}).size() >= 3; }))
      << program.output();
  const testsupport::ProgramResult result = stop(program);
  // Only the output from the lowering onwards counts, because the passes at level 4 did write
  // these lines. The wait above has already found the text, so find() cannot fail here.
  const std::string afterLowered = result.output.substr(result.output.find(kLowered));
  EXPECT_EQ(countOf(afterLowered, kToggleLine), 0u) << afterLowered;
  EXPECT_EQ(countOf(afterLowered, "Configuration changed, toggle daemons"), 0u) << afterLowered;
}

// A missing "syslog_maxmessages" ends the reading pass before the event-log values: the event
// log stays off, nobody wants the messages and the syslog daemon does not start (what the README
// says of it).
TEST_F(CvNetworkSvcTest, AMissingMessageLimitLeavesTheSyslogDaemonOff) {
  setSyslog(true);
  // Everything else, including the enabled UDP receiver and its port, stays in place, so the
  // missing value alone accounts for the daemon staying off.
  cvreg({"delete-value", kSyslog, "syslog_maxmessages"});
  testsupport::RunningProgram program(kService, {kService, "--nodaemon"});
  ASSERT_TRUE(waitForLines(program, "Daemon not active and nobody wants it active", 3))
      << program.output();
  EXPECT_NE(program.output().find("Syslog settings: reading stopped at the value "
                                  "\"syslog_maxmessages\" of the syslog key"),
            std::string::npos)
      << program.output();
  stop(program);
  EXPECT_TRUE(testsupport::readEvents({112}).empty()) << "no listener started";
}

TEST_F(CvNetworkSvcTest, FollowsTheChangeCounterAndRestartsListeners) {
  setSyslog(false);
  testsupport::RunningProgram program(kService, {kService, "--nodaemon"});
  // Waiting for the idle state first makes sure that the start seen later comes from the changed
  // configuration and not from the start-up.
  ASSERT_TRUE(waitForLines(program, "Daemon not active and nobody wants it active", 3))
      << program.output();

  setSyslog(true);
  raiseTrigger();
  // One poll (5 s) and one supervisor pass (3 s).
  ASSERT_TRUE(waitForLines(program, "Daemon has work to do but is inactive, starting now", 1, 12s))
      << program.output();
  EXPECT_NE(program.output().find("Configuration has changed"), std::string::npos);
  ASSERT_TRUE(testsupport::waitFor([] { return !testsupport::readEvents({100}).empty(); }, 10s))
      << "every component acknowledged the change";

  setSyslog(false);
  raiseTrigger();
  ASSERT_TRUE(waitForLines(program, "Our services are no longer needed", 1, 12s))
      << program.output();

  setSyslog(true);
  raiseTrigger();
  // The first start is still in the output, so the restart shows as the second occurrence.
  ASSERT_TRUE(waitForLines(program, "Daemon has work to do but is inactive, starting now", 2, 12s))
      << program.output();
  stop(program);
}

TEST_F(CvNetworkSvcTest, BufferedItemsOfAnEarlierRunBecomeRecords) {
  // Event logging must be on for the buffered message to become a record, and the file must be in
  // place before the service starts.
  setSyslog(true);
  const fs::path temp = root_.path() / "corvane" / "temp";
  fs::create_directories(temp);
  const fs::path file = temp / "cv_networkservices_backup_6b1f2a0e-7d0c-4e55-9a43-0c5f1e2d3b4a.xml";
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // on disk before the service is started. Binary mode keeps the \r\n line ends as written.
  std::ofstream(file, std::ios::binary)
      << "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n<message>\r\n"
         "  <timestamp>1700000000</timestamp>\r\n  <senderIP>192.0.2.44</senderIP>\r\n"
         "  <senderHostname>edge</senderHostname>\r\n  <facility>daemon</facility>\r\n"
         "  <severity_num>4</severity_num>\r\n  <severity_str>warning</severity_str>\r\n"
         "  <messageText>kept &lt;across&gt; a restart &amp; more</messageText>\r\n"
         "  <uuid>6b1f2a0e-7d0c-4e55-9a43-0c5f1e2d3b4a</uuid>\r\n</message>\r\n\r\n"
         "</syslog>\r\n</networkservices>\r\n";

  testsupport::RunningProgram program(kService, {kService, "--nodaemon"});
  ASSERT_TRUE(testsupport::waitFor([] { return !testsupport::readEvents({500}).empty(); }, 30s))
      << program.output();
  const auto records = testsupport::readEvents({500});
  ASSERT_EQ(records.size(), 1u);
  // The record carries host name, facility, severity text and message, in that order. The XML
  // entities are decoded on the way: "&lt;across&gt;" in the file becomes "<across>" and "&amp;"
  // becomes "&".
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"edge", "daemon", "warning",
                                                          "kept <across> a restart & more"}));
  // The file may be removed a little after the record appears, so its removal is waited for and
  // not checked at once.
  ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }, 10s));
  stop(program);
}

TEST_F(CvNetworkSvcTest, RunsAsAServiceUnderTheServiceManager) {
  const std::string cvsvc = CVSVC_PATH;
  // Each cvsvc call names this test's root, so create, start, stop and shutdown all work on the
  // same set of services.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {cvsvc, "--root", root_.str()});
    return testsupport::runProgram(args);
  };
  // Started through its full path, the program takes the service mode by itself.
  auto created = run({"create", "CorvaneNetworkServices", "--binpath", kService});
  ASSERT_EQ(created.exitCode, 0) << created.output;
  auto started = run({"start", "CorvaneNetworkServices"});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  EXPECT_NE(started.output.find("4 Running"), std::string::npos) << started.output;
  const fs::path log = root_.path() / "corvane" / "logs" / "cv_network_svc_1.log";
  // A service started by cvsvc has no console to read here, so its text log shows when it has
  // reached its first pass.
  ASSERT_TRUE(testsupport::waitFor([&] {
    return testsupport::readFile(log).find("Daemon not active and nobody wants it active") !=
           std::string::npos;
  })) << testsupport::readFile(log);

  auto stopped = run({"stop", "CorvaneNetworkServices"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("1 Stopped"), std::string::npos) << stopped.output;
  EXPECT_NE(stopped.output.find("Exit code: 0"), std::string::npos) << stopped.output;
  EXPECT_EQ(testsupport::readEvents({115}).size(), 1u);
  auto shutdown = run({"shutdown"});
  EXPECT_EQ(shutdown.exitCode, 0) << shutdown.output;
}

// A service that runs without anything to receive says so, and why, where the operator looks:
// cvsvc start and query, and its output file; once a configuration gives it work it says no more.
TEST_F(CvNetworkSvcTest, AServiceWithNothingToReceiveSaysSoAndWhy) {
  const std::string cvsvc = CVSVC_PATH;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {cvsvc, "--root", root_.str()});
    return testsupport::runProgram(args, 60s);
  };
  const fs::path output = root_.path() / "services" / "output" / "corvanenetworkservices.log";
  struct Case {
    const char* name;
    bool hasConfigurationKey;
    // Both texts end at an opening bracket: the detail that follows it is left out of the
    // comparison.
    std::string why;
  };
  // The order matters. The first case needs the key the fixture created, and the second deletes
  // the whole tree, including the syslog settings the first one wrote.
  const Case cases[] = {
      {"a configuration that enables nothing", true,
       "no receiver has work in its configuration under HKLM\\Software\\brellix\\Corvane ("},
      {"no configuration at all", false,
       "its configuration key HKLM\\Software\\brellix\\Corvane cannot be read ("}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.hasConfigurationKey) cvreg({"delete-tree", kProduct});
    auto created = run({"create", "CorvaneNetworkServices", "--binpath", kService});
    ASSERT_EQ(created.exitCode, 0) << created.output;
    const std::string said =
        "Status (from the service): \"Running, but it receives nothing: " + c.why;
    auto started = run({"start", "CorvaneNetworkServices"});
    EXPECT_EQ(started.exitCode, 0) << started.output;
    EXPECT_NE(started.output.find(said), std::string::npos) << started.output;
    auto queried = run({"query", "CorvaneNetworkServices"});
    EXPECT_NE(queried.output.find(said), std::string::npos) << queried.output;
    // The two reasons differ, so a line from the first case cannot satisfy the check in the
    // second.
    EXPECT_NE(testsupport::readFile(output).find("CorvaneNetworkServices: Running, but it "
                                                 "receives nothing: " +
                                                 c.why),
              std::string::npos)
        << testsupport::readFile(output);
    if (c.hasConfigurationKey) {
      // A configuration that gives the syslog daemon work: the status says running, no more.
      setSyslog(true);
      raiseTrigger();
      EXPECT_TRUE(testsupport::waitFor(
          [&] {
            return run({"query", "CorvaneNetworkServices"})
                       .output.find("Status (from the service): \"Running\"\n") !=
                   std::string::npos;
          },
          60s))
          << run({"query", "CorvaneNetworkServices"}).output;
    }
    auto stopped = run({"stop", "CorvaneNetworkServices"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
    // Both cases use the same service name, so the service is deleted before the next round
    // creates it again.
    auto deleted = run({"delete", "CorvaneNetworkServices"});
    EXPECT_EQ(deleted.exitCode, 0) << deleted.output;
  }
  EXPECT_EQ(run({"shutdown"}).exitCode, 0);
}

TEST_F(CvNetworkSvcTest, ServiceModeWithoutAServiceManagerSaysHowToStartIt) {
  // Started through a path, as the service manager and systemd start it, or with --daemon.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kService}, std::vector<std::string>{kService, "--daemon"}}) {
    SCOPED_TRACE(args.back());
    const auto result = testsupport::runProgram(args);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    for (const char* hint : {"started by the service manager", "cvsvc start CorvaneNetworkServices",
                             "cv_network_svc --nodaemon"}) {
      EXPECT_NE(result.output.find(hint), std::string::npos) << hint << " in " << result.output;
    }
    // The operator should get the hints above and not the name of the internal call that failed.
    EXPECT_EQ(result.output.find("StartServiceCtrlDispatcher"), std::string::npos) << result.output;
  }
  // The fixture creates only registry keys, so a logs directory could come only from a service
  // that had begun to run.
  EXPECT_FALSE(fs::exists(root_.path() / "corvane" / "logs")) << "nothing was started";
}

// The help says that the installed program, typed as it is named, runs in the console.
TEST_F(CvNetworkSvcTest, StartedUnderItsInstalledNameItRunsInTheConsole) {
  const auto help = testsupport::runProgram({kService, "--help"});
  EXPECT_NE(help.output.find("under its own name (cv_network_svc, from"), std::string::npos)
      << help.output;
  // The first argument is the file to execute, the second the argument list, whose first entry is
  // the bare name. Without a path in that name the program chooses the console by itself, so
  // --nodaemon is not needed; given its full path it would take the service mode.
  testsupport::RunningProgram program(kService, {"cv_network_svc"});
  ASSERT_TRUE(waitForLines(program, "Daemon not active and nobody wants it active", 3))
      << program.output();
  stop(program);
}

}  // namespace
