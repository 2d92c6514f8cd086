#include "agentheartbeat/service_entry.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/heartbeat_monitor.h"
#include "foundation/paths.h"
#include "foundation/service_control.h"
#include "foundation/string_helpers.h"
#include "platform/command_line.h"
#include "platform/services/image_path.h"
#include "platform/services/manager_paths.h"
#include "platform/services/offline_services.h"
#include "platform/services/readiness.h"
#include "platform/services/service_database.h"
#include "platform/services/service_manager_client.h"
#include "platform/services/service_reader.h"
#include "platform/services/service_types.h"
#include "platform/services/stop_signals.h"
#include "platform/text_case.h"
#include "platform/visible_text.h"
#include "servicecore/logging.h"
#include "servicecore/logging_file.h"

namespace brellix::corvane::heartbeat {

namespace {

constexpr char kServiceName[] = "CorvaneHeartbeatMonitor";
constexpr char kDisplayName[] = "Corvane Heartbeat Monitor";
constexpr char kVersion[] = "3.1.1";
constexpr char kProgram[] = "corvane_hb_svc";
// The event source of its records.
constexpr char kEventSource[] = "Corvane";
constexpr char kDescription[] =
    "Service monitoring the uptime of remote hosts and network devicecs (Add-On for Corvane)";
constexpr char kLogBase[] = "%SYSTEMROOT%\\SYSTEM32\\corvane\\logs\\corvane_hb_svc";
constexpr std::uint32_t kBadConfiguration = 1610;
// A host that fails the same way at every check writes its lines once, then a count at most
// this often.
constexpr std::chrono::minutes kRepeatWindow{10};

using platform::equalsIgnoringCase;

void initializeLogging(const std::shared_ptr<brellix::logging::LoggingFile>& shared) {
  brellix::logging::LoggingFile& log = *shared;
  log.setFileOutput(true);
  log.setConsoleOutput(false);
  log.enableDefaultOutput();
  log.setMaximumLevel(5);
  log.collapseRepeats(kRepeatWindow);
  log.setSizeLimit(100);
  log.setLogFile(kLogBase);
  const std::string stars(59, '*');
  log.writer().setHeader(stars + "\r\n**** v" + kVersion + " @" + brellix::getHostName(false) +
                         " ****\r\n" + stars + "\r\n");
  log.writer().start();
  log.logSessionStart();
  setHeartbeatLog(shared);
  for (const char* line :
       {"", "A new log session is being started for", kDisplayName, "", kVersion, ""}) {
    LogDebug(0, line);
  }
}

platform::Result<platform::services::ServiceManagerClient> manager() {
  return platform::services::ServiceManagerClient::connect(brellix::paths::corvaneRoot());
}

// The file the manager keeps the service's standard output and error in.
std::string outputFile() {
  namespace svc = platform::services;
  return (svc::ManagerPaths(brellix::paths::corvaneRoot()).output /
          svc::ManagerPaths::outputFileName(svc::serviceKey(kServiceName)))
      .string();
}

// The longest wait for a start or a stop to end; the manager ends either sooner by its own limits.
constexpr auto kManagerStepWait = std::chrono::minutes(2);

// The console commands print the designed text and, on failure, the reason after it; each
// returns whether it succeeded, so that the program's exit status tells the caller.
void printFailure(const char* text, const std::string& reason) {
  std::printf("%s %s\n", text, platform::escapeControlBytes(reason).c_str());
}

// The reason of a failed command; a refusal of the manager says who may do it instead.
std::string reasonOf(std::int64_t code, std::string text) {
  if (code != platform::win32::kAccessDenied || ::geteuid() == 0) return text;
  if (text.ends_with('.')) text.pop_back();
  return text + "; only root may install, remove, start or stop the service";
}

void printFailure(const char* text, const platform::Status& status) {
  printFailure(text, reasonOf(status.code(), status.toString()));
}

// Registers the program file this process runs from: a copy taken from the current directory
// would name whatever file happens to be there, or none.
bool install() {
  std::printf("Installing the service\n");
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    printFailure("Unable to install service:", "cannot read /proc/self/exe: " + ec.message());
    return false;
  }
  // An existing service keeps its program: it may be running it. The service database says
  // so without a manager.
  platform::services::ClientOptions options;
  options.root = brellix::paths::corvaneRoot();
  if (auto existing =
          platform::services::ServiceReader(std::move(options)).queryConfig(kServiceName);
      existing) {
    std::printf("Unable to install service: the service %s already exists.\n", kServiceName);
    return false;
  }
  // With no manager running the service database is changed directly: none is started for it.
  CServiceControl control(kServiceName);
  // Quoted: a blank in the folder's path is part of it, not the end of the program's name.
  const std::string imagePath = platform::services::quotedImagePath(self.string());
  if (!control.Create(kDisplayName, kDescription, imagePath, true, {kEventSource})) {
    printFailure("Unable to install service:",
                 reasonOf(control.GetLastErrorCode(), control.GetLastErrorReason()));
    return false;
  }
  if (control.GetLastErrorCode() != 0) {
    LogDebug(0, "main: Unable to write service description to registry",
             control.GetLastErrorReason());
  }
  // It runs as root: root is told when another account could replace what it registered.
  if (std::string warning = platform::services::programChangeWarning(imagePath, 0);
      !warning.empty()) {
    std::printf("Warning: %s\n", platform::escapeControlBytes(warning).c_str());
  }
  // Its configuration is no file: it is read from the registry store's product key.
  std::printf(
      "Service installed successfully. Write its configuration into the registry store "
      "(HKLM\\Software\\brellix\\Corvane) with cv_config_assistant or cvreg import, then "
      "start the service.\n");
  return true;
}

// The manager for a command on the service, or the reason why not after `failureText`. What
// the service database answers (no such service; root's stop of a stopped one) starts no
// manager: one started only to say so would stay behind for its idle time.
std::optional<platform::services::ServiceManagerClient> openService(const char* failureText,
                                                                    bool isStop = false) {
  namespace svc = platform::services;
  svc::ClientOptions options;
  options.root = brellix::paths::corvaneRoot();
  auto state = svc::ServiceReader(std::move(options)).queryStatus(kServiceName);
  if (!state) {
    printFailure(failureText, state.status());
    return std::nullopt;
  }
  // Another user hears from the manager that only root may stop it, stopped or not.
  if (isStop && state->state == svc::State::Stopped && ::geteuid() == 0) {
    printFailure(failureText, platform::Status::error(
                                  platform::win32::kServiceNotActive,
                                  "service \"" + std::string(kServiceName) + "\" is not running"));
    return std::nullopt;
  }
  auto client = manager();
  if (!client) {
    printFailure(failureText, client.status());
    return std::nullopt;
  }
  return std::move(*client);
}

bool uninstall() {
  constexpr char kFailure[] = "Unable to remove the service.";
  // With no manager running the service is stopped and its entry goes from the database
  // directly: none is started for it.
  if (auto removed =
          platform::services::OfflineServices(brellix::paths::corvaneRoot()).remove(kServiceName)) {
    if (!*removed) {
      printFailure(kFailure, *removed);
      return false;
    }
    std::printf("Service uninstalled successfully.\n");
    return true;
  }
  auto client = openService(kFailure);
  if (!client) return false;
  if (auto removed = client->remove(kServiceName); !removed) {
    printFailure(kFailure, removed);
    return false;
  }
  // /install registers the program file it runs from and copies none, so the service's entry is
  // all there is to remove: the file stays, whoever put it where it is.
  std::printf("Service uninstalled successfully.\n");
  if (auto left = client->queryStatus(kServiceName); left) {
    std::printf(
        "It is still running and goes once its process has ended; \"cvsvc stop %s\" ends it "
        "now.\n",
        kServiceName);
  }
  return true;
}

bool startService() {
  constexpr char kFailure[] = "Unable to start service.";
  auto client = openService(kFailure);
  if (!client) return false;
  if (auto started = client->start(kServiceName); !started) {
    printFailure(kFailure, started.status());
    return false;
  }
  // Started is running: a service that ends during its start (a bad configuration) is answered
  // with the manager's reason, which carries the service's last status.
  if (auto running =
          client->waitForState(kServiceName, platform::services::State::Running, kManagerStepWait);
      !running) {
    printFailure(kFailure, running.status());
    return false;
  }
  std::printf("Service started successfully.\n");
  return true;
}

bool stopService() {
  constexpr char kFailure[] = "Unable to stop service.";
  auto client = openService(kFailure, true);
  if (!client) return false;
  // Stopped is ended: the manager kills a service that outlasts its stop time.
  auto ended = client->stopAndWait(kServiceName, kManagerStepWait);
  if (!ended) {
    printFailure(kFailure, ended.status());
    return false;
  }
  // A service that had to be killed, or ended with a failure (records it could not keep), has
  // stopped, but not cleanly: the first line says so and how, the exit status tells a script.
  const std::uint32_t status = ended->status.serviceExitCode;
  const std::string notCleanly = "Service stopped, but not cleanly: ";
  switch (ended->status.win32ExitCode) {
    case 0:
      std::printf("Service stopped successfully.\n");
      break;
    case platform::win32::kServiceRequestTimeout:
      std::printf("%sit did not end in time and was killed.\n", notCleanly.c_str());
      break;
    case platform::win32::kServiceSpecificError:
      // A code it reported (EXIT_STATUS=) is its own, not an exit status of its process.
      std::printf("%sit %s exit status %u; what it wrote is in %s.\n", notCleanly.c_str(),
                  ended->status.isExitStatusReported ? "reported" : "ended with", status,
                  outputFile().c_str());
      break;
    case platform::win32::kProcessAborted:
      std::printf("%sit was ended by signal %u.\n", notCleanly.c_str(),
                  status > 128 ? status - 128 : status);
      break;
    default:
      std::printf("%sit ended with error %u.\n", notCleanly.c_str(), ended->status.win32ExitCode);
      break;
  }
  // A service marked for deletion (an /uninstall while it ran) goes with its process.
  if (ended->isRemoved) std::printf("It was marked for deletion and has been removed.\n");
  return ended->status.win32ExitCode == 0;
}

int showState() {
  // Showing the state starts no manager: with none running the service is stopped.
  platform::services::ClientOptions options;
  options.root = brellix::paths::corvaneRoot();
  auto state = platform::services::ServiceReader(std::move(options)).queryStatus(kServiceName);
  if (!state) {
    if (state.status().code() != platform::win32::kServiceDoesNotExist) {
      std::printf("The state of the service %s could not be read: %s\n", kServiceName,
                  state.status().toString().c_str());
      return 1;
    }
    std::printf(
        "Corvane Heartbeat Monitor is not installed on this machine (service is missing).\n");
    std::printf("Enter \"%s /install\" to install the service.\n", kProgram);
    return 1;
  }
  int exitCode = 0;
  switch (static_cast<int>(state->state)) {
    case 1:
      std::printf("Service is stopped.\n");
      // A run that was killed, or ended with a failure, is said as /stop says it; a script
      // learns it from the exit status.
      if (state->endCause == platform::services::EndCause::StartRefused) {
        // No process ran, so it wrote nothing: the refusal says why.
        std::printf("Its last start was refused (error %u): %s.\n", state->win32ExitCode,
                    platform::escapeControlBytes(state->refusal).c_str());
        exitCode = 1;
      } else if (state->win32ExitCode != 0) {
        std::printf("Its last run did not end cleanly: %s.\nWhat it wrote is in %s.\n",
                    platform::escapeControlBytes(platform::services::endText(*state)).c_str(),
                    outputFile().c_str());
        exitCode = 1;
      }
      std::printf("\n");
      std::printf("Enter  %s /start      to start the service.\n", kProgram);
      std::printf("Enter  %s /uninstall  to uninstall the service.\n", kProgram);
      break;
    case 2:
      std::printf("Service is pending start.\n\nEnter  %s /stop  to stop the service.\n", kProgram);
      break;
    case 3:
      std::printf("Service is pending stop.\n");
      break;
    case 4:
      std::printf("Service is running.\n\nEnter  %s /stop  to stop the service.\n", kProgram);
      break;
    default:
      std::printf("Service reported status %d.\n", static_cast<int>(state->state));
      break;
  }
  return exitCode;
}

// Runs the monitor on a service thread until a stop signal; the service path when `notifier` is
// set, the console otherwise.
int runMonitor(platform::services::StopSignalWatcher& signals,
               const platform::services::ReadinessNotifier* notifier) {
  MonitorOptions options;
  if (notifier != nullptr) {
    options.serviceName = kServiceName;
    options.reportStatus = [notifier](const std::string& text) { (void)notifier->status(text); };
    options.restartService = [] {
      platform::services::ClientOptions clientOptions;
      clientOptions.root = brellix::paths::corvaneRoot();
      clientOptions.startManager = false;
      auto client = platform::services::ServiceManagerClient::connect(clientOptions);
      auto restarted = client
                           ? client->restart(kServiceName)
                           : platform::Result<platform::services::ServiceStatus>(client.status());
      if (!restarted) LogDebug(0, "RestartService", restarted.status().toString());
    };
  } else {
    options.reportStatus = [](const std::string& text) {
      std::printf("%s: %s\n", kProgram, text.c_str());
      std::fflush(stdout);
    };
  }
  HeartbeatMonitor monitor(std::move(options));
  bool hasStarted = false;
  std::thread service([&] {
    if (platform::Status started = monitor.start(); !started) {
      // The configuration's text is the designed one; any other reason is said as it is.
      const std::string text = started.code() == kBadConfiguration
                                   ? started.message()
                                   : "Service was not started: " + started.toString();
      LogDebug(0, text);
      if (notifier != nullptr) {
        (void)notifier->notify("STATUS=" + text +
                               "\nEXIT_STATUS=" + std::to_string(started.code()));
      } else {
        std::printf("%s: %s\n", kProgram, text.c_str());
      }
      signals.interrupt();
      return;
    }
    hasStarted = true;
    if (notifier != nullptr) (void)notifier->ready("Running");
    monitor.run();
  });
  const int signal = signals.wait();
  if (signal != 0) {
    if (notifier != nullptr) (void)notifier->stopping("Stopping");
    LogDebug(0, "MyServiceCtrlHandler: stop requested");
  }
  monitor.requestStop();
  if (!monitor.hasMainLoopExited()) LogDebug(0, "Waiting for main thread to shutdown ...");
  service.join();
  monitor.shutdown();
  LogDebug(0, "Service Shutdown Complete");
  // Under the manager the reported exit status tells it; in a console the exit code does.
  return hasStarted || notifier != nullptr ? 0 : 1;
}

constexpr char kUsage[] =
    "Usage: corvane_hb_svc [/install | /uninstall | /start | /stop]\n"
    "       corvane_hb_svc --nodaemon\n"
    "\n"
    "The heartbeat monitor. Without arguments, under the service manager it runs as the service\n"
    "\"CorvaneHeartbeatMonitor\" (cvsvc start CorvaneHeartbeatMonitor); started under its own\n"
    "name (corvane_hb_svc, from PATH) it shows the service's state.\n"
    "  /install     register this program file as the service (automatic start)\n"
    "  /uninstall   remove the service\n"
    "  /start       start the service\n"
    "  /stop        stop the service\n"
    "  --nodaemon   run the monitor in this console until Ctrl+C\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "The machine root is CORVANE_ROOT (default /var/lib/corvane). Exit status: 0 done, 1 a\n"
    "command failed (the reason follows its message), /stop ended a service that did not end\n"
    "cleanly (killed, or a failure status; its first line says which), the bare name alone\n"
    "finds no service installed, cannot read its state or finds that its last run did not end\n"
    "cleanly (it says how), the monitor could not start, the service was started outside the\n"
    "service manager, or its output could not all be written, 2 usage. After a command the bare\n"
    "name shows the state too; the exit status is the command's, or 1 when the state could not\n"
    "all be written. \"--\" alone is the bare name.\n";

// Checks the command line before anything starts; the exit status when the program is done.
std::optional<int> checkCommandLine(int argc, char** argv) {
  namespace cl = platform::command_line;
  if (argc < 2) return std::nullopt;
  const std::string word = argv[1];
  // After "--" every word is data, which the program takes none of; "--" alone ends no option
  // and leaves the bare name.
  if (word == "--") {
    if (argc == 2) return std::nullopt;
    return cl::usageError(kProgram, cl::problems::unexpectedArgument(argv[2]));
  }
  if (cl::isHelpWord(word)) {
    std::printf("%s", kUsage);
    return cl::kExitOk;
  }
  if (word == "--version") {
    std::printf("%s %s\n", kProgram, kVersion);
    return cl::kExitOk;
  }
  const bool isCommand = equalsIgnoringCase(word, "/install") ||
                         equalsIgnoringCase(word, "/uninstall") ||
                         equalsIgnoringCase(word, "/start") || equalsIgnoringCase(word, "/stop") ||
                         word == "--nodaemon";
  if (!isCommand) {
    return cl::usageError(kProgram, word.starts_with("-") ? cl::problems::unknownOption(word)
                                                          : cl::problems::unknownCommand(word));
  }
  if (argc > 2) return cl::usageError(kProgram, "one command at a time");
  return std::nullopt;
}

}  // namespace

int heartbeatMain(int argc, char** argv) {
  if (auto done = checkCommandLine(argc, argv)) return *done;
  if (auto refused = brellix::paths::refuseEmptyRoot(kProgram)) return *refused;
  if (argc == 2 && std::string(argv[1]) == "--") argc = 1;
  const std::string first = argc > 0 ? argv[0] : "";
  // --nodaemon runs the monitor under any name; only the bare name without it shows the state.
  const bool isNoDaemon = argc == 2 && std::string(argv[1]) == "--nodaemon";
  const bool isConsole = !isNoDaemon && (equalsIgnoringCase(first, "corvane_hb_svc.exe") ||
                                         equalsIgnoringCase(first, kProgram));
  // Without a service manager to report to, a service start can only fail: say what to do.
  if (argc == 1 && !isConsole && !platform::services::ReadinessNotifier::isOffered()) {
    std::fprintf(stderr,
                 "%s: runs as a service, started by the service manager (cvsvc start %s); "
                 "\"%s --nodaemon\" runs it in this console\n",
                 kProgram, kServiceName, kProgram);
    return 1;
  }

  // Stop signals are blocked before any thread exists, so they all reach the watcher.
  std::unique_ptr<platform::services::StopSignalWatcher> signals;
  std::string noSignals;  // why there is no watcher, when there is none
  if (!isConsole) {
    auto opened = platform::services::StopSignalWatcher::open();
    if (opened) {
      signals = std::move(*opened);
    } else {
      noSignals = "the stop signals cannot be watched: " + opened.status().toString();
    }
  }
  // The bare name only asks for the state: it makes and writes no file, so it has no text log.
  const bool isQuery = isConsole && argc == 1;
  std::shared_ptr<brellix::logging::LoggingFile> log;
  if (!isQuery) {
    log = std::make_shared<brellix::logging::LoggingFile>();
    initializeLogging(log);
  }

  int exitCode = 0;
  bool commandFailed = false;
  bool isCommand = false;
  if (argc == 2) {
    const std::string command = argv[1];
    isCommand = command != "--nodaemon";
    if (equalsIgnoringCase(command, "/install")) commandFailed = !install();
    if (equalsIgnoringCase(command, "/uninstall")) commandFailed = !uninstall();
    if (equalsIgnoringCase(command, "/start")) commandFailed = !startService();
    if (equalsIgnoringCase(command, "/stop")) commandFailed = !stopService();
  }
  if (isConsole) {
    // After a command the state is shown for the reader; the exit status stays the command's,
    // whatever name the program was started under (a service /uninstall removed is missing).
    const int stateStatus = showState();
    if (!isCommand) exitCode = stateStatus;
  } else if (isNoDaemon) {
    if (signals) {
      exitCode = runMonitor(*signals, nullptr);
    } else {
      // Without the watcher Ctrl+C could not stop the monitor cleanly: it does not start.
      std::printf("%s: %s\n", kProgram, noSignals.c_str());
      LogDebug(0, "main: " + noSignals);
      exitCode = 1;
    }
  } else if (!isCommand) {
    // A console command given through a path is done here: only a start by the manager is a
    // service start.
    auto notifier = platform::services::ReadinessNotifier::fromEnvironment();
    if (!notifier || !signals) {
      LogDebug(0, "main: StartServiceCtrlDispatcher error",
               notifier ? noSignals : notifier.status().toString());
      exitCode = 1;
    } else {
      exitCode = runMonitor(*signals, &*notifier);
    }
  }
  // Event records the log still refuses wait in files for the next start; any that could not
  // is a failure of this run.
  if (brellix::logging::Logging::finishKept() > 0 && exitCode == 0) exitCode = 1;
  // Counted in this exit status: no later start counts them again.
  brellix::logging::Logging::forgetCountedKept();
  setHeartbeatLog(nullptr);
  log.reset();
  return commandFailed ? 1 : exitCode;
}

}  // namespace brellix::corvane::heartbeat
