#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accounts/account_rights.h"
#include "platform/eventlog/event_source.h"
#include "platform/eventlog/event_store.h"
#include "platform/fail_point.h"
#include "platform/file_io.h"
#include "platform/registry/encoding.h"
#include "platform/registry/registry.h"
#include "platform/services/event_relay.h"
#include "platform/services/manager_paths.h"
#include "platform/services/relay_writer.h"
#include "platform/services/service_database.h"
#include "platform/services/service_manager_client.h"
#include "platform/services/service_output.h"
#include "platform/services/service_reader.h"
#include "platform/services/unix_socket.h"
#include "platform/services/wire.h"
#include "platform/tests/earlier_identity_mix.h"
#include "testsupport/as_other_user.h"
#include "testsupport/child_process.h"
#include "testsupport/file_text.h"
#include "testsupport/process_state.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace platform::services {
namespace {

using namespace std::chrono_literals;
using testsupport::hasEnded;

const std::string kService = NOTIFY_TEST_SERVICE_PATH;
const std::string kCvsvc = CVSVC_PATH;
const std::string kCvsvcd = CVSVCD_PATH;

// Lets nobody's account run services of the machine at `root`.
void grantNobodyServiceLogon(const std::filesystem::path& root) {
  const Status granted = platform::accounts::AccountRights(root / "registry")
                             .grant({"nobody", 65534}, platform::accounts::kServiceLogonRight);
  ASSERT_TRUE(granted) << granted.toString();
}

// The real uid of a process, from /proc.
std::optional<unsigned> processUid(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      unsigned uid = 0;
      fields >> uid;
      return uid;
    }
  }
  return std::nullopt;
}

// True once nothing holds the manager's lock of `root`, checked until `timeout`.
bool managerEnds(const std::filesystem::path& root, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const ManagerPaths paths(root);
  for (;;) {
    FileDescriptor fd(::open(paths.lock.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return true;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A process of another user holding connections to the manager without sending a whole request
// (only `partial` bytes, when given). It answers the test over pipes, so the test can check what
// the manager did while the connections are held.
class ConnectionHolder {
 public:
  ConnectionHolder(uid_t uid, const std::filesystem::path& socket, int count,
                   std::string partial = {}) {
    int commands[2];
    int answers[2];
    if (::pipe(commands) != 0 || ::pipe(answers) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its own pipe ends: a copy of another holder's would keep that one from ending.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != commands[0] && fd != answers[1]) ::close(fd);
      }
      serve(uid, socket, count, partial, commands[0], answers[1]);
      ::_exit(0);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
  }
  ~ConnectionHolder() {
    ::close(commands_);
    ::close(answers_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;

  // The number of connections made; -1 when the child could not become the user.
  int connected() { return ask('\0'); }
  // The number of connections the manager has closed so far.
  int closedNow() { return ask('n'); }
  // The number closed once all are, or when `timeout` has passed.
  int closedWithin(std::chrono::seconds timeout) {
    return ask(static_cast<char>('0' + std::min<long>(timeout.count() / 10, 9)));
  }

 private:
  int ask(char command) {
    if (command != '\0' && ::write(commands_, &command, 1) != 1) return -2;
    std::string line;
    char c;
    while (::read(answers_, &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? -2 : std::stoi(line);
  }

  static void serve(uid_t uid, const std::filesystem::path& socket, int count,
                    const std::string& partial, int commands, int answers) {
    auto answer = [&](int n) {
      const std::string line = std::to_string(n) + "\n";
      (void)!::write(answers, line.data(), line.size());
    };
    if (::setgroups(0, nullptr) != 0 || ::setgid(testsupport::kNogroupGid) != 0 ||
        ::setuid(uid) != 0) {
      answer(-1);
      return;
    }
    std::vector<int> open;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        continue;
      }
      if (!partial.empty()) (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
      open.push_back(fd);
    }
    const int connected = static_cast<int>(open.size());
    answer(connected);
    int closed = 0;
    // Collects the connections the manager closed, waiting up to `waitMs` for one to close.
    auto collect = [&](int waitMs) {
      std::vector<pollfd> fds;
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      if (fds.empty() || ::poll(fds.data(), fds.size(), waitMs) <= 0) return;
      for (const auto& p : fds) {
        char byte;
        if (p.revents != 0 && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) == 0) {
          ::close(p.fd);
          std::erase(open, p.fd);
          ++closed;
        }
      }
    };
    for (char command; ::read(commands, &command, 1) == 1;) {
      if (command == 'n') {
        collect(0);
      } else {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(10 * (command - '0'));
        while (!open.empty() && std::chrono::steady_clock::now() < deadline) collect(1000);
      }
      answer(closed);
    }
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
};

// Runs `body` (returning std::string) as the first process of a new PID namespace, where the
// pid counter may be moved; returns what it returned. Needs root.
template <typename Body>
std::string runInNewPidNamespace(Body body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(fds[0]);
    std::string answer = std::string("unshare(CLONE_NEWPID): ") + std::strerror(errno);
    if (::unshare(CLONE_NEWPID) == 0) {
      const pid_t first = ::fork();
      if (first == 0) {
        answer = body();
        (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
      }
      int status = 0;
      if (first > 0) ::waitpid(first, &status, 0);
      ::_exit(0);
    }
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  return testsupport::collectAnswer(fds[0], outer);
}

// The status of the next answer on a connected socket.
Status readAnswer(int fd) {
  std::string input;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
    input.append(buffer, static_cast<std::size_t>(n));
    auto answer = wire::takeFrame(input);
    if (!answer) return answer.status();
    if (answer->has_value()) return wire::statusOf(**answer);
  }
  return Status::error(win32::kInvalidData, "no answer");
}

// One request on a connected socket and its answer's status.
Status exchangeOn(int fd, const wire::Message& request) {
  if (Status written = writeAll(fd, request.encode(), "the manager"); !written) return written;
  return readAnswer(fd);
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Status ended = ServiceManagerClient::shutdownManager(root_.path());
    EXPECT_TRUE(ended) << ended.toString();
  }

  ClientOptions options(std::vector<std::string> managerArguments = {}) const {
    ClientOptions o;
    o.root = root_.path();
    o.managerArguments = std::move(managerArguments);
    return o;
  }

  ServiceManagerClient connect(std::vector<std::string> managerArguments = {}) {
    auto client = ServiceManagerClient::connect(options(std::move(managerArguments)));
    if (!client) throw std::runtime_error(client.status().toString());
    return std::move(*client);
  }

  static ServiceConfig config(const std::string& name, const std::string& arguments = "",
                              const std::string& program = kService) {
    ServiceConfig c;
    c.name = name;
    c.displayName = name + " display";
    c.imagePath = "\"" + program + "\"" + (arguments.empty() ? "" : " " + arguments);
    return c;
  }

  testsupport::TempRoot root_;
};

// A status longer than the manager keeps (1024 bytes) is cut between two characters, never
// inside one.
TEST_F(ServiceManagerTest, ALongStatusIsCutBetweenCharacters) {
  auto client = connect();
  std::string euros;
  for (int i = 0; i < 400; ++i) euros += "\xe2\x82\xac";
  ASSERT_TRUE(client.create(config("Long", "--status \"" + euros + "\"")));
  ASSERT_TRUE(client.start("Long"));
  auto running = client.waitForState("Long", State::Running, 30s);
  ASSERT_TRUE(running) << running.status().toString();
  EXPECT_EQ(running->statusText, euros.substr(0, 341 * 3))
      << running->statusText.size() << " bytes";
  auto stopped = client.stopAndWait("Long");
  ASSERT_TRUE(stopped) << stopped.status().toString();
}

TEST_F(ServiceManagerTest, ServiceRunsUntilStoppedAndEndsCleanly) {
  auto client = connect();
  ASSERT_TRUE(client.create(config("Alpha", "--status \"all good\"")));

  auto started = client.start("alpha");
  ASSERT_TRUE(started) << started.status().toString();
  EXPECT_NE(started->processId, 0u);
  auto running = client.waitForState("ALPHA", State::Running, 30s);
  ASSERT_TRUE(running) << running.status().toString();
  EXPECT_EQ(running->processId, started->processId);
  EXPECT_EQ(running->statusText, "all good");

  auto stopping = client.stop("Alpha");
  ASSERT_TRUE(stopping) << stopping.status().toString();
  EXPECT_EQ(stopping->state, State::StopPending);
  auto stopped = client.waitForState("Alpha", State::Stopped, 30s);
  ASSERT_TRUE(stopped) << stopped.status().toString();
  EXPECT_EQ(stopped->processId, 0u);
  EXPECT_EQ(stopped->win32ExitCode, 0u);

  // A stopped service starts again.
  ASSERT_TRUE(client.start("Alpha"));
  EXPECT_TRUE(client.waitForState("Alpha", State::Running, 30s));
}

TEST_F(ServiceManagerTest, ServiceStartsWithTheFileSizeSignalsDefault) {
  // The manager ignores SIGXFSZ itself; its services must not inherit that.
  auto client = connect();
  ASSERT_TRUE(client.create(config("Limits", "--status-file-size-signal")));
  ASSERT_TRUE(client.start("Limits"));
  auto running = client.waitForState("Limits", State::Running, 30s);
  ASSERT_TRUE(running) << running.status().toString();
  EXPECT_EQ(running->statusText, "SIGXFSZ default");
  ASSERT_TRUE(client.stop("Limits"));
  EXPECT_TRUE(client.waitForState("Limits", State::Stopped, 30s));
}

TEST_F(ServiceManagerTest, RequestsFailWithTheNumbersProgramsTest) {
  auto client = connect();
  ASSERT_TRUE(client.create(config("Beta")));
  ServiceConfig disabled = config("Disabled");
  disabled.startType = kStartDisabled;
  ASSERT_TRUE(client.create(disabled));

  struct Case {
    const char* what;
    std::function<Status()> call;
    std::uint32_t code;
  };
  auto statusOf = [](auto result) { return result ? Status::ok() : result.status(); };
  ServiceConfig relative = config("Relative");
  relative.imagePath = "bin/prog";
  ServiceConfig unclosed = config("Unclosed");
  unclosed.imagePath = "\"/bin/prog";
  ServiceConfig stranger = config("Stranger");
  stranger.objectName = "no_such_user_here";
  ServiceConfig foreign = config("Foreign");
  foreign.objectName = "OTHERDOMAIN\\nobody";
  ServiceConfig slash = config("a/b");
  ServiceConfig badStart = config("BadStart");
  badStart.startType = kStartBoot;
  const std::vector<Case> cases = {
      {"status of unknown", [&] { return statusOf(client.queryStatus("nope")); }, 1060},
      {"config of unknown", [&] { return statusOf(client.queryConfig("nope")); }, 1060},
      {"start unknown", [&] { return statusOf(client.start("nope")); }, 1060},
      {"stop unknown", [&] { return statusOf(client.stop("nope")); }, 1060},
      {"delete unknown", [&] { return client.remove("nope"); }, 1060},
      {"change unknown", [&] { return client.changeConfig("nope", {}); }, 1060},
      {"second create", [&] { return client.create(config("BETA")); }, 1073},
      {"stop a stopped one", [&] { return statusOf(client.stop("Beta")); }, 1062},
      {"start a disabled one", [&] { return statusOf(client.start("Disabled")); }, 1058},
      {"relative program", [&] { return client.create(relative); }, 161},
      {"unclosed quote", [&] { return client.create(unclosed); }, 87},
      {"unknown account", [&] { return client.create(stranger); }, 1057},
      {"account of another domain", [&] { return client.create(foreign); }, 1057},
      {"slash in the name", [&] { return client.create(slash); }, 123},
      {"boot start type", [&] { return client.create(badStart); }, 87},
      {"unknown account by change",
       [&] {
         ConfigChange change;
         change.objectName = "no_such_user_here";
         return client.changeConfig("Beta", change);
       },
       1057},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status status = c.call();
    EXPECT_EQ(status.code(), c.code) << status.toString();
    EXPECT_FALSE(status.message().empty());
  }

  ASSERT_TRUE(client.start("Beta"));
  auto again = client.start("Beta");
  EXPECT_EQ(again.status().code(), 1056u) << again.status().toString();

  ClientOptions remote = options();
  remote.machine = "\\\\elsewhere";
  EXPECT_EQ(ServiceManagerClient::connect(remote).status().code(), 1722u);
}

TEST_F(ServiceManagerTest, ExitCodesAndTimeOutsAreRecorded) {
  // Long enough that a slow start or stop on a busy machine is not taken for a time-out.
  auto client = connect({"--start-timeout-seconds", "5", "--stop-timeout-seconds", "5"});
  ASSERT_TRUE(client.create(config("Code", "--exit-code 3")));
  ASSERT_TRUE(client.create(config("Early", "--exit-now 5")));
  ASSERT_TRUE(client.create(config("Mute", "--no-ready")));
  ASSERT_TRUE(client.create(config("Stubborn", "--ignore-term")));
  ASSERT_TRUE(client.create(config("Reported", "--exit-status 1610")));
  ASSERT_TRUE(client.create(config("Garbled", "--exit-status 16x")));
  ASSERT_TRUE(client.create(config("Unhandled", "--default-term")));
  ASSERT_TRUE(client.create(config("ReportedUnhandled", "--default-term --exit-status 1610")));

  struct Case {
    const char* name;
    bool stop;  // ask it to stop once running
    std::uint32_t win32ExitCode;
    std::uint32_t serviceExitCode;
    std::string ended;  // how it ended, in words, as the manager's log and cvsvc say it
    // Shown by the service once it has sent what the stop must not overtake; waited for first.
    std::string statusBeforeStop = {};
  };
  const std::vector<Case> cases = {
      {"Code", true, 1066, 3, "its program ended with exit status 3"},
      {"Early", false, 1066, 5, "its program ended with exit status 5"},
      {"Mute", false, 1053, 0, "it did not report ready (READY=1) within its start time"},
      {"Stubborn", true, 1053, 0, "it did not end within its stop time after SIGTERM"},
      // What a service reports is its own code, no exit status of its process.
      {"Reported", true, 1066, 1610,
       "it reported exit status 1610 (EXIT_STATUS=), then its program ended with exit status 0"},
      {"Garbled", true, 0, 0, "its program ended with exit status 0"},
      // A program without a handler for SIGTERM ends by the stop's: clean, and said so.
      {"Unhandled", true, 0, 0, "its process was ended by the stop's signal 15 (SIGTERM)"},
      {"ReportedUnhandled", true, 1066, 1610,
       "it reported exit status 1610 (EXIT_STATUS=), then its process was ended by the stop's "
       "signal 15 (SIGTERM)",
       "exit status reported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.start(c.name));
    if (c.stop) {
      ASSERT_TRUE(client.waitForState(c.name, State::Running, 30s));
      if (!c.statusBeforeStop.empty()) {
        ASSERT_TRUE(testsupport::waitFor([&] {
          auto status = client.queryStatus(c.name);
          return status && status->statusText == c.statusBeforeStop;
        })) << "the service did not show \""
            << c.statusBeforeStop << "\"";
      }
      ASSERT_TRUE(client.stop(c.name));
    }
    auto stopped = client.waitForState(c.name, State::Stopped, 30s);
    ASSERT_TRUE(stopped) << stopped.status().toString();
    EXPECT_EQ(stopped->win32ExitCode, c.win32ExitCode);
    EXPECT_EQ(stopped->serviceExitCode, c.serviceExitCode);
    EXPECT_TRUE(howItEnded(*stopped).starts_with(c.ended)) << howItEnded(*stopped);
    const std::string log = testsupport::readFile(ManagerPaths(root_.path()).log);
    EXPECT_NE(log.find("service " + std::string(c.name) + " stopped (" + c.ended),
              std::string::npos)
        << log;
  }

  // Waiting for a service to run ends as soon as it has stopped instead, with the code of its
  // end as the query shows it.
  ASSERT_TRUE(client.start("Early"));
  auto neverRuns = client.waitForState("Early", State::Running, 30s);
  EXPECT_EQ(neverRuns.status().code(), 1066u) << neverRuns.status().toString();
}

// A service that cannot start says why in its last status and on standard error: the waiting
// client reads the status, and the operator the output after the next start too.
TEST_F(ServiceManagerTest, AFailedStartSaysWhyAndItsOutputOutlivesTheNextStart) {
  auto client = connect();
  ASSERT_TRUE(client.create(config("Kept", "--fail-start \"first run\"")));
  const std::filesystem::path output = ManagerPaths(root_.path()).output;
  for (const char* run : {"first run", "second run"}) {
    SCOPED_TRACE(run);
    ConfigChange change;
    change.imagePath = config("Kept", "--fail-start \"" + std::string(run) + "\"").imagePath;
    ASSERT_TRUE(client.changeConfig("Kept", change));
    ASSERT_TRUE(client.start("Kept"));
    auto failed = client.waitForState("Kept", State::Running, 30s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.status().code(), 1066u);
    EXPECT_NE(
        failed.status().message().find("exit status 3 (its last status, from the service: \"" +
                                       std::string(run) + "\")"),
        std::string::npos)
        << failed.status().toString();
    auto stopped = client.queryStatus("Kept");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->statusText, run);
    EXPECT_NE(testsupport::readFile(output / "kept.log").find(run), std::string::npos);
  }
  EXPECT_EQ(testsupport::readFile(output / "kept.log").find("first run"), std::string::npos);
  EXPECT_NE(testsupport::readFile(output / "kept.log.1").find("first run"), std::string::npos)
      << "the previous run's output was not kept";
}

// A start refused before its program runs renews neither output file, however often it is tried:
// the last run's output (its crash message) stays in NAME.log, the one before in NAME.log.1. And
// each refusal says what is wrong with the program, beyond the system's reason.
TEST_F(ServiceManagerTest, ARefusedStartKeepsTheLastRunsOutputAndSaysWhatIsWrong) {
  auto client = connect();
  const std::filesystem::path programs = root_.path() / "programs";
  std::filesystem::create_directories(programs / "folder");
  const auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::filesystem::path path = programs / name;
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path.string();
  };
  const std::string noShell = (programs / "no-shell").string();
  struct Case {
    const char* what;
    std::string program;
    std::uint32_t code;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"not executable", write("plain.sh", "#!/bin/sh\nexit 0\n", 0644), 5, "cannot be run by uid"},
      {"missing", (programs / "missing").string(), 2,
       "the program " + (programs / "missing").string() + " does not exist"},
      {"not a program", write("data", "\x01\x02\x03 no program\n", 0755), 193,
       "is neither a program this machine runs nor a script beginning with #!"},
      {"missing interpreter", write("lost.sh", "#!" + noShell + "\nexit 0\n", 0755), 2,
       "is a script whose interpreter " + noShell + " (named on its #! line) does not exist"},
      {"CR on the #! line", write("crlf.sh", "#!/bin/sh\r\nexit 0\r\n", 0755), 2,
       "is a script whose #! line ends in a carriage return (CR LF line ends), so the kernel looks "
       "for an interpreter named /bin/sh followed by a carriage return"},
      {"a folder", (programs / "folder").string(), 5,
       (programs / "folder").string() + " is a folder, not a program"},
  };
  const std::filesystem::path output = ManagerPaths(root_.path()).output;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "Refused" + std::to_string(i);
    const std::filesystem::path log = output / ManagerPaths::outputFileName(serviceKey(name));
    ASSERT_TRUE(client.create(config(name)));
    for (const char* run : {"the run before", "the last run"}) {
      ConfigChange change;
      change.imagePath = config(name, "--fail-start \"" + std::string(run) + "\"").imagePath;
      ASSERT_TRUE(client.changeConfig(name, change));
      ASSERT_TRUE(client.start(name));
      ASSERT_TRUE(client.waitForState(name, State::Stopped, 30s));
    }
    ConfigChange broken;
    broken.imagePath = "\"" + c.program + "\"";
    ASSERT_TRUE(client.changeConfig(name, broken));
    // A boot-time start and one retry, say.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = client.start(name);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.status().code(), c.code) << refused.status().toString();
      EXPECT_NE(refused.status().message().find(c.said), std::string::npos)
          << refused.status().toString();
    }
    const std::string last = testsupport::readFile(log);
    EXPECT_NE(last.find("the last run"), std::string::npos) << last;
    const std::string before = testsupport::readFile(log.string() + ".1");
    EXPECT_NE(before.find("the run before"), std::string::npos) << before;
  }
}

// What the output keeper says it cut in the output files `text`: for renewals (the first line of
// a renewed file counts all of the run's so far) and for its pace ("N bytes of output were cut
// here", each since the one before).
std::uint64_t bytesCutIn(const std::string& text) {
  static const std::regex kRenewed("cvsvcd: output renewed at [0-9]+ bytes; [^;]+; ([0-9]+) bytes");
  static const std::regex kPaced("cvsvcd: ([0-9]+) bytes of output were cut here");
  std::uint64_t renewed = 0;
  std::uint64_t paced = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), kRenewed), end; it != end; ++it) {
    renewed = std::max<std::uint64_t>(renewed, std::stoull((*it)[1].str()));
  }
  for (std::sregex_iterator it(text.begin(), text.end(), kPaced), end; it != end; ++it) {
    paced += std::stoull((*it)[1].str());
  }
  return renewed + paced;
}

// A service of another account writes without end to its standard output. Its output files in
// root's folder stay within their bound all the while, what was cut is counted, and the
// manager goes on answering.
TEST_F(ServiceManagerTest, AServiceWritingWithoutEndLeavesOutputFilesWithinTheirBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "a service under another account needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const testsupport::ReachableCopy service(kService);
  ASSERT_NO_FATAL_FAILURE(grantNobodyServiceLogon(root_.path()));
  auto client = connect();
  ServiceConfig flood = config("Flood", "--flood-output", service.str());
  flood.objectName = "nobody";
  ASSERT_TRUE(client.create(flood));
  ASSERT_TRUE(client.startAndWait("Flood"));
  const std::filesystem::path folder = ManagerPaths(root_.path()).output;
  constexpr std::uintmax_t kBound = ServiceOutput::kMaxFileBytes;
  std::uintmax_t largest = 0;
  std::uint64_t cut = 0;
  // Until the keeper has cut several times the bound.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        std::string files;
        for (const char* name : {"flood.log", "flood.log.1"}) {
          std::error_code ec;
          const std::uintmax_t size = std::filesystem::file_size(folder / name, ec);
          if (!ec) largest = std::max(largest, size);
          files += testsupport::readFile(folder / name);
        }
        cut = bytesCutIn(files);
        // A file past its bound ends the wait at once: the flood must not fill the disk.
        return cut > 4 * kBound || largest > kBound;
      },
      120s))
      << "cut " << cut << ", the largest file " << largest << " bytes";
  EXPECT_LE(largest, kBound);
  auto status = client.queryStatus("Flood");
  ASSERT_TRUE(status) << status.status().toString();
  EXPECT_EQ(status->state, State::Running);

  auto stopped = client.stopAndWait("Flood");
  ASSERT_TRUE(stopped) << stopped.status().toString();
  for (const char* name : {"flood.log", "flood.log.1"}) {
    EXPECT_LE(std::filesystem::file_size(folder / name), kBound) << name;
  }
}

// A service that writes far more at once than its output's bound costs the disk no more than that
// bound's worth each stop time: the keeper cuts the rest, counts it in the file and in the
// manager's log, and still keeps how the service's stop went.
TEST_F(ServiceManagerTest, OutputFasterThanItsPaceIsCutAndCountedAndItsLastWordsKept) {
  // The pace follows the stop time: a long one, so that what a slow run adds to the allowance is
  // small.
  constexpr auto kStopTime = std::chrono::seconds(600);
  auto client = connect({"--stop-timeout-seconds", std::to_string(kStopTime.count())});
  constexpr std::uint64_t kWritten = 16 * 1024 * 1024;
  ASSERT_TRUE(client.create(config("Burst", "--write-output " + std::to_string(kWritten))));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.startAndWait("Burst"));
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        auto status = client.queryStatus("Burst");
        return status && status->statusText == "written";
      },
      120s));
  auto stopped = client.stopAndWait("Burst");
  ASSERT_TRUE(stopped) << stopped.status().toString();
  EXPECT_TRUE(stopped->end) << stopped->end.toString();
  const double periods = std::chrono::duration<double>(std::chrono::steady_clock::now() - started) /
                         std::chrono::duration<double>(kStopTime);

  const ManagerPaths paths(root_.path());
  const std::string log = testsupport::readFile(paths.log);
  std::smatch said;
  ASSERT_TRUE(std::regex_search(
      log, said,
      std::regex("service burst: [0-9]+ bytes of its output were cut: [^\n]*?([0-9]+) as it wrote "
                 "faster than 2097152 bytes each 600 seconds")))
      << log;
  const std::uint64_t paced = std::stoull(said[1].str());
  // Besides the lines, a first line of its own and its last words.
  const std::uint64_t kept = kWritten + 200 - std::min<std::uint64_t>(paced, kWritten);
  EXPECT_LE(kept, static_cast<std::uint64_t>(ServiceOutput::kBudgetBytes * (1 + periods)) +
                      ServiceOutput::kTailBytes + 200)
      << log;
  const std::string files = testsupport::readFile(paths.output / "burst.log.1") +
                            testsupport::readFile(paths.output / "burst.log");
  EXPECT_NE(files.find(" bytes of output were cut here: it came faster than 2097152 bytes each "
                       "600 seconds; the last 4096 bytes before its end follow\n"),
            std::string::npos);
  EXPECT_TRUE(files.ends_with("the last words\n")) << files.substr(files.size() - 200);
  for (const char* name : {"burst.log", "burst.log.1"}) {
    EXPECT_LE(std::filesystem::file_size(paths.output / name), ServiceOutput::kMaxFileBytes);
  }
}

// The keeper of the output of the service `key` of the manager at `root`, found by its command
// line; 0 when there is none.
pid_t outputKeeperOf(const std::string& root, const std::string& key) {
  const std::string wanted = std::string("--keep-output") + '\0' + root + '\0' + key + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testsupport::readFile(entry.path() / "cmdline").find(wanted) != std::string::npos) {
      return static_cast<pid_t>(std::stol(pid));
    }
  }
  return 0;
}

// A keeper that is only slow to read the pipe to its end (a busy machine), with no process
// outside the service holding the pipe, is waited for: the service's end is clean and its last
// words are kept.
TEST_F(ServiceManagerTest, AKeeperThatIsOnlySlowIsWaitedFor) {
  auto client = connect();
  const ManagerPaths paths(root_.path());
  ASSERT_TRUE(client.create(config("Slow", "--write-output 100")));
  ASSERT_TRUE(client.startAndWait("Slow"));
  const pid_t keeper = outputKeeperOf(root_.str(), serviceKey("Slow"));
  ASSERT_NE(keeper, 0);
  ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
  ASSERT_TRUE(client.stop("Slow"));
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        auto status = client.queryStatus("Slow");
        return status && status->state == State::StopPending && status->processId == 0;
      },
      60s));
  // Held stopped past the manager's first look, 5 seconds after the service's end, until the
  // manager says that it waits for it.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return testsupport::readFile(paths.log).find(
                   "service Slow: the keeper of its output, pid " + std::to_string(keeper) +
                   ", has not ended within 5 seconds of the service's end, and no other process "
                   "holds its pipe: waited for") != std::string::npos;
      },
      60s))
      << testsupport::readFile(paths.log);
  ASSERT_EQ(::kill(keeper, SIGCONT), 0);
  auto stopped = client.waitForState("Slow", State::Stopped, 60s);
  ASSERT_TRUE(stopped) << stopped.status().toString();
  EXPECT_EQ(stopped->outputEnd, OutputEnd::Whole);
  EXPECT_TRUE(isCleanEnd(*stopped)) << testsupport::readFile(paths.log);
  EXPECT_TRUE(testsupport::readFile(paths.output / "slow.log").ends_with("the last words\n"));
}

// The keeper of a service's output that ends before the output does leaves the service's end not
// clean, and says why where the operator looks: the stop, the query and the manager's log. A
// process outside the service that holds the pipe makes the manager end the keeper 5 seconds
// after the service; a keeper that ends by itself first lost the rest too.
TEST_F(ServiceManagerTest, AKeeperEndedBeforeTheOutputMakesTheEndNotClean) {
  auto client = connect();
  const ManagerPaths paths(root_.path());
  const auto keeperOf = [&](const std::string& key) { return outputKeeperOf(root_.str(), key); };
  struct Case {
    const char* name;
    OutputEnd end;
    std::uint32_t code;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"Held", OutputEnd::HeldOutside, 1053,
       "what it wrote was not all kept: a process outside the service still held its output pipe "
       "after its end, and the keeper of its output was ended"},
      {"Dropped", OutputEnd::KeeperFailed, 1067,
       "what it wrote was not all kept: the keeper of its output ended before its output did"},
      // As a full disk: the keeper reads on, but its file takes nothing more.
      {"Unwritten", OutputEnd::NotWritten, 1067,
       "what it wrote was not all kept: its output file did not take all of it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // It says its last words at its stop, when its keeper may write no more.
    ASSERT_TRUE(
        client.create(config(c.name, c.end == OutputEnd::NotWritten ? "--write-output 100" : "")));
    auto running = client.startAndWait(c.name);
    ASSERT_TRUE(running) << running.status().toString();
    const std::string key = serviceKey(c.name);
    FileDescriptor held;
    if (c.end == OutputEnd::HeldOutside) {
      // The test is no process of the service; the pipe is the service's standard output.
      held = FileDescriptor(::open(
          ("/proc/" + std::to_string(running->processId) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(held) << std::strerror(errno);
    } else if (c.end == OutputEnd::NotWritten) {
      const pid_t keeper = keeperOf(key);
      ASSERT_NE(keeper, 0);
      const struct rlimit noGrowth = {1, 1};
      ASSERT_EQ(::prlimit(keeper, RLIMIT_FSIZE, &noGrowth, nullptr), 0) << std::strerror(errno);
    } else {
      const pid_t keeper = keeperOf(key);
      ASSERT_NE(keeper, 0);
      ASSERT_EQ(::kill(keeper, SIGKILL), 0);
      ASSERT_TRUE(testsupport::waitFor([&] {
        auto status = client.queryStatus(c.name);
        return status && status->outputEnd == OutputEnd::KeeperFailed;
      }));
    }
    auto stopped = client.stopAndWait(c.name, 60s);
    ASSERT_TRUE(stopped) << stopped.status().toString();
    EXPECT_EQ(stopped->status.outputEnd, c.end);
    EXPECT_EQ(stopped->end.code(), c.code) << stopped->end.toString();
    EXPECT_NE(stopped->end.message().find(
                  "stopped, but not cleanly: its program ended with exit status 0 (its last "
                  "status, from the service: \"stopping\"); " +
                  std::string(c.said)),
              std::string::npos)
        << stopped->end.toString();
    const auto query =
        testsupport::ChildProcess::run({kCvsvc, "--root", root_.str(), "query", c.name});
    EXPECT_NE(query.out.find(std::string("Output lost: ") + c.said), std::string::npos)
        << query.out;
    // The code the stop failed with is the code its end reads as afterwards.
    EXPECT_NE(query.out.find("\nExit code: " + std::to_string(c.code) + "\n"), std::string::npos)
        << query.out;
    EXPECT_NE(testsupport::readFile(paths.log).find(
                  "service " + std::string(c.name) +
                  " stopped (its program ended with exit status 0); " + c.said),
              std::string::npos)
        << testsupport::readFile(paths.log);
    held.reset();
    // The next run that ends with its output whole ends cleanly again.
    ASSERT_TRUE(client.startAndWait(c.name));
    auto again = client.stopAndWait(c.name);
    ASSERT_TRUE(again) << again.status().toString();
    EXPECT_TRUE(again->end) << again->end.toString();
    EXPECT_EQ(again->status.outputEnd, OutputEnd::Whole);
  }
}

TEST_F(ServiceManagerTest, RestartStopsAndStartsTheServiceAgain) {
  auto client = connect();
  ASSERT_TRUE(client.create(config("Phoenix", "--exit-status 7")));
  // A stopped service is simply started.
  auto first = client.restart("Phoenix");
  ASSERT_TRUE(first) << first.status().toString();
  auto running = client.waitForState("Phoenix", State::Running, 30s);
  ASSERT_TRUE(running) << running.status().toString();

  auto restarting = client.restart("phoenix");
  ASSERT_TRUE(restarting) << restarting.status().toString();
  EXPECT_EQ(restarting->state, State::StopPending);
  std::uint32_t newPid = 0;
  ASSERT_TRUE(testsupport::waitFor([&] {
    auto now = client.queryStatus("Phoenix");
    if (!now || now->state != State::Running || now->processId == running->processId) return false;
    newPid = now->processId;
    return true;
  }));
  EXPECT_NE(newPid, 0u);
  // The new process is followed like the first: its reported exit status is recorded.
  ASSERT_TRUE(client.stop("Phoenix"));
  auto stopped = client.waitForState("Phoenix", State::Stopped, 30s);
  ASSERT_TRUE(stopped) << stopped.status().toString();
  EXPECT_EQ(stopped->serviceExitCode, 7u);
  EXPECT_EQ(client.restart("Nobody").status().code(), 1060u);
}

TEST_F(ServiceManagerTest, OnlyTheMainProcessSpeaksForTheService) {
  auto client = connect();
  ASSERT_TRUE(client.create(config("Stray", "--stray-ready --no-ready")));
  ASSERT_TRUE(client.start("Stray"));
  auto running = client.waitForState("Stray", State::Running, 1s);
  EXPECT_EQ(running.status().code(), 258u) << "a child's READY=1 was taken for the service's";
  auto status = client.queryStatus("Stray");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, State::StartPending);
}

TEST_F(ServiceManagerTest, ServiceRunsAsItsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  const testsupport::ReachableCopy service(kService);
  auto client = connect();
  ASSERT_TRUE(client.create(config("Who", "", service.str())));
  ASSERT_TRUE(client.start("Who"));
  auto asRoot = client.waitForState("Who", State::Running, 30s);
  ASSERT_TRUE(asRoot) << asRoot.status().toString();
  EXPECT_EQ(processUid(asRoot->processId), 0u);
  ASSERT_TRUE(client.stop("Who"));
  ASSERT_TRUE(client.waitForState("Who", State::Stopped, 30s));

  ConfigChange change;
  change.objectName = ".\\nobody";
  ASSERT_TRUE(client.changeConfig("Who", change));
  auto config = client.queryConfig("Who");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->objectName, ".\\nobody");
  // The account first needs the right to log on as a service.
  EXPECT_EQ(client.start("Who").status().code(), 1069u);
  ASSERT_NO_FATAL_FAILURE(grantNobodyServiceLogon(root_.path()));
  ASSERT_TRUE(client.start("Who"));
  auto asNobody = client.waitForState("Who", State::Running, 30s);
  ASSERT_TRUE(asNobody) << asNobody.status().toString();
  EXPECT_EQ(processUid(asNobody->processId), 65534u);
}

// A root starter holds a root-only file, a flock'd lock and a pipe's write end on a high
// descriptor (a shell's `exec 7<secret`, `exec 9>>lock; flock 9`, `exec 8>pipe`) and variables
// of its own, then starts the manager: through a client that starts it on demand, or by running
// cvsvcd itself. Neither the manager nor a service of another account it starts gets any of
// them, and once the starter has ended its lock is free and its pipe has ended.
TEST_F(ServiceManagerTest, NothingARootStarterHoldsReachesTheManagerOrAService) {
  if (::geteuid() != 0) GTEST_SKIP() << "a service under another account needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const testsupport::ReachableCopy service(kService);
  ASSERT_NO_FATAL_FAILURE(grantNobodyServiceLogon(root_.path()));
  const std::filesystem::path secret = root_.path() / "secret";
  const std::filesystem::path lock = root_.path() / "starter.lock";
  {
    FileDescriptor made(::open(secret.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(made) << std::strerror(errno);
    ASSERT_TRUE(writeAll(made.get(), "root only\n", "the secret"));
  }
  constexpr int kHeldFd = 57;
  const std::string leftover = "CORVANE_STARTER_LEFTOVER_" + std::to_string(::getpid());
  const std::set<std::string> kFixedList = {
      "PATH",          "HOME",         "USER",         "LOGNAME",      "SHELL",
      "CORVANE_ROOT",  "LANG",         "LC_ALL",       "TZ",           "ASAN_OPTIONS",
      "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "NOTIFY_SOCKET"};

  enum class Held { Secret, Lock, Pipe };
  enum class Starter { Client, Manager };
  int row = 0;
  for (const Starter starter : {Starter::Client, Starter::Manager}) {
    for (const Held held : {Held::Secret, Held::Lock, Held::Pipe}) {
      const std::string name = "Heir" + std::to_string(++row);
      SCOPED_TRACE(std::string(starter == Starter::Client ? "a client starts the manager"
                                                          : "the starter runs cvsvcd") +
                   ", holding " +
                   (held == Held::Secret ? "a root-only file"
                    : held == Held::Lock ? "a flock'd file"
                                         : "a pipe's write end"));
      FileDescriptor resource;
      FileDescriptor pipeRead;
      std::string heldTarget;  // what /proc/PID/fd/N shows for it
      if (held == Held::Pipe) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        pipeRead = FileDescriptor(fds[0]);
        resource = FileDescriptor(fds[1]);
        struct stat info {};
        ASSERT_EQ(::fstat(fds[0], &info), 0);
        heldTarget = "pipe:[" + std::to_string(info.st_ino) + "]";
      } else {
        const std::filesystem::path& path = held == Held::Secret ? secret : lock;
        resource = FileDescriptor(::open(
            path.c_str(),
            held == Held::Secret ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
            0600));
        ASSERT_TRUE(resource) << std::strerror(errno);
        if (held == Held::Lock) {
          ASSERT_EQ(::flock(resource.get(), LOCK_EX), 0);
        }
        heldTarget = path.string();
      }
      std::vector<std::string> command;
      if (starter == Starter::Client) {
        command = {kCvsvc,
                   "--root",
                   root_.str(),
                   "create",
                   name,
                   "--binpath",
                   "\"" + service.str() + "\" --status-inherited",
                   "--account",
                   "nobody"};
      } else {
        command = {kCvsvcd, "--root", root_.str(), "--background"};
      }
      // The starter: the resource on a high descriptor without close-on-exec, its own variables.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (::dup2(resource.get(), kHeldFd) < 0) ::_exit(120);
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet < 0 || ::dup2(quiet, STDOUT_FILENO) < 0) ::_exit(120);
        ::setenv("TMPDIR", "/root/starter-tmp", 1);
        ::setenv(leftover.c_str(), "1", 1);
        std::vector<char*> argv;
        for (std::string& word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(121);
      }
      // Only the starter holds it now (the flock stays with the open file it shares).
      resource.reset();
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

      auto client = ServiceManagerClient::connect(options());
      ASSERT_TRUE(client) << client.status().toString();
      if (starter == Starter::Manager) {
        ServiceConfig heir = config(name, "--status-inherited", service.str());
        heir.objectName = "nobody";
        ASSERT_TRUE(client->create(heir));
      }
      ASSERT_TRUE(client->start(name));
      auto running = client->waitForState(name, State::Running, 30s);
      ASSERT_TRUE(running) << running.status().toString();
      EXPECT_EQ(processUid(running->processId), 65534u);
      // 0-2 only: the readiness socket is an address (NOTIFY_SOCKET), not a descriptor.
      const std::string& text = running->statusText;
      EXPECT_TRUE(text.starts_with("fds=0 1 2 env=")) << text;
      std::istringstream names(text.substr(text.find("env=") + 4));
      for (std::string variable; names >> variable;) {
        EXPECT_TRUE(kFixedList.contains(variable)) << variable << " in " << text;
      }

      pid_t manager = 0;
      std::ifstream(ManagerPaths(root_.path()).lock) >> manager;
      ASSERT_GT(manager, 0);
      const std::filesystem::path managerFds = "/proc/" + std::to_string(manager) + "/fd";
      for (const auto& entry : std::filesystem::directory_iterator(managerFds)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        EXPECT_NE(target.string(), heldTarget) << "the manager holds it as " << entry.path();
      }
      if (held == Held::Lock) {
        FileDescriptor other(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(other);
        EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the starter's lock is held";
      }
      if (held == Held::Pipe) {
        pollfd end{pipeRead.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&end, 1, 30000), 1) << "the starter's pipe has not ended";
        char byte;
        EXPECT_EQ(::read(pipeRead.get(), &byte, 1), 0);
      }
      ASSERT_TRUE(client->stop(name));
      ASSERT_TRUE(client->waitForState(name, State::Stopped, 30s));
      const Status ended = ServiceManagerClient::shutdownManager(root_.path());
      ASSERT_TRUE(ended) << ended.toString();
      ASSERT_TRUE(managerEnds(root_.path(), 30s));
    }
  }
}

// The event store as root makes it (readable by root and the log readers' group only), holding
// one record "first".
Status makeStoreAsRoot(const std::filesystem::path& storeDir) {
  auto source = openEventSource(storeDir, eventlog::kApplicationLog, "Root Writer");
  if (!source) return source.status();
  auto written = (*source)->report(eventlog::event_type::kInformation, 0, 1, {"first"}, {});
  return written ? Status::ok() : written.status();
}

// Lets other accounts reach the machine root and makes its Application log as root.
void openRootToOthers(const std::filesystem::path& root, std::filesystem::path& storeDir) {
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  storeDir = root / "eventlog";
  const Status made = makeStoreAsRoot(storeDir);
  ASSERT_TRUE(made) << made.toString();
}

TEST_F(ServiceManagerTest, ServiceUnderItsOwnAccountWritesEventsThroughTheManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  std::filesystem::path storeDir;
  ASSERT_NO_FATAL_FAILURE(openRootToOthers(root_.path(), storeDir));
  const testsupport::ReachableCopy service(kService);
  auto client = connect();
  ServiceConfig writer = config("Writer", "--report-event \"from nobody\"", service.str());
  writer.objectName = "nobody";
  writer.eventSources = {"Notify Test Service"};
  ASSERT_NO_FATAL_FAILURE(grantNobodyServiceLogon(root_.path()));
  ASSERT_TRUE(client.create(writer));
  auto started = client.start("Writer");
  ASSERT_TRUE(started) << started.status().toString();
  auto running = client.waitForState("Writer", State::Running, 30s);
  ASSERT_TRUE(running) << running.status().toString();

  auto reader =
      eventlog::EventStore::open(storeDir, eventlog::kApplicationLog, eventlog::Access::kReadOnly);
  ASSERT_TRUE(reader) << reader.status().toString();
  auto records = (*reader)->read({});
  ASSERT_TRUE(records) << records.status().toString();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(records->back().source, "Notify Test Service");
  EXPECT_EQ(records->back().strings, std::vector<std::string>{"from nobody"});

  // Another process of the same account is no service of the manager: it is refused plainly.
  const std::string outsider = testsupport::runAsNobody([&] {
    auto source = openEventSource(storeDir, eventlog::kApplicationLog, "Intruder");
    if (!source) return source.status().toString();
    auto written = (*source)->report(eventlog::event_type::kInformation, 0, 1, {"forged"}, {});
    if (written) return std::string("written");
    // A batch goes through the manager too, and is refused the same way.
    std::vector<eventlog::EventSource::Report> batch(2);
    for (auto& report : batch) report.strings = {"forged in a batch"};
    auto batchWritten = (*source)->reportBatch(batch);
    return written.status().toString() + "\n" +
           (batchWritten ? std::string("batch written") : batchWritten.status().toString());
  });
  EXPECT_NE(outsider.find("is not a service of this manager"), std::string::npos) << outsider;
  EXPECT_NE(outsider.find("(code 5)"), std::string::npos) << outsider;
  const std::size_t batchLine = outsider.find('\n');
  ASSERT_NE(batchLine, std::string::npos) << outsider;
  EXPECT_NE(outsider.find("(code 5)", batchLine), std::string::npos) << outsider;
  EXPECT_EQ((*reader)->read({})->size(), 2u);
}

// Another process of a service's account (here a child another service of that account leaves
// behind) takes nothing of the service's own share: neither its connections nor its unhandled
// input, so the service's records go through.
TEST_F(ServiceManagerTest, AServicesConnectionsAreItsOwnShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  std::filesystem::path storeDir;
  ASSERT_NO_FATAL_FAILURE(openRootToOthers(root_.path(), storeDir));
  const testsupport::ReachableCopy service(kService);
  // Only the limits close what the holders keep; a writer that cannot write is killed soon.
  auto client = connect({"--request-timeout-seconds", "600", "--start-timeout-seconds", "20"});
  ASSERT_NO_FATAL_FAILURE(grantNobodyServiceLogon(root_.path()));
  struct Case {
    const char* what;
    std::string holding;  // what the other service's child holds
  };
  const std::vector<Case> cases = {
      {"every connection of the account", "--hold-connections 40 0"},
      {"the account's unhandled input", "--hold-connections 2 1048576"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string holderName = "Holder" + std::to_string(i);
    const std::string writerName = "Writer" + std::to_string(i);
    const std::string text = "from writer " + std::to_string(i);
    ServiceConfig holder = config(holderName, cases[i].holding, service.str());
    holder.objectName = "nobody";
    ASSERT_TRUE(client.create(holder));
    ASSERT_TRUE(client.start(holderName));
    auto holding = client.waitForState(holderName, State::Running, 60s);
    ASSERT_TRUE(holding) << holding.status().toString();

    ServiceConfig writer = config(writerName, "--report-event \"" + text + "\"", service.str());
    writer.objectName = "nobody";
    writer.eventSources = {"Notify Test Service"};
    ASSERT_TRUE(client.create(writer));
    ASSERT_TRUE(client.start(writerName));
    auto written = client.waitForState(writerName, State::Running, 60s);
    EXPECT_TRUE(written) << written.status().toString();

    auto reader = eventlog::EventStore::open(storeDir, eventlog::kApplicationLog,
                                             eventlog::Access::kReadOnly);
    ASSERT_TRUE(reader) << reader.status().toString();
    auto records = (*reader)->read({});
    ASSERT_TRUE(records) << records.status().toString();
    EXPECT_EQ(records->back().strings, std::vector<std::string>{text});
    for (const std::string& name : {writerName, holderName}) {
      if (!client.stop(name)) continue;  // a writer that failed has ended
      EXPECT_TRUE(client.waitForState(name, State::Stopped, 60s));
    }
  }
}

TEST_F(ServiceManagerTest, ServiceWritesOnlyItsOwnEventSources) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const auto storeDir = root_.path() / "eventlog";
  const eventlog::MessageTable rootTable = {{eventlog::language::kEnglish, {{1, "root: %1"}}}};
  {
    auto source = eventlog::EventSource::open(storeDir, eventlog::kApplicationLog, "Root Source");
    ASSERT_TRUE(source) << source.status().toString();
    ASSERT_TRUE((*source)->publishMessageTable(rootTable));
  }
  ASSERT_NO_FATAL_FAILURE(grantNobodyServiceLogon(root_.path()));
  auto reader =
      eventlog::EventStore::open(storeDir, eventlog::kApplicationLog, eventlog::Access::kReadOnly);
  ASSERT_TRUE(reader) << reader.status().toString();
  auto message = [&](const std::string& source) {
    auto text = (*reader)->findMessage(source, 1, eventlog::language::kEnglish);
    return text && *text ? **text : std::string("(none)");
  };

  const testsupport::ReachableCopy service(kService);
  auto client = connect();
  struct Case {
    std::string name;
    std::string arguments;
    bool isWritten;  // otherwise refused with 5 (exit code 68)
    std::string source{};
    std::string computer{};
    std::string log = std::string(eventlog::kApplicationLog);
  };
  // A source of its own registered in a log of its own.
  {
    registry::Registry registry(root_.path() / "registry");
    ASSERT_TRUE(registry.createKey(registry::Root::LocalMachine,
                                   std::string(eventlog::kRegistrationKey) + "\\Own\\Own Source"));
  }
  const std::string here = eventlog::localComputerName();
  const std::vector<Case> cases = {
      {"Listed", "--event-source \"Listed Source\" --publish-message \"listed: %1\"", true,
       "Listed Source", here},
      {"Named", "--event-source named", true, "named", here},
      {"Forger", "--event-source Forger --forge-computer forged", true, "Forger", here},
      {"Foreign", "--event-source \"Root Source\"", false},
      {"Republisher", "--event-source \"Root Source\" --publish-message \"rewritten\"", false},
      // Listed for this one too, but the table is the first service's.
      {"Second", "--event-source \"Listed Source\" --publish-message \"second: %1\"", false},
      // A log in which none of its sources is registered.
      {"Elsewhere", "--event-source named --event-log Security", false},
      {"Owner", "--event-source \"Own Source\" --event-log Own", true, "Own Source", here, "Own"},
  };
  std::size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig writer =
        config(c.name, "--report-event \"from " + c.name + "\" " + c.arguments, service.str());
    writer.objectName = "nobody";
    if (c.name == "Listed" || c.name == "Second") writer.eventSources = {"Listed Source"};
    if (c.name == "Owner") writer.eventSources = {"Own Source"};
    ASSERT_TRUE(client.create(writer));
    ASSERT_TRUE(client.start(c.name));
    auto running = client.waitForState(c.name, State::Running, 30s);
    auto status = client.queryStatus(c.name);
    ASSERT_TRUE(status) << status.status().toString();
    auto all = (*reader)->read({});
    ASSERT_TRUE(all) << all.status().toString();
    if (c.isWritten && c.log != eventlog::kApplicationLog) {
      ASSERT_TRUE(running) << running.status().toString();
      auto own = eventlog::EventStore::open(storeDir, c.log, eventlog::Access::kReadOnly);
      ASSERT_TRUE(own) << own.status().toString();
      auto written = (*own)->read({});
      ASSERT_TRUE(written) << written.status().toString();
      ASSERT_EQ(written->size(), 1u);
      EXPECT_EQ(written->back().source, c.source);
    } else if (c.isWritten) {
      ASSERT_TRUE(running) << running.status().toString();
      ASSERT_EQ(all->size(), ++records);
      EXPECT_EQ(all->back().source, c.source);
      EXPECT_EQ(all->back().computer, c.computer);
      EXPECT_EQ(all->back().strings, std::vector<std::string>{"from " + c.name});
    } else {
      EXPECT_FALSE(running);
      EXPECT_EQ(status->serviceExitCode, 68u) << "not refused with 5";
      EXPECT_EQ(all->size(), records) << "a refused record was written";
    }
  }
  EXPECT_EQ(message("Root Source"), "root: %1");
  EXPECT_EQ(message("Listed Source"), "listed: %1");
  EXPECT_FALSE(std::filesystem::exists(storeDir / "Security.evtlog")) << "a refused log was made";
}

// A service under nobody's account sends through the manager a record with an identity root's
// writer uses, as it is and as an earlier manager's mask for its account would have turned it
// into root's: root's record with that identity is stored after it all the same.
TEST_F(ServiceManagerTest, AServicesIdentitiesNeverSkipRootsRecords) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const auto storeDir = root_.path() / "eventlog";
  ASSERT_NO_FATAL_FAILURE(grantNobodyServiceLogon(root_.path()));
  const testsupport::ReachableCopy service(kService);
  auto client = connect();
  const auto t = eventlog::RecordIdentity::of(eventlog::RecordIdentity::randomStem(), 1);
  const std::pair<const char*, eventlog::RecordIdentity> sent[] = {
      {"Raw", t}, {"Masked", eventlog::earlier::mixed(t, 65534)}};
  auto root =
      eventlog::EventStore::open(storeDir, eventlog::kApplicationLog, eventlog::Access::kReadWrite);
  ASSERT_TRUE(root) << root.status().toString();
  std::vector<std::string> expected;
  for (const auto& [name, identity] : sent) {
    SCOPED_TRACE(name);
    ServiceConfig sender =
        config(name,
               std::string("--report-event \"sent ") + name + "\" --event-source " + name +
                   " --event-identity " + identity.text(),
               service.str());
    sender.objectName = "nobody";
    ASSERT_TRUE(client.create(sender));
    ASSERT_TRUE(client.start(name));
    auto running = client.waitForState(name, State::Running, 30s);
    ASSERT_TRUE(running) << running.status().toString();
    expected.push_back(std::string("sent ") + name);
    ASSERT_TRUE(client.stop(name));
    ASSERT_TRUE(client.waitForState(name, State::Stopped, 60s));
  }
  eventlog::NewEvent rootsRecord;
  rootsRecord.source = "Root Source";
  rootsRecord.eventId = 1;
  rootsRecord.strings = {"root's"};
  rootsRecord.identity = t;
  ASSERT_TRUE((*root)->append(rootsRecord));
  expected.push_back("root's");
  auto records = (*root)->read({});
  ASSERT_TRUE(records) << records.status().toString();
  std::vector<std::string> stored;
  for (const auto& record : *records) stored.push_back(record.strings.at(0));
  EXPECT_EQ(stored, expected);
}

// Only a service that root marked ("ReadsProtectedKeys") gets the group that reads the protected
// part of the registry store; one root created for any other program under the same account is
// refused (5), through the service database as through a value set by hand.
TEST_F(ServiceManagerTest, OnlyMarkedServicesReadTheProtectedPartOfTheRegistry) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  constexpr gid_t kServicesGroup = 60011;
  registry::Registry registry(root_.path() / "registry");
  ASSERT_TRUE(registry.createKey(registry::Root::LocalMachine, "Software\\Vendor\\Product"));
  ASSERT_TRUE(registry.protectSubtree("Software\\Vendor\\Product", kServicesGroup));
  ASSERT_NO_FATAL_FAILURE(grantNobodyServiceLogon(root_.path()));
  const testsupport::ReachableCopy service(kService);
  struct Case {
    const char* name;
    bool isMarked;               // created with the mark
    const char* valueSetByHand;  // else the mark as root sets it with cvreg, if any
    bool reads;
  };
  const std::vector<Case> cases = {
      {"Unmarked", false, nullptr, false},
      {"Marked", true, nullptr, true},
      {"MarkedByHand", false, "1", true},
      {"MarkedOff", false, "0", false},
  };
  auto client = connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig reader =
        config(c.name, "--read-key \"Software\\Vendor\\Product\"", service.str());
    reader.objectName = "nobody";
    reader.readsProtectedKeys = c.isMarked;
    ASSERT_TRUE(client.create(reader));
    if (c.valueSetByHand) {
      auto key = registry.openKey(registry::Root::LocalMachine,
                                  std::string("SYSTEM\\CurrentControlSet\\Services\\") + c.name,
                                  registry::Access::Write);
      ASSERT_TRUE(key) << key.status().toString();
      ASSERT_TRUE(key->setValue("ReadsProtectedKeys", registry::kTypeDword,
                                registry::encodeDword(std::stoul(c.valueSetByHand))));
    }
    auto config = client.queryConfig(c.name);
    ASSERT_TRUE(config) << config.status().toString();
    EXPECT_EQ(config->readsProtectedKeys, c.reads);
    ASSERT_TRUE(client.start(c.name));
    if (c.reads) {
      auto running = client.waitForState(c.name, State::Running, 30s);
      EXPECT_TRUE(running) << running.status().toString() << " (exit code "
                           << client.queryStatus(c.name)->serviceExitCode << ")";
      ASSERT_TRUE(client.stop(c.name));
    } else {
      auto running = client.waitForState(c.name, State::Running, 30s);
      EXPECT_EQ(running.status().code(), 1066u) << running.status().toString();
      auto status = client.queryStatus(c.name);
      ASSERT_TRUE(status) << status.status().toString();
      EXPECT_EQ(status->serviceExitCode, 68u) << "not refused with 5";
    }
  }
}

TEST_F(ServiceManagerTest, DeletingARunningServiceWaitsForItsEnd) {
  auto client = connect();
  // The wait must reach the manager before the stopped process ends. On a busy machine the end
  // can come first, and a service already gone is rightly 1060: such a try is run again.
  bool waitedForTheEnd = false;
  for (int attempt = 1; attempt <= 5 && !waitedForTheEnd; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    ASSERT_TRUE(client.create(config("Gone")));
    ASSERT_TRUE(client.start("Gone"));
    ASSERT_TRUE(client.waitForState("Gone", State::Running, 30s));
    ASSERT_TRUE(client.remove("Gone"));

    auto config = client.queryConfig("Gone");
    ASSERT_TRUE(config) << config.status().toString();
    EXPECT_TRUE(config->isMarkedForDelete);
    EXPECT_EQ(client.create(this->config("Gone")).code(), 1072u);
    EXPECT_EQ(client.start("Gone").status().code(), 1072u);

    ASSERT_TRUE(client.stop("Gone"));
    // The waiter hears how the process ended; the service goes with it.
    auto waited = client.waitForState("Gone", State::Stopped, 30s);
    if (!waited && waited.status().code() == 1060u) {
      std::cout << "[ missed   ] the service ended before the wait came\n";
    } else {
      ASSERT_TRUE(waited) << waited.status().toString();
      EXPECT_EQ(waited->state, State::Stopped);
      EXPECT_EQ(waited->win32ExitCode, 0u);
      waitedForTheEnd = true;
    }
    EXPECT_EQ(client.queryStatus("Gone").status().code(), 1060u);
  }
  EXPECT_TRUE(waitedForTheEnd) << "no try had the wait in before the end";
  EXPECT_TRUE(client.create(this->config("Gone")));
}

TEST_F(ServiceManagerTest, ListShowsEveryServiceWithItsState) {
  auto client = connect();
  ASSERT_TRUE(client.create(config("One")));
  ServiceConfig two = config("Two");
  two.description = "the second";
  two.startType = kStartAutomatic;
  ASSERT_TRUE(client.create(two));
  ASSERT_TRUE(client.start("Two"));
  ASSERT_TRUE(client.waitForState("Two", State::Running, 30s));

  auto entries = client.list();
  ASSERT_TRUE(entries) << entries.status().toString();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].config.name, "One");
  EXPECT_EQ((*entries)[0].status.state, State::Stopped);
  EXPECT_EQ((*entries)[1].config.name, "Two");
  EXPECT_EQ((*entries)[1].config.description, "the second");
  EXPECT_EQ((*entries)[1].config.startType, kStartAutomatic);
  EXPECT_EQ((*entries)[1].config.objectName, "LocalSystem");
  EXPECT_EQ((*entries)[1].status.state, State::Running);
  EXPECT_NE((*entries)[1].status.processId, 0u);
}

TEST_F(ServiceManagerTest, ShutdownStopsEveryServiceFirst) {
  auto client = connect();
  ASSERT_TRUE(client.create(config("Last")));
  ASSERT_TRUE(client.start("Last"));
  auto running = client.waitForState("Last", State::Running, 30s);
  ASSERT_TRUE(running);
  const pid_t pid = static_cast<pid_t>(running->processId);

  ASSERT_TRUE(client.shutdown());
  EXPECT_NE(::kill(pid, 0), 0) << "the service process outlived its manager";
  EXPECT_TRUE(managerEnds(root_.path(), 10s));
}

TEST_F(ServiceManagerTest, IdleManagerEndsByItself) {
  {
    auto client = connect({"--idle-seconds", "1"});
    ASSERT_TRUE(client.create(config("Idle")));
  }
  EXPECT_TRUE(managerEnds(root_.path(), 30s));
}

TEST_F(ServiceManagerTest, ConcurrentClientsShareOneManager) {
  std::vector<std::unique_ptr<testsupport::RunningProgram>> programs;
  for (int i = 0; i < 4; ++i) {
    programs.push_back(std::make_unique<testsupport::RunningProgram>(
        std::vector<std::string>{kCvsvc, "--root", root_.str(), "create", "Svc" + std::to_string(i),
                                 "--binpath", kService}));
  }
  for (auto& program : programs) {
    auto result = program->wait();
    EXPECT_EQ(result.exitCode, 0) << result.output;
  }
  auto client = connect();
  auto entries = client.list();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 4u);
}

TEST_F(ServiceManagerTest, OtherUsersMayQueryButNotChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  auto client = connect();
  ASSERT_TRUE(client.create(config("Guarded")));

  const testsupport::ReachableCopy cvsvc(kCvsvc);
  const std::vector<std::string> asNobody = {"setpriv",        "--reuid=65534", "--regid=65534",
                                             "--clear-groups", cvsvc.str(),     "--root",
                                             root_.str()};
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> full = asNobody;
    full.insert(full.end(), args.begin(), args.end());
    full[0] = "/usr/bin/setpriv";
    return testsupport::runProgram(full);
  };
  auto query = run({"query", "Guarded"});
  EXPECT_EQ(query.exitCode, 0) << query.output;
  auto start = run({"start", "Guarded"});
  EXPECT_EQ(start.exitCode, 1) << start.output;
  EXPECT_NE(start.output.find("(code 5)"), std::string::npos) << start.output;
  auto restart = run({"restart", "Guarded"});
  EXPECT_EQ(restart.exitCode, 1) << restart.output;
  EXPECT_NE(restart.output.find("(code 5)"), std::string::npos) << restart.output;
  auto status = client.queryStatus("Guarded");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, State::Stopped);

  // A service's own process may restart it, also when it runs as another account.
  const std::filesystem::path markers = root_.path() / "markers";
  std::filesystem::create_directories(markers);
  ASSERT_EQ(::chmod(markers.c_str(), 0777), 0);
  const testsupport::ReachableCopy service(kService);
  ServiceConfig self =
      config("Self", "--restart-self Self " + (markers / "asked").string(), service.str());
  self.objectName = "nobody";
  ASSERT_TRUE(client.create(self));
  ASSERT_NO_FATAL_FAILURE(grantNobodyServiceLogon(root_.path()));
  auto first = client.start("Self");
  ASSERT_TRUE(first) << first.status().toString();
  ASSERT_TRUE(testsupport::waitFor([&] {
    auto now = client.queryStatus("Self");
    return now && now->state == State::Running && now->processId != first->processId;
  })) << "the service did not restart itself";
  EXPECT_EQ(processUid(client.queryStatus("Self")->processId), 65534u);
}

TEST_F(ServiceManagerTest, NoUserCrowdsOutRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  // A long time-out, so that only the limits close what the holders keep.
  auto client = connect({"--request-timeout-seconds", "600"});
  ASSERT_TRUE(client.create(config("Held")));
  ASSERT_TRUE(client.start("Held"));
  ASSERT_TRUE(client.waitForState("Held", State::Running, 30s));

  // Eight users, each trying more connections than one user may hold, together more than the
  // manager serves.
  const ManagerPaths paths(root_.path());
  std::vector<std::unique_ptr<ConnectionHolder>> holders;
  for (uid_t uid : {65534u, 60001u, 60002u, 60003u, 60004u, 60005u, 60006u, 60007u}) {
    holders.push_back(std::make_unique<ConnectionHolder>(uid, paths.socket, 40));
  }
  for (auto& holder : holders) ASSERT_EQ(holder->connected(), 40);

  // Root is served at once, by a new client as by one it already had.
  auto fresh = ServiceManagerClient::connect(options());
  ASSERT_TRUE(fresh) << fresh.status().toString();
  auto listed = fresh->list();
  ASSERT_TRUE(listed) << listed.status().toString();
  EXPECT_EQ(listed->size(), 1u);
  ASSERT_TRUE(client.stop("Held"));
  ASSERT_TRUE(client.waitForState("Held", State::Stopped, 30s));
  for (std::size_t i = 0; i < holders.size(); ++i) {
    SCOPED_TRACE("holder " + std::to_string(i));
    EXPECT_GE(holders[i]->closedNow(), 8) << "a user kept more than 32 connections";
  }
}

// A client names its request's fields as it likes; the manager's log (root's terminal, with
// --foreground) shows what it quotes of them, never obeys it.
TEST_F(ServiceManagerTest, ItsLogShowsTheControlsAClientSendsAsText) {
  auto client = connect();
  ASSERT_TRUE(client.create(config("Quoted")));
  const std::string name =
      "\x1b]0;owned\x07\x9b"
      "2J";
  std::string body;
  for (int twice = 0; twice < 2; ++twice) {
    wire::Message one;
    one.set(name, "v");
    body += one.encode().substr(4);
  }
  std::string frame(4, '\0');
  for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>((body.size() >> (8 * b)) & 0xFF);
  frame += body;

  const ManagerPaths paths(root_.path());
  auto address = UnixAddress::forPath(paths.socket);
  ASSERT_TRUE(address) << address.status().toString();
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(fd.get(), address->sockaddr(), address->length()), 0);
  ASSERT_TRUE(writeAll(fd.get(), frame, "the manager"));
  std::string input;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;) {
    input.append(buffer, static_cast<std::size_t>(n));
  }
  auto answer = wire::takeFrame(input);
  ASSERT_TRUE(answer && answer->has_value()) << input;
  EXPECT_EQ(wire::statusOf(**answer).code(), win32::kInvalidData);

  std::string log;
  ASSERT_TRUE(testsupport::waitFor([&] {
    std::ifstream in(paths.log);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return log.find("appears twice") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("the field \"\\x1B]0;owned\\x07\\x9B2J\" appears twice"), std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\x9b'), std::string::npos) << log;
}

TEST_F(ServiceManagerTest, HugeRequestIsRefusedWhileRootIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  auto client = connect();
  ASSERT_TRUE(client.create(config("Busy")));
  // Just under the frame limit: about 381,000 distinct three-byte keys with empty values.
  std::string body;
  for (std::uint32_t i = 0; body.size() + 11 <= wire::kMaxFrameBytes; ++i) {
    body += std::string("\x03\x00\x00\x00", 4);
    for (int b = 0; b < 3; ++b) body.push_back(static_cast<char>((i >> (8 * b)) & 0xFF));
    body += std::string(4, '\0');
  }
  std::string frame(4, '\0');
  for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>((body.size() >> (8 * b)) & 0xFF);
  frame += body;

  int sent[2];
  ASSERT_EQ(::pipe(sent), 0);
  const ManagerPaths paths(root_.path());
  std::string refusal;
  std::thread sender([&] {
    refusal = testsupport::runAsNobody([&]() -> std::string {
      auto address = UnixAddress::forPath(paths.socket);
      FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!address || !fd || ::connect(fd.get(), address->sockaddr(), address->length()) != 0) {
        return "connect failed";
      }
      Status written = writeAll(fd.get(), frame, "the manager");
      (void)!::write(sent[1], "s", 1);
      if (!written) return written.toString();
      std::string input;
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;) {
        input.append(buffer, static_cast<std::size_t>(n));
        auto answer = wire::takeFrame(input);
        if (!answer) return answer.status().toString();
        if (answer->has_value()) return wire::statusOf(**answer).toString();
      }
      return "no answer";
    });
  });
  char byte = 0;
  pollfd wait{sent[0], POLLIN, 0};
  EXPECT_EQ(::poll(&wait, 1, 60'000), 1) << "the frame was not sent";
  EXPECT_EQ(::read(sent[0], &byte, 1), 1);
  // Root is served while the frame is read and refused; the old quadratic parse took minutes.
  const auto asked = std::chrono::steady_clock::now();
  auto listed = client.list();
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(listed) << listed.status().toString();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_LT(took, 10s) << "root waited behind another user's request";
  sender.join();
  ::close(sent[0]);
  ::close(sent[1]);
  EXPECT_NE(refusal.find("fields in one request"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("(code 13)"), std::string::npos) << refusal;
}

TEST_F(ServiceManagerTest, ReusedPidGivesNothingOfTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace and a client as nobody";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const ManagerPaths paths(root_.path());
  const std::string outcome = runInNewPidNamespace([&]() -> std::string {
    auto client = ServiceManagerClient::connect(options({"--request-timeout-seconds", "600"}));
    if (!client) return "connect: " + client.status().toString();
    ServiceConfig victim = config("Victim");
    victim.eventSources = {"Notify Test Service"};
    if (Status created = client->create(victim); !created) return created.toString();

    // Nobody keeps connections whose connecting processes have ended, each past one request.
    int commands[2];
    int answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return "pipe";
    const pid_t holder = ::fork();
    if (holder == 0) {
      std::string report;
      bool isHolding = ::setgroups(0, nullptr) == 0 && ::setgid(testsupport::kNogroupGid) == 0 &&
                       ::setuid(testsupport::kNobodyUid) == 0;
      if (!isHolding) report = "cannot become nobody";
      std::vector<int> held;
      auto address = UnixAddress::forPath(paths.socket);
      for (int i = 0; isHolding && i < 4; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const pid_t connector = ::fork();
        if (connector == 0) {
          wire::Message status;
          status.set("op", std::string(wire::kOpStatus));
          status.set("name", "Victim");
          const bool sent = ::connect(fd, address->sockaddr(), address->length()) == 0 &&
                            writeAll(fd, status.encode(), "the manager");
          ::_exit(sent ? 0 : 1);
        }
        int exitStatus = 0;
        ::waitpid(connector, &exitStatus, 0);
        if (Status answered = readAnswer(fd); !answered) {
          report = answered.toString();
          isHolding = false;
        }
        held.push_back(fd);
        report += std::to_string(connector) + " ";
      }
      report += "\n";
      (void)!::write(answers[1], report.data(), report.size());
      char go;
      if (::read(commands[0], &go, 1) != 1) ::_exit(1);
      std::string codes;
      for (int fd : held) {
        eventlog::NewEvent forged;
        forged.source = "Notify Test Service";
        forged.eventId = 1;
        forged.strings = {"FORGED"};
        codes += std::to_string(
                     exchangeOn(fd, wire::eventRequest(eventlog::kApplicationLog, forged)).code()) +
                 " ";
        wire::Message restart;
        restart.set("op", std::string(wire::kOpRestart));
        restart.set("name", "Victim");
        codes += std::to_string(exchangeOn(fd, restart).code()) + " ";
      }
      codes += "\n";
      (void)!::write(answers[1], codes.data(), codes.size());
      ::_exit(0);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    auto readLine = [&] {
      std::string line;
      char c;
      while (::read(answers[0], &c, 1) == 1 && c != '\n') line += c;
      return line;
    };
    const std::string pids = readLine();
    std::istringstream pidList(pids);
    pid_t lowest = 0;
    for (pid_t pid; pidList >> pid;) lowest = lowest == 0 ? pid : std::min(lowest, pid);
    if (lowest <= 1) return "the holder reported no pids: " + pids;

    // The service's process gets the pid of the first ended connector.
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << lowest - 1;
      if (!(last << std::flush)) return "cannot move the pid counter";
    }
    auto started = client->start("Victim");
    if (!started) return "start: " + started.status().toString();
    if (started->processId != static_cast<std::uint32_t>(lowest)) {
      return "the service got pid " + std::to_string(started->processId) + ", not " +
             std::to_string(lowest);
    }
    auto running = client->waitForState("Victim", State::Running, 30s);
    if (!running) return "wait: " + running.status().toString();

    (void)!::write(commands[1], "g", 1);
    const std::string codes = readLine();
    int holderStatus = 0;
    ::waitpid(holder, &holderStatus, 0);
    std::string result = "codes " + codes;
    auto after = client->queryStatus("Victim");
    if (!after || after->state != State::Running || after->processId != running->processId) {
      result += "; the service was restarted";
    }
    auto log = eventlog::EventStore::open(root_.path() / "eventlog", eventlog::kApplicationLog,
                                          eventlog::Access::kReadOnly);
    if (log) {
      auto records = (*log)->read({});
      for (const auto& record : records ? *records : std::vector<eventlog::EventRecord>()) {
        if (!record.strings.empty() && record.strings[0] == "FORGED") result += "; FORGED stored";
      }
    }
    (void)ServiceManagerClient::shutdownManager(root_.path());
    return result;
  });
  EXPECT_EQ(outcome, "codes 5 5 5 5 5 5 5 5 ") << outcome;
}

TEST_F(ServiceManagerTest, ManagerTellsItsOwnManagerWhenItStops) {
  const std::string address = "@b-manager-notify/" + std::to_string(::getpid());
  auto parsed = UnixAddress::parse(address);
  ASSERT_TRUE(parsed);
  FileDescriptor receiver(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(receiver.get(), parsed->sockaddr(), parsed->length()), 0);
  testsupport::ChildProcess manager({kCvsvcd, "--root", root_.str(), "--foreground"},
                                    {"NOTIFY_SOCKET=" + address});
  auto next = [&]() -> std::string {
    pollfd wait{receiver.get(), POLLIN, 0};
    if (::poll(&wait, 1, 30'000) != 1) return "(nothing)";
    char buffer[512];
    const ssize_t got = ::recv(receiver.get(), buffer, sizeof(buffer), 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "(nothing)";
  };
  EXPECT_EQ(next(), "READY=1\nSTATUS=Listening");
  Status ended = ServiceManagerClient::shutdownManager(root_.path());
  ASSERT_TRUE(ended) << ended.toString();
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(manager.wait().exitCode, 0);
}

// Another user's client that was answered and stays connected, waits as long as it likes, or
// leaves the first byte of its next request in its buffer, keeps no on-demand manager.
TEST_F(ServiceManagerTest, IdleClientOfAnotherUserKeepsNoManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  wire::Message list;
  list.set("op", std::string(wire::kOpList));
  wire::Message wait;
  wait.set("op", std::string(wire::kOpWait));
  wait.set("name", "Kept");
  wait.setNumber("state", static_cast<std::uint32_t>(State::StartPending));
  wait.setNumber("timeoutMs", 3600 * 1000);
  const std::string pipelined = list.encode() + list.encode().substr(0, 1);
  for (const auto& [what, request] :
       {std::pair{"answered", list.encode()}, std::pair{"waiting", wait.encode()},
        std::pair{"pipelining", pipelined}}) {
    SCOPED_TRACE(what);
    {
      auto client = connect({"--idle-seconds", "1", "--request-timeout-seconds", "600"});
      (void)client.create(config("Kept"));  // the second time, it exists already
    }
    ConnectionHolder holder(testsupport::kNobodyUid, ManagerPaths(root_.path()).socket, 1, request);
    ASSERT_EQ(holder.connected(), 1);
    EXPECT_TRUE(managerEnds(root_.path(), 30s)) << "a client of nobody kept the manager";
    EXPECT_EQ(holder.closedWithin(60s), 1);
  }
}

// Root's reader (a state query every few moments, on the connection it keeps) keeps no
// on-demand manager: it ends at its idle time, and the reader goes on answering from the service
// database, with how the service last ended as the manager recorded it.
TEST_F(ServiceManagerTest, RootsReaderKeepsNoManager) {
  {
    auto client = connect({"--idle-seconds", "2"});
    ASSERT_TRUE(client.create(config("Read", "--exit-code 2")));
    ASSERT_TRUE(client.start("Read"));
    ASSERT_TRUE(client.waitForState("Read", State::Running, 30s));
    ASSERT_TRUE(client.stop("Read"));
    ASSERT_TRUE(client.waitForState("Read", State::Stopped, 30s));
  }
  ServiceReader reader(options());
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto status = reader.queryStatus("read");
    ASSERT_TRUE(status) << status.status().toString();
    EXPECT_EQ(status->state, State::Stopped);
    EXPECT_EQ(status->win32ExitCode, win32::kServiceSpecificError);
    EXPECT_EQ(status->serviceExitCode, 2u);
    auto listed = reader.list();
    ASSERT_TRUE(listed) << listed.status().toString();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].status.serviceExitCode, 2u);
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool hasEnded = false;
  while (!hasEnded && std::chrono::steady_clock::now() < deadline) {
    check("while the manager may run");
    hasEnded = managerEnds(root_.path(), 200ms);
  }
  EXPECT_TRUE(hasEnded) << "root's reader kept the manager";
  check("once it has ended");
}

TEST_F(ServiceManagerTest, ClientWithoutAWholeRequestIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  auto client = connect({"--request-timeout-seconds", "1"});
  ASSERT_TRUE(client.create(config("Kept")));
  const ManagerPaths paths(root_.path());
  struct Case {
    const char* what;
    std::string partial;
  };
  wire::Message list;
  list.set("op", std::string(wire::kOpList));
  for (const Case& c : {Case{"silent", ""}, Case{"part of a frame", std::string("\x10\x00", 2)},
                        Case{"idle after its answer", list.encode()}}) {
    SCOPED_TRACE(c.what);
    ConnectionHolder holder(testsupport::kNobodyUid, paths.socket, 3, c.partial);
    ASSERT_EQ(holder.connected(), 3);
    EXPECT_EQ(holder.closedWithin(60s), 3);
  }
  // Root's own connection, idle all this time, is kept.
  EXPECT_TRUE(client.queryStatus("Kept")) << "root's idle client was dropped";
}

}  // namespace
}  // namespace platform::services

namespace platform::services {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ServiceManagerFolders, FoldersAndFilesAnotherUserControlsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    std::string name;
    std::function<void(const ManagerPaths&, const std::filesystem::path& victim)> prepare;
    bool isServed;  // otherwise the manager refuses to start (5)
  };
  auto plantAsNobody = [](const std::filesystem::path& target, const std::filesystem::path& link) {
    const std::string planted = testsupport::runAsNobody([&]() -> std::string {
      return ::symlink(target.c_str(), link.c_str()) == 0 ? "planted" : std::strerror(errno);
    });
    ASSERT_EQ(planted, "planted");
  };
  const std::vector<Case> cases = {
      {"an output folder others may write, holding nobody's link",
       [&](const ManagerPaths& paths, const std::filesystem::path& victim) {
         std::filesystem::create_directories(paths.output);
         ASSERT_EQ(::chmod(paths.output.c_str(), 0777), 0);
         plantAsNobody(victim, paths.output / "victim.log");
       },
       false},
      {"a services folder of nobody's",
       [](const ManagerPaths& paths, const std::filesystem::path&) {
         std::filesystem::create_directories(paths.directory);
         ASSERT_EQ(::chown(paths.directory.c_str(), 65534, 65534), 0);
       },
       false},
      {"a lock that is a link",
       [](const ManagerPaths& paths, const std::filesystem::path& victim) {
         std::filesystem::create_directories(paths.directory);
         std::filesystem::create_symlink(victim, paths.lock);
       },
       false},
      {"a lock an older manager left readable by all",
       [](const ManagerPaths& paths, const std::filesystem::path&) {
         std::filesystem::create_directories(paths.directory);
         ASSERT_EQ(::close(::open(paths.lock.c_str(), O_WRONLY | O_CREAT, 0644)), 0);
         ASSERT_EQ(::chmod(paths.lock.c_str(), 0644), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root("corvane-root");
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const ManagerPaths paths(root.path());
    const auto victim = root.path() / "victim";
    std::ofstream(victim) << "root's own\n";
    c.prepare(paths, victim);
    ClientOptions options;
    options.root = root.path();
    auto client = ServiceManagerClient::connect(options);
    if (client) {
      // What the manager then does with the planted names.
      ServiceConfig victimService;
      victimService.name = "Victim";
      victimService.imagePath = "\"" + kService + "\"";
      (void)client->create(victimService);
      (void)client->start("Victim");
      (void)client->waitForState("Victim", State::Running, 30s);
    }
    EXPECT_EQ(fileText(victim), "root's own\n") << "root wrote through a planted name";
    EXPECT_EQ(static_cast<bool>(client), c.isServed)
        << (client ? std::string("served") : client.status().toString());
    if (!client) {
      EXPECT_NE(client.status().toString().find("it is not used"), std::string::npos)
          << client.status().toString();
      continue;
    }
    struct stat info {};
    ASSERT_EQ(::stat(paths.lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // No other user can open the lock, so none can hold it to keep every manager from starting.
    const std::string held = testsupport::runAsNobody([&]() -> std::string {
      const int fd = ::open(paths.lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::strerror(errno);
      const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
      ::close(fd);
      return locked ? "held" : "opened";
    });
    EXPECT_EQ(held, std::strerror(EACCES));
    EXPECT_TRUE(ServiceManagerClient::shutdownManager(root.path()));
  }
}

TEST_F(ServiceManagerTest, TurnedAwayClientsAreCountedNotLoggedEachTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  auto client = connect({"--request-timeout-seconds", "600"});
  const ManagerPaths paths(root_.path());
  ConnectionHolder holder(65534, paths.socket, 32);
  ASSERT_EQ(holder.connected(), 32);
  constexpr int kTries = 300;
  const std::string flood = testsupport::runAsNobody([&]() -> std::string {
    int refused = 0;
    for (int i = 0; i < kTries; ++i) {
      auto address = UnixAddress::forPath(paths.socket);
      FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!address || !fd || ::connect(fd.get(), address->sockaddr(), address->length()) != 0) {
        continue;
      }
      char byte;
      // Turned away: closed without a word.
      if (::recv(fd.get(), &byte, 1, 0) == 0) ++refused;
    }
    return std::to_string(refused);
  });
  EXPECT_EQ(flood, std::to_string(kTries));
  ASSERT_TRUE(ServiceManagerClient::shutdownManager(root_.path()));
  ASSERT_TRUE(managerEnds(root_.path(), 30s));
  const std::string log = fileText(paths.log);
  EXPECT_EQ(occurrences(log, "turning a client of uid 65534 away: it holds 32 connections\n"), 1u)
      << log;
  EXPECT_EQ(occurrences(log, "turning a client of uid 65534 away: it holds 32 connections (and " +
                                 std::to_string(kTries - 1) + " more in the last 60 seconds)"),
            1u)
      << log;
  EXPECT_LT(log.size(), 8u * 1024) << log;
}

TEST_F(ServiceManagerTest, HeldClientIsReadNoFurtherThanOneFrame) {
  auto client = connect();
  // A wait that stays pending: the service never reports ready.
  ASSERT_TRUE(client.create(config("Never", "--no-ready")));
  ASSERT_TRUE(client.start("Never"));
  const ManagerPaths paths(root_.path());
  auto address = UnixAddress::forPath(paths.socket);
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(address && fd);
  ASSERT_EQ(::connect(fd.get(), address->sockaddr(), address->length()), 0);
  wire::Message wait;
  wait.set("op", std::string(wire::kOpWait));
  wait.set("name", "Never");
  wait.setNumber("state", static_cast<std::uint32_t>(State::Running));
  wait.setNumber("timeoutMs", 120'000);
  ASSERT_TRUE(writeAll(fd.get(), wait.encode(), "the manager"));

  // While the wait is pending, push far more than a frame; what the manager does not take
  // stays in the socket, and the sender soon cannot send more.
  constexpr std::size_t kPushed = 64 * 1024 * 1024;
  const std::string chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < kPushed) {
    const ssize_t n = ::send(fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    pollfd writable{fd.get(), POLLOUT, 0};
    if (::poll(&writable, 1, 3000) == 0) break;  // the manager takes no more
  }
  EXPECT_LT(sent, wire::kMaxFrameBytes + 4u * 1024 * 1024)
      << "the manager took " << sent << " bytes while the client's wait was pending";
  // Root is served meanwhile.
  auto listed = client.list();
  ASSERT_TRUE(listed) << listed.status().toString();
}

// A second process holding SQLite's locks of a log (bytes 120-127 of its -shm, read-locked on a
// read-only descriptor), as a member of the log readers' group can, until it is let go.
class LogLockHolder {
 public:
  explicit LogLockHolder(const std::filesystem::path& storeDir) {
    int held[2];
    int release[2];
    if (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    const auto shm = storeDir / (std::string(eventlog::kApplicationLog) + ".evtlog-shm");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its own pipe ends: a copy of a client's socket would keep that client connected.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != held[1] && fd != release[0]) ::close(fd);
      }
      const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 120;
      lock.l_len = 8;
      const char state = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'L' : 'F';
      (void)!::write(held[1], &state, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);
      std::_Exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    release_ = release[1];
    char state = 0;
    isHolding_ = ::read(held[0], &state, 1) == 1 && state == 'L';
    ::close(held[0]);
  }
  ~LogLockHolder() { release(); }
  LogLockHolder(const LogLockHolder&) = delete;
  LogLockHolder& operator=(const LogLockHolder&) = delete;

  bool isHolding() const { return isHolding_; }
  void release() {
    if (release_ >= 0) ::close(std::exchange(release_, -1));
    int status = 0;
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool isHolding_ = false;
};

// A machine root whose Application log exists (made by root), served by cvsvcd in the
// foreground as the test's child, so that the test sees how it ends.
struct ForegroundManager {
  testsupport::TempDir root{"corvane-relay"};
  std::filesystem::path storeDir = root.path() / "eventlog";
  std::unique_ptr<testsupport::ChildProcess> process;

  explicit ForegroundManager(const std::vector<std::string>& environment = {}) {
    (void)::chmod(root.path().c_str(), 0755);
    auto source = eventlog::EventSource::open(storeDir, eventlog::kApplicationLog, "Root Writer");
    if (!source || !(*source)->report(eventlog::event_type::kInformation, 0, 1, {"first"}, {})) {
      throw std::runtime_error("could not make the event log");
    }
    process = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{kCvsvcd, "--root", root.str(), "--foreground", "--idle-seconds",
                                 "1"},
        environment);
  }

  // A relay to it, once it listens; its first client keeps it from ending by idleness.
  std::shared_ptr<EventRelay> relay() const {
    Result<std::shared_ptr<EventRelay>> relay = Status::error(win32::kFileNotFound, "not tried");
    (void)testsupport::waitFor([&] {
      relay = EventRelay::connect(storeDir, eventlog::kApplicationLog);
      return relay.isOk();
    });
    if (!relay) throw std::runtime_error(relay.status().toString());
    return *relay;
  }

  // Sends `event` to its relay and goes without waiting for the answer. A sender that connects
  // afterwards is read after it: once its record is answered, this one is in the manager's hands.
  Status sendAndLeave(const eventlog::NewEvent& event) const {
    auto address = UnixAddress::forPath(ManagerPaths(root.path()).socket);
    if (!address) return address.status();
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(socket.get(), address->sockaddr(), address->length()) != 0) {
      return Status::fromErrno(errno, "connect to the manager");
    }
    return writeAll(socket.get(), wire::eventRequest(eventlog::kApplicationLog, event).encode(),
                    "the manager");
  }

  // The strings of the records of `source` in the log.
  std::vector<std::string> stored(const std::string& source) const {
    std::vector<std::string> texts;
    auto reader = eventlog::EventStore::open(storeDir, eventlog::kApplicationLog,
                                             eventlog::Access::kReadOnly);
    if (!reader) throw std::runtime_error(reader.status().toString());
    auto records = (*reader)->read({});
    if (!records) throw std::runtime_error(records.status().toString());
    for (const auto& record : *records) {
      if (record.source == source && !record.strings.empty()) texts.push_back(record.strings[0]);
    }
    return texts;
  }
};

eventlog::NewEvent relayedEvent(const std::string& source, const std::string& text) {
  eventlog::NewEvent event;
  event.source = source;
  event.eventId = 2;
  event.eventType = eventlog::event_type::kInformation;
  event.strings = {text};
  return event;
}

// How a test ends the manager: kill -9, SIGTERM, `cvsvc shutdown` (its exit status and output),
// or by idleness once its last client has gone.
enum class Ending { Kill, Terminate, Shutdown, Idle };
const char* endingName(Ending ending) {
  switch (ending) {
    case Ending::Kill:
      return "kill -9";
    case Ending::Terminate:
      return "SIGTERM";
    case Ending::Shutdown:
      return "cvsvc shutdown";
    case Ending::Idle:
      return "idle";
  }
  return "?";
}

struct Ended {
  testsupport::ChildProcess::Outcome manager;
  std::optional<testsupport::ChildProcess::Outcome> tool;  // cvsvc shutdown's
};

Ended endManager(ForegroundManager& manager, Ending ending) {
  Ended ended;
  const pid_t pid = manager.process->pid();
  if (ending == Ending::Kill) ::kill(pid, SIGKILL);
  if (ending == Ending::Terminate) ::kill(pid, SIGTERM);
  if (ending == Ending::Shutdown) {
    ended.tool = testsupport::ChildProcess::run({kCvsvc, "--root", manager.root.str(), "shutdown"});
  }
  if (!managerEnds(manager.root.path(), 60s)) ::kill(pid, SIGKILL);
  ended.manager = manager.process->wait();
  return ended;
}

// While a reader holds the log, the relay answers no record as taken: each is refused with 170
// and stays with its sender. So however the manager ends meanwhile, every record it answered
// as taken is in the log once the reader lets go, and a stop has nothing to lose.
TEST_F(ServiceManagerTest, RelayAnswersRecordsAsTakenOnlyOnceTheLogHoldsThem) {
  constexpr int kRecords = 50;
  for (Ending ending : {Ending::Idle, Ending::Kill, Ending::Terminate, Ending::Shutdown}) {
    SCOPED_TRACE(endingName(ending));
    ForegroundManager manager;
    auto relay = manager.relay();
    LogLockHolder holder(manager.storeDir);
    ASSERT_TRUE(holder.isHolding()) << "the reader could not take the log's locks";

    std::vector<std::string> acknowledged;
    int refused = 0;
    for (int i = 0; i < kRecords; ++i) {
      const std::string text = "record " + std::to_string(i);
      auto written = relay->append(relayedEvent("Relayed", text), nullptr);
      if (written) {
        acknowledged.push_back(text);
      } else {
        EXPECT_EQ(written.status().code(), win32::kBusy) << written.status().toString();
        ++refused;
      }
    }
    relay.reset();  // the manager's last client
    const Ended ended = endManager(manager, ending);
    if (ending != Ending::Kill) {
      EXPECT_EQ(ended.manager.exitCode, 0) << ended.manager.err;
    }
    if (ended.tool) {
      EXPECT_EQ(ended.tool->exitCode, 0) << ended.tool->out << ended.tool->err;
    }

    holder.release();
    EXPECT_EQ(manager.stored("Relayed"), acknowledged)
        << acknowledged.size() << " records answered as taken, " << refused << " refused; "
        << ended.manager.err;
  }
}

// The manager stores a record and its answer is lost on the way back (its fail point answers
// EIO after the write): the writer, unsure, sends the record again with the identity it had, and
// the log holds it once; the answer says the log had it already. A record of an older writer,
// without an identity, is stored as sent.
TEST_F(ServiceManagerTest, ARecordSentAgainAfterItsAnswerWasLostIsStoredOnce) {
  if (!failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  ForegroundManager manager({"CORVANE_FAIL_POINTS=relay.answer=eio@1-1"});
  auto relay = manager.relay();
  eventlog::NewEvent event = relayedEvent("Relayed", "sent twice");
  event.identity = eventlog::RecordIdentity::of(eventlog::RecordIdentity::randomStem(), 1);
  auto first = relay->append(event, nullptr);
  EXPECT_FALSE(first) << "the fail point did not lose the answer";
  bool isRepeat = false;
  auto again = relay->append(event, &isRepeat);
  ASSERT_TRUE(again) << again.status().toString();
  EXPECT_TRUE(isRepeat) << "the answer does not say the log had the record";
  auto unidentified = relay->append(relayedEvent("Relayed", "without an identity"), &isRepeat);
  ASSERT_TRUE(unidentified) << unidentified.status().toString();
  EXPECT_FALSE(isRepeat);
  EXPECT_EQ(manager.stored("Relayed"),
            (std::vector<std::string>{"sent twice", "without an identity"}));
}

// A sender that goes before its answer leaves its record with the manager, which keeps it until
// the log takes it: it does not end by idleness meanwhile; a stop that cannot wait for the log
// says how many records it could not keep and ends with a failure status, as does
// `cvsvc shutdown`.
TEST_F(ServiceManagerTest, ManagerKeepsTheRecordOfASenderThatLeftOrSaysItLostIt) {
  struct Case {
    Ending ending;
    bool isStored;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {Ending::Idle, true, 0}, {Ending::Terminate, false, 1}, {Ending::Shutdown, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(endingName(c.ending));
    ForegroundManager manager;
    auto keeper = manager.relay();
    LogLockHolder holder(manager.storeDir);
    ASSERT_TRUE(holder.isHolding()) << "the reader could not take the log's locks";
    ASSERT_TRUE(manager.sendAndLeave(relayedEvent("Left", "left behind")));
    auto probe = manager.relay()->append(relayedEvent("Probe", "probe"), nullptr);
    EXPECT_EQ(probe.status().code(), win32::kBusy) << probe.status().toString();
    keeper.reset();

    if (c.ending == Ending::Idle) {
      // Well past its idle time.
      EXPECT_FALSE(managerEnds(manager.root.path(), 4s))
          << "the manager ended by idleness with a record in hand";
      holder.release();
    }
    const Ended ended = endManager(manager, c.ending);
    holder.release();
    EXPECT_EQ(ended.manager.exitCode, c.exitCode) << ended.manager.err;
    EXPECT_EQ(manager.stored("Left"),
              c.isStored ? std::vector<std::string>{"left behind"} : std::vector<std::string>{})
        << ended.manager.err;
    if (!c.isStored) {
      EXPECT_NE(ended.manager.err.find("ended with 1 relayed records"), std::string::npos)
          << ended.manager.err;
    }
    if (ended.tool) {
      EXPECT_EQ(ended.tool->exitCode, c.exitCode) << ended.tool->out << ended.tool->err;
      EXPECT_NE(ended.tool->err.find("(code 29)"), std::string::npos) << ended.tool->err;
    }
  }
}

// A sender's record is still in the relay's hand when the manager ends (its fail point holds the
// relay's write), and the sender goes before it can hear the refusal: a record the sender keeps
// in a file of its own (it writes it at its next start) is not lost, and the end succeeds; any
// other record is counted as lost.
TEST_F(ServiceManagerTest, AtTheEndARecordItsSenderKeepsInAFileIsNotCountedAsLost) {
  if (!failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  struct Case {
    Ending ending;
    bool isKeptBySender;
  };
  const std::vector<Case> cases = {{Ending::Terminate, true},
                                   {Ending::Shutdown, true},
                                   {Ending::Terminate, false},
                                   {Ending::Shutdown, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(endingName(c.ending)) + (c.isKeptBySender ? ", kept" : ", not kept"));
    ForegroundManager manager({"CORVANE_FAIL_POINTS=relay.write=hold"});
    const ManagerPaths paths(manager.root.path());
    auto keeper = manager.relay();  // it listens, and a client keeps it from idling
    auto address = UnixAddress::forPath(paths.socket);
    ASSERT_TRUE(address) << address.status().toString();
    FileDescriptor sender(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(sender.get(), address->sockaddr(), address->length()), 0);
    eventlog::NewEvent event = relayedEvent("Sender", "in the relay at the end");
    event.isKeptByWriter = c.isKeptBySender;
    ASSERT_TRUE(writeAll(sender.get(),
                         wire::eventRequest(eventlog::kApplicationLog, event).encode(),
                         "the manager"));
    // A request sent after it is answered once the manager has read it: the record is then in
    // the relay, which holds it.
    {
      ClientOptions options;
      options.root = manager.root.path();
      options.startManager = false;
      auto client = ServiceManagerClient::connect(options);
      ASSERT_TRUE(client) << client.status().toString();
      EXPECT_EQ(client->queryStatus("none").status().code(), win32::kServiceDoesNotExist);
    }

    std::unique_ptr<testsupport::ChildProcess> tool;
    if (c.ending == Ending::Terminate) ::kill(manager.process->pid(), SIGTERM);
    if (c.ending == Ending::Shutdown) {
      tool = std::make_unique<testsupport::ChildProcess>(
          std::vector<std::string>{kCvsvc, "--root", manager.root.str(), "shutdown"});
    }
    // The manager lets go of its socket as its loop ends; the sender goes then, unseen. Once
    // it reads no more, an answer written to it fails.
    ASSERT_TRUE(testsupport::waitFor([&] { return !std::filesystem::exists(paths.socket); }));
    ASSERT_EQ(::shutdown(sender.get(), SHUT_RD), 0);
    char byte = 0;
    EXPECT_LE(::recv(sender.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), 0)
        << "the held record was answered";
    sender = FileDescriptor();
    ASSERT_TRUE(managerEnds(manager.root.path(), 60s));
    const auto ended = manager.process->wait();
    const auto toolEnded = tool ? std::optional(tool->wait()) : std::nullopt;
    EXPECT_NE(ended.err.find("fail point: relay.write: hold"), std::string::npos) << ended.err;
    const bool isLost = !c.isKeptBySender;
    EXPECT_EQ(ended.exitCode, isLost ? 1 : 0) << ended.err;
    if (toolEnded) {
      EXPECT_EQ(toolEnded->exitCode, isLost ? 1 : 0) << toolEnded->out << toolEnded->err;
      EXPECT_EQ(toolEnded->err.find("(code 29)") != std::string::npos, isLost) << toolEnded->err;
    }
  }
}

// The manager serves others while a reader holds the log, and the records it refused meanwhile,
// sent again once the reader has let go, go in, in order.
TEST_F(ServiceManagerTest, RelayRefusesRecordsWhileAReaderHoldsTheLogsLock) {
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const auto storeDir = root_.path() / "eventlog";
  {
    auto source = eventlog::EventSource::open(storeDir, eventlog::kApplicationLog, "Root Writer");
    ASSERT_TRUE(source) << source.status().toString();
    ASSERT_TRUE((*source)->report(eventlog::event_type::kInformation, 0, 1, {"first"}, {}));
  }
  auto client = connect();
  auto relay = EventRelay::connect(storeDir, eventlog::kApplicationLog);
  ASSERT_TRUE(relay) << relay.status().toString();
  LogLockHolder holder(storeDir);
  ASSERT_TRUE(holder.isHolding()) << "the reader could not take the log's locks";

  constexpr int kRecords = 20;
  std::vector<std::string> outcomes(kRecords);
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) {
      auto written =
          (*relay)->append(relayedEvent("Relayed", "record " + std::to_string(i)), nullptr);
      outcomes[i] = written ? "ok" : written.status().toString();
    }
  });
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    auto listed = client.list();
    ASSERT_TRUE(listed) << listed.status().toString();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the manager waited on the log";
  }
  writer.join();
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_NE(outcomes[i].find("(code 170)"), std::string::npos)
        << "record " << i << " while the log was held: " << outcomes[i];
  }

  holder.release();
  for (int i = 0; i < kRecords; ++i) {
    std::string outcome;
    // The manager may still wait out its delay before trying the log again.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
          auto written =
              (*relay)->append(relayedEvent("Relayed", "record " + std::to_string(i)), nullptr);
          outcome = written ? "ok" : written.status().toString();
          return written.isOk();
        },
        60s))
        << "record " << i << ": " << outcome;
  }
  auto reader =
      eventlog::EventStore::open(storeDir, eventlog::kApplicationLog, eventlog::Access::kReadOnly);
  ASSERT_TRUE(reader) << reader.status().toString();
  auto records = (*reader)->read({});
  ASSERT_TRUE(records) << records.status().toString();
  ASSERT_EQ(records->size(), kRecords + 1u);
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ((*records)[i + 1].strings, std::vector<std::string>{"record " + std::to_string(i)});
  }
}

// The process at the other end of the manager's socket: the manager.
pid_t managerPid(const ManagerPaths& paths) {
  auto address = UnixAddress::forPath(paths.socket);
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!address || !fd || ::connect(fd.get(), address->sockaddr(), address->length()) != 0) {
    return -1;
  }
  struct ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
  return credentials.pid;
}

// A frame's length prefix announcing `length` bytes.
std::string lengthPrefix(std::uint32_t length) {
  std::string prefix(4, '\0');
  for (int b = 0; b < 4; ++b) prefix[b] = static_cast<char>((length >> (8 * b)) & 0xFF);
  return prefix;
}

// A client picks the text of its faults (the length it announces, a field's name). The manager
// counts its refusals by their class, so thousands of frames, each faulty in its own words,
// write a line or two, and its own lines stay in its log.
TEST_F(ServiceManagerTest, FaultyFramesAreCountedByTheirClassNotTheirText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  auto client = connect();
  ASSERT_TRUE(client.create(config("Kept")));
  const ManagerPaths paths(root_.path());
  // Each a connection of its own: 2,000 lengths past the limit, then fields named twice, each
  // name 64 control bytes (four characters each in the log) and a number.
  constexpr int kLengths = 2000;
  constexpr int kNames = 7000;
  const auto began = std::chrono::steady_clock::now();
  const std::string answered = testsupport::runAsNobody([&]() -> std::string {
    int refused = 0;
    for (int i = 0; i < kLengths + kNames; ++i) {
      std::string frame;
      if (i < kLengths) {
        frame = lengthPrefix(static_cast<std::uint32_t>(wire::kMaxFrameBytes + 1 + i));
      } else {
        const std::string name = std::string(58, '\x01') + std::to_string(100000 + i);
        wire::Message one;
        one.set(name, "v");
        const std::string field = one.encode().substr(4);
        frame = lengthPrefix(static_cast<std::uint32_t>(2 * field.size())) + field + field;
      }
      auto address = UnixAddress::forPath(paths.socket);
      FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!address || !fd || ::connect(fd.get(), address->sockaddr(), address->length()) != 0 ||
          !writeAll(fd.get(), frame, "the manager")) {
        continue;
      }
      if (readAnswer(fd.get()).code() == win32::kInvalidData) ++refused;
    }
    return std::to_string(refused);
  });
  EXPECT_EQ(answered, std::to_string(kLengths + kNames));
  ASSERT_TRUE(client.create(config("Later")));
  ASSERT_TRUE(ServiceManagerClient::shutdownManager(root_.path()));
  ASSERT_TRUE(managerEnds(root_.path(), 30s));

  // A busy machine may spread the frames over several 60-second periods: each has one line of
  // its first frame's own words and at most one that counts the rest.
  const auto periods =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
              .count() /
          60 +
      1;
  const std::string log = fileText(paths.log.string() + ".1") + fileText(paths.log);
  std::size_t aboutNobody = 0;
  std::size_t counted = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("uid 65534") == std::string::npos) continue;
    ++aboutNobody;
    const auto more = line.find(" (and ");
    counted += more == std::string::npos ? 1 : std::stoul(line.substr(more + 6));
  }
  EXPECT_LE(aboutNobody, 2u * static_cast<std::size_t>(periods)) << log.substr(0, 4000);
  EXPECT_EQ(counted, static_cast<std::size_t>(kLengths + kNames)) << log.substr(0, 4000);
  // Only the first frame's own words are written; the rest are counted with it.
  EXPECT_EQ(occurrences(log, "appears twice"), 0u) << log.substr(0, 4000);
  EXPECT_NE(log.find(" more in the last 60"), std::string::npos) << log.substr(0, 4000);
  for (const char* own : {"]: serving ", "created service Kept", "created service Later"}) {
    EXPECT_NE(log.find(own), std::string::npos) << own << " is no longer in the log";
  }
}

// One user's connections each send all but the last byte of a frame of the largest size. The
// manager reserves what a frame announces, once, and holds at most two such frames of one
// account: the rest wait in the senders' sockets.
TEST_F(ServiceManagerTest, OneAccountsUnfinishedFramesHoldBoundedMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another user";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  auto client = connect({"--request-timeout-seconds", "600"});
  ASSERT_TRUE(client.create(config("Kept")));
  const ManagerPaths paths(root_.path());
  const pid_t manager = managerPid(paths);
  ASSERT_GT(manager, 0);
  const auto before = static_cast<std::size_t>(testsupport::peakMemoryKiB(manager));
  ASSERT_GT(before, 0u);

  const std::string frame = lengthPrefix(static_cast<std::uint32_t>(wire::kMaxFrameBytes)) +
                            std::string(wire::kMaxFrameBytes - 1, 'x');
  const std::string sent = testsupport::runAsNobody([&]() -> std::string {
    std::vector<int> fds;
    std::vector<std::size_t> offsets;
    for (int i = 0; i < 32; ++i) {
      auto address = UnixAddress::forPath(paths.socket);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (!address || fd < 0 || ::connect(fd, address->sockaddr(), address->length()) != 0) {
        return "connect failed";
      }
      fds.push_back(fd);
      offsets.push_back(0);
    }
    std::size_t total = 0;
    for (;;) {
      std::vector<pollfd> waiting;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (offsets[i] < frame.size()) waiting.push_back({fds[i], POLLOUT, 0});
      }
      // Done when all is sent, or when the manager has taken no more for a while.
      if (waiting.empty() || ::poll(waiting.data(), waiting.size(), 5000) <= 0) break;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (offsets[i] >= frame.size()) continue;
        const ssize_t n = ::send(fds[i], frame.data() + offsets[i], frame.size() - offsets[i],
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          offsets[i] += static_cast<std::size_t>(n);
          total += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN) {
          offsets[i] = frame.size();
        }
      }
    }
    for (int fd : fds) ::close(fd);
    return std::to_string(total);
  });
  // Two frames of 4 MiB and what the sanitizers keep beside them (ThreadSanitizer's shadow is
  // the largest); the frames all taken in cost several hundred MiB.
  const auto after = static_cast<std::size_t>(testsupport::peakMemoryKiB(manager));
  EXPECT_LT(after - before, 100u * 1024) << "the manager's peak grew from " << before << " KiB to "
                                         << after << " KiB; nobody sent " << sent << " bytes";
  // Once they are gone, the account may send a frame again.
  const std::string again = testsupport::runAsNobody([&]() -> std::string {
    auto address = UnixAddress::forPath(paths.socket);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || !fd || ::connect(fd.get(), address->sockaddr(), address->length()) != 0) {
      return "connect failed";
    }
    wire::Message request;
    request.set("op", std::string(wire::kOpStatus));
    request.set("name", "Kept");
    request.set("padding", std::string(wire::kMaxFrameBytes / 2, 'p'));
    return exchangeOn(fd.get(), request).toString();
  });
  EXPECT_EQ(again, Status::ok().toString());
  auto listed = client.list();
  ASSERT_TRUE(listed) << listed.status().toString();
}

// Records kept for senders that left take no more than their owner's share of the relay's
// bound: the rest are counted and named as lost, and another owner's record, for a log that
// takes it, still goes in.
TEST(RelayWriter, KeptRecordsOfOneOwnerLeaveRoomForOthers) {
  testsupport::TempDir root("corvane-relay-writer");
  const auto storeDir = root.path() / "eventlog";
  for (const std::string& log : {std::string(eventlog::kApplicationLog), std::string("System")}) {
    auto source = eventlog::EventSource::open(storeDir, log, "Root Writer");
    ASSERT_TRUE(source) << source.status().toString();
    ASSERT_TRUE((*source)->report(eventlog::event_type::kInformation, 0, 1, {"first"}, {}));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  auto writer = RelayWriter::start(storeDir, [&](FixedText, const std::string& line) {
    std::scoped_lock lock(mutex);
    lines.push_back(line);
  });
  ASSERT_TRUE(writer) << writer.status().toString();
  LogLockHolder holder(storeDir);
  ASSERT_TRUE(holder.isHolding()) << "the reader could not take the log's locks";

  constexpr int kKept = 40;  // of 2 MiB each: more than the whole bound
  eventlog::NewEvent left = relayedEvent("Left", "left behind");
  const std::vector<unsigned char> data(2 * 1024 * 1024, 0x5a);
  left.data = data;
  for (int i = 1; i <= kKept; ++i) {
    auto job = RelayWriter::jobFor(wire::eventRequest(eventlog::kApplicationLog, left), i,
                                   "service left", nullptr, 0);
    ASSERT_TRUE(job) << job.status().toString();
    (*writer)->keep(std::move(job).value());
  }
  constexpr std::uint64_t kOther = 1000;
  auto other = RelayWriter::jobFor(wire::eventRequest("System", relayedEvent("Other", "other")),
                                   kOther, "service other", nullptr, 0);
  ASSERT_TRUE(other) << other.status().toString();
  Status submitted = (*writer)->submit(std::move(other).value());
  ASSERT_TRUE(submitted) << submitted.toString();
  std::optional<wire::Message> answer;
  EXPECT_TRUE(testsupport::waitFor([&] {
    for (auto& taken : (*writer)->takeAnswers()) {
      if (taken.ticket == kOther) answer = taken.reply;
    }
    return answer.has_value();
  }));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(wire::statusOf(*answer)) << wire::statusOf(*answer).toString();

  std::scoped_lock lock(mutex);
  ASSERT_FALSE(lines.empty()) << "no kept record was counted as lost";
  EXPECT_NE(lines.front().find("its share"), std::string::npos) << lines.front();
  EXPECT_GT(lines.size(), static_cast<std::size_t>(kKept / 2)) << lines.back();
}

// How often each text (a record's first string) is in the Application log of `storeDir`.
std::map<std::string, int> timesStored(const std::filesystem::path& storeDir) {
  std::map<std::string, int> stored;
  auto log =
      eventlog::EventStore::open(storeDir, eventlog::kApplicationLog, eventlog::Access::kReadOnly);
  EXPECT_TRUE(log) << log.status().toString();
  if (!log) return stored;
  auto records = (*log)->read({});
  EXPECT_TRUE(records) << records.status().toString();
  if (!records) return stored;
  for (const auto& record : *records) ++stored[record.strings.at(0)];
  return stored;
}

// A relay writer for the store `storeDir`, whose Application log a first record of root's made.
Result<std::unique_ptr<RelayWriter>> relayWriterOfANewLog(const std::filesystem::path& storeDir) {
  auto first = eventlog::EventSource::open(storeDir, eventlog::kApplicationLog, "Root Writer");
  if (!first) return first.status();
  if (auto made = (*first)->report(eventlog::event_type::kInformation, 0, 1, {"first"}, {});
      !made) {
    return made.status();
  }
  return RelayWriter::start(storeDir, [](FixedText, const std::string&) {});
}

// A record its sender holds in a file of its own is let go when the sender goes, since the
// sender writes it again at its next start; any other record of a sender that went is written
// once the log takes records again. The relay's bound is kept for records that exist nowhere
// else.
TEST(RelayWriter, ARecordItsSenderKeepsInAFileIsLetGoWhenTheSenderGoes) {
  testsupport::TempDir root("corvane-relay-writer");
  const auto storeDir = root.path() / "eventlog";
  auto writer = relayWriterOfANewLog(storeDir);
  ASSERT_TRUE(writer) << writer.status().toString();
  LogLockHolder holder(storeDir);
  ASSERT_TRUE(holder.isHolding()) << "the reader could not take the log's locks";

  // Each sender goes while its record waits: one abandoned in the queue, one refused and then
  // kept by the manager, as it does for a sender that could not hear the refusal.
  std::uint64_t ticket = 0;
  std::set<std::uint64_t> waiting;
  for (const bool isKeptByWriter : {false, true}) {
    eventlog::NewEvent event =
        relayedEvent("Sender", isKeptByWriter ? "in its sender's file" : "in the manager's hand");
    event.isKeptByWriter = isKeptByWriter;
    for (const bool isAbandoned : {false, true}) {
      auto job = RelayWriter::jobFor(wire::eventRequest(eventlog::kApplicationLog, event), ++ticket,
                                     "service sender", nullptr, 0);
      ASSERT_TRUE(job) << job.status().toString();
      ASSERT_TRUE((*writer)->submit(std::move(job).value()));
      if (isAbandoned) {
        (*writer)->abandon(ticket);
      } else {
        waiting.insert(ticket);
      }
    }
  }
  const auto keepRefused = [&] {
    for (auto& answer : (*writer)->takeAnswers()) {
      waiting.erase(answer.ticket);
      ASSERT_TRUE(answer.refused) << "the held log took a record";
      (*writer)->keep(std::move(*answer.refused));
    }
  };
  ASSERT_TRUE(testsupport::waitFor([&] {
    keepRefused();
    return waiting.empty();
  })) << "no refusal came while the log was held";
  holder.release();
  EXPECT_TRUE(testsupport::waitFor([&] {
    keepRefused();
    return (*writer)->isIdle();
  }));
  EXPECT_EQ((*writer)->finish(std::chrono::seconds(5)), 0u);

  std::map<std::string, int> stored = timesStored(storeDir);
  EXPECT_EQ(stored["in the manager's hand"], 2);
  EXPECT_EQ(stored["in its sender's file"], 0);
}

// The manager keeps each account's identities apart: the same identity relayed for two accounts
// is two records, and relayed twice for one account one, so no account can keep another's
// records out of the log by sending their identities first.
TEST(RelayWriter, OneAccountsIdentitiesNeverSuppressAnothersRecords) {
  testsupport::TempDir root("corvane-relay-writer");
  const auto storeDir = root.path() / "eventlog";
  auto writer = relayWriterOfANewLog(storeDir);
  ASSERT_TRUE(writer) << writer.status().toString();
  eventlog::NewEvent event = relayedEvent("Sender", "sent");
  event.identity = eventlog::RecordIdentity::next();
  const wire::Message request = wire::eventRequest(eventlog::kApplicationLog, event);
  std::set<std::uint64_t> waiting;
  std::uint64_t ticket = 0;
  for (const std::uint32_t account : {0u, 65534u, 65534u, 1000u}) {
    auto job =
        RelayWriter::jobFor(request, ++ticket, "uid " + std::to_string(account), nullptr, account);
    ASSERT_TRUE(job) << job.status().toString();
    ASSERT_TRUE((*writer)->submit(std::move(job).value()));
    waiting.insert(ticket);
  }
  ASSERT_TRUE(testsupport::waitFor([&] {
    for (auto& answer : (*writer)->takeAnswers()) {
      EXPECT_TRUE(wire::statusOf(answer.reply)) << wire::statusOf(answer.reply).toString();
      waiting.erase(answer.ticket);
    }
    return waiting.empty();
  }));
  EXPECT_EQ((*writer)->finish(std::chrono::seconds(5)), 0u);
  EXPECT_EQ(timesStored(storeDir)["sent"], 3) << "one for each account";
}

// A service under nobody's account fills its connection with answers it never reads, sends a
// record as its last request while the log is held, and leaves a child holding the connection.
// The manager ends that child with the service, so its own end waits on neither, and counts in
// its log the record whose sender has gone.
TEST_F(ServiceManagerTest, ServiceThatLeavesItsConnectionFullHoldsNoEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  const testsupport::ReachableCopy service(kService);
  for (Ending ending : {Ending::Shutdown, Ending::Terminate}) {
    SCOPED_TRACE(endingName(ending));
    ForegroundManager manager;
    testsupport::TempDir drop("corvane-drop");
    ASSERT_EQ(::chmod(drop.path().c_str(), 0777), 0);
    const auto pidFile = drop.path() / "child.pid";
    {
      ClientOptions options;
      options.root = manager.root.path();
      options.startManager = false;
      Result<ServiceManagerClient> client = Status::error(win32::kFileNotFound, "not tried");
      ASSERT_TRUE(testsupport::waitFor([&] {
        client = ServiceManagerClient::connect(options);
        return client.isOk();
      })) << client.status().toString();
      ServiceConfig filler =
          config("Filler", "--fill-and-leave \"" + pidFile.string() + "\"", service.str());
      filler.objectName = "nobody";
      filler.eventSources = {"Notify Test Service"};
      ASSERT_NO_FATAL_FAILURE(grantNobodyServiceLogon(manager.root.path()));
      const Status created = client->create(filler);
      ASSERT_TRUE(created) << created.toString();
      const auto started = client->start("Filler");
      ASSERT_TRUE(started) << started.status().toString();
      const auto running = client->waitForState("Filler", State::Running, 30s);
      if (!running) {
        const auto now = client->queryStatus("Filler");
        FAIL() << running.status().toString() << "; now: "
               << (now ? std::to_string(static_cast<int>(now->state)) + " " +
                             std::to_string(now->win32ExitCode) + "/" +
                             std::to_string(now->serviceExitCode) + " " + now->statusText
                       : now.status().toString());
      }
      std::string text;
      ASSERT_TRUE(testsupport::waitFor(
          [&] {
            auto status = client->queryStatus("Filler");
            text = status ? status->statusText : status.status().toString();
            return text == "filled";
          },
          120s))
          << text;
    }
    LogLockHolder holder(manager.storeDir);
    ASSERT_TRUE(holder.isHolding()) << "the reader could not take the log's locks";

    const pid_t pid = manager.process->pid();
    std::unique_ptr<testsupport::ChildProcess> tool;
    if (ending == Ending::Shutdown) {
      tool = std::make_unique<testsupport::ChildProcess>(
          std::vector<std::string>{kCvsvc, "--root", manager.root.str(), "shutdown"});
    } else {
      ::kill(pid, SIGTERM);
    }
    // Its services' stop, the relay's last try at the log, and the budget of its last answers.
    const bool ended = testsupport::waitFor([&] { return hasEnded(pid); }, 20s);
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    if (child > 0) ::kill(child, SIGKILL);
    const auto outcome = manager.process->wait();
    EXPECT_TRUE(ended) << "the manager's end waited on the service's child";
    EXPECT_NE(outcome.err.find("1 process it started outlived its main process and ended on "
                               "SIGTERM"),
              std::string::npos)
        << outcome.err;
    // Whether the manager has seen the connection close by then (a busy machine may hold back
    // either), the record is counted as lost once.
    EXPECT_NE(outcome.err.find("the service manager ended with 1 relayed records (event records or "
                               "message tables) that the event log did not take and no sender "
                               "kept; they are lost"),
              std::string::npos)
        << outcome.err;
    if (tool) {
      const auto told = tool->wait();
      EXPECT_NE(told.err.find("(code 29)"), std::string::npos) << told.out << told.err;
    }
  }
}

// Senders that each send a large record and leave while a reader holds the log: the manager
// keeps what its bound allows, counts and names the rest as lost, and its memory stays within
// that bound however long the flood goes on.
TEST_F(ServiceManagerTest, RecordsOfSendersThatLeftStayWithinTheBound) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's allocator keeps what the manager frees; the bound is "
                  "measured in the other builds";
#endif
  // The sanitizer's quarantine of freed blocks would hide what the manager holds.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string options =
      std::string(sanitizer != nullptr ? sanitizer : "") + ":quarantine_size_mb=8";
  ForegroundManager manager({"ASAN_OPTIONS=" + options});
  auto keeper = manager.relay();
  LogLockHolder holder(manager.storeDir);
  ASSERT_TRUE(holder.isHolding()) << "the reader could not take the log's locks";
  const pid_t pid = manager.process->pid();
  const auto before = static_cast<std::size_t>(testsupport::peakMemoryKiB(pid));
  ASSERT_GT(before, 0u);

  constexpr int kRecords = 200;  // of 1 MiB each: three times the bound
  eventlog::NewEvent event = relayedEvent("Left", "left behind");
  const std::vector<unsigned char> data(1024 * 1024, 0x5a);
  event.data = data;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_TRUE(manager.sendAndLeave(event)) << "record " << i;
  }
  // Once a later sender is answered, every earlier record has been taken in.
  auto probe = keeper->append(relayedEvent("Probe", "probe"), nullptr);
  EXPECT_EQ(probe.status().code(), win32::kBusy) << probe.status().toString();
  const auto after = static_cast<std::size_t>(testsupport::peakMemoryKiB(pid));
  keeper.reset();
  const Ended ended = endManager(manager, Ending::Terminate);
  EXPECT_LT(after - before, 112u * 1024)
      << "the manager's peak grew from " << before << " KiB to " << after << " KiB";
  EXPECT_NE(ended.manager.err.find("lost a record of \"Left\""), std::string::npos)
      << ended.manager.err.substr(0, 4000);
}

}  // namespace
}  // namespace platform::services
