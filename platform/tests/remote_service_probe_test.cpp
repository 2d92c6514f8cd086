/*
 * Runs RemoteServiceProbe against an SSH server that the tests start on the loopback address. Each
 * test takes the connection options from that server, changes the fields it is about, calls
 * connect and then checks the Status codes or the answers read over the session. HostileHost swaps
 * the remote cvsvc command for a script, which lets the later tests provoke oversized answers and
 * commands that hang. The process id the script leaves in a file lets a test watch the remote
 * process itself, not only the status the caller gets.
 */
#include "platform/services/remote_service_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stop_token>

#include "testsupport/child_process.h"
#include "testsupport/named_sleepers.h"
#include "testsupport/process_state.h"
#include "testsupport/silent_listener.h"
#include "testsupport/sshd.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace platform::services {
namespace {

namespace fs = std::filesystem;

// A baseline that connects as it stands, so when a test alters one field, a refusal can be put
// down to that field.
RemoteProbeOptions optionsOf(const testsupport::Sshd& sshd) {
  RemoteProbeOptions o;
  o.host = "127.0.0.1";
  o.port = sshd.port();
  o.user = sshd.user();
  o.knownHostsFile = sshd.knownHostsFile();
  o.identityFile = sshd.identityFile();
  o.connectTimeout = std::chrono::seconds(5);
  return o;
}

TEST(RemoteServiceProbe, ServiceStatesAndSuspendedProcessesOverOneSession) {
  testsupport::Sshd sshd;
  auto probe = RemoteServiceProbe::connect(optionsOf(sshd), "");
  ASSERT_TRUE(probe) << probe.status().toString();
  struct Case {
    const char* service;
    int written;  // 0: no such service
    std::uint32_t expected;
  };
  // An existing service's number must come back unchanged. The row with 0 skips setState, and its
  // query still succeeds: 1060 arrives as the value, not as a failed status.
  for (const Case& c : {Case{"Running", 4, 4}, Case{"Stopped", 1, 1}, Case{"Starting", 2, 2},
                        Case{"Paused", 7, 7}, Case{"Missing", 0, 1060}}) {
    SCOPED_TRACE(c.service);
    if (c.written != 0) sshd.setState(c.service, c.written);
    auto state = (*probe)->queryServiceState(c.service);
    ASSERT_TRUE(state) << state.status().toString();
    EXPECT_EQ(*state, c.expected);
  }
  testsupport::NamedSleepers sleepers("rsp");
  const pid_t pid = sleepers.start();
  auto suspended = (*probe)->isProcessSuspended(sleepers.name());
  ASSERT_TRUE(suspended) << suspended.status().toString();
  EXPECT_FALSE(*suspended);
  ASSERT_TRUE(testsupport::stopProcess(pid));
  suspended = (*probe)->isProcessSuspended(sleepers.name());
  ASSERT_TRUE(suspended);
  EXPECT_TRUE(*suspended);
  ::kill(pid, SIGCONT);
  // A name that no process has is answered with false, not with an error.
  suspended = (*probe)->isProcessSuspended("nosuchprocess");
  ASSERT_TRUE(suspended);
  EXPECT_FALSE(*suspended);
  // Nothing the caller passes reaches the remote shell.
  for (const char* name : {"a;id", "$(id)", "a b", "-x", ""}) {
    SCOPED_TRACE(name);
    // A malformed name is a failure with code 87, unlike the well-formed "Missing" above, whose
    // 1060 is a successful answer.
    EXPECT_EQ((*probe)->queryServiceState(name).status().code(), 87u);
    EXPECT_EQ((*probe)->isProcessSuspended(name).status().code(), 87u);
  }
}

TEST(RemoteServiceProbe, RefusedConnectionsSayWhy) {
  testsupport::Sshd sshd;
  struct Case {
    const char* name;
    RemoteProbeOptions options;
    const char* password;
    std::uint32_t code;
  };
  RemoteProbeOptions unknownKey = optionsOf(sshd);
  unknownKey.knownHostsFile = sshd.folder() / "empty_known_hosts";
  RemoteProbeOptions closed = optionsOf(sshd);
  closed.port = static_cast<std::uint16_t>(testsupport::freePort());
  // The key is read without following a link: one planted at its name is not used.
  RemoteProbeOptions linkedKey = optionsOf(sshd);
  linkedKey.identityFile = sshd.folder() / "linked_id";
  // The link leads to the key that works under its own name, so only the link can be the cause of
  // the refusal.
  fs::create_symlink(sshd.identityFile(), linkedKey.identityFile);
  const Case cases[] = {
      {"unknown host key", unknownKey, "", 5},
      {"a link for the key", linkedKey, "", 5},
      {"wrong password", optionsOf(sshd), "not-the-password", 5},
      {"nobody listening", closed, "", 1722},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = RemoteServiceProbe::connect(c.options, c.password);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.status().code(), c.code) << probe.status().toString();
    // The message may reach a log or a terminal, so it must not repeat the password.
    EXPECT_EQ(probe.status().message().find("not-the-password"), std::string::npos);
  }
}

// A machine whose "cvsvc" misbehaves by service name: prints for ever, prints junk before a
// state, or never ends (writing its process id to hang.pid first).
class HostileHost {
 public:
  // The server is given the folder before the script is in it; the script only has to be there
  // before the first query.
  HostileHost() : sshd_(bin_.path().string()) {
    // The script picks its behaviour by its second argument, the service name. Junk puts a
    // well-formed "State: 4" line after 200000 other bytes. Hang uses exec, so the id written by
    // echo $$ stays that of the sleep.
    std::ofstream(bin_.path() / "cvsvc") << R"SH(#!/bin/sh
case "$2" in
  Endless) exec yes ;;
  Junk) head -c 200000 /dev/zero | tr '\0' x; echo; echo "State: 4"; exit 0 ;;
  Hang) echo $$ > )SH" << (bin_.path() / "hang.pid").string()
                                         << R"SH(; exec sleep 120 ;;
esac
exit 1
)SH";
    fs::permissions(bin_.path() / "cvsvc", fs::perms::owner_all);
  }
  const testsupport::Sshd& sshd() const { return sshd_; }
  // The hanging command's process id, once it runs.
  pid_t hangingPid() const {
    // Stays 0 when no id could be read before the wait gave up, so callers check for a value above
    // 0.
    pid_t pid = 0;
    testsupport::waitFor([&] { return bool(std::ifstream(bin_.path() / "hang.pid") >> pid); });
    return pid;
  }

 private:
  // Must stay declared before sshd_: members are built in this order, and sshd_ takes this
  // folder's path in its constructor.
  testsupport::TempDir bin_{"hostile-bin"};
  testsupport::Sshd sshd_;
};

TEST(RemoteServiceProbe, AnswersPastTheBoundAreNotUnderstood) {
  HostileHost host;
  auto probe = RemoteServiceProbe::connect(optionsOf(host.sshd()), "");
  ASSERT_TRUE(probe) << probe.status().toString();
  // Endless never finishes, so only the bound can end the read. Junk finishes with exit status 0,
  // but its state line lies past 65536 bytes, so reading on or keeping just the tail would wrongly
  // give 4.
  for (const char* service : {"Endless", "Junk"}) {
    SCOPED_TRACE(service);
    auto state = (*probe)->queryServiceState(service);
    ASSERT_FALSE(state) << "read as state " << *state;
    EXPECT_EQ(state.status().code(), 13u);
    EXPECT_NE(state.status().message().find("65536 bytes"), std::string::npos)
        << state.status().toString();
  }
}

// A zombie ('Z') counts as ended: it runs nothing more and only waits for its parent to collect
// it.
bool hasEnded(pid_t pid) {
  const char state = testsupport::NamedSleepers::stateOf(pid);
  return state == '?' || state == 'Z';
}

TEST(RemoteServiceProbe, AGivenUpCommandEndsOnTheMachine) {
  HostileHost host;
  RemoteProbeOptions options = optionsOf(host.sshd());
  // Far below the script's 120-second sleep, so the query fails by its time-out and not because
  // the command finished.
  options.commandTimeout = std::chrono::seconds(1);
  auto probe = RemoteServiceProbe::connect(options, "");
  ASSERT_TRUE(probe) << probe.status().toString();
  auto state = (*probe)->queryServiceState("Hang");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.status().code(), 1722u) << state.status().toString();
  const pid_t pid = host.hangingPid();
  ASSERT_GT(pid, 0);
  // Polled, because the remote process may end a little after the caller has its status.
  EXPECT_TRUE(testsupport::waitFor([&] { return hasEnded(pid); })) << "pid " << pid;
}

// A stop or the deadline ends every wait: for the greeting of a host that never sends one, and
// for a command that never ends.
TEST(RemoteServiceProbe, AStopOrTheDeadlineEndsEveryWait) {
  for (const bool isDeadline : {true, false}) {
    SCOPED_TRACE(isDeadline ? "deadline" : "stop");
    testsupport::SilentListener silent;
    HostileHost host;
    RemoteProbeOptions toSilent = optionsOf(host.sshd());
    toSilent.port = silent.port();
    // This limit and the one-minute command limit below lie far beyond the 10 seconds allowed at
    // the end, so only the stop or the deadline can finish the checks in time.
    toSilent.connectTimeout = std::chrono::minutes(5);
    RemoteProbeOptions toHang = optionsOf(host.sshd());
    toHang.commandTimeout = std::chrono::minutes(1);
    std::stop_source stop;
    const auto limit = isDeadline ? std::chrono::steady_clock::now() + std::chrono::seconds(1)
                                  : std::chrono::steady_clock::time_point::max();
    toSilent.stop = toHang.stop = stop.get_token();
    toSilent.deadline = toHang.deadline = limit;
    // The tasks capture the locals by reference. The futures are declared after them, and a future
    // from std::async waits for its task when destroyed, so the locals outlive both tasks even
    // when an assertion returns early.
    auto silentCheck = std::async(
        std::launch::async, [&] { return RemoteServiceProbe::connect(toSilent, "").status(); });
    auto hangCheck = std::async(std::launch::async, [&] {
      auto probe = RemoteServiceProbe::connect(toHang, "");
      return probe ? (*probe)->queryServiceState("Hang").status() : probe.status();
    });
    if (!isDeadline) {
      // The stop is requested only once both waits are under way, with the silent host connected
      // and the hanging command running. An earlier stop would not show that a wait in progress is
      // interrupted.
      ASSERT_TRUE(testsupport::waitFor([&] { return silent.hasConnection(); }));
      const pid_t pid = host.hangingPid();
      ASSERT_GT(pid, 0);
      stop.request_stop();
    }
    for (auto* check : {&silentCheck, &hangCheck}) {
      ASSERT_EQ(check->wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(check->get().code(), 1722u);
    }
  }
}

TEST(RemoteServiceProbe, AnAddressNamingAnAccountIsRefused) {
  testsupport::Sshd sshd;
  RemoteProbeOptions options = optionsOf(sshd);
  // The address after the @ is the one the server listens on, so the refusal is about the account
  // part, which would compete with options.user.
  options.host = "other@127.0.0.1";
  auto probe = RemoteServiceProbe::connect(options, "");
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.status().code(), 87u);
  EXPECT_NE(probe.status().message().find("other@127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace platform::services
