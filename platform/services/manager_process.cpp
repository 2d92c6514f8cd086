#include "platform/services/manager_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/file_io.h"
#include "platform/private_folder.h"
#include "platform/services/manager_log.h"
#include "platform/services/manager_paths.h"
#include "platform/services/readiness.h"
#include "platform/services/unix_socket.h"
#include "platform/visible_text.h"

namespace platform::services {
namespace {

// First byte on the launcher pipe: the manager listens, or another one serves the root.
constexpr char kListening = 'L';
constexpr char kOtherServes = 'O';
constexpr char kFailed = 'F';

Result<std::unique_ptr<ServiceSupervisor>> openSupervisor(const SupervisorOptions& options) {
  return ServiceSupervisor::open(options, openServiceDatabase(options.root));
}

int runInBackground(const SupervisorOptions& options) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::cerr << "cvsvcd: pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
  FileDescriptor readEnd(pipeFds[0]);
  FileDescriptor writeEnd(pipeFds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::cerr << "cvsvcd: fork: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (pid > 0) {
    writeEnd.reset();
    std::string report;
    char chunk[512];
    ssize_t got;
    while ((got = ::read(readEnd.get(), chunk, sizeof(chunk))) != 0) {
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      report.append(chunk, static_cast<std::size_t>(got));
    }
    if (!report.empty() && (report[0] == kListening || report[0] == kOtherServes)) return 0;
    std::cerr << "cvsvcd: "
              << (report.size() > 1 ? escapeControlBytes(report.substr(1))
                                    : std::string("the manager ended at once"))
              << "\n";
    return 1;
  }

  readEnd.reset();
  ::setsid();
  FileDescriptor devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull) (void)::dup2(devNull.get(), STDIN_FILENO);
  SupervisorOptions served = options;
  const ManagerPaths paths(options.root);
  auto folder = PrivateFolder::open(paths.directory, 0755);
  auto log = folder ? ManagerLog::toFile(std::move(folder).value(), paths.log.filename().string())
                    : Result<std::unique_ptr<ManagerLog>>(folder.status());
  if (!log) {
    const std::string report = std::string(1, kFailed) + log.status().toString();
    (void)writeAll(writeEnd.get(), report, "the launcher");
    return 1;
  }
  served.log = std::move(log).value();

  auto supervisor = openSupervisor(served);
  std::string report;
  if (supervisor) {
    report = kListening;
  } else if (supervisor.status().code() == win32::kAlreadyExists) {
    report = kOtherServes;
  } else {
    report = std::string(1, kFailed) + supervisor.status().toString();
    std::cerr << "cvsvcd: " << escapeControlBytes(supervisor.status().toString()) << std::endl;
  }
  (void)writeAll(writeEnd.get(), report, "the launcher");
  writeEnd.reset();
  if (!supervisor) return report[0] == kOtherServes ? 0 : 1;
  Status ran = (*supervisor)->run();
  if (!ran) {
    std::cerr << "cvsvcd: " << escapeControlBytes(ran.toString()) << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int runManagerProcess(const SupervisorOptions& given, bool background) {
  // A root named relative to the starter's folder is taken from there, before the manager
  // leaves it.
  auto root = absolutePath(given.root);
  if (!root) {
    std::cerr << "cvsvcd: " << escapeControlBytes(root.status().toString()) << "\n";
    return 1;
  }
  SupervisorOptions options = given;
  options.root = std::move(root).value();
  // The starter's folder and umask are not the manager's: it keeps no folder of the starter's
  // busy, and it makes its files with the modes it names whoever started it.
  ::umask(022);
  if (::chdir("/") != 0) {
    std::cerr << "cvsvcd: enter /: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (background) return runInBackground(options);
  // Taken before the services start, so that they do not inherit the address of our own manager.
  auto notifier = ReadinessNotifier::fromEnvironment();
  SupervisorOptions served = options;
  if (notifier) {
    served.onStopping = [&notifier] {
      if (Status told = notifier->stopping("Stopping"); !told) {
        std::cerr << "cvsvcd: " << escapeControlBytes(told.toString()) << "\n";
      }
    };
  }
  auto supervisor = openSupervisor(served);
  if (!supervisor) {
    std::cerr << "cvsvcd: " << escapeControlBytes(supervisor.status().toString()) << "\n";
    return 1;
  }
  // Under systemd (Type=notify) the unit is up once the manager listens.
  if (notifier) {
    if (Status told = notifier->ready("Listening"); !told) {
      std::cerr << "cvsvcd: " << escapeControlBytes(told.toString()) << "\n";
    }
  }
  Status ended = (*supervisor)->run();
  if (!ended) {
    std::cerr << "cvsvcd: " << escapeControlBytes(ended.toString()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace platform::services
