#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "performance/snmp_session.h"
#include "testsupport/child_process.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace performance_test {

// The enterprise subtree whose values the tests write: a file per OID under values/, holding
// the pass type ("integer", "counter", "gauge", "string", ...) and the value on two
// lines.
inline constexpr const char* kPassBase = "1.3.6.1.4.1.99999";

// A private snmpd on 127.0.0.1 and a port of its own: community "public" (versions 1 and 2c,
// or version 1 only), SNMPv3 users md5user (MD5/DES), shauser (SHA/AES) and noauthuser
// (noAuthNoPriv), "disk /", and a pass_persist script serving the value files. Stopped (killed and
// reaped) by stop() or the destructor.
class SnmpdFixture {
 public:
  // `servedSubtrees` are further subtrees (numeric, no leading dot) whose values the test writes
  // with setOid; they take precedence over the agent's own tables there.
  explicit SnmpdFixture(bool isV1Only = false,
                        const std::vector<std::string>& servedSubtrees = {}) {
    std::filesystem::create_directories(dir_.path() / "values");
    std::filesystem::create_directories(dir_.path() / "persist");
    writeFile("pass.py", kPassScript);
    std::string conf;
    if (isV1Only) {
      conf += "com2sec local 127.0.0.1 public\n";
      conf += "group v1group v1 local\n";
      conf += "view all included .1\n";
      conf += "access v1group \"\" v1 noauth exact all none none\n";
    } else {
      conf += "rocommunity public 127.0.0.1\n";
      // The v3 user name doubles as the community when a host falls back to version 2c.
      conf += "rocommunity shauser 127.0.0.1\n";
      conf += "createUser md5user MD5 md5password DES despassword\n";
      conf += "createUser shauser SHA shapassword AES aespassword\n";
      conf += "createUser noauthuser\n";
      conf += "rouser md5user priv\nrouser shauser priv\nrouser noauthuser noauth\n";
    }
    conf += "disk /\n";
    subtrees_ = servedSubtrees;
    subtrees_.insert(subtrees_.begin(), kPassBase);
    for (const auto& subtree : subtrees_) {
      conf += "pass_persist -p 1 ." + subtree + " /usr/bin/python3 " +
              (dir_.path() / "pass.py").string() + " " + (dir_.path() / "values").string() + " " +
              subtree + "\n";
    }
    writeFile("snmpd.conf", conf);
    start();
  }
  ~SnmpdFixture() { stop(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Writes the value file of kPassBase + "." + suffix.
  void setValue(const std::string& suffix, const std::string& type, const std::string& value) {
    setOid(std::string(kPassBase) + "." + suffix, type, value);
  }
  void removeValue(const std::string& suffix) {
    std::filesystem::remove(dir_.path() / ("values/" + std::string(kPassBase) + "." + suffix));
  }
  // Writes the value of an OID below kPassBase or a served subtree.
  void setOid(const std::string& oid, const std::string& type, const std::string& value) {
    writeFile("values/" + oid + ".tmp", type + "\n" + value + "\n");
    std::filesystem::rename(dir_.path() / ("values/" + oid + ".tmp"),
                            dir_.path() / ("values/" + oid));
  }
  void stop() { process_.reset(); }
  // Starts the agent again on the same port (after stop()).
  void restart() { start(port_); }

 private:
  // A pass_persist program: snmpd keeps it running and asks it line by line ("get" or
  // "getnext", then the OID); plain "pass" output would be cached by the agent.
  static constexpr const char* kPassScript = R"(import os, sys
folder = sys.argv[1]
def key(text):
    return [int(p) for p in text.strip('.').split('.') if p]
base = key(sys.argv[2])
def answer(mode, req):
    entries = []
    for name in os.listdir(folder):
        if name.endswith('.tmp'):
            continue
        try:
            oid = key(name)
        except ValueError:
            continue
        if oid[:len(base)] == base:
            entries.append((oid, name))
    entries.sort()
    wanted = key(req)
    for oid, name in entries:
        if (mode == 'get' and oid == wanted) or (mode == 'getnext' and oid > wanted):
            with open(os.path.join(folder, name)) as f:
                kind, value = f.read().split('\n')[:2]
            return '.' + '.'.join(str(p) for p in oid) + '\n' + kind + '\n' + value + '\n'
    return 'NONE\n'
while True:
    line = sys.stdin.readline()
    if not line:
        break
    command = line.strip()
    if command == 'PING':
        reply = 'PONG\n'
    elif command in ('get', 'getnext'):
        reply = answer(command, sys.stdin.readline().strip())
    elif command == 'set':
        sys.stdin.readline()
        sys.stdin.readline()
        reply = 'not-writable\n'
    else:
        reply = 'NONE\n'
    sys.stdout.write(reply)
    sys.stdout.flush()
)";

  void writeFile(const std::string& name, const std::string& text) {
    std::ofstream out(dir_.path() / name);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + name);
  }

  void start(int fixedPort = 0) {
    // The port is free when picked; a clash with another test's port makes the readiness
    // check fail, and the start is repeated on a new port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = fixedPort != 0 ? fixedPort : testsupport::freePort();
      process_ = std::make_unique<testsupport::ChildProcess>(
          std::vector<std::string>{
              "/usr/sbin/snmpd", "-f", "-C", "-c", (dir_.path() / "snmpd.conf").string(), "-Lf",
              (dir_.path() / "snmpd.log").string(), "-p", (dir_.path() / "snmpd.pid").string(),
              "udp:127.0.0.1:" + std::to_string(port_)},
          std::vector<std::string>{"SNMP_PERSISTENT_DIR=" + (dir_.path() / "persist").string(),
                                   "MIBS="});
      brellix::snmp::SnmpUser user;
      user.community = "public";
      bool isReady = testsupport::waitFor(
          [&] {
            brellix::system::performance::SnmpSession session(host(), 1, user,
                                                              std::chrono::milliseconds(200));
            return session.get("1.3.6.1.2.1.1.3.0").isOk;
          },
          std::chrono::seconds(20));
      if (isReady) {
        // The agent starts a subtree's script at its first request and answers once the script
        // has; on a busy machine that outlasts a test's request time-out. One request each,
        // waited for, has them running before the test asks.
        for (const auto& subtree : subtrees_) {
          brellix::system::performance::SnmpSession session(host(), 1, user,
                                                            std::chrono::seconds(30));
          (void)session.get(subtree + ".0");
        }
        return;
      }
      process_.reset();
    }
    throw std::runtime_error("snmpd did not start; see " + (dir_.path() / "snmpd.log").string());
  }

  testsupport::TempDir dir_{"snmpd"};
  std::vector<std::string> subtrees_;
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

// A loopback UDP port that takes every request and never answers: a silent SNMP host.
class SilentUdpPort {
 public:
  SilentUdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no loopback UDP port for a silent host");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentUdpPort() { ::close(fd_); }
  SilentUdpPort(const SilentUdpPort&) = delete;
  SilentUdpPort& operator=(const SilentUdpPort&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int fd() const { return fd_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace performance_test
