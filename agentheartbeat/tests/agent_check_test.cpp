#include "agentheartbeat/agent_check.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "agentconfig/user_windows_account.h"
#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/monitored_host.h"
#include "foundation/paths.h"
#include "servicecore/logging_file.h"
#include "testsupport/event_records.h"
#include "testsupport/named_sleepers.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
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
    setHeartbeatLog(log_.get());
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
    o.connectTimeout = std::chrono::seconds(5);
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
  std::unique_ptr<brellix::logging::LoggingFile> log_ =
      std::make_unique<brellix::logging::LoggingFile>();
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
      ASSERT_EQ(::kill(agent, SIGSTOP), 0);
      ASSERT_TRUE(
          testsupport::waitFor([&] { return testsupport::NamedSleepers::stateOf(agent) == 'T'; }));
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
         o.sshPort = static_cast<std::uint16_t>(testsupport::freeTcpPort());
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

}  // namespace
}  // namespace brellix::corvane::heartbeat
