/*
 * Exercises a daemon shell at three levels: as an object inside the test, as a child process run
 * in console mode or without a service manager, and as a service under a manager in a temporary
 * root. In a normal run the start routine blocks, a stop request reaches the shutdown routine,
 * that wakes the start routine and its listeners, and the stop sequence waits for them before
 * start() returns. The object tests read the shell's state directly, while the process tests judge
 * by exit codes and by the order of lines in the printed trace. Most process tests wait for the
 * "startupRoutine begin" line before sending a stop.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exceptions.h"
#include "platform/services/manager_paths.h"
#include "platform/services/service_manager_client.h"
#include "servicecore/daemon_wrapper_platform.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::daemon {
namespace {

using namespace std::chrono_literals;
namespace svc = platform::services;

// Serves as the file to execute, as an argv[0] in its own right, and as the start of a service's
// image path, to which arguments are appended after a space.
const std::string kProgram = SHELL_TEST_SERVICE_PATH;
// Built from errorCodeToString so that the expected text follows the library's own wording for the
// code; the test that uses it appends a newline, which pins the end of the message as well.
const std::string kDispatcherFailure =
    "error=ERROR: StartServiceCtrlDispatcher error " +
    brellix::errorCodeToString(platform::win32::kFailedServiceControllerConnect) +
    " in brellix::daemon::DaemonWrapperPlatform::start";

// A shell whose service routine waits for the stop request, with listener threads that count
// themselves in the shell's thread count.
class TestShell : public DaemonWrapperPlatform {
 public:
  // The last two names are what the mode test below plays argv[0] against: either one, in any
  // letter case, selects console mode when no mode flag decides.
  TestShell()
      : DaemonWrapperPlatform("CorvaneNetworkServices", "corvane_network_svc.exe",
                              "corvane_network_svc") {}

  // Set both this and listenerLinger before start(): the routine and its listeners read them on
  // other threads, and the test writes them without the mutex.
  int listeners = 0;
  std::chrono::milliseconds listenerLinger{0};

  // Holds mutex_ while it creates the listeners and gives it up only inside the wait, so neither a
  // listener's check nor a stop request can get in halfway through the loop.
  void startupRoutine() override {
    std::unique_lock lock(mutex_);
    for (int i = 0; i < listeners; ++i) {
      // Counted by the creating thread, before the listener exists. If the listener did it, a stop
      // sequence could see a count of 0 while a thread had yet to begin.
      incrementThreadCount();
      threads_.emplace_back([this] {
        {
          std::unique_lock threadLock(mutex_);
          wake_.wait(threadLock, [this] { return isStopRequested(); });
        }
        // Sleeps after the lock is released, so the listeners linger side by side: three of them
        // at 300 ms end roughly 300 ms after the stop, not 900.
        std::this_thread::sleep_for(listenerLinger);
        decrementThreadCount();
      });
    }
    // The predicate is tested before the first sleep, so a stop that was requested before the
    // routine got here is not missed.
    wake_.wait(lock, [this] { return isStopRequested(); });
    lock.unlock();
    setMainRoutineStopped();
  }

  // The flag is set under the mutex the waiters hold while they test it. Otherwise a waiter could
  // find it unset, miss the notification and then sleep for good. notify_all is needed because the
  // routine and the listeners share one condition variable.
  void mainShutdownRoutine() override {
    {
      std::scoped_lock lock(mutex_);
      setStopRequested();
    }
    wake_.notify_all();
  }

  // Joins before the mutex and condition variable are destroyed; a std::thread still joinable at
  // its destruction would end the program. A shell with listeners must have been asked to stop by
  // now, or the join blocks.
  ~TestShell() override {
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
};

// An exact "--daemon" or "--nodaemon" as first argument decides. Otherwise the whole of argv[0] is
// compared without regard to case: a known name means console, anything else service. So
// "--Daemon" after a known name gives console, and "--NODAEMON" after "cv_network_svc" gives
// service. A leading path or a trailing space makes the name unknown.
TEST(DaemonWrapper, ModeFollowsTheFirstArgumentThenTheProgramName) {
  TestShell shell;
  struct Case {
    std::vector<const char*> argv;
    bool isService;
  };
  const std::vector<Case> cases = {
      {{"corvane_network_svc", "--daemon"}, true},
      {{"corvane_network_svc.exe", "--daemon", "--nodaemon"}, true},
      {{"/opt/cv/cv_network_svc", "--nodaemon"}, false},
      {{"corvane_network_svc", "--Daemon"}, false},
      {{"cv_network_svc", "--NODAEMON"}, true},
      {{"CORVANE_NETWORK_SVC.EXE"}, false},
      {{"Corvane_Network_Svc"}, false},
      {{"./corvane_network_svc"}, true},
      {{"/usr/sbin/corvane_network_svc"}, true},
      {{"corvane_network_svc", "-x"}, false},
      {{"cv_network_svc"}, true},
      {{"corvane_network_svc "}, true},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The brackets make a trailing space in an argument visible in a failure message.
    for (const char* arg : c.argv) trace += std::string("[") + arg + "]";
    SCOPED_TRACE(trace);
    // The array has no null pointer at its end, unlike the argv of main, so the callee has to keep
    // to the count.
    EXPECT_EQ(shell.isServiceMode(static_cast<int>(c.argv.size()), c.argv.data()), c.isService);
  }
}

TEST(DaemonWrapper, StopSequenceWaitsForTheRoutineAndTheListeners) {
  TestShell shell;
  shell.listeners = 3;
  shell.listenerLinger = 300ms;
  // The routine blocks until the stop, so start() needs a thread of its own; the checks on the
  // final state come after the join.
  std::thread runner([&] { EXPECT_TRUE(shell.start()); });
  // Wait for the listeners to be counted before asking for the stop.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       shell.threadCount() < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(shell.threadCount(), 3u);

  // Whole seconds: the stop may fall within the same second, hence "greater or equal" below.
  const auto before = std::time(nullptr);
  EXPECT_TRUE(shell.requestStop());
  runner.join();
  EXPECT_TRUE(shell.isStopRequested());
  EXPECT_TRUE(shell.isMainRoutineStopped());
  // The 300 ms linger is what gives this check its force: a sequence that did not wait would most
  // likely end with listeners still counted.
  EXPECT_EQ(shell.threadCount(), 0u) << "the stop sequence ended before its listeners";
  EXPECT_EQ(shell.errorText(), "");
  EXPECT_GE(shell.stopTime(), before);
  EXPECT_EQ(shell.stopDeadline(), shell.stopTime() + 10);
  EXPECT_EQ(shell.serviceStatus().currentState, kServiceStopped);
}

TEST(DaemonWrapper, ConsoleHandlerActsOnCtrlCAndCtrlBreakOnly) {
  TestShell shell;
  for (std::uint32_t type : {kCtrlCloseEvent, 5u, 6u}) {
    SCOPED_TRACE(type);
    // The handler is called without an object, so it has to find the shell by itself. False
    // reports the event as not handled.
    EXPECT_FALSE(DaemonWrapperPlatform::consoleControlHandler(type));
    EXPECT_FALSE(shell.isStopRequested());
  }
  shell.handleControl(kServiceControlShutdown);
  EXPECT_FALSE(shell.isStopRequested()) << "the shutdown notice changes nothing";

  std::thread runner([&] { EXPECT_TRUE(shell.start()); });
  // Nothing orders this call after the routine's wait. If the request comes first, the routine's
  // predicate lets it return at once, provided start() keeps a request made earlier.
  EXPECT_TRUE(DaemonWrapperPlatform::consoleControlHandler(kCtrlBreakEvent));
  runner.join();
  EXPECT_TRUE(shell.isMainRoutineStopped());
  EXPECT_EQ(shell.errorText(), "");
}

// The shell program in console mode, or failing to reach a service manager, chosen by argv[0]
// and the first argument.
TEST(DaemonWrapperProgram, RunsInTheModeItsCommandLineAsksFor) {
  struct Case {
    std::string argv0;
    std::vector<std::string> args;
    int stopSignal;  // 0: it must fail as a service without a manager
  };
  // Console cases either use the program's bare name, in any letter case, or force the mode with
  // "--nodaemon". kProgram alone is a path, not the bare name, so it runs as a service.
  const std::vector<Case> cases = {
      {"shell_test_service", {}, SIGINT},
      {"SHELL_TEST_SERVICE.EXE", {"--workers", "2"}, SIGTERM},
      {kProgram, {"--nodaemon"}, SIGINT},
      {"shell_test_service", {"--Daemon"}, SIGTERM},
      {kProgram, {}, 0},
      {"shell_test_service", {"--daemon"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {c.argv0};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.argv0 + (c.args.empty() ? "" : " " + c.args[0]));
    // The same file is executed in each case; only the argv[0] it is told differs.
    testsupport::RunningProgram program(kProgram, argv);
    if (c.stopSignal == 0) {
      auto result = program.wait(30s);
      EXPECT_EQ(result.exitCode, 3) << result.output;
      EXPECT_NE(result.output.find("mode=service"), std::string::npos) << result.output;
      EXPECT_NE(result.output.find(kDispatcherFailure + "\n"), std::string::npos) << result.output;
      // The dispatcher connection fails before the routine would be entered, so no trace of it may
      // appear.
      EXPECT_EQ(result.output.find("startupRoutine"), std::string::npos) << result.output;
      continue;
    }
    // A signal sent before the program has set up its handling could meet the default action and
    // simply kill it.
    ASSERT_TRUE(program.waitForOutput("startupRoutine begin")) << program.output();
    program.signal(c.stopSignal);
    const auto stopAsked = std::chrono::steady_clock::now();
    auto result = program.wait(30s);
    // One second more than the 10 s stop deadline checked on the shell object above.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 11s);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("mode=console"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("mainShutdownRoutine\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("startupRoutine end\nstart=true\nerror=\n"), std::string::npos)
        << result.output;
  }
}

TEST(DaemonWrapperProgram, AStuckRoutineCannotHoldTheProcessPastItsDeadline) {
  // The bare program name selects console mode, since "--hang" is no mode flag.
  testsupport::RunningProgram program(kProgram, {"shell_test_service", "--hang"});
  ASSERT_TRUE(program.waitForOutput("startupRoutine begin")) << program.output();
  program.signal(SIGINT);
  const auto stopAsked = std::chrono::steady_clock::now();
  auto result = program.wait(60s);
  const auto took = std::chrono::steady_clock::now() - stopAsked;
  EXPECT_FALSE(result.isTimedOut) << result.output;
  // The message names 15 s, so the bounds leave 5 s either way for whole-second clocks and a busy
  // machine. The 60 s wait lies well beyond them, so a late exit can still be told from none.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_NE(result.output.find("did not end within 15 s"), std::string::npos) << result.output;
}

class DaemonWrapperServiceTest : public ::testing::Test {
 protected:
  // Runs before root_ is destroyed, so the manager is shut down while its folder still exists.
  void TearDown() override {
    platform::Status ended = svc::ServiceManagerClient::shutdownManager(root_.path());
    EXPECT_TRUE(ended) << ended.toString();
  }

  // Throws on failure because the ASSERT macros cannot be used in a function that returns a value;
  // the test framework turns the exception into a failed test.
  svc::ServiceManagerClient connect() {
    svc::ClientOptions options;
    options.root = root_.path();
    auto client = svc::ServiceManagerClient::connect(options);
    if (!client) throw std::runtime_error(client.status().toString());
    return std::move(*client);
  }

  // A file that does not exist yet reads as an empty string, which lets callers poll it. The name
  // must be given in lower case, as the log of "ShellTestService" is "shelltestservice.log".
  std::string serviceOutput(const std::string& name) {
    std::ifstream file(svc::ManagerPaths(root_.path()).output / (name + ".log"));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Starts the service and waits until its routine is in (it reports running before); its
  // status then.
  svc::ServiceStatus startUntilTheRoutineRuns(svc::ServiceManagerClient& client,
                                              const std::string& name) {
    EXPECT_TRUE(client.start(name));
    auto running = client.waitForState(name, svc::State::Running, 30s);
    if (!running) throw std::runtime_error(running.status().toString() + serviceOutput(name));
    // Each start writes the output file anew.
    EXPECT_TRUE(testsupport::waitFor([&] {
      // Tied to this one log, so callers must have named their service ShellTestService.
      return serviceOutput("shelltestservice").find("startupRoutine begin") != std::string::npos;
    })) << serviceOutput("shelltestservice");
    return *running;
  }

  testsupport::TempRoot root_;
};

TEST_F(DaemonWrapperServiceTest, RunsAsAServiceUntilTheManagerStopsIt) {
  auto client = connect();
  svc::ServiceConfig config;
  config.name = "ShellTestService";
  config.imagePath = kProgram + " --daemon --workers 2";
  ASSERT_TRUE(client.create(config));

  // 0 stops through the manager, SIGINT goes straight to the process. The second round also shows
  // that a stopped service can be started again.
  for (int stopSignal : {0, SIGINT}) {
    SCOPED_TRACE(stopSignal);
    const svc::ServiceStatus running = startUntilTheRoutineRuns(client, config.name);
    EXPECT_EQ(running.statusText, "Running");
    if (stopSignal == 0) {
      ASSERT_TRUE(client.stop(config.name));
    } else {
      ASSERT_EQ(::kill(static_cast<pid_t>(running.processId), stopSignal), 0);
    }
    auto stopped = client.waitForState(config.name, svc::State::Stopped, 30s);
    ASSERT_TRUE(stopped) << stopped.status().toString();
    EXPECT_EQ(stopped->win32ExitCode, 0u) << serviceOutput("shelltestservice");
    const std::string output = serviceOutput("shelltestservice");
    // Matched as one block, so the order of the lines counts and nothing may come between them.
    EXPECT_NE(output.find("mode=service\nstartupRoutine begin\nmainShutdownRoutine\n"
                          "startupRoutine end\nstart=true\nerror=\n"),
              std::string::npos)
        << output;
  }
}

// A second stop signal while the service stops (an impatient operator, the manager's death
// signal) is taken and dropped: the service ends with its own exit status and output.
TEST_F(DaemonWrapperServiceTest, ASecondStopSignalDuringTheStopChangesNothing) {
  auto client = connect();
  svc::ServiceConfig config;
  config.name = "ShellTestService";
  // The linger stretches the stop, so that the second signal arrives while the process is still
  // ending.
  config.imagePath = kProgram + " --daemon --workers 2 --linger 1500";
  ASSERT_TRUE(client.create(config));
  const auto pid = static_cast<pid_t>(startUntilTheRoutineRuns(client, config.name).processId);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(testsupport::waitFor([&] {
    return serviceOutput("shelltestservice").find("mainShutdownRoutine") != std::string::npos;
  })) << serviceOutput("shelltestservice");
  // The listeners linger: the stop is still under way.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto stopped = client.waitForState(config.name, svc::State::Stopped, 30s);
  ASSERT_TRUE(stopped) << stopped.status().toString();
  EXPECT_EQ(stopped->win32ExitCode, 0u) << serviceOutput("shelltestservice");
  const std::string output = serviceOutput("shelltestservice");
  EXPECT_NE(output.find("startupRoutine end\nstart=true\nerror=\n"), std::string::npos) << output;
}

TEST_F(DaemonWrapperServiceTest, AStuckServiceStillEndsAfterItsDeadline) {
  auto client = connect();
  svc::ServiceConfig config;
  config.name = "Stuck";
  config.imagePath = kProgram + " --daemon --hang";
  ASSERT_TRUE(client.create(config));
  ASSERT_TRUE(client.start(config.name));
  ASSERT_TRUE(client.waitForState(config.name, svc::State::Running, 30s));
  ASSERT_TRUE(client.stop(config.name));
  auto stopped = client.waitForState(config.name, svc::State::Stopped, 60s);
  ASSERT_TRUE(stopped) << stopped.status().toString();
  // The shell ended the process itself (exit 1) before the manager's own time-out killed it.
  EXPECT_EQ(stopped->win32ExitCode, 1066u);
  EXPECT_EQ(stopped->serviceExitCode, 1u);
  EXPECT_NE(serviceOutput("stuck").find("did not end within"), std::string::npos);
}

}  // namespace
}  // namespace brellix::daemon
