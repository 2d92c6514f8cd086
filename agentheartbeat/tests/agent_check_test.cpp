#include "agentheartbeat/agent_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>

#include "agentconfig/user_windows_account.h"
#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/monitored_host.h"
#include "foundation/paths.h"
#include "platform/services/service_manager_client.h"
#include "platform/services/unix_socket.h"
#include "servicecore/logging_file.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/named_sleepers.h"
#include "testsupport/process_state.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/run_program.h"
#include "testsupport/silent_listener.h"
#include "testsupport/sshd.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_account.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat {
namespace {

namespace fs = std::filesystem;

// A monitored machine reached over a test sshd, our key and its host key in a "secure" folder.
class AgentCheckTest : public ::testing::Test {
 protected:
  AgentCheckTest() {
    brellix::paths::resetCorvaneRoot();
    fs::copy_file(sshd_.knownHostsFile(), secure_.path() / "known_hosts");
    fs::copy_file(sshd_.identityFile(), secure_.path() / "hb_id_ed25519");
    fs::permissions(secure_.path() / "hb_id_ed25519",
                    fs::perms::owner_read | fs::perms::owner_write);
    log_->setFileOutput(true);
    log_->setConsoleOutput(false);
    log_->enableDefaultOutput();
    log_->setMaximumLevel(5);
    log_->setLogFile((root_.path() / "logs" / "agentcheck").string());
    log_->writer().start();
    setHeartbeatLog(log_);
  }
  ~AgentCheckTest() override {
    setHeartbeatLog(nullptr);
    brellix::paths::resetCorvaneRoot();
  }

  // Ends the text log and returns what it holds.
  std::string closeLog() {
    setHeartbeatLog(nullptr);
    log_.reset();
    std::ifstream in(root_.path() / "logs" / "agentcheck_1.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  AgentCheckOptions options() {
    AgentCheckOptions o;
    o.events = events_;
    o.sshPort = sshd_.port();
    o.secureFolder = secure_.str();
    o.processName = sleepers_.name();
    o.retryDelay = std::chrono::milliseconds(10);
    // Room for a login on a busy machine; the time-out tests set their own.
    o.connectTimeout = std::chrono::seconds(20);
    return o;
  }

  static MonitoredHost host(const std::string& name = "lab") {
    MonitoredHost h;
    h.name = name;
    h.address = "127.0.0.1";
    h.checkResults.pingState.status = Ok;
    h.settings.agentCheck = 1;
    h.settings.agentSuspensionCheck = 1;
    return h;
  }

  testsupport::TempRoot root_;
  std::shared_ptr<brellix::logging::LoggingFile> log_ =
      std::make_shared<brellix::logging::LoggingFile>();
  testsupport::Sshd sshd_;
  testsupport::TempDir secure_{"secure"};
  testsupport::NamedSleepers sleepers_{"agt"};
  std::shared_ptr<HeartbeatEvents> events_ = std::make_shared<HeartbeatEvents>();
  std::atomic<bool> stop_{false};
};

TEST_F(AgentCheckTest, ServiceStatesBecomeCheckResults) {
  const pid_t agent = sleepers_.start();
  AgentChecker checker(options());
  struct Case {
    const char* name;
    int state;  // 0: no such service
    bool suspend;
    std::int32_t status;
    std::string detail;
  };
  const Case cases[] = {
      {"running", 4, false, Ok, "Agent Running"},
      {"stopped", 1, false, Error, "Agent Stopped"},
      {"start pending", 2, false, Warning, "Agent Pending"},
      {"paused", 7, false, Error, "Agent Paused"},
      {"not found", 0, false, Error,
       "The specified service does not exist as an installed service."},
      {"suspended", 4, true, Error, "Agent Suspended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(sshd_.folder() / "states" / "Corvane");
    if (c.state != 0) sshd_.setState("Corvane", c.state);
    if (c.suspend) {
      ASSERT_TRUE(testsupport::stopProcess(agent));
    }
    MonitoredHost h = host();
    const ProbeOutcome outcome = checker.check(h, nullptr, false, stop_);
    EXPECT_EQ(outcome.status, c.status) << outcome.detail;
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(h.agentTimeouts, 0);
  }
  ::kill(agent, SIGCONT);
  // One kept session served every check.
  EXPECT_EQ(checker.cachedSessionCount(), 1u);
  checker.disconnectAll();
  EXPECT_EQ(checker.cachedSessionCount(), 0u);
}

TEST_F(AgentCheckTest, RefusedLoginsAndMissingCredentials) {
  sshd_.setState("Corvane", 4);
  AgentChecker checker(options());
  MonitoredHost h = host();
  // A wrong password: unknown, and no session is kept; the next check logs in again.
  brellix::UserWindowsAccount wrong(sshd_.user(), "not-the-password", "", "");
  const ProbeOutcome refused = checker.check(h, &wrong, false, stop_);
  EXPECT_EQ(refused.status, Unknown);
  EXPECT_NE(refused.detail.find("login refused"), std::string::npos) << refused.detail;
  EXPECT_EQ(refused.detail.find("not-the-password"), std::string::npos);
  EXPECT_EQ(checker.cachedSessionCount(), 0u);
  EXPECT_EQ(checker.check(h, nullptr, false, stop_).status, Ok);
  EXPECT_EQ(checker.cachedSessionCount(), 1u);

  // Two hosts whose passwords cannot be read: one event until the next configuration load.
  brellix::UserWindowsAccount broken("ops", "", "", "");
  broken.setProtectedPassword({1, 2, 3, 4});
  MonitoredHost first = host("first");
  MonitoredHost second = host("second");
  second.address = "localhost";
  for (MonitoredHost* each : {&first, &second}) {
    const ProbeOutcome outcome = checker.check(*each, &broken, true, stop_);
    EXPECT_EQ(outcome.status, Unknown);
    EXPECT_EQ(outcome.detail, "Unable to find or decrypt stored authentication credentials");
  }
  auto records = testsupport::readEvents({11090});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"127.0.0.1", "ops"}));
  checker.configurationLoaded();
  (void)checker.check(second, &broken, true, stop_);
  EXPECT_EQ(testsupport::readEvents({11090}).size(), 2u);
  const std::string log = closeLog();
  EXPECT_NE(log.find("AuthenticateWindows: Username is"), std::string::npos);
  EXPECT_EQ(log.find("not-the-password"), std::string::npos);
}

TEST_F(AgentCheckTest, UnreachableAndUntrustedMachines) {
  struct Case {
    const char* name;
    std::function<void(AgentCheckOptions&)> change;
    std::int32_t status;
    const char* detailPart;
  };
  const Case cases[] = {
      {"host key not known",
       [&](AgentCheckOptions&) {
         std::ofstream(secure_.path() / "known_hosts", std::ios::trunc) << "";
       },
       Unknown, "is not known"},
      {"nobody listening, retried while the host pings",
       [](AgentCheckOptions& o) {
         o.sshPort = static_cast<std::uint16_t>(testsupport::freePort());
       },
       Error, "ssh_connect"},
      {"our key readable by others",
       [&](AgentCheckOptions&) {
         fs::permissions(secure_.path() / "hb_id_ed25519", fs::perms::group_read,
                         fs::perm_options::add);
       },
       Unknown, "readable by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentCheckOptions o = options();
    c.change(o);
    AgentChecker checker(o);
    MonitoredHost h = host();
    const ProbeOutcome outcome = checker.check(h, nullptr, true, stop_);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_NE(outcome.detail.find(c.detailPart), std::string::npos) << outcome.detail;
  }
  // The unreachable host answered pings: three retries, then one line that gives up.
  const std::string log = closeLog();
  EXPECT_EQ(occurrences(log, "RPC Error detected, retrying status request"), 3u);
  EXPECT_EQ(occurrences(log, "Unable to recover from RPC error 1722"), 1u);
}

// A port whose listener never accepts: its accept queue (length 0) is filled by one
// connection, after which the kernel drops every further SYN without an answer, while the
// machine still answers pings.
class SwallowingPort {
 public:
  SwallowingPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 0) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::system_error(errno, std::generic_category(), "swallowing port");
    }
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  platform::services::FileDescriptor listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  platform::services::FileDescriptor filler_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port_ = 0;
};

TEST_F(AgentCheckTest, ConnectionsSwallowedWhileTheHostPingsAreRetriedThenGivenUp) {
  SwallowingPort swallowing;
  const auto ping = testsupport::ChildProcess::run({"ping", "-c", "1", "-W", "5", "127.0.0.1"});
  ASSERT_EQ(ping.exitCode, 0) << ping.out << ping.err;
  AgentCheckOptions o = options();
  o.sshPort = swallowing.port();
  o.connectTimeout = std::chrono::seconds(1);
  AgentChecker checker(o);
  MonitoredHost h = host();
  const ProbeOutcome outcome = checker.check(h, nullptr, true, stop_);
  EXPECT_EQ(outcome.status, Error);
  EXPECT_NE(outcome.detail.find("ssh_connect"), std::string::npos) << outcome.detail;
  const std::string log = closeLog();
  EXPECT_EQ(occurrences(log, "RPC Error detected, retrying status request"), 3u);
  EXPECT_EQ(occurrences(log, "Unable to recover from RPC error 1722"), 1u);
}

TEST_F(AgentCheckTest, ACheckThatTakesTooLongIsGivenUpAndCounted) {
  sshd_.setState("Corvane", 4);
  AgentCheckOptions o = options();
  o.waitLimit = std::chrono::milliseconds(0);
  // The thread given up goes on after the test; it must not write to the test's log.
  setHeartbeatLog(nullptr);
  AgentChecker checker(o);
  MonitoredHost h = host();
  h.agentTimeouts = 4;
  const ProbeOutcome outcome = checker.check(h, nullptr, false, stop_);
  EXPECT_EQ(outcome.status, Unknown);
  EXPECT_EQ(outcome.detail, "Timeout");
  EXPECT_EQ(h.agentTimeouts, 5);
  EXPECT_EQ(h.settings.agentCheck, 0);  // switched off at the fifth time-out
  EXPECT_EQ(h.settings.agentSuspensionCheck, 0);
}

TEST_F(AgentCheckTest, ARemotePsThatFailsIsReportedNotTakenForRunning) {
  sshd_.setState("Corvane", 4);
  AgentChecker checker(options());
  struct Case {
    const char* name;
    const char* script;  // the machine's "ps"
    std::int32_t status;
    const char* detailPart;
  };
  const Case cases[] = {
      {"no ps on the machine", "echo 'sh: 1: ps: not found' >&2; exit 127", Error,
       "failed (exit 127): sh: 1: ps: not found"},
      {"ps refuses the options", "echo 'ps: unknown option -- L' >&2; exit 1", Error,
       "failed (exit 1): ps: unknown option -- L"},
      {"no such process", "exit 1", Ok, "Agent Running"},
      {"a stopped thread", "echo ' Sl'; echo ' Tl'; exit 0", Error, "Agent Suspended"},
  };
  const fs::path ps = sshd_.folder() / "bin" / "ps";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(ps, std::ios::trunc) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(ps, fs::perms::owner_all);
    MonitoredHost h = host();
    const ProbeOutcome outcome = checker.check(h, nullptr, false, stop_);
    EXPECT_EQ(outcome.status, c.status) << outcome.detail;
    EXPECT_NE(outcome.detail.find(c.detailPart), std::string::npos) << outcome.detail;
  }
}

TEST_F(AgentCheckTest, AStopDuringAHangingCheckEndsItsThreadWithTheChecker) {
  // The machine's service manager never answers: its shell stops itself.
  const fs::path pidFile = sshd_.folder() / "hung.pid";
  const fs::path cvsvc = sshd_.folder() / "bin" / "cvsvc";
  std::ofstream(cvsvc, std::ios::trunc)
      << "#!/bin/sh\necho $$ > " << pidFile.string() << "\nkill -STOP $$\n";
  fs::permissions(cvsvc, fs::perms::owner_all);
  const auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  const auto before = threads();
  ProbeOutcome outcome;
  {
    AgentCheckOptions o = options();
    o.commandTimeout = std::chrono::seconds(2);
    // Only the stop can end this pause.
    o.retryDelay = std::chrono::hours(1);
    AgentChecker checker(o);
    std::thread check([&] {
      MonitoredHost h = host();
      outcome = checker.check(h, nullptr, false, stop_);
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return fs::exists(pidFile); }));
    stop_ = true;
    check.join();
  }
  // The checker joined the thread it had started; a thread left running would still hold the
  // shared state and the log. A joined thread stays listed until the kernel reaps it, a moment
  // after the join.
  EXPECT_TRUE(testsupport::waitFor([&] { return threads() <= before; })) << threads();
  EXPECT_EQ(outcome.status, Unknown);
  std::ifstream in(pidFile);
  pid_t hung = 0;
  in >> hung;
  if (hung > 0) (void)::kill(hung, SIGKILL);
  // The stop ended the pause before the first retry.
  const std::string log = closeLog();
  EXPECT_EQ(occurrences(log, "RPC Error detected, retrying status request"), 1u) << log;
}

TEST_F(AgentCheckTest, AnAnswerPastItsBoundIsAnErrorNeverAState) {
  std::ofstream(sshd_.folder() / "bin" / "cvsvc", std::ios::trunc)
      << "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x; echo; echo 'State: 4'\n";
  AgentChecker checker(options());
  MonitoredHost h = host();
  const ProbeOutcome outcome = checker.check(h, nullptr, false, stop_);
  EXPECT_EQ(outcome.status, Error);
  EXPECT_NE(outcome.detail.find("passed 65536 bytes"), std::string::npos) << outcome.detail;
}

// A host that takes the connection and never greets: the check's one deadline ends connect and
// retries together, and a stop ends the wait at once; the checker's end then waits for nothing.
TEST_F(AgentCheckTest, ASilentHostIsBoundedByTheCheckTimeAndByAStop) {
  testsupport::SilentListener silent;
  AgentCheckOptions o = options();
  o.sshPort = silent.port();
  o.connectTimeout = std::chrono::minutes(5);
  o.retryDelay = std::chrono::milliseconds(10);
  for (const bool isStop : {false, true}) {
    SCOPED_TRACE(isStop ? "stop" : "deadline");
    o.checkTime = isStop ? std::chrono::minutes(5) : std::chrono::seconds(1);
    stop_ = false;
    auto checked = std::async(std::launch::async, [&] {
      AgentChecker checker(o);
      MonitoredHost h = host();
      return checker.check(h, nullptr, true, stop_);
    });
    if (isStop) {
      ASSERT_TRUE(testsupport::waitFor([&] { return silent.hasConnection(); }));
      stop_ = true;
    }
    ASSERT_EQ(checked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const ProbeOutcome outcome = checked.get();
    EXPECT_NE(outcome.status, Ok) << outcome.detail;
  }
}

TEST_F(AgentCheckTest, AnAddressNamingAnAccountIsRefusedAndLogged) {
  sshd_.setState("Corvane", 4);
  AgentChecker checker(options());
  MonitoredHost h = host();
  h.address = "other@127.0.0.1";
  const ProbeOutcome outcome = checker.check(h, nullptr, true, stop_);
  EXPECT_EQ(outcome.status, Error);
  EXPECT_NE(outcome.detail.find("names an account"), std::string::npos) << outcome.detail;
  EXPECT_NE(closeLog().find("CHS: the address \"other@127.0.0.1\" is not used"), std::string::npos);
}

// A host failing the same way at every check, with repeats collapsed as in the service's log:
// its failure is written once and then as one count, not once per check.
TEST_F(AgentCheckTest, AFailureRepeatedAtEveryCheckIsLoggedOnceWithACount) {
  log_->collapseRepeats(std::chrono::minutes(10));
  AgentChecker checker(options());
  for (int check = 0; check < 20; ++check) {
    MonitoredHost h = host();
    h.address = "other@127.0.0.1";
    EXPECT_EQ(checker.check(h, nullptr, true, stop_).status, Error);
  }
  const std::string log = closeLog();
  const std::string failure =
      "CHS: the address \"other@127.0.0.1\" is not used: it names an account (\"@\") or nothing";
  EXPECT_EQ(occurrences(log, failure + "\n"), 1u) << log;
  EXPECT_EQ(occurrences(log, failure + " (repeated 19 more times)\n"), 1u) << log;
}

TEST_F(AgentCheckTest, ARekeyedOrRefusingHostGivesOneResultWithKeptAndFreshSessions) {
  sshd_.setState("Corvane", 4);
  struct Case {
    const char* name;
    bool isFreshSession;
    bool isNewHostKey;  // otherwise our key is no longer authorised
    const char* detailPart;
  };
  const Case cases[] = {
      {"re-keyed, kept sessions", false, true, "has changed"},
      {"re-keyed, fresh sessions", true, true, "has changed"},
      {"key withdrawn, kept sessions", false, false, "for the account \""},
      {"key withdrawn, fresh sessions", true, false, "for the account \""},
  };
  const fs::path authorized = sshd_.folder() / "authorized_keys";
  const std::string key = testsupport::readFile(authorized);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host as it is trusted now, with our key authorised.
    std::ofstream(secure_.path() / "known_hosts", std::ios::trunc)
        << "[127.0.0.1]:" << sshd_.port() << " "
        << testsupport::readFile(sshd_.folder() / "hostkey.pub");
    std::ofstream(authorized, std::ios::trunc) << key;
    AgentChecker checker(options());
    MonitoredHost h = host();
    ASSERT_EQ(checker.check(h, nullptr, c.isFreshSession, stop_).status, Ok);
    EXPECT_EQ(checker.cachedSessionCount(), c.isFreshSession ? 0u : 1u);
    if (!c.isNewHostKey) std::ofstream(authorized, std::ios::trunc) << "";
    sshd_.restart(c.isNewHostKey);
    // Two cycles: the first meets the kept session closed by the restart, the second has none.
    const ProbeOutcome first = checker.check(h, nullptr, c.isFreshSession, stop_);
    const ProbeOutcome second = checker.check(h, nullptr, c.isFreshSession, stop_);
    EXPECT_EQ(first.status, Unknown) << first.detail;
    EXPECT_NE(first.detail.find(c.detailPart), std::string::npos) << first.detail;
    EXPECT_EQ(second.status, first.status);
    EXPECT_EQ(second.detail, first.detail);
    EXPECT_EQ(checker.cachedSessionCount(), 0u);
  }
  const std::string log = closeLog();
  EXPECT_EQ(occurrences(log, "successfully recovered"), 0u) << log;
  EXPECT_NE(log.find("for the account \"" + sshd_.user() + "\""), std::string::npos)
      << "the failure line names the account tried";
}

namespace svc = platform::services;

// The remote side as it is in the field: a service manager on its own machine root holding a
// stand-in agent service, its tools on the path of an account that logs in with a password,
// and the agent's process as a copy of sleep under the agent's process name.
class RemoteAgentTest : public ::testing::Test {
 protected:
  RemoteAgentTest() {
    brellix::paths::resetCorvaneRoot();
    fs::permissions(remoteRoot_.path(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
    fs::copy_file(sshd_.knownHostsFile(), secure_.path() / "known_hosts");
    auto client = svc::ServiceManagerClient::connect(remoteRoot_.path());
    if (!client) throw std::runtime_error(client.status().toString());
    manager_.emplace(std::move(*client));
  }
  ~RemoteAgentTest() override {
    manager_.reset();
    (void)svc::ServiceManagerClient::shutdownManager(remoteRoot_.path());
    brellix::paths::resetCorvaneRoot();
  }

  void createService(const std::string& name, const std::string& arguments = "") {
    svc::ServiceConfig config;
    config.name = name;
    config.displayName = name;
    config.imagePath = "\"" + std::string(NOTIFY_TEST_SERVICE_PATH) + "\"" +
                       (arguments.empty() ? "" : " " + arguments);
    const auto created = manager_->create(config);
    if (!created) throw std::runtime_error(created.toString());
  }

  AgentCheckOptions options(const std::string& service) {
    AgentCheckOptions o;
    o.events = events_;
    o.sshPort = sshd_.port();
    o.secureFolder = secure_.str();
    o.serviceName = service;
    // Room for a login on a busy machine; the time-out tests set their own.
    o.connectTimeout = std::chrono::seconds(20);
    return o;
  }

  static MonitoredHost host() {
    MonitoredHost h;
    h.name = "remote";
    h.address = "127.0.0.1";
    h.checkResults.pingState.status = Ok;
    h.settings.agentCheck = 1;
    h.settings.agentSuspensionCheck = 1;
    return h;
  }

  testsupport::TempRoot root_;
  testsupport::TempDir remoteRoot_{"remote-root"};
  testsupport::ReachableCopy cvsvc_{CVSVC_PATH};
  // Declared before the server, so that its sessions end before the account goes.
  testsupport::TestAccount user_{"cvhb"};
  testsupport::Sshd sshd_{cvsvc_.path().parent_path().string(),
                          "CORVANE_ROOT=" + remoteRoot_.str()};
  testsupport::TempDir secure_{"secure"};
  std::optional<svc::ServiceManagerClient> manager_;
  std::shared_ptr<HeartbeatEvents> events_ = std::make_shared<HeartbeatEvents>();
  std::atomic<bool> stop_{false};
};

TEST_F(RemoteAgentTest, TheRemoteServiceManagerAnswersForTheAgent) {
  // The agent's process, under a name of this test's own: another run's agent stopped at the
  // same moment must not pass for this one.
  testsupport::NamedSleepers agentProcess("cvagt");
  const pid_t agent = agentProcess.start();

  createService("Corvane");
  createService("CorvaneIdle");
  createService("CorvaneWaking", "--no-ready");
  ASSERT_TRUE(manager_->start("Corvane"));
  ASSERT_TRUE(manager_->waitForState("Corvane", svc::State::Running, std::chrono::seconds(30)));
  ASSERT_TRUE(manager_->start("CorvaneWaking"));

  struct Case {
    const char* name;
    const char* service;
    bool suspend;
    std::int32_t status;
    std::string detail;
  };
  const Case cases[] = {
      {"running", "Corvane", false, Ok, "Agent Running"},
      {"stopped", "CorvaneIdle", false, Error, "Agent Stopped"},
      {"start pending", "CorvaneWaking", false, Warning, "Agent Pending"},
      {"not found", "CorvaneMissing", false, Error,
       "The specified service does not exist as an installed service."},
      {"suspended", "Corvane", true, Error, "Agent Suspended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.suspend) {
      ASSERT_TRUE(testsupport::stopProcess(agent));
    }
    AgentCheckOptions o = options(c.service);
    o.processName = agentProcess.name();
    AgentChecker checker(o);
    brellix::UserWindowsAccount account(user_.name(), user_.password(), "", "");
    MonitoredHost h = host();
    const ProbeOutcome outcome = checker.check(h, &account, false, stop_);
    EXPECT_EQ(outcome.status, c.status) << outcome.detail;
    EXPECT_EQ(outcome.detail, c.detail);
  }
  ::kill(agent, SIGCONT);
}

// The agent check reads the remote state as any state query does: with no manager running there,
// the agent is stopped, and the check starts none (one would outlive it by its idle time).
TEST_F(RemoteAgentTest, TheCheckStartsNoRemoteManager) {
  createService("Corvane");
  manager_.reset();
  ASSERT_TRUE(svc::ServiceManagerClient::shutdownManager(remoteRoot_.path()));
  AgentChecker checker(options("Corvane"));
  brellix::UserWindowsAccount account(user_.name(), user_.password(), "", "");
  MonitoredHost h = host();
  const ProbeOutcome outcome = checker.check(h, &account, false, stop_);
  EXPECT_EQ(outcome.status, Error) << outcome.detail;
  EXPECT_EQ(outcome.detail, "Agent Stopped");
  checker.disconnectAll();
  svc::ClientOptions asked;
  asked.root = remoteRoot_.path();
  asked.startManager = false;
  const auto connected = svc::ServiceManagerClient::connect(asked);
  EXPECT_TRUE(!connected && svc::ServiceManagerClient::isNoManager(connected.status()))
      << "a manager runs for the remote root";
}

TEST_F(RemoteAgentTest, AWrongPasswordIsRefusedAndTheNextCheckLogsInAgain) {
  createService("Corvane");
  AgentChecker checker(options("Corvane"));
  MonitoredHost h = host();
  brellix::UserWindowsAccount wrong(user_.name(), user_.password() + "x", "", "");
  const ProbeOutcome refused = checker.check(h, &wrong, false, stop_);
  EXPECT_EQ(refused.status, Unknown);
  EXPECT_NE(refused.detail.find("login refused"), std::string::npos) << refused.detail;
  EXPECT_EQ(refused.detail.find(user_.password()), std::string::npos);
  EXPECT_EQ(checker.cachedSessionCount(), 0u);
  brellix::UserWindowsAccount right(user_.name(), user_.password(), "", "");
  const ProbeOutcome stopped = checker.check(h, &right, false, stop_);
  EXPECT_EQ(stopped.status, Error) << stopped.detail;
  EXPECT_EQ(stopped.detail, "Agent Stopped");
  EXPECT_EQ(checker.cachedSessionCount(), 1u);
  checker.disconnectAll();
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
