#include "platform/services/service_manager_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/file_io.h"
#include "platform/program_start.h"
#include "platform/services/manager_paths.h"
#include "platform/services/service_database.h"
#include "platform/test_setting.h"
#include "platform/visible_text.h"

namespace platform::services {
namespace {

using Clock = std::chrono::steady_clock;

Result<FileDescriptor> tryConnect(const std::filesystem::path& socketPath) {
  auto address = UnixAddress::forPath(socketPath);
  if (!address) return address.status();
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Status::fromErrno(errno, "socket for " + socketPath.string());
  int rc;
  do {
    rc = ::connect(fd.get(), address->sockaddr(), address->length());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Status::fromErrno(errno, "connect to the service manager at " + socketPath.string());
  }
  return fd;
}

bool isExecutable(const std::filesystem::path& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// The cvsvcd to start: the one asked for, then (in the tests' build) CORVANE_CVSVCD, the one
// beside this program, the one of an installed tree (PREFIX/lib/corvane beside PREFIX/bin), the
// one of the build tree, and finally whatever the system's PATH (the manager's, not this
// client's) finds.
std::string managerProgram(const ClientOptions& options) {
  if (!options.managerProgram.empty()) return options.managerProgram.string();
  if (auto fromTests = testSetting("CORVANE_CVSVCD"); fromTests && !fromTests->empty()) {
    return *fromTests;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const auto& candidate :
         {self.parent_path() / "cvsvcd", self.parent_path().parent_path() / "lib/corvane/cvsvcd"}) {
      if (isExecutable(candidate)) return candidate.string();
    }
  }
#ifdef CORVANE_CVSVCD_BUILD_PATH
  if (isExecutable(CORVANE_CVSVCD_BUILD_PATH)) return CORVANE_CVSVCD_BUILD_PATH;
#endif
  return "cvsvcd";
}

// The whole environment of a manager a client starts, for the absolute `root`.
std::vector<std::string> managerEnvironment(const std::filesystem::path& root) {
  std::vector<std::string> environment = {
      std::string("PATH=") + kDefaultPath,
      "CORVANE_ROOT=" + root.string(),
  };
  for (std::string& entry : sanitizerVariables()) environment.push_back(std::move(entry));
  return environment;
}

// Starts a manager in the background and waits for its launcher, which returns once the manager
// listens (or another one already serves the root).
Status startManager(const ClientOptions& options) {
  const std::string program = managerProgram(options);
  // The manager runs in "/": a root relative to this client's folder is named in full.
  auto root = absolutePath(options.root);
  if (!root)
    return Status::error(root.status().code(),
                         "start the service manager: " + root.status().message());
  std::vector<std::string> args = {program, "--root", root->string(), "--background"};
  args.insert(args.end(), options.managerArguments.begin(), options.managerArguments.end());

  // The launcher's reason for a failure, for the caller's error: the manager's log may be what
  // it could not open.
  int reasonFds[2];
  if (::pipe2(reasonFds, O_CLOEXEC) != 0) return Status::fromErrno(errno, "pipe");
  FileDescriptor reasonRead(reasonFds[0]);
  FileDescriptor reasonWrite(reasonFds[1]);
  // The manager serves every account for as long as it runs: it takes nothing of this client's
  // but its machine root, neither descriptors, signals, folder, umask nor variables.
  ProgramStart start;
  start.argv = std::move(args);
  start.searchPath = true;
  start.environment = managerEnvironment(*root);
  start.error = reasonWrite.get();
  auto started = startProgram(start);
  if (!started) {
    return Status::error(started.status().code(),
                         "start the service manager: " + started.status().message());
  }
  const pid_t pid = *started;
  reasonWrite.reset();
  std::string reason;
  char chunk[512];
  for (ssize_t got; (got = ::read(reasonRead.get(), chunk, sizeof(chunk))) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (reason.size() < 4096) reason.append(chunk, static_cast<std::size_t>(got));
  }
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  if (reason.starts_with("cvsvcd: ")) reason.erase(0, 8);
  // The manager showed it escaped; it goes on in a message, which is escaped where it is shown.

  int waitStatus = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &waitStatus, 0);
  } while (waited < 0 && errno == EINTR);
  // ECHILD: the caller reaps children itself; the connect attempts below tell the outcome.
  if (waited == pid && !(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)) {
    std::string text = "the service manager " + program + " for " + options.root.string() +
                       " could not start" +
                       (reason.empty() ? "; see " + ManagerPaths(options.root).log.string()
                                       : ": " + unescapeControlBytes(reason));
    // The manager of root's machine root makes root's folders: another account cannot start it.
    struct stat rootStat {};
    if (::geteuid() != 0 && ::stat(options.root.c_str(), &rootStat) == 0 && rootStat.st_uid == 0) {
      text +=
          ". No service manager runs for this machine root, and root must start it: run a "
          "cvsvc command as root once, or start the cvsvcd unit";
    }
    return Status::error(win32::kServiceNoThread, text);
  }
  return Status::ok();
}

// The wait when the manager gave no time (one that names none).
constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(30);
// How long a client waits for the answer to a stop that is answered at the service's end, when
// no time was asked for: the manager's stop time and its verdict are far within it.
constexpr std::chrono::milliseconds kLongestStopWait = std::chrono::hours(1);

Status checkedStatus(const Result<wire::Message>& reply) {
  if (!reply) return reply.status();
  return wire::statusOf(*reply);
}

}  // namespace

Result<ServiceManagerClient> ServiceManagerClient::connect(const ClientOptions& options) {
  if (!options.machine.empty()) {
    return Status::error(win32::kRpcServerUnavailable,
                         "the service manager of \"" + options.machine +
                             "\" cannot be reached: only this machine's services can be managed");
  }
  const ManagerPaths paths(options.root);
  auto fd = tryConnect(paths.socket);
  if (fd) return ServiceManagerClient(std::move(*fd), options.root);
  if (!isNoManager(fd.status()) || !options.startManager) return fd.status();

  if (Status started = startManager(options); !started) return started;
  const auto deadline = Clock::now() + options.connectTimeout;
  for (;;) {
    fd = tryConnect(paths.socket);
    if (fd) return ServiceManagerClient(std::move(*fd), options.root);
    if (Clock::now() >= deadline) return fd.status();
    // Another manager that won the race for the lock may still be binding its socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ServiceManagerClient::isNoManager(const Status& status) {
  const std::uint32_t code = status.code();
  return code == win32::kFileNotFound || code == win32::kConnectionRefused ||
         code == win32::kPathNotFound;
}

Result<ServiceManagerClient> ServiceManagerClient::connect(const std::filesystem::path& root) {
  ClientOptions options;
  options.root = root;
  return connect(options);
}

Status ServiceManagerClient::shutdownManager(const std::filesystem::path& root, bool* wasRunning) {
  ClientOptions options;
  options.root = root;
  options.startManager = false;
  auto client = connect(options);
  if (wasRunning != nullptr) *wasRunning = static_cast<bool>(client);
  if (!client) return isNoManager(client.status()) ? Status::ok() : client.status();
  return client->shutdown();
}

Result<wire::Message> ServiceManagerClient::call(const wire::Message& request,
                                                 std::chrono::milliseconds timeout) {
  if (Status written = writeAll(fd_.get(), request.encode(), "the service manager"); !written) {
    return written;
  }
  const auto deadline = Clock::now() + timeout;
  std::string buffer;
  for (;;) {
    auto frame = wire::takeFrame(buffer);
    if (!frame) return frame.status();
    if (frame->has_value()) return std::move(**frame);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Status::error(win32::kServiceRequestTimeout, "the service manager did not answer \"" +
                                                              request.getOr("op") + "\" in time");
    }
    struct pollfd pfd {
      fd_.get(), POLLIN, 0
    };
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno(errno, "wait for the service manager");
    }
    if (ready == 0) continue;
    char chunk[65536];
    const ssize_t got = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != ECONNRESET) {
      return Status::fromErrno(errno, "read from the service manager");
    }
    // A reset is a close that left our request unread (the manager ended by idleness).
    if (got <= 0) {
      return Status::error(
          win32::kBrokenPipe,
          "the service manager closed the connection during \"" + request.getOr("op") + "\"");
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

Status ServiceManagerClient::create(const ServiceConfig& config) {
  wire::Message request;
  request.set("op", std::string(wire::kOpCreate));
  wire::putConfig(request, config);
  return checkedStatus(call(request));
}

Result<ServiceConfig> ServiceManagerClient::queryConfig(std::string_view name) {
  wire::Message request;
  request.set("op", std::string(wire::kOpQueryConfig));
  request.set("name", std::string(name));
  auto reply = call(request);
  if (Status status = checkedStatus(reply); !status) return status;
  return wire::getConfig(*reply);
}

Status ServiceManagerClient::changeConfig(std::string_view name, const ConfigChange& change) {
  wire::Message request;
  request.set("op", std::string(wire::kOpChangeConfig));
  request.set("name", std::string(name));
  if (change.startType) request.setNumber("set.startType", *change.startType);
  if (change.objectName) request.set("set.objectName", *change.objectName);
  if (change.displayName) request.set("set.displayName", *change.displayName);
  if (change.imagePath) request.set("set.imagePath", *change.imagePath);
  if (change.description) request.set("set.description", *change.description);
  return checkedStatus(call(request));
}

Result<ServiceStatus> ServiceManagerClient::statusCall(std::string_view op, std::string_view name) {
  wire::Message request;
  request.set("op", std::string(op));
  request.set("name", std::string(name));
  auto reply = call(request);
  if (Status status = checkedStatus(reply); !status) return status;
  return wire::getStatus(*reply);
}

Result<ServiceStatus> ServiceManagerClient::start(std::string_view name) {
  return statusCall(wire::kOpStart, name);
}

Result<ServiceStatus> ServiceManagerClient::stop(std::string_view name) {
  return statusCall(wire::kOpStop, name);
}

Result<ServiceStatus> ServiceManagerClient::restart(std::string_view name) {
  return statusCall(wire::kOpRestart, name);
}

Result<ServiceStatus> ServiceManagerClient::queryStatus(std::string_view name) {
  return statusCall(wire::kOpStatus, name);
}

Result<ServiceStatus> ServiceManagerClient::waitForState(std::string_view name, State state,
                                                         std::chrono::milliseconds timeout) {
  wire::Message request;
  request.set("op", std::string(wire::kOpWait));
  request.set("name", std::string(name));
  request.setNumber("state", static_cast<std::uint32_t>(state));
  request.setNumber("timeoutMs",
                    static_cast<std::uint64_t>(std::max<long long>(0, timeout.count())));
  auto reply = call(request, timeout + std::chrono::seconds(60));
  if (Status status = checkedStatus(reply); !status) return status;
  return wire::getStatus(*reply);
}

Status ServiceManagerClient::remove(std::string_view name) {
  wire::Message request;
  request.set("op", std::string(wire::kOpDelete));
  request.set("name", std::string(name));
  return checkedStatus(call(request));
}

Result<std::vector<ServiceEntry>> ServiceManagerClient::list() {
  wire::Message request;
  request.set("op", std::string(wire::kOpList));
  auto reply = call(request);
  if (Status status = checkedStatus(reply); !status) return status;
  auto count = reply->getNumber("count");
  if (!count) return Status::error(win32::kInvalidData, "service list without a count");
  std::vector<ServiceEntry> entries;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::string prefix = std::to_string(i) + ".";
    auto config = wire::getConfig(*reply, prefix);
    if (!config) return config.status();
    auto status = wire::getStatus(*reply, prefix);
    if (!status) return status.status();
    entries.push_back({std::move(*config), std::move(*status)});
  }
  return entries;
}

Result<ServiceStatus> ServiceManagerClient::waitForOutcome(
    std::string_view name, State state, const ServiceStatus& pending,
    std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) {
    timeout = pending.waitHintMs > 0
                  ? std::chrono::milliseconds(pending.waitHintMs) + kVerdictMargin
                  : kDefaultWait;
  }
  return waitForState(name, state, *timeout);
}

Result<ServiceStatus> ServiceManagerClient::startAndWait(
    std::string_view name, std::optional<std::chrono::milliseconds> timeout) {
  auto started = start(name);
  if (!started) return started.status();
  return waitForOutcome(name, State::Running, *started, timeout);
}

Result<StopOutcome> ServiceManagerClient::stopAndWait(
    std::string_view name, std::optional<std::chrono::milliseconds> timeout) {
  // The name as it was created, for what is said of its end.
  auto config = queryConfig(name);
  if (!config) return config.status();
  // One request, answered at the end: a service marked for deletion is gone once it has ended,
  // and a wait asked for after the stop would find no service.
  wire::Message request;
  request.set("op", std::string(wire::kOpStop));
  request.set("name", std::string(name));
  request.set("wait", "1");
  if (timeout) {
    request.setNumber("timeoutMs",
                      static_cast<std::uint64_t>(std::max<long long>(0, timeout->count())));
  }
  // The manager answers by the deadline it sets; this bound only meets a manager that hangs.
  auto reply = call(request, timeout ? *timeout + kVerdictMargin : kLongestStopWait);
  if (Status status = checkedStatus(reply); !status) return status;
  auto ended = wire::getStatus(*reply);
  if (!ended) return ended.status();
  StopOutcome outcome;
  outcome.status = *ended;
  // A service marked for deletion goes with its process.
  auto left = queryConfig(name);
  outcome.isRemoved = !left && left.status().code() == win32::kServiceDoesNotExist;
  if (!isCleanEnd(*ended)) {
    const auto output =
        ManagerPaths(root_).output / ManagerPaths::outputFileName(serviceKey(config->name));
    // Its own end was clean, but not all it left could be ended.
    outcome.end = Status::error(uncleanEndCode(*ended),
                                "service \"" + config->name + "\" stopped, but not cleanly: " +
                                    endText(*ended) + "; what it wrote is in " + output.string());
  }
  return outcome;
}

Result<ServiceStatus> ServiceManagerClient::restartAndWait(
    std::string_view name, std::optional<std::chrono::milliseconds> timeout) {
  auto sent = restart(name);
  if (!sent) return sent.status();
  ServiceStatus pending = *sent;
  if (sent->state != State::StartPending) {
    // The old process must end first: wait for the one that replaces it, as long as its stop
    // may take.
    const std::uint32_t oldProcess = sent->processId;
    const auto deadline =
        Clock::now() +
        timeout.value_or(std::chrono::milliseconds(sent->waitHintMs) + kVerdictMargin);
    for (;;) {
      auto now = queryStatus(name);
      if (!now) return now.status();
      if (now->processId != 0 && now->processId != oldProcess) {
        pending = *now;
        break;
      }
      // The old process ended and no new one was started: the start failed in the manager.
      if (now->state == State::Stopped && now->endCause == EndCause::StartRefused) {
        return Status::error(now->win32ExitCode, now->refusal);
      }
      if (now->state == State::Stopped) {
        return Status::error(win32::kServiceNotActive,
                             "service \"" + std::string(name) +
                                 "\" stopped and was not started again; the service manager's "
                                 "log says why");
      }
      if (Clock::now() >= deadline) {
        return Status::error(win32::kWaitTimeout,
                             "service \"" + std::string(name) + "\" did not start again");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return waitForOutcome(name, State::Running, pending, timeout);
}

Status ServiceManagerClient::shutdown() {
  wire::Message request;
  request.set("op", std::string(wire::kOpShutdown));
  // The manager answers once its services have ended, which may take their stop time-out.
  return checkedStatus(call(request, std::chrono::minutes(5)));
}

}  // namespace platform::services
