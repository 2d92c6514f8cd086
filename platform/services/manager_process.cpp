#include "platform/services/manager_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/services/manager_paths.h"
#include "platform/services/readiness.h"
#include "platform/services/unix_socket.h"

namespace platform::services {
namespace {

// First byte on the launcher pipe: the manager listens, or another one serves the root.
constexpr char kListening = 'L';
constexpr char kOtherServes = 'O';
constexpr char kFailed = 'F';

constexpr std::uintmax_t kMaxLogBytes = 1024 * 1024;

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
              << (report.size() > 1 ? report.substr(1) : std::string("the manager ended at once"))
              << "\n";
    return 1;
  }

  readEnd.reset();
  ::setsid();
  const ManagerPaths paths(options.root);
  std::error_code ec;
  std::filesystem::create_directories(paths.directory, ec);
  // One generation of history is enough for an operator; the log never grows without bound.
  if (std::filesystem::file_size(paths.log, ec) > kMaxLogBytes && !ec) {
    std::filesystem::rename(paths.log, paths.log.string() + ".1", ec);
  }
  FileDescriptor devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  FileDescriptor log(::open(paths.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (devNull) (void)::dup2(devNull.get(), STDIN_FILENO);
  const int out = log ? log.get() : devNull.get();
  if (out >= 0) {
    (void)::dup2(out, STDOUT_FILENO);
    (void)::dup2(out, STDERR_FILENO);
  }

  auto supervisor = openSupervisor(options);
  std::string report;
  if (supervisor) {
    report = kListening;
  } else if (supervisor.status().code() == win32::kAlreadyExists) {
    report = kOtherServes;
  } else {
    report = std::string(1, kFailed) + supervisor.status().toString();
    std::cerr << "cvsvcd: " << supervisor.status().toString() << std::endl;
  }
  (void)writeAll(writeEnd.get(), report, "the launcher");
  writeEnd.reset();
  if (!supervisor) return report[0] == kOtherServes ? 0 : 1;
  Status served = (*supervisor)->run();
  if (!served) {
    std::cerr << "cvsvcd: " << served.toString() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int runManagerProcess(const SupervisorOptions& options, bool background) {
  if (background) return runInBackground(options);
  // Taken before the services start, so that they do not inherit the address of our own manager.
  auto notifier = ReadinessNotifier::fromEnvironment();
  SupervisorOptions served = options;
  if (notifier) {
    served.onStopping = [&notifier] {
      if (Status told = notifier->stopping("Stopping"); !told) {
        std::cerr << "cvsvcd: " << told.toString() << "\n";
      }
    };
  }
  auto supervisor = openSupervisor(served);
  if (!supervisor) {
    std::cerr << "cvsvcd: " << supervisor.status().toString() << "\n";
    return 1;
  }
  // Under systemd (Type=notify) the unit is up once the manager listens.
  if (notifier) {
    if (Status told = notifier->ready("Listening"); !told) {
      std::cerr << "cvsvcd: " << told.toString() << "\n";
    }
  }
  Status ended = (*supervisor)->run();
  if (!ended) {
    std::cerr << "cvsvcd: " << ended.toString() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace platform::services
