#include "agentheartbeat/service_entry.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/heartbeat_monitor.h"
#include "foundation/paths.h"
#include "foundation/service_control.h"
#include "foundation/string_helpers.h"
#include "platform/services/readiness.h"
#include "platform/services/service_manager_client.h"
#include "platform/services/stop_signals.h"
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

bool equalsNoCase(const std::string& a, const std::string& b) {
  return brellix::toLowerCopy(a) == brellix::toLowerCopy(b);
}

void initializeLogging(brellix::logging::LoggingFile& log) {
  log.setFileOutput(true);
  log.setConsoleOutput(false);
  log.enableDefaultOutput();
  log.setMaximumLevel(5);
  log.setSizeLimit(100);
  log.setLogFile(kLogBase);
  const std::string stars(59, '*');
  log.writer().setHeader(stars + "\r\n**** v" + kVersion + " @" + brellix::getHostName(false) +
                         " ****\r\n" + stars + "\r\n");
  log.writer().start();
  log.logSessionStart();
  setHeartbeatLog(&log);
  for (const char* line :
       {"", "A new log session is being started for", kDisplayName, "", kVersion, ""}) {
    LogDebug(0, line);
  }
}

std::filesystem::path installedExecutable() { return brellix::paths::productFolder() / kProgram; }

platform::Result<platform::services::ServiceManagerClient> manager() {
  return platform::services::ServiceManagerClient::connect(brellix::paths::corvaneRoot());
}

// Copies the program into the product folder through a temporary file, so that a running copy
// is never overwritten in place.
platform::Status installExecutable() {
  const std::filesystem::path source = std::filesystem::current_path() / kProgram;
  const std::filesystem::path target = installedExecutable();
  const std::filesystem::path temporary = target.string() + ".new";
  std::error_code ec;
  std::filesystem::copy_file(source, temporary, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (!ec) {
    std::filesystem::permissions(temporary, std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace, ec);
  }
  if (!ec) std::filesystem::rename(temporary, target, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return platform::Status::error(platform::win32::kFileNotFound,
                                   "copy " + source.string() + " to " + target.string());
  }
  return platform::Status::ok();
}

void install() {
  std::printf("Installing the service\n");
  auto client = manager();
  if (!client) {
    std::printf("Unable to install service\n");
    return;
  }
  // An existing service keeps its program: it may be running it.
  if (auto existing = client->queryConfig(kServiceName); existing) {
    std::printf("Unable to install service: the service %s already exists.\n", kServiceName);
    return;
  }
  if (auto copied = installExecutable(); !copied) {
    LogDebug(0, "main: /install", copied.toString());
  }
  CServiceControl control(kServiceName);
  if (!control.Create(kDisplayName, kDescription, installedExecutable().string(), true,
                      {kEventSource})) {
    std::printf("Unable to install service: %s\n", control.GetLastErrorText().c_str());
    return;
  }
  if (control.GetLastErrorCode() != 0) {
    LogDebug(0, "main: Unable to write service description to registry");
  }
  std::printf(
      "Service installed successfully. You will now have to create the configuration file and "
      "start the service.\n");
}

void uninstall() {
  std::error_code ec;
  std::filesystem::remove(installedExecutable(), ec);
  auto client = manager();
  if (!client || !client->queryConfig(kServiceName)) return;
  if (client->remove(kServiceName)) {
    std::printf("Service uninstalled successfully.\n");
  } else {
    std::printf("Unable to remove the service.\n");
  }
}

void startService() {
  auto client = manager();
  if (!client || !client->queryConfig(kServiceName)) return;
  if (client->start(kServiceName)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("Service started successfully.\n");
  } else {
    std::printf("Unable to start service.\n");
  }
}

void stopService() {
  auto client = manager();
  if (!client || !client->queryConfig(kServiceName)) return;
  if (client->stop(kServiceName)) {
    std::printf("Service stopped successfully.\n");
  } else {
    std::printf("Unable to stop service.\n");
  }
}

int showState() {
  auto client = manager();
  if (!client) return 0;
  auto state = client->queryStatus(kServiceName);
  if (!state) {
    if (state.status().code() != platform::win32::kServiceDoesNotExist) return 0;
    std::printf(
        "Corvane Heartbeat Monitor is not installed on this machine (service is missing).\n");
    std::printf("Enter \"%s /install\" to install the service.\n", kProgram);
    return 1;
  }
  switch (static_cast<int>(state->state)) {
    case 1:
      std::printf("Service is stopped.\n\n");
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
  return 0;
}

// Runs the monitor on a service thread until a stop signal; the service path when `notifier` is
// set, the console otherwise.
int runMonitor(platform::services::StopSignalWatcher& signals,
               const platform::services::ReadinessNotifier* notifier) {
  MonitorOptions options;
  if (notifier != nullptr) {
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
  std::thread service([&] {
    if (!monitor.start()) {
      LogDebug(0, "Service was not started because of an invalid configuration.");
      if (notifier != nullptr) {
        (void)notifier->notify(
            "STATUS=Service was not started because of an invalid "
            "configuration.\nEXIT_STATUS=" +
            std::to_string(kBadConfiguration));
      } else {
        std::printf("%s: Service was not started because of an invalid configuration.\n", kProgram);
      }
      signals.interrupt();
      return;
    }
    if (notifier != nullptr) (void)notifier->ready("Running");
    monitor.run();
  });
  const int signal = signals.wait();
  if (signal != 0) {
    if (notifier != nullptr) (void)notifier->stopping("Stopping");
    LogDebug(0, "MyServiceCtrlHandler: stop requested");
  }
  monitor.requestStop();
  service.join();
  monitor.shutdown();
  LogDebug(0, "Service Shutdown Complete");
  return 0;
}

}  // namespace

int heartbeatMain(int argc, char** argv) {
  const std::string first = argc > 0 ? argv[0] : "";
  const bool isConsole = equalsNoCase(first, "corvane_hb_svc.exe") || equalsNoCase(first, kProgram);
  const bool isNoDaemon = !isConsole && argc == 2 && std::string(argv[1]) == "--nodaemon";

  // Stop signals are blocked before any thread exists, so they all reach the watcher.
  std::unique_ptr<platform::services::StopSignalWatcher> signals;
  if (!isConsole) {
    auto opened = platform::services::StopSignalWatcher::open();
    if (opened) signals = std::move(*opened);
  }
  auto log = std::make_unique<brellix::logging::LoggingFile>();
  initializeLogging(*log);

  int exitCode = 0;
  if (argc == 2) {
    const std::string command = argv[1];
    if (equalsNoCase(command, "/install")) install();
    if (equalsNoCase(command, "/uninstall")) uninstall();
    if (equalsNoCase(command, "/start")) startService();
    if (equalsNoCase(command, "/stop")) stopService();
  }
  if (isConsole) {
    exitCode = showState();
  } else if (isNoDaemon) {
    if (signals) exitCode = runMonitor(*signals, nullptr);
  } else {
    auto notifier = platform::services::ReadinessNotifier::fromEnvironment();
    if (!notifier || !signals) {
      LogDebug(0, "main: StartServiceCtrlDispatcher error");
    } else {
      exitCode = runMonitor(*signals, &*notifier);
    }
  }
  setHeartbeatLog(nullptr);
  log.reset();
  return exitCode;
}

}  // namespace brellix::corvane::heartbeat
