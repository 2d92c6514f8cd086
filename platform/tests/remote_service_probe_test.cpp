#include "platform/services/remote_service_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "testsupport/child_process.h"
#include "testsupport/named_sleepers.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace platform::services {
namespace {

namespace fs = std::filesystem;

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
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(
      testsupport::waitFor([&] { return testsupport::NamedSleepers::stateOf(pid) == 'T'; }));
  suspended = (*probe)->isProcessSuspended(sleepers.name());
  ASSERT_TRUE(suspended);
  EXPECT_TRUE(*suspended);
  ::kill(pid, SIGCONT);
  suspended = (*probe)->isProcessSuspended("nosuchprocess");
  ASSERT_TRUE(suspended);
  EXPECT_FALSE(*suspended);
  // Nothing the caller passes reaches the remote shell.
  for (const char* name : {"a;id", "$(id)", "a b", "-x", ""}) {
    SCOPED_TRACE(name);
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
  const Case cases[] = {
      {"unknown host key", unknownKey, "", 5},
      {"wrong password", optionsOf(sshd), "not-the-password", 5},
      {"nobody listening", closed, "", 1722},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = RemoteServiceProbe::connect(c.options, c.password);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.status().code(), c.code) << probe.status().toString();
    EXPECT_EQ(probe.status().message().find("not-the-password"), std::string::npos);
  }
}

}  // namespace
}  // namespace platform::services
