#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/run_program.h"

// Network namespaces made by a test for hosts that answer, drop or lie, so that no packet
// leaves the machine. Needs root; tests call namespaceSupport() first and skip with its reason.
namespace testsupport {

// The full path of a program found through PATH; the name itself when it is not found.
inline std::string programPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  while (start <= directories.size()) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string candidate = directories.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Empty when namespaces can be made here, else why not.
inline std::string namespaceSupport() {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  auto listed = ChildProcess::run({"ip", "netns", "list"});
  if (listed.exitCode != 0) return "the ip tool cannot list network namespaces: " + listed.err;
  return {};
}

// A name no other test process uses at the same time, at most 15 characters so that it also
// serves as an interface name.
inline std::string uniqueNetName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::string name =
      prefix + std::to_string(::getpid() % 1000000) + "n" + std::to_string(counter.fetch_add(1));
  if (name.size() > 15) throw std::length_error("network name too long: " + name);
  return name;
}

// The environment variable that tells a test it runs as the child inside a namespace.
inline constexpr const char* kNamespaceChildVariable = "CORVANE_NETNS_CHILD";

inline bool isNamespaceChild() {
  const char* value = std::getenv(kNamespaceChildVariable);
  return value != nullptr && std::string(value) == "1";
}

struct CommandResult {
  int exitCode = -1;
  std::string output;
};

class NetNamespace {
 public:
  NetNamespace() : NetNamespace(uniqueNetName("cvns")) {}
  // A namespace of the name given (not used at the same time by another test process).
  explicit NetNamespace(std::string name) : name_(std::move(name)) {
    // The name holds this process's id, so a namespace of that name is a leftover of a run that
    // ended without removing it (a crash, a kill), whose process had the same id.
    if (std::filesystem::exists("/run/netns/" + name_)) removeLeftover();
    run({"ip", "netns", "add", name_});
    created_ = true;
    try {
      exec({"ip", "link", "set", "lo", "up"});
    } catch (...) {
      (void)ChildProcess::run({"ip", "netns", "del", name_});
      throw;
    }
  }
  ~NetNamespace() {
    std::error_code ec;
    std::filesystem::remove_all(etcDir(), ec);
    if (created_) (void)ChildProcess::run({"ip", "netns", "del", name_});
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs a program inside the namespace and throws when it fails.
  void exec(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    run(argv);
  }
  // Runs a program inside the namespace and returns its exit code and output.
  CommandResult tryExec(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    auto outcome = ChildProcess::run(argv);
    return {outcome.exitCode, outcome.out + outcome.err};
  }

  // A file that replaces /etc/<file> for programs started with `ip netns exec` (hosts,
  // resolv.conf, nsswitch.conf).
  void writeEtcFile(const std::string& file, const std::string& content) {
    std::filesystem::create_directories(etcDir());
    std::ofstream out(etcDir() / file);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + (etcDir() / file).string());
  }

  // Resolution inside the namespace from its own hosts file only.
  void useOwnHostsFile(const std::string& hosts) {
    writeEtcFile("hosts", hosts);
    writeEtcFile("nsswitch.conf", "hosts: files\n");
    writeEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  }

  // Runs this test program inside the namespace, limited to one test, as the namespace child.
  // `environment` holds extra NAME=VALUE settings; `prefix` goes between `ip netns exec` and
  // the program (for instance setpriv to drop a capability).
  CommandResult runSelf(const std::string& testName,
                        const std::vector<std::string>& environment = {},
                        const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back("env");
    argv.push_back(std::string(kNamespaceChildVariable) + "=1");
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(selfExecutable());
    argv.push_back("--gtest_filter=" + testName);
    CommandResult result = tryExec(argv);
    // A filter that matched nothing passes silently: demand the one test.
    if (result.exitCode == 0 && result.output.find("[  PASSED  ] 1 test") == std::string::npos) {
      result.exitCode = 1;
      result.output += "\n(the test did not run in the namespace)";
    }
    return result;
  }

  // Starts a program inside the namespace that runs until the returned object goes.
  std::unique_ptr<RunningProgram> spawn(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {programPath("ip"), "netns", "exec", name_});
    return std::make_unique<RunningProgram>(argv);
  }

 private:
  std::filesystem::path etcDir() const { return std::filesystem::path("/etc/netns") / name_; }

  // Ends what still runs in the leftover namespace of our name and removes it with its files.
  void removeLeftover() {
    const auto pids = ChildProcess::run({"ip", "netns", "pids", name_});
    std::istringstream listed(pids.out);
    for (long pid = 0; listed >> pid;) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(etcDir(), ec);
    (void)ChildProcess::run({"ip", "netns", "del", name_});  // the add below says if it stays
  }

  static void run(const std::vector<std::string>& argv) {
    auto outcome = ChildProcess::run(argv);
    if (outcome.exitCode != 0) {
      std::string command;
      for (const auto& a : argv) command += a + " ";
      throw std::runtime_error(command + "failed (" + std::to_string(outcome.exitCode) +
                               "): " + outcome.out + outcome.err);
    }
  }

  std::string name_;
  bool created_ = false;
};

// A veth pair with one end in each namespace. Both ends are removed with the namespaces.
inline void addVethPair(NetNamespace& a, const std::string& nameA, NetNamespace& b,
                        const std::string& nameB, const std::string& macA = "") {
  std::vector<std::string> argv = {"ip", "link", "add", nameA};
  if (!macA.empty()) argv.insert(argv.end(), {"address", macA});
  argv.insert(argv.end(), {"type", "veth", "peer", "name", nameB, "netns", b.name()});
  a.exec(argv);
  a.exec({"ip", "link", "set", nameA, "up"});
  b.exec({"ip", "link", "set", nameB, "up"});
}

}  // namespace testsupport
