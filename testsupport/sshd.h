#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace testsupport {

// OpenSSH's sshd on 127.0.0.1 with a host key made here, our test key authorised for the
// current account, and a stand-in "cvsvc" first on the path that answers "query NAME" from
// the files of states/ as the real tool prints it. `pathPrefix` goes first on the sessions'
// PATH and `environment` ("NAME=VALUE ...") is added to their environment, for tests whose
// remote side runs the real tools. `listenAddress` is 127.0.0.1 unless a caller inside a
// namespace of its own wants every loopback address served (0.0.0.0).
//
// One sshd may stand in for hundreds of monitored machines, each of which would have an sshd
// of its own, so nothing shared may become the bottleneck: MaxStartups is raised; sessions get
// a home of their own, since bash reads the account's ~/.bashrc for every command sshd runs and
// a developer's start-up files (root's runs `pyenv rehash`, which queues every shell of the
// machine on one lock file) made concurrent checks wait for seconds or time out; and sshd logs
// to sshd.log in its folder, because nobody reads its stderr and a full pipe stops it.
class Sshd {
 public:
  explicit Sshd(const std::string& pathPrefix = "", const std::string& environment = "",
                const std::string& listenAddress = "127.0.0.1") {
    const std::filesystem::path dir = dir_.path();
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "states");
    std::filesystem::create_directories(dir / "home");
    keygen(dir / "hostkey");
    keygen(dir / "id");
    std::filesystem::copy_file(dir / "id.pub", dir / "authorized_keys");
    writeFile(dir / "bin/cvsvc", R"SH(#!/bin/sh
if [ "$1" = query ] && [ -f "$STATE_DIR/$2" ]; then
  echo "Name: $2"
  echo "State: $(cat "$STATE_DIR/$2") Whatever"
  exit 0
fi
echo "cvsvc: the service \"$2\" does not exist (error 1060)" >&2
exit 1
)SH",
              std::filesystem::perms::owner_all);
    port_ = freePort();
    writeFile(dir / "sshd_config",
              "Port " + std::to_string(port_) + "\nListenAddress " + listenAddress +
                  "\nMaxStartups 1000\nHostKey " + (dir / "hostkey").string() +
                  "\nPidFile none\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
                  "\nStrictModes no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
                  "KbdInteractiveAuthentication no\nUsePAM no\nSetEnv PATH=" +
                  (pathPrefix.empty() ? "" : pathPrefix + ":") + (dir / "bin").string() +
                  ":/usr/bin:/bin HOME=" + (dir / "home").string() + " STATE_DIR=" +
                  (dir / "states").string() + (environment.empty() ? "" : " " + environment) + "\n",
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    writeFile(dir / "known_hosts",
              "[127.0.0.1]:" + std::to_string(port_) + " " + readFile(dir / "hostkey.pub"),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    writeFile(dir / "empty_known_hosts", "",
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The privilege-separation folder the package's own service would make.
    std::filesystem::create_directories("/run/sshd");
    start();
  }

  // Restarts the server as a reboot of the machine would: every session ends, and with
  // `isNewHostKey` it comes back with a new host key, which known_hosts does not hold.
  void restart(bool isNewHostKey) {
    const std::vector<pid_t> sessions = childrenOf(process_->pid());
    process_.reset();
    for (const pid_t session : sessions) (void)::kill(session, SIGKILL);
    if (isNewHostKey) {
      std::filesystem::remove(dir_.path() / "hostkey");
      std::filesystem::remove(dir_.path() / "hostkey.pub");
      keygen(dir_.path() / "hostkey");
    }
    start();
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::string user() const { return ::getpwuid(::geteuid())->pw_name; }
  std::filesystem::path knownHostsFile() const { return dir_.path() / "known_hosts"; }
  std::filesystem::path identityFile() const { return dir_.path() / "id"; }
  std::filesystem::path folder() const { return dir_.path(); }
  void setState(const std::string& service, int state) {
    std::ofstream(dir_.path() / "states" / service) << state << "\n";
  }

 private:
  void start() {
    const std::filesystem::path dir = dir_.path();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-E", (dir / "sshd.log").string(), "-f",
                                 (dir / "sshd_config").string()});
    if (!waitFor([&] { return acceptsTcp(port_); }, std::chrono::seconds(30))) {
      throw std::runtime_error("sshd did not start");
    }
  }

  // The processes whose parent is `parent` (sshd's one per connection).
  static std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat;
      try {
        stat = readFile(entry.path() / "stat");
      } catch (const std::ios_base::failure&) {
        continue;  // the process ended while its file was read
      }
      // "pid (comm) state ppid ...": comm may hold blanks, so read after its last ')'.
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      if (fields >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
  }

  static void keygen(const std::filesystem::path& file) {
    const std::string command =
        "ssh-keygen -q -t ed25519 -N '' -f " + file.string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ssh-keygen failed");
  }

  static void writeFile(const std::filesystem::path& path, const std::string& text,
                        std::filesystem::perms perms) {
    std::ofstream(path) << text;
    std::filesystem::permissions(path, perms);
  }
  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  TempDir dir_{"sshd"};
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
