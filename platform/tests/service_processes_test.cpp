#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/accounts/account_rights.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/process_state.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_account.h"
#include "testsupport/wait_for.h"

namespace platform::services {
namespace {

using namespace std::chrono_literals;
using testsupport::hasEnded;
using testsupport::startTime;

const std::string kService = NOTIFY_TEST_SERVICE_PATH;
const std::string kCvsvc = CVSVC_PATH;
const std::string kCvsvcd = CVSVCD_PATH;

// The mount points of the cgroup v2 hierarchy.
std::vector<std::string> cgroupMounts() {
  std::vector<std::string> points;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const std::size_t separator = line.find(" - cgroup2 ");
    if (separator == std::string::npos) continue;
    std::istringstream fields(line.substr(0, separator));
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) points.push_back(point);
  }
  return points;
}

// How the manager follows its services' processes: in cgroups where the machine offers them, or
// as the subreaper where it does not, as in a container whose cgroup hierarchy is read-only (it
// runs in a mount namespace of its own where it is).
enum class Tracking { Cgroups, Subreaper };

constexpr std::chrono::seconds kStopTime{2};

// A service manager of a machine root of its own, in the foreground as the test's child, with a
// short stop time.
// With `pidInItsNamespace`, the manager runs in a pid namespace of its own with that pid.
class Manager {
 public:
  explicit Manager(Tracking tracking, pid_t pidInItsNamespace = 0) {
    if (::chmod(root_.path().c_str(), 0755) != 0) throw std::runtime_error("chmod the root");
    std::vector<std::string> command = {kCvsvcd,
                                        "--root",
                                        root_.str(),
                                        "--foreground",
                                        "--stop-timeout-seconds",
                                        std::to_string(kStopTime.count())};
    if (pidInItsNamespace > 0) {
      const std::string script = "echo " + std::to_string(pidInItsNamespace - 1) +
                                 " > /proc/sys/kernel/ns_last_pid && { \"$@\" & wait $!; }";
      command.insert(command.begin(), {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--",
                                       "/bin/sh", "-c", script, "manager"});
    }
    if (tracking == Tracking::Subreaper) {
      std::string script;
      for (const std::string& point : cgroupMounts()) {
        script += "mount --bind '" + point + "' '" + point + "' && mount -o remount,bind,ro '" +
                  point + "' '" + point + "' && ";
      }
      script += "exec \"$@\"";
      command.insert(command.begin(), {"/usr/bin/unshare", "--mount", "--propagation", "private",
                                       "--", "/bin/sh", "-c", script, "manager"});
    }
    process_ = std::make_unique<testsupport::RunningProgram>(command);
    if (!process_->waitForOutput("serving ")) {
      throw std::runtime_error("the manager did not start: " + process_->output());
    }
  }
  ~Manager() { (void)ServiceManagerClient::shutdownManager(root_.path()); }

  bool hasCgroups() const {
    return process_->output().find("followed in cgroups") != std::string::npos;
  }
  const testsupport::TempRoot& root() const { return root_; }
  testsupport::RunningProgram& process() { return *process_; }

  ServiceManagerClient client() const {
    ClientOptions options;
    options.root = root_.path();
    options.startManager = false;
    auto client = ServiceManagerClient::connect(options);
    if (!client) throw std::runtime_error(client.status().toString());
    return std::move(client).value();
  }

 private:
  testsupport::TempRoot root_;
  std::unique_ptr<testsupport::RunningProgram> process_;
};

// Kills, at its end, the processes it was given that are still there: a run that fails leaves
// none behind.
class Reaper {
 public:
  Reaper() = default;
  ~Reaper() {
    for (const auto& [pid, started] : processes_) {
      if (started != 0 && startTime(pid) == started) ::kill(pid, SIGKILL);
    }
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  void add(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) processes_.emplace_back(pid, startTime(pid));
  }

 private:
  std::vector<std::pair<pid_t, std::uint64_t>> processes_;
};

// The pids a service's left processes wrote into `file`, once there are `count`.
std::vector<pid_t> pidsIn(const std::filesystem::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  (void)testsupport::waitFor([&] {
    pids.clear();
    std::ifstream lines(file);
    for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
    return pids.size() >= count;
  });
  return pids;
}

enum class Ending { Stop, StopTimeout, Delete, Shutdown };
const char* endingName(Ending ending) {
  switch (ending) {
    case Ending::Stop:
      return "stop";
    case Ending::StopTimeout:
      return "the stop's time-out";
    case Ending::Delete:
      return "delete";
    case Ending::Shutdown:
      return "the manager's shutdown";
  }
  return "?";
}

// Whether no process holds the flock of `file` any more: a chain's processes all hold it.
bool isChainEnded(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool isFree = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return isFree;
}

// A service leaves a process that stays until it is killed: a child in its session, one that
// left it with setsid, a grandchild of a double fork, or a chain of processes that each fork and
// end within milliseconds. However the service ends (a stop, its
// stop's time-out, a deletion, the manager's shutdown), no process of it remains, whether it runs
// as root or under an account of its own, and whether its manager follows it in cgroups or as
// the subreaper. And no other service's process ends with it: in cgroups none at all, without
// them none in a session of its own service's.
TEST(ServiceProcesses, NoProcessOfAServiceOutlivesItsEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "services under another account and mounts need root";
  const testsupport::ReachableCopy program(kService);
  testsupport::TestAccount account("cvtt");
  testsupport::TempDir pidFolder("corvane-left");
  ASSERT_EQ(::chmod(pidFolder.path().c_str(), 0777), 0);
  const std::vector<std::string> kinds = {"session", "setsid", "double-fork", "chain"};
  int serial = 0;
  Reaper reaper;
  for (Tracking tracking : {Tracking::Cgroups, Tracking::Subreaper}) {
    for (const std::string& runAs : {std::string("LocalSystem"), account.name()}) {
      SCOPED_TRACE(std::string(tracking == Tracking::Cgroups ? "in cgroups" : "as the subreaper") +
                   ", as " + runAs);
      Manager manager(tracking);
      if (tracking == Tracking::Cgroups && !manager.hasCgroups()) {
        std::cout << "[ skipped  ] this machine offers the manager no cgroup v2: "
                  << manager.process().output() << "\n";
        continue;
      }
      if (tracking == Tracking::Subreaper) {
        ASSERT_FALSE(manager.hasCgroups()) << manager.process().output();
      }
      ASSERT_TRUE(accounts::AccountRights(manager.root().path() / "registry")
                      .grant({account.name(), account.uid()}, accounts::kServiceLogonRight));
      auto client = manager.client();
      // A service apart, whose process in its own session must outlive every other's end.
      std::filesystem::path pidFile;
      auto start = [&](const std::string& name, const std::string& kind, bool isStubborn) {
        pidFile = pidFolder.path() / (std::to_string(++serial) + ".pid");
        ServiceConfig config;
        config.name = name;
        config.objectName = runAs;
        config.imagePath = "\"" + program.str() + "\" --leave-child " + kind + " \"" +
                           pidFile.string() + "\"" +
                           (isStubborn ? " --ignore-term --child-ignores-term" : "");
        EXPECT_TRUE(client.create(config));
        auto running = client.startAndWait(name);
        EXPECT_TRUE(running) << running.status().toString();
        std::vector<pid_t> pids = pidsIn(pidFile, 1);
        if (running) pids.push_back(static_cast<pid_t>(running->processId));
        reaper.add(pids);
        return pids;
      };
      const std::vector<pid_t> bystander = start("Bystander", "session", false);
      ASSERT_EQ(bystander.size(), 2u);

      std::map<std::string, std::vector<pid_t>> atShutdown;
      std::map<std::string, std::string> termMarks;  // of those that end on SIGTERM
      std::vector<std::filesystem::path> chains;
      for (Ending ending : {Ending::Stop, Ending::StopTimeout, Ending::Delete, Ending::Shutdown}) {
        for (const std::string& kind : kinds) {
          SCOPED_TRACE(std::string(endingName(ending)) + ", " + kind);
          const std::string name = kind + "-" + std::to_string(static_cast<int>(ending));
          const std::vector<pid_t> pids = start(name, kind, ending == Ending::StopTimeout);
          ASSERT_EQ(pids.size(), 2u);
          if (kind == "chain") chains.push_back(pidFile);
          if (ending == Ending::Shutdown) {
            atShutdown[name] = pids;
            if (kind != "chain") termMarks[name] = pidFile.string() + ".term";
            continue;
          }
          if (ending == Ending::Delete) {
            ASSERT_TRUE(client.remove(name));
          }
          const auto stopAsked = std::chrono::steady_clock::now();
          auto stopped = client.stopAndWait(name);
          ASSERT_TRUE(stopped) << stopped.status().toString();
          // On a busy machine a stop may outlast its stop time before what it left has ended on
          // SIGTERM; it is then killed, as at the stop's time-out.
          const bool isPastStopTime = std::chrono::steady_clock::now() - stopAsked >= kStopTime;
          EXPECT_EQ(stopped->isRemoved, ending == Ending::Delete);
          EXPECT_EQ(stopped->status.state, State::Stopped);
          const LeftEnd leftEnd = ending == Ending::StopTimeout ? LeftEnd::Killed : LeftEnd::Ended;
          if (kind == "chain") {
            EXPECT_TRUE(isChainEnded(pidFile)) << "a process of the chain outlived the service";
            // Every process of a chain that it saw is counted. At a stop's time-out the kill may
            // take the chain with the service's own process, before the manager looks; and a
            // chain that forks faster than the manager looks may outrun SIGTERM for the stop's
            // time and be killed: how far it gets is the machine's load.
            if (ending != Ending::StopTimeout) {
              EXPECT_GE(stopped->status.leftProcesses, 1u);
              EXPECT_TRUE(stopped->status.leftEnd == leftEnd ||
                          stopped->status.leftEnd == LeftEnd::Killed)
                  << static_cast<int>(stopped->status.leftEnd);
            } else if (stopped->status.leftProcesses > 0) {
              EXPECT_EQ(stopped->status.leftEnd, leftEnd);
            }
          } else {
            EXPECT_EQ(stopped->status.leftProcesses, 1u);
            EXPECT_TRUE(stopped->status.leftEnd == leftEnd ||
                        (isPastStopTime && stopped->status.leftEnd == LeftEnd::Killed))
                << static_cast<int>(stopped->status.leftEnd);
            // Killed for the load or not, what it left was asked to end first: it noted SIGTERM.
            if (ending != Ending::StopTimeout) {
              EXPECT_TRUE(std::filesystem::exists(pidFile.string() + ".term"))
                  << "what the service left got no SIGTERM";
            }
          }
          EXPECT_EQ(stopped->end.isOk(), ending != Ending::StopTimeout) << stopped->end.toString();
          for (pid_t pid : pids) {
            EXPECT_TRUE(hasEnded(pid)) << "pid " << pid << " outlived the service";
          }
        }
      }
      for (pid_t pid : bystander) {
        EXPECT_FALSE(hasEnded(pid)) << "pid " << pid << " ended with another service";
      }
      auto shutdown = testsupport::runProgram({kCvsvc, "--root", manager.root().str(), "shutdown"});
      EXPECT_EQ(shutdown.exitCode, 0) << shutdown.output;
      for (const auto& [name, pids] : atShutdown) {
        for (pid_t pid : pids) {
          EXPECT_TRUE(hasEnded(pid)) << name << ": pid " << pid << " outlived the manager";
        }
      }
      for (const auto& [name, mark] : termMarks) {
        EXPECT_TRUE(std::filesystem::exists(mark)) << name << ": what it left got no SIGTERM";
      }
      for (pid_t pid : bystander) EXPECT_TRUE(hasEnded(pid)) << "pid " << pid;
      for (const auto& chain : chains) EXPECT_TRUE(isChainEnded(chain)) << chain;
    }
  }
}

// A manager in a pid namespace of its own has a pid that is free, or another process's, in the
// others: a manager started beside it must not take its cgroup folder for a killed manager's
// leftover and remove it.
TEST(ServiceProcesses, AManagerOfAnotherPidNamespaceKeepsItsCgroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "pid namespaces and cgroups need root";
  pid_t pidMax = 32768;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  // A pid no process of this namespace has, far from the ones being given out.
  pid_t free = pidMax - 2;
  while (free > 300 && (::kill(free, 0) == 0 || errno != ESRCH)) --free;
  Manager inner(Tracking::Cgroups, free);
  if (!inner.hasCgroups()) {
    GTEST_SKIP() << "this machine offers the manager no cgroup v2: " << inner.process().output();
  }
  ASSERT_NE(inner.process().output().find("cvsvcd." + std::to_string(free) + "-"),
            std::string::npos)
      << inner.process().output();
  ASSERT_NE(::kill(free, 0), 0) << "pid " << free << " was given out meanwhile";
  const Manager outer(Tracking::Cgroups);
  auto client = inner.client();
  ServiceConfig config;
  config.name = "Inner";
  config.imagePath = kService;
  ASSERT_TRUE(client.create(config));
  auto running = client.startAndWait("Inner");
  ASSERT_TRUE(running) << running.status().toString() << inner.process().output();
  auto stopped = client.stopAndWait("Inner");
  ASSERT_TRUE(stopped) << stopped.status().toString();
}

}  // namespace
}  // namespace platform::services
