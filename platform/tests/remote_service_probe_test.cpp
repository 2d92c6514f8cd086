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
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace platform::services {
namespace {

namespace fs = std::filesystem;

int freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot reserve a TCP port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

void writeFile(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// OpenSSH's sshd on 127.0.0.1 with a host key made here, our test key authorised for the
// current account, and a stand-in "cvsvc" first on the path that answers "query NAME" from
// the files of states/ as the real tool prints it.
class Sshd {
 public:
  Sshd() {
    const fs::path dir = dir_.path();
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "states");
    keygen(dir / "hostkey");
    keygen(dir / "id");
    fs::copy_file(dir / "id.pub", dir / "authorized_keys");
    writeFile(dir / "bin/cvsvc", R"SH(#!/bin/sh
if [ "$1" = query ] && [ -f "$STATE_DIR/$2" ]; then
  echo "Name: $2"
  echo "State: $(cat "$STATE_DIR/$2") Whatever"
  exit 0
fi
echo "cvsvc: the service \"$2\" does not exist (error 1060)" >&2
exit 1
)SH",
              fs::perms::owner_all);
    port_ = freeTcpPort();
    writeFile(dir / "sshd_config",
              "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                  (dir / "hostkey").string() + "\nPidFile none\nAuthorizedKeysFile " +
                  (dir / "authorized_keys").string() +
                  "\nStrictModes no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
                  "KbdInteractiveAuthentication no\nUsePAM no\nSetEnv PATH=" +
                  (dir / "bin").string() + ":/usr/bin:/bin STATE_DIR=" + (dir / "states").string() +
                  "\n",
              fs::perms::owner_read | fs::perms::owner_write);
    writeFile(dir / "known_hosts",
              "[127.0.0.1]:" + std::to_string(port_) + " " + readFile(dir / "hostkey.pub"),
              fs::perms::owner_read | fs::perms::owner_write);
    writeFile(dir / "empty_known_hosts", "", fs::perms::owner_read | fs::perms::owner_write);
    // The privilege-separation folder the package's own service would make.
    fs::create_directories("/run/sshd");
    process_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()});
    if (!testsupport::waitFor([&] { return isListening(); }, std::chrono::seconds(30))) {
      throw std::runtime_error("sshd did not start");
    }
  }

  RemoteProbeOptions options() const {
    RemoteProbeOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(port_);
    o.user = ::getpwuid(::geteuid())->pw_name;
    o.knownHostsFile = dir_.path() / "known_hosts";
    o.identityFile = dir_.path() / "id";
    o.connectTimeout = std::chrono::seconds(5);
    return o;
  }
  fs::path folder() const { return dir_.path(); }
  void setState(const std::string& service, int state) {
    std::ofstream(dir_.path() / "states" / service) << state << "\n";
  }

 private:
  static void keygen(const fs::path& file) {
    const std::string command =
        "ssh-keygen -q -t ed25519 -N '' -f " + file.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ssh-keygen failed");
  }
  bool isListening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  testsupport::TempDir dir_{"sshd"};
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

TEST(RemoteServiceProbe, ServiceStatesAndSuspendedProcessesOverOneSession) {
  Sshd sshd;
  auto probe = RemoteServiceProbe::connect(sshd.options(), "");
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
  Sshd sshd;
  struct Case {
    const char* name;
    RemoteProbeOptions options;
    const char* password;
    std::uint32_t code;
  };
  RemoteProbeOptions unknownKey = sshd.options();
  unknownKey.knownHostsFile = sshd.folder() / "empty_known_hosts";
  RemoteProbeOptions closed = sshd.options();
  closed.port = static_cast<std::uint16_t>(freeTcpPort());
  const Case cases[] = {
      {"unknown host key", unknownKey, "", 5},
      {"wrong password", sshd.options(), "not-the-password", 5},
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
