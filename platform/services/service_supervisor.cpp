#include "platform/services/service_supervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/accounts/account.h"
#include "platform/accounts/account_rights.h"
#include "platform/eventlog/event_source.h"
#include "platform/eventlog/event_store.h"
#include "platform/open_files.h"
#include "platform/program_start.h"
#include "platform/registry/registry.h"
#include "platform/services/event_relay.h"
#include "platform/services/image_path.h"
#include "platform/services/manager_folders.h"
#include "platform/services/manager_log.h"
#include "platform/services/manager_paths.h"
#include "platform/services/readiness.h"
#include "platform/services/relay_writer.h"
#include "platform/services/service_changes.h"
#include "platform/services/supervisor_impl.h"
#include "platform/services/unix_socket.h"
#include "platform/services/wire.h"
#include "platform/shell_word.h"
#include "platform/visible_text.h"

namespace platform::services {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Connection = ServiceSupervisor::Impl::Connection;
using Runtime = ServiceSupervisor::Impl::Runtime;
using PendingWait = ServiceSupervisor::Impl::PendingWait;

constexpr std::size_t kMaxStatusText = 1024;
constexpr std::size_t kMaxNotifyDatagram = 4096;
constexpr milliseconds kRootCheckInterval = std::chrono::seconds(1);
// A client that started the manager connects after the manager is ready; on a busy machine that
// can take longer than a short idle time, so the first client gets at least this long.
constexpr milliseconds kFirstClientGrace = std::chrono::seconds(10);
// What a service takes from the manager's own environment (a unit's locale and zone): text
// settings, never a folder or a file of the manager's caller (TMPDIR stays out).
constexpr std::string_view kInheritedVariables[] = {"LANG", "LC_ALL", "TZ"};
// A service's rights that do not name a source or log are read again at most this often.
constexpr milliseconds kRightsRenewal = std::chrono::seconds(1);
// While a service's left processes are being ended: how often the manager looks for them beyond
// the descriptors that wake it.
constexpr milliseconds kEndCheckInterval{250};
// How long a service's output keeper may take to read what is left in the pipe once the
// service's processes have ended before the manager looks for a process outside the service that
// holds the pipe (with none, a keeper that is only slow is waited for up to kOutputGrace).
constexpr milliseconds kOutputWait = std::chrono::seconds(5);

bool isActive(State state) { return state != State::Stopped; }

// Whether any process holds the write end of the pipe whose read end is `readEnd`: a read end
// reports a hang-up once none does, whatever is left to read.
bool hasWriter(const FileDescriptor& readEnd) {
  struct pollfd end = {readEnd.get(), POLLIN, 0};
  return ::poll(&end, 1, 0) >= 0 && (end.revents & POLLHUP) == 0;
}

// A process other than `keeper` that holds the pipe of `readEnd` open for writing, which keeps the
// keeper from the pipe's end; 0 when there is none (among the processes this manager may look
// into: as another account than root, its own, which are all its services' may be).
pid_t pipeWriterBesides(const FileDescriptor& readEnd, pid_t keeper) {
  struct stat pipe {};
  if (::fstat(readEnd.get(), &pipe) != 0) return 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator process("/proc", ec), end; !ec && process != end;
       process.increment(ec)) {
    const std::string name = process->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == keeper) continue;
    if (holdsForWriting(pid, {pipe})) return pid;
  }
  return 0;
}

// "123, 456" for a line of the manager's log, cut short when there are many.
std::string pidList(const std::vector<ProcessId>& processes) {
  std::string pids;
  for (const ProcessId& process : processes) {
    if (pids.size() >= 200) return pids + ", ...";
    pids += (pids.empty() ? "" : ", ") + std::to_string(process.pid);
  }
  return pids;
}

// "30 seconds", rounded up to whole seconds.
std::string secondsText(milliseconds duration) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(duration).count();
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Child side of a service start, reported back over a pipe when it fails before exec.
struct ChildFailure {
  int stage;
  int error;
};

const char* stageText(int stage) {
  static constexpr const char* kStages[] = {
      "set up the standard files",           "set the supplementary groups",
      "switch to the account's group",       "switch to the account",
      "change to the root directory",        "start the program",
      "close the descriptors not handed on", "join the service's cgroup"};
  return stage >= 0 && stage < 8 ? kStages[stage] : "prepare the process";
}

bool isMutating(std::string_view op) {
  return op == wire::kOpCreate || op == wire::kOpChangeConfig || op == wire::kOpStart ||
         op == wire::kOpStop || op == wire::kOpRestart || op == wire::kOpDelete ||
         op == wire::kOpShutdown;
}

}  // namespace

ServiceSupervisor::Impl::Impl(SupervisorOptions opts, std::unique_ptr<ServiceDatabase> db)
    : options(std::move(opts)),
      paths(options.root),
      database(std::move(db)),
      log(options.log ? options.log : std::make_shared<ManagerLog>()),
      nextRootCheck(Clock::now() + kRootCheckInterval) {}

ServiceSupervisor::Impl::~Impl() {
  if (listener) {
    // Only the manager that holds the lock may remove the socket it bound.
    (void)::unlink(paths.socket.c_str());
  }
  if (hasPreviousMask) (void)::sigprocmask(SIG_SETMASK, &previousMask, nullptr);
}

Status ServiceSupervisor::Impl::openAll() {
  auto opened = ManagerFolders::open(paths);
  if (!opened) return opened.status();
  folders.emplace(std::move(opened).value());
  auto locked = folders->lock(options.root.string());
  if (!locked) return locked.status();
  lockFile = std::move(locked).value();
  tracker = ProcessTracker::open();
  logLine(tracker->how());
  // The keepers of the services' output run this program, also once a newer one replaced it.
  std::error_code ec;
  program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || program.string().ends_with(" (deleted)")) program = "/proc/self/exe";
  auto writer = RelayWriter::start(paths.root / "eventlog",
                                   [log = log](FixedText reason, const std::string& line) {
                                     log->noteRepeated("the relay", reason, line);
                                   });
  if (!writer) return writer.status();
  relay = std::move(writer).value();

  auto address = UnixAddress::forPath(paths.socket);
  if (!address) return address.status();
  if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT) {
    return Status::fromErrno(errno, "remove the old socket " + paths.socket.string());
  }
  listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return Status::fromErrno(errno, "socket for " + paths.socket.string());
  if (::bind(listener.get(), address->sockaddr(), address->length()) != 0) {
    Status status = Status::fromErrno(errno, "bind " + paths.socket.string());
    listener.reset();
    return status;
  }
  // Anyone may ask; each request that changes something is checked against the caller's uid.
  if (::chmod(paths.socket.c_str(), 0666) != 0) {
    return Status::fromErrno(errno, "chmod " + paths.socket.string());
  }
  if (::listen(listener.get(), 64) != 0) {
    return Status::fromErrno(errno, "listen on " + paths.socket.string());
  }
  struct stat info {};
  if (::stat(paths.socket.c_str(), &info) != 0) {
    return Status::fromErrno(errno, "stat " + paths.socket.string());
  }
  socketInode = info.st_ino;

  // The abstract namespace needs no directory a service's account could be denied; the sender's
  // process id, which the kernel vouches for, says which service speaks.
  std::random_device random;
  char name[64];
  std::snprintf(name, sizeof(name), "@cvsvcd/%d/%08x%08x", static_cast<int>(::getpid()), random(),
                random());
  notifyAddress = name;
  auto notifyAddr = UnixAddress::parse(notifyAddress);
  if (!notifyAddr) return notifyAddr.status();
  notifySocket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!notifySocket) return Status::fromErrno(errno, "socket for " + notifyAddress);
  int on = 1;
  if (::setsockopt(notifySocket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    return Status::fromErrno(errno, "SO_PASSCRED on " + notifyAddress);
  }
  if (::bind(notifySocket.get(), notifyAddr->sockaddr(), notifyAddr->length()) != 0) {
    return Status::fromErrno(errno, "bind " + notifyAddress);
  }

  auto statusFolder = folders->directory().folder(paths.status.filename().string(), 0755);
  if (!statusFolder) return statusFolder.status();
  statusRecords.emplace(std::move(statusFolder).value());
  std::string problems;
  std::map<std::string, ServiceStatus> lastEnds = statusRecords->takeAll(problems);
  if (!problems.empty()) {
    problems.pop_back();
    logLine("could not read every status record: " + problems);
  }

  // A service left marked for deletion by an earlier manager has no process any more.
  auto services = database->all();
  if (!services) return services.status();
  for (const auto& config : *services) {
    const std::string key = serviceKey(config.name);
    if (config.isMarkedForDelete) {
      Status removed = database->remove(config.name);
      if (!removed) logLine("could not remove service marked for deletion: " + removed.toString());
      continue;
    }
    // How each service ended under an earlier manager, also when that one ended first.
    if (auto last = lastEnds.find(key); last != lastEnds.end()) {
      Runtime& runtime = runtimes[key];
      runtime.name = config.name;
      runtime.status = last->second;
      if (runtime.status.endCause == EndCause::NotSeen) {
        logLine("service " + config.name + ": " + howItEnded(runtime.status));
      }
      lastEnds.erase(last);
    }
  }
  // Records of services that are gone.
  for (const auto& [key, status] : lastEnds) {
    if (Status removed = statusRecords->remove(key); !removed) logLine(removed.toString());
  }
  return Status::ok();
}

std::string ServiceSupervisor::Impl::nameOf(const std::string& key) const {
  if (auto config = database->find(key)) return config->name;
  auto runtime = runtimes.find(key);
  return runtime != runtimes.end() && !runtime->second.name.empty() ? runtime->second.name : key;
}

ServiceStatus ServiceSupervisor::Impl::statusOf(const std::string& key) const {
  auto it = runtimes.find(key);
  if (it == runtimes.end()) return ServiceStatus();
  ServiceStatus status = it->second.status;
  const State state = status.state;
  if ((state == State::StartPending || state == State::StopPending) &&
      !it->second.isKilledForTimeout) {
    const auto left = std::chrono::ceil<milliseconds>(it->second.deadline - Clock::now());
    status.waitHintMs = static_cast<std::uint32_t>(std::max<milliseconds::rep>(0, left.count()));
  }
  return status;
}

void ServiceSupervisor::Impl::recordEnd(const std::string& key) {
  Status written = statusRecords->recordEnd(key, statusOf(key));
  if (written) return;
  logLine("could not keep how service " + key + " ended: " + written.toString());
  // What stands would tell an earlier end (a clean one, perhaps) as this one's: it is emptied,
  // which needs no room on a full disk.
  if (Status cleared = statusRecords->clear(key); !cleared) {
    logLine("could not empty the earlier status record of service " + key +
            ", which now tells an end before this one: " + cleared.toString());
  }
}

bool ServiceSupervisor::Impl::hasActiveServices() const {
  for (const auto& [key, runtime] : runtimes) {
    if (isActive(runtime.status.state)) return true;
  }
  return false;
}

void ServiceSupervisor::Impl::beginShutdown(const std::string& why) {
  if (!isShuttingDown) {
    logLine("shutting down: " + why);
    if (options.onStopping) options.onStopping();
  }
  isShuttingDown = true;
  for (auto& [key, runtime] : runtimes) {
    if (!isActive(runtime.status.state)) continue;
    runtime.isEndedByShutdown = true;
    if (!runtime.isStopRequested) requestStop(runtime);
  }
}

void ServiceSupervisor::Impl::requestStop(Runtime& runtime) {
  runtime.isStopRequested = true;
  runtime.status.state = State::StopPending;
  // What its main process left is being ended already.
  if (runtime.isMainEnded) return;
  runtime.deadline = Clock::now() + options.stopTimeout;
  if (::kill(static_cast<pid_t>(runtime.status.processId), SIGTERM) != 0) {
    logLine("SIGTERM to " + runtime.name + " (pid " + std::to_string(runtime.status.processId) +
            ") failed: " + std::strerror(errno));
  }
}

Result<pid_t> ServiceSupervisor::Impl::spawn(const ServiceConfig& config,
                                             const accounts::Account& account,
                                             const std::vector<std::string>& argv,
                                             const ServiceGroup& group,
                                             const FileDescriptor& output) {
  // Everything the child needs is prepared here: between fork and exec it only makes system calls.
  std::vector<std::string> environment = serviceEnvironment(account);
  environment.push_back("CORVANE_ROOT=" + options.root.string());
  environment.push_back(std::string(ReadinessNotifier::kEnvironmentVariable) + "=" + notifyAddress);
  for (std::string& entry : variablesFromCaller(kInheritedVariables)) {
    environment.push_back(std::move(entry));
  }
  for (std::string& entry : sanitizerVariables()) environment.push_back(std::move(entry));
  std::vector<char*> argvPointers;
  for (const auto& arg : argv) argvPointers.push_back(const_cast<char*>(arg.c_str()));
  argvPointers.push_back(nullptr);
  std::vector<char*> envPointers;
  for (const auto& var : environment) envPointers.push_back(const_cast<char*>(var.c_str()));
  envPointers.push_back(nullptr);

  const bool isRoot = ::geteuid() == 0;
  const bool switchAccount = isRoot && account.uid != 0;
  // Like systemd's SupplementaryGroups: a service root marked may read the protected part of
  // the registry store (its own configuration); a service for any other program, whatever
  // account it asked root for, reads no more than that account may.
  std::vector<gid_t> groups = account.groups;
  if (auto readers = registry::protectedReadersGroup(paths.root / "registry");
      config.readsProtectedKeys && readers &&
      std::find(groups.begin(), groups.end(), *readers) == groups.end()) {
    groups.push_back(*readers);
  }

  FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!input) return Status::fromErrno(errno, "open /dev/null");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Status::fromErrno(errno, "pipe");
  FileDescriptor failureRead(pipeFds[0]);
  FileDescriptor failureWrite(pipeFds[1]);
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Status::fromErrno(errno, "pipe");
  FileDescriptor goRead(pipeFds[0]);
  FileDescriptor goWrite(pipeFds[1]);
  const pid_t managerPid = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return Status::fromErrno(errno, "fork for service " + config.name);
  if (pid == 0) {
    auto fail = [&](int stage) {
      ChildFailure failure{stage, errno};
      (void)!::write(failureWrite.get(), &failure, sizeof(failure));
      ::_exit(127);
    };
    // The manager ignores SIGXFSZ for itself; an ignored signal would pass through execve.
    child::resetSignals();
    // As under systemd: a service whose output pipe has no reader (its manager was killed) is
    // told so by EPIPE rather than killed.
    ::signal(SIGPIPE, SIG_IGN);
    ::setsid();
    // First: no process of the service, its program included, runs outside its cgroup.
    if (group.joinFd() >= 0 && ::write(group.joinFd(), "0", 1) != 1) fail(7);
    if (::dup2(input.get(), STDIN_FILENO) < 0 || ::dup2(output.get(), STDOUT_FILENO) < 0 ||
        ::dup2(output.get(), STDERR_FILENO) < 0) {
      fail(0);
    }
    // Nothing the manager holds reaches the service: not what its own starter left open in it,
    // nor a descriptor another thread opens without close-on-exec. The two pipes kept close at
    // exec.
    const int kept[] = {failureWrite.get(), goRead.get()};
    if (!child::closeDescriptorsFrom3(kept)) fail(6);
    if (switchAccount) {
      if (::setgroups(groups.size(), groups.data()) != 0) fail(1);
      if (::setgid(account.gid) != 0) fail(2);
      if (::setuid(account.uid) != 0) fail(3);
    }
    // Set after the switch, which clears it. A service ends with its manager rather than run on
    // unsupervised.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != managerPid) ::_exit(126);
    ::umask(022);
    if (::chdir("/") != 0) fail(4);
    // Wait until the manager has taken in every connection and readiness message sent before
    // this process had its pid (the manager closes its end).
    (void)::close(goWrite.get());
    char go;
    while (::read(goRead.get(), &go, 1) < 0 && errno == EINTR) {
    }
    ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
    fail(5);
  }

  failureWrite.reset();
  // What is still queued was sent by processes that may have held this pid before the child:
  // taken in now, it is never taken for the child's (see serviceOf).
  accept();
  onNotify();
  goWrite.reset();
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(failureRead.get(), &failure, sizeof(failure));
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof(failure))) {
    int waitStatus = 0;
    (void)::waitpid(pid, &waitStatus, 0);
    std::string what = std::string(stageText(failure.stage)) + " for service \"" + config.name +
                       "\" (" + argv.front() + " as " + account.name + ")";
    Status status = Status::fromErrno(failure.error, what);
    if (failure.stage == 5) {
      // The system's reason alone ("No such file or directory" for a program that exists) does
      // not say what to mend.
      const uid_t uid = isRoot ? account.uid : ::geteuid();
      if (std::string why =
              programStartProblem(argv.front(), failure.error, uid, account.groups, options.root);
          !why.empty()) {
        status = Status::error(status.code(), status.message() + "; " + why);
      }
    }
    // Errors before the program runs are the account's: the service could not log on.
    if (failure.stage >= 1 && failure.stage <= 3) {
      return Status::error(win32::kServiceLogonFailed, status.message());
    }
    return status;
  }
  return pid;
}

wire::Message ServiceSupervisor::Impl::create(const wire::Message& request) {
  auto config = wire::getConfig(request);
  if (!config) return wire::answer(config.status());
  auto created = createService(*database, std::move(config).value());
  if (created) logLine("created service " + created->name + " (" + created->imagePath + ")");
  return wire::answer(created.status());
}

wire::Message ServiceSupervisor::Impl::changeConfig(const wire::Message& request) {
  ConfigChange change;
  if (auto v = request.get("set.startType")) {
    auto number = request.getNumber("set.startType");
    if (!number) return wire::answer(Status::error(win32::kInvalidParameter, "start type " + *v));
    change.startType = *number;
  }
  change.objectName = request.get("set.objectName");
  change.displayName = request.get("set.displayName");
  change.imagePath = request.get("set.imagePath");
  change.description = request.get("set.description");
  auto changed = changeService(*database, request.getOr("name"), change);
  if (!changed) return wire::answer(changed.status());
  if (auto it = runtimes.find(serviceKey(changed->name)); it != runtimes.end()) {
    it->second.rights.reset();
  }
  logLine("changed the configuration of service " + changed->name);
  return wire::answer(Status::ok());
}

wire::Message ServiceSupervisor::Impl::queryConfig(const wire::Message& request) {
  auto config = database->find(request.getOr("name"));
  if (!config) return wire::answer(config.status());
  wire::Message reply = wire::answer(Status::ok());
  wire::putConfig(reply, *config);
  return reply;
}

wire::Message ServiceSupervisor::Impl::start(const wire::Message& request) {
  auto config = database->find(request.getOr("name"));
  if (!config) return wire::answer(config.status());
  if (config->isMarkedForDelete) return wire::answer(markedForDelete(config->name));
  const std::string key = serviceKey(config->name);
  if (isActive(statusOf(key).state)) {
    return wire::answer(Status::error(win32::kServiceAlreadyRunning,
                                      "service \"" + config->name + "\" is already running"));
  }
  if (config->startType == kStartDisabled) {
    return wire::answer(disabledService(config->name));
  }
  // From here on the start is tried: a refusal is the service's last outcome.
  auto refuse = [&](const Status& refused) { return refuseStart(key, config->name, refused); };
  auto argv = splitImagePath(config->imagePath);
  if (!argv) return refuse(argv.status());
  auto account = startAccount(*config, options.root);
  if (!account) return refuse(account.status());
  const uid_t self = ::geteuid();
  if (self != 0 && !account->isLocalSystem && account->uid != self) {
    return refuse(Status::error(win32::kServiceLogonFailed,
                                "service \"" + config->name + "\" runs as " + account->name +
                                    ", but this service manager runs as uid " +
                                    std::to_string(self) +
                                    " and can start processes only as itself"));
  }
  if (self == 0 && !account->isLocalSystem) {
    // An account granted before it had a folder for the records that wait gets it here, from
    // root, so that no other account can make it first.
    const std::filesystem::path store = options.root / "eventlog";
    if (Status made = prepareKeptRecordsFolder(store, account->uid); !made) {
      logLine("could not make " + shellQuoted(keptRecordsFolder(store, account->uid).string()) +
              " for " + config->name + ": " + made.toString());
    }
  }
  const uid_t runsAs = ::geteuid() == 0 ? account->uid : ::geteuid();
  // A command line whose unquoted blank makes another program of it than the one meant.
  if (Status unquoted = unquotedProgramProblem(config->imagePath, runsAs); !unquoted) {
    return refuse(unquoted);
  }
  // Said in the manager's log at each start, as a root service's program another account can
  // replace runs that account's code as root; the start goes on as asked.
  if (std::string warning = programChangeWarning(config->imagePath, runsAs); !warning.empty()) {
    logLine("service " + config->name + ": " + warning);
  }
  auto group = tracker->newGroup(nextServiceStart++, key);
  if (!group) return refuse(group.status());
  // Until its end is recorded, a later manager and a reader know that no manager saw this start
  // end: written before there is a process, so that a start that cannot be recorded (a full
  // disk) is refused rather than left to read as the last run's clean end.
  {
    ServiceStatus starting;
    starting.state = State::StartPending;
    if (Status recorded = statusRecords->recordStart(key, starting); !recorded) {
      return refuse(Status::error(recorded.code(),
                                  "its start could not be recorded, so it is not "
                                  "started: " +
                                      recorded.message()));
    }
  }
  int outputFds[2];
  if (::pipe2(outputFds, O_CLOEXEC) != 0) {
    return refuse(Status::fromErrno(errno, "pipe for the output of " + config->name));
  }
  FileDescriptor outputRead(outputFds[0]);
  FileDescriptor outputWrite(outputFds[1]);
  auto pid = spawn(*config, *account, *argv, *group, outputWrite);
  outputWrite.reset();
  // A start refused before its program ran leaves both output files as the last run left them.
  if (!pid) return refuse(pid.status());
  // Renewed only now that a process runs, before the start is answered: a reader after the start
  // finds this run's file. The pipe holds what the service writes meanwhile; its keeper after it
  // ends once no process holds the write end.
  auto file = folders->openOutput(key);
  auto keeper =
      file ? startOutputKeeper(program, options.root, key, outputRead, *file, options.stopTimeout)
           : Result<pid_t>(file.status());
  if (file) file->reset();
  if (!keeper) {
    if (!tracker->killAll(*group)) (void)::kill(*pid, SIGKILL);
    int killedStatus = 0;
    (void)::waitpid(*pid, &killedStatus, 0);
    return refuse(keeper.status());
  }
  keysByKeeper[*keeper] = key;
  Runtime& runtime = runtimes[key];
  runtime = Runtime();
  runtime.name = config->name;
  runtime.status.state = State::StartPending;
  runtime.status.processId = static_cast<std::uint32_t>(*pid);
  runtime.deadline = Clock::now() + options.startTimeout;
  runtime.accountUid = ::geteuid() == 0 ? account->uid : ::geteuid();
  runtime.firstConnectionSerial = nextConnectionSerial;
  runtime.session = *pid;  // its main process begins a session of its own
  runtime.group = std::move(group).value();
  runtime.outputKeeper = *keeper;
  // Kept, never read: it tells whether any process still holds the write end.
  runtime.outputPipe = std::move(outputRead);
  keysByPid[*pid] = key;
  logLine("started service " + config->name + " as " + account->name + ", pid " +
          std::to_string(*pid));
  stateChanged(key);
  wire::Message reply = wire::answer(Status::ok());
  wire::putStatus(reply, runtime.status);
  return reply;
}

wire::Message ServiceSupervisor::Impl::refuseStart(const std::string& key, const std::string& name,
                                                   const Status& refused) {
  logLine("could not start " + name + ": " + refused.toString());
  Runtime& runtime = runtimes[key];
  runtime = Runtime();
  runtime.name = name;
  runtime.status.win32ExitCode = refused.code();
  runtime.status.endCause = EndCause::StartRefused;
  runtime.status.refusal = refused.message();
  // Recorded like an end: a query shows it until the next start, also with no manager running.
  recordEnd(key);
  stateChanged(key);
  return wire::answer(refused);
}

wire::Message ServiceSupervisor::Impl::stop(const wire::Message& request) {
  auto config = database->find(request.getOr("name"));
  if (!config) return wire::answer(config.status());
  const std::string key = serviceKey(config->name);
  auto it = runtimes.find(key);
  if (it == runtimes.end() || !isActive(it->second.status.state)) {
    return wire::answer(
        Status::error(win32::kServiceNotActive, "service \"" + config->name + "\" is not running"));
  }
  if (it->second.isStopRequested) {
    return wire::answer(Status::error(win32::kServiceCannotAcceptCtrl,
                                      "service \"" + config->name + "\" is already stopping"));
  }
  requestStop(it->second);
  logLine("stopping service " + config->name);
  stateChanged(key);
  wire::Message reply = wire::answer(Status::ok());
  wire::putStatus(reply, it->second.status);
  return reply;
}

wire::Message ServiceSupervisor::Impl::restart(const wire::Message& request) {
  auto config = database->find(request.getOr("name"));
  if (!config) return wire::answer(config.status());
  if (config->isMarkedForDelete) return wire::answer(markedForDelete(config->name));
  const std::string key = serviceKey(config->name);
  auto it = runtimes.find(key);
  if (it == runtimes.end() || !isActive(it->second.status.state)) return start(request);
  Runtime& runtime = it->second;
  runtime.isRestartRequested = true;
  if (!runtime.isStopRequested) requestStop(runtime);
  logLine("restarting service " + config->name);
  stateChanged(key);
  wire::Message reply = wire::answer(Status::ok());
  wire::putStatus(reply, runtime.status);
  return reply;
}

bool ServiceSupervisor::Impl::isOwnRestart(std::string_view op, const Connection& connection,
                                           const std::string& name) const {
  if (op != wire::kOpRestart) return false;
  const std::string* owner = serviceOf(connection);
  return owner != nullptr && *owner == serviceKey(name);
}

const std::string* ServiceSupervisor::Impl::serviceOf(const Connection& connection) const {
  return serviceOfPeer(connection.peerPid, connection.peerUid, connection.serial);
}

const std::string* ServiceSupervisor::Impl::serviceOfPeer(pid_t pid, uid_t uid,
                                                          std::uint64_t serial) const {
  if (pid <= 0) return nullptr;
  auto owner = keysByPid.find(pid);
  if (owner == keysByPid.end()) return nullptr;
  auto runtime = runtimes.find(owner->second);
  if (runtime == runtimes.end() || runtime->second.accountUid != uid ||
      serial < runtime->second.firstConnectionSerial) {
    return nullptr;
  }
  return &owner->second;
}

wire::Message ServiceSupervisor::Impl::status(const wire::Message& request) {
  auto config = database->find(request.getOr("name"));
  if (!config) return wire::answer(config.status());
  wire::Message reply = wire::answer(Status::ok());
  wire::putStatus(reply, statusOf(serviceKey(config->name)));
  return reply;
}

wire::Message ServiceSupervisor::Impl::remove(const wire::Message& request) {
  auto config = database->find(request.getOr("name"));
  if (!config) return wire::answer(config.status());
  if (config->isMarkedForDelete) return wire::answer(markedForDelete(config->name));
  const std::string key = serviceKey(config->name);
  if (isActive(statusOf(key).state)) {
    // Like the system it replaces: a running service is removed once its process has ended.
    config->isMarkedForDelete = true;
    Status marked = database->update(*config);
    if (marked) logLine("marked service " + config->name + " for deletion");
    return wire::answer(marked);
  }
  Status removed = database->remove(config->name);
  if (removed) {
    runtimes.erase(key);
    logLine("deleted service " + config->name);
    if (Status gone = statusRecords->remove(key); !gone) logLine(gone.toString());
  }
  return wire::answer(removed);
}

wire::Message ServiceSupervisor::Impl::list() {
  auto services = database->all();
  if (!services) return wire::answer(services.status());
  wire::Message reply = wire::answer(Status::ok());
  reply.setNumber("count", services->size());
  for (std::size_t i = 0; i < services->size(); ++i) {
    const std::string prefix = std::to_string(i) + ".";
    wire::putConfig(reply, (*services)[i], prefix);
    wire::putStatus(reply, statusOf(serviceKey((*services)[i].name)), prefix);
  }
  return reply;
}

std::optional<wire::Message> ServiceSupervisor::Impl::wait(Connection& connection,
                                                           const wire::Message& request) {
  auto config = database->find(request.getOr("name"));
  if (!config) return wire::answer(config.status());
  auto target = request.getNumber("state");
  auto timeoutMs = request.getNumber("timeoutMs");
  if (!target || *target < 1 || *target > 7 || !timeoutMs) {
    return wire::answer(
        Status::error(win32::kInvalidParameter, "a wait needs a state of 1 to 7 and a time-out"));
  }
  PendingWait pending;
  pending.key = serviceKey(config->name);
  pending.target = static_cast<State>(*target);
  pending.deadline = Clock::now() + milliseconds(*timeoutMs);
  connection.wait = pending;
  stateChanged(pending.key);
  return std::nullopt;
}

std::optional<wire::Message> ServiceSupervisor::Impl::stopAndWait(Connection& connection,
                                                                  const wire::Message& request) {
  wire::Message stopped = handle(connection, request);
  if (!wire::statusOf(stopped)) return stopped;
  auto config = database->find(request.getOr("name"));
  if (!config) return stopped;
  PendingWait pending;
  pending.key = serviceKey(config->name);
  pending.target = State::Stopped;
  // As long as asked, else as long as its stop may take and a margin for the verdict.
  const auto timeoutMs = request.getNumber("timeoutMs");
  pending.deadline =
      Clock::now() + (timeoutMs ? milliseconds(*timeoutMs)
                                : milliseconds(statusOf(pending.key).waitHintMs) + kVerdictMargin);
  connection.wait = pending;
  stateChanged(pending.key);
  return std::nullopt;
}

wire::Message ServiceSupervisor::Impl::handle(Connection& connection,
                                              const wire::Message& request) {
  const std::string op = request.getOr("op");
  if (isMutating(op) && connection.peerUid != 0 && connection.peerUid != ::geteuid() &&
      !isOwnRestart(op, connection, request.getOr("name"))) {
    return wire::answer(Status::error(
        win32::kAccessDenied,
        "uid " + std::to_string(connection.peerUid) +
            " may not change the services of this manager (" + op + "): only root " +
            (::geteuid() == 0
                 ? std::string("may")
                 : "and its own account (uid " + std::to_string(::geteuid()) + ") may")));
  }
  if (isShuttingDown && op != wire::kOpStatus && op != wire::kOpList &&
      op != wire::kOpQueryConfig && op != wire::kOpShutdown) {
    return wire::answer(
        Status::error(win32::kServiceDatabaseLocked, "the service manager is shutting down"));
  }
  if (op == wire::kOpCreate) return create(request);
  if (op == wire::kOpChangeConfig) return changeConfig(request);
  if (op == wire::kOpQueryConfig) return queryConfig(request);
  if (op == wire::kOpStart) return start(request);
  if (op == wire::kOpStop) return stop(request);
  if (op == wire::kOpRestart) return restart(request);
  if (op == wire::kOpStatus) return status(request);
  if (op == wire::kOpDelete) return remove(request);
  if (op == wire::kOpList) return list();
  if (op == wire::kOpShutdown) return wire::answer(Status::ok());
  return wire::answer(Status::error(win32::kInvalidFunction, "unknown request \"" + op + "\""));
}

std::optional<wire::Message> ServiceSupervisor::Impl::relayEvent(Connection& connection,
                                                                 const wire::Message& request) {
  const std::string* service = serviceOf(connection);
  const bool isPrivilegedPeer = isPrivileged(connection.peerUid);
  if (!isPrivilegedPeer && service == nullptr) {
    return wire::answer(Status::error(win32::kAccessDenied,
                                      "process " + std::to_string(connection.peerPid) + " (uid " +
                                          std::to_string(connection.peerUid) +
                                          ") is not a service of this manager, which writes event "
                                          "records for its services only"));
  }
  // A service writes under its own name and the sources it was created with, into the logs
  // where those are registered; what root sends is not limited, as root may write the store.
  const WriterRights* rights = nullptr;
  if (!isPrivilegedPeer) {
    Runtime& runtime = runtimes[*service];
    if (!runtime.rights) {
      auto config = database->find(*service);
      if (!config) return wire::answer(config.status());
      runtime.rights = WriterRights::read(paths.root / "registry", *config);
    }
    rights = &*runtime.rights;
    // A source registered since they were read, or added to the service's, is found on a
    // later try.
    const std::string log = request.getOr("log");
    const bool isAllowed =
        rights->allowsLog(log).isOk() && rights->allowsSource(request.getOr("source")).isOk();
    if (!isAllowed && Clock::now() - rights->readAt >= kRightsRenewal) {
      runtime.rights.reset();
      return relayEvent(connection, request);
    }
  }
  auto job = RelayWriter::jobFor(request, connection.serial, relayOwner(connection), rights,
                                 connection.peerUid);
  if (!job) return wire::answer(job.status());
  if (Status queued = relay->submit(std::move(job).value()); !queued) {
    logRepeated(
        connection.peerUid, "relay queue full",
        "refusing records of uid " + std::to_string(connection.peerUid) + ": " + queued.message());
    return wire::answer(queued);
  }
  connection.isRelayPending = true;
  return std::nullopt;
}

std::string ServiceSupervisor::Impl::relayOwner(const Connection& connection) const {
  if (const std::string* service = serviceOf(connection)) return "service " + *service;
  return "uid " + std::to_string(connection.peerUid);
}

Connection* ServiceSupervisor::Impl::relaySender(std::uint64_t ticket) {
  for (auto& connection : connections) {
    if (connection.serial != ticket || !connection.isRelayPending) continue;
    connection.isRelayPending = false;
    return connection.isClosing ? nullptr : &connection;
  }
  return nullptr;
}

void ServiceSupervisor::Impl::onRelayAnswers() {
  for (auto& answer : relay->takeAnswers()) {
    Connection* sender = relaySender(answer.ticket);
    if (sender == nullptr) {
      // A sender that has gone cannot keep what the log refused: the manager keeps it.
      if (answer.refused) relay->keep(std::move(*answer.refused));
      continue;
    }
    send(*sender, answer.reply);
    // It closed before the refusal reached it, unseen so far: the manager keeps the record.
    if (sender->isClosing && answer.refused) {
      relay->keep(std::move(*answer.refused));
      continue;
    }
    if (sender->output.empty() && !sender->input.empty()) handleInput(*sender);
  }
}

void ServiceSupervisor::Impl::stateChanged(const std::string& key) {
  const ServiceStatus current = statusOf(key);
  auto config = database->find(key);
  const bool exists = static_cast<bool>(config);
  auto runtime = runtimes.find(key);
  const std::string name = exists ? config->name : nameOf(key);
  for (auto& connection : connections) {
    if (!connection.wait || connection.wait->key != key) continue;
    if (!exists && connection.wait->target == State::Stopped && current.state == State::Stopped &&
        runtime != runtimes.end()) {
      // Deleted as its process ended: that is the end the waiter waits for.
      connection.wait.reset();
      wire::Message reply = wire::answer(Status::ok());
      wire::putStatus(reply, current);
      send(connection, reply);
    } else if (!exists) {
      connection.wait.reset();
      send(connection, wire::answer(serviceNotFound(key)));
    } else if (connection.wait->target == State::Running && current.state == State::Stopped) {
      // Only a new start can make it run: tell the waiter now rather than at its deadline.
      connection.wait.reset();
      send(connection, wire::answer(notRunning(name, current)));
    } else if (current.state == connection.wait->target) {
      connection.wait.reset();
      wire::Message reply = wire::answer(Status::ok());
      wire::putStatus(reply, current);
      send(connection, reply);
    }
  }
}

Status ServiceSupervisor::Impl::notRunning(const std::string& name,
                                           const ServiceStatus& status) const {
  std::string text = "service \"" + name + "\" stopped before it was running: " + endText(status);
  if (status.endCause != EndCause::StartTimeout) {
    // The code of its end, as a query shows it (1066, 1067); 1062 only for a clean one (a stop
    // asked while it started).
    return Status::error(
        status.win32ExitCode != 0 ? status.win32ExitCode : win32::kServiceNotActive, text);
  }
  // What the program must do, for whoever writes it: the protocol and the time it has.
  return Status::error(win32::kServiceRequestTimeout,
                       text +
                           "; a service reports ready by sending READY=1 to the datagram "
                           "socket named in its NOTIFY_SOCKET variable within " +
                           secondsText(options.startTimeout) + " of its start");
}

void ServiceSupervisor::Impl::onNotify() {
  for (;;) {
    char data[kMaxNotifyDatagram];
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec vector {
      data, sizeof(data)
    };
    struct msghdr header {};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t got = ::recvmsg(notifySocket.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) {
      if (errno != EAGAIN && errno != EINTR)
        logLine(std::string("recvmsg: ") + std::strerror(errno));
      return;
    }
    const struct ucred* credentials = nullptr;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len == CMSG_LEN(sizeof(struct ucred))) {
        credentials = reinterpret_cast<const struct ucred*>(CMSG_DATA(c));
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // Descriptors are not part of this protocol; close what a sender pushed on us.
        const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) (void)::close(fds[i]);
      }
    }
    if (credentials == nullptr || (header.msg_flags & MSG_TRUNC) != 0) continue;
    auto owner = keysByPid.find(credentials->pid);
    if (owner == keysByPid.end()) continue;  // only a service's main process speaks for it
    Runtime& runtime = runtimes[owner->second];
    if (credentials->uid != runtime.accountUid) continue;
    bool changed = false;
    std::string_view text(data, static_cast<std::size_t>(got));
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (line == "READY=1") {
        if (runtime.status.state == State::StartPending) {
          runtime.status.state = State::Running;
          changed = true;
        }
      } else if (line == "STOPPING=1") {
        if (runtime.status.state != State::StopPending) {
          runtime.status.state = State::StopPending;
          if (!runtime.isStopRequested) runtime.deadline = Clock::now() + options.stopTimeout;
          changed = true;
        }
      } else if (line.substr(0, 7) == "STATUS=") {
        runtime.status.statusText.assign(utf8Prefix(line.substr(7), kMaxStatusText));
        runtime.isStatusOfItsEnd = runtime.status.state == State::StopPending;
      } else if (line.substr(0, 12) == "EXIT_STATUS=") {
        // Only a decimal number counts; anything else is ignored rather than read as 0.
        const std::string_view digits = line.substr(12);
        std::uint32_t value = 0;
        bool isNumber = !digits.empty() && digits.size() <= 9;
        for (char c : digits) {
          if (c < '0' || c > '9') isNumber = false;
          if (isNumber) value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (isNumber) runtime.reportedExitStatus = value;
      }
    }
    if (changed) {
      logLine("service " + runtime.name + " is " +
              std::string(stateText(static_cast<std::uint32_t>(runtime.status.state))));
      stateChanged(owner->second);
    }
  }
}

void ServiceSupervisor::Impl::onExit(pid_t pid, int waitStatus) {
  if (auto keeper = keysByKeeper.find(pid); keeper != keysByKeeper.end()) {
    const std::string key = keeper->second;
    keysByKeeper.erase(keeper);
    auto runtime = runtimes.find(key);
    if (runtime == runtimes.end() || runtime->second.outputKeeper != pid) return;
    runtime->second.outputKeeper = 0;
    // No reader is left for what the service may still write: it is told so, not held.
    runtime->second.outputPipe.reset();
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == kOutputNotWrittenExit) {
      // It said on the manager's log how much; the service's end tells it too.
      if (runtime->second.status.outputEnd == OutputEnd::Whole) {
        runtime->second.status.outputEnd = OutputEnd::NotWritten;
      }
    } else if (!(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)) {
      logLine("service " + runtime->second.name + ": the keeper of its output, pid " +
              std::to_string(pid) + ", ended with status " + std::to_string(waitStatus));
      // Unless the manager ended it for the pipe held outside: then that is the cause.
      if (runtime->second.status.outputEnd == OutputEnd::Whole) {
        runtime->second.status.outputEnd = OutputEnd::KeeperFailed;
      }
    }
    endLeftProcesses(key);
    return;
  }
  auto owner = keysByPid.find(pid);
  if (owner == keysByPid.end()) return;  // an orphan the manager inherited, or reaped late
  const std::string key = owner->second;
  keysByPid.erase(owner);
  Runtime& runtime = runtimes[key];
  ServiceStatus& status = runtime.status;
  const State endedIn = status.state;
  status.processId = 0;
  status.win32ExitCode = 0;
  status.serviceExitCode = 0;
  status.endCause = EndCause::None;
  status.isEndedByStopSignal = false;
  status.isExitStatusReported = false;
  std::string how;
  if (runtime.isKilledForTimeout) {
    status.win32ExitCode = win32::kServiceRequestTimeout;
    // Killed at the end of its stop time, or of its start time when no stop was asked.
    status.endCause = runtime.isStopRequested || endedIn == State::StopPending
                          ? EndCause::StopTimeout
                          : EndCause::StartTimeout;
    how = "killed: it did not answer in time";
  } else if (WIFEXITED(waitStatus)) {
    const int code = WEXITSTATUS(waitStatus);
    if (code != 0) {
      status.win32ExitCode = win32::kServiceSpecificError;
      status.serviceExitCode = static_cast<std::uint32_t>(code);
    }
    how = "exited with " + std::to_string(code);
  } else if (WIFSIGNALED(waitStatus)) {
    const int sig = WTERMSIG(waitStatus);
    if (runtime.isStopRequested && sig == SIGTERM) {
      status.isEndedByStopSignal = true;
      how = "ended by the stop's signal " + std::to_string(sig) + " (SIGTERM)";
    } else {
      status.win32ExitCode = win32::kProcessAborted;
      status.serviceExitCode = static_cast<std::uint32_t>(128 + sig);
      how = "ended by signal " + std::to_string(sig);
    }
  }
  // A service that reported its own exit code and then ended cleanly failed with that code, as
  // a service that stops itself with a service-specific exit code does.
  if (status.win32ExitCode == 0 && runtime.reportedExitStatus != 0) {
    status.win32ExitCode = win32::kServiceSpecificError;
    status.serviceExitCode = runtime.reportedExitStatus;
    status.isExitStatusReported = true;
    how += ", having reported exit status " + std::to_string(runtime.reportedExitStatus);
  }
  // A program that ends by itself with 0 before it reported ready did not start: that is no
  // clean end.
  if (status.win32ExitCode == 0 && endedIn == State::StartPending && !runtime.isStopRequested) {
    status.win32ExitCode = win32::kProcessAborted;
    status.endCause = EndCause::EndedBeforeReady;
    how += " before it reported ready";
  }
  logLine("service " + runtime.name + ": its main process " + std::to_string(pid) + " " + how);
  // What it left gets the stop time that is left (a whole one when it ended by itself), killed
  // at once when the service was killed for its time.
  runtime.isMainEnded = true;
  if (runtime.isKilledForTimeout) {
    runtime.endSignal = SIGKILL;
    runtime.deadline = Clock::now() + kKillWait;
  } else if (endedIn != State::StopPending) {
    runtime.deadline = Clock::now() + options.stopTimeout;
  }
  status.state = State::StopPending;
  endLeftProcesses(key);
}

namespace {

// How the process tracker knows the service of `runtime`.
FollowedService followedOf(const Runtime& runtime) {
  return {runtime.isMainEnded ? 0 : static_cast<pid_t>(runtime.status.processId), runtime.session,
          runtime.accountUid};
}

}  // namespace

std::vector<FollowedService> ServiceSupervisor::Impl::followed() const {
  std::vector<FollowedService> services;
  for (const auto& [key, runtime] : runtimes) {
    if (isActive(runtime.status.state)) services.push_back(followedOf(runtime));
  }
  return services;
}

std::set<pid_t> ServiceSupervisor::Impl::keepers() const {
  std::set<pid_t> pids;
  for (const auto& [pid, key] : keysByKeeper) pids.insert(pid);
  return pids;
}

std::vector<ProcessId> ServiceSupervisor::Impl::processesOf(const Runtime& runtime) const {
  if (!runtime.group) return {};
  return tracker->processesOf(*runtime.group, followedOf(runtime), followed(), keepers());
}

std::vector<ProcessId> ServiceSupervisor::Impl::killAllOf(const Runtime& runtime) const {
  if (!runtime.group) return {};
  return tracker->killAllOf(*runtime.group, followedOf(runtime), followed(), keepers());
}

void ServiceSupervisor::Impl::killForTimeout(Runtime& runtime) {
  runtime.isKilledForTimeout = true;
  runtime.endSignal = SIGKILL;
  const auto main = static_cast<pid_t>(runtime.status.processId);
  for (const ProcessId& process : killAllOf(runtime)) {
    if (process.pid == main) continue;
    runtime.ending.emplace(process, SIGKILL);
    ++runtime.status.leftProcesses;
  }
  // Its own child: the pid stays its own until the manager reaps it.
  (void)::kill(main, SIGKILL);
}

Runtime* ServiceSupervisor::Impl::endingRuntime(const std::string& key) {
  auto found = runtimes.find(key);
  if (found == runtimes.end() || !found->second.isMainEnded ||
      found->second.status.state != State::StopPending) {
    return nullptr;
  }
  return &found->second;
}

void ServiceSupervisor::Impl::endLeftProcesses(const std::string& key) {
  // Only while it ends: a wake-up may come after its end, or after a new start.
  Runtime* found = endingRuntime(key);
  if (found == nullptr) return;
  Runtime& runtime = *found;
  // Killed, they are listed as they are killed: each signalled in turn, a fast-forking chain
  // would outrun the signals.
  const bool isKilled = runtime.endSignal == SIGKILL;
  const std::vector<ProcessId> left = isKilled ? killAllOf(runtime) : processesOf(runtime);
  if (left.empty()) {
    endOnceOutputKept(key, runtime);
    return;
  }
  // Each process is signalled once with each signal; the descriptors of at most this many wake
  // the manager when they end, and a look every while finds the rest.
  constexpr std::size_t kMaxWatched = 64;
  const bool isFirst = runtime.ending.empty();
  std::map<ProcessId, int> ending;
  runtime.endWatches.clear();
  for (const ProcessId& process : left) {
    auto before = runtime.ending.find(process);
    if (before == runtime.ending.end()) ++runtime.status.leftProcesses;
    const bool isSent =
        isKilled || (before != runtime.ending.end() && before->second == runtime.endSignal);
    FileDescriptor watch = signalProcess(process, isSent ? 0 : runtime.endSignal);
    if (watch && runtime.endWatches.size() < kMaxWatched) {
      runtime.endWatches.push_back(std::move(watch));
    }
    ending.emplace(process, runtime.endSignal);
  }
  runtime.ending = std::move(ending);
  runtime.nextEndCheck = Clock::now() + kEndCheckInterval;
  if (isFirst) {
    logLine("service " + runtime.name + ": " + std::to_string(left.size()) +
            (left.size() == 1 ? " process it started is" : " processes it started are") +
            " left (" + pidList(left) + "); sent " +
            (runtime.endSignal == SIGKILL ? "SIGKILL" : "SIGTERM"));
    stateChanged(key);
  }
}

void ServiceSupervisor::Impl::endOnceOutputKept(const std::string& key, Runtime& runtime) {
  // What they wrote is in the file once its keeper has read the pipe to its end.
  if (runtime.outputKeeper == 0) {
    endService(key, false);
  } else if (runtime.outputDeadline == Clock::time_point{}) {
    runtime.outputDeadline = Clock::now() + kOutputWait;
    runtime.outputGiveUp = Clock::now() + kOutputGrace;
  }
}

void ServiceSupervisor::Impl::endOverdue(const std::string& key) {
  Runtime* found = endingRuntime(key);
  if (found == nullptr) return;
  Runtime& runtime = *found;
  runtime.deadline = Clock::now() + kKillWait;
  if (runtime.endSignal != SIGKILL) {
    runtime.endSignal = SIGKILL;
    logLine("service " + runtime.name +
            ": what it left did not end within its stop time on SIGTERM; sending SIGKILL");
    endLeftProcesses(key);
    return;
  }
  const std::vector<ProcessId> left = processesOf(runtime);
  if (left.empty()) {
    // Killed in the end: its keeper still reads what they wrote.
    endOnceOutputKept(key, runtime);
    return;
  }
  if (!runtime.isSaidNotEnded) {
    runtime.isSaidNotEnded = true;
    logLine("service " + runtime.name + ": " + std::to_string(left.size()) +
            " processes it started did not end within " + secondsText(kKillWait) + " of SIGKILL (" +
            pidList(left) + ")" +
            (isShuttingDown ? "; the manager ends without them" : "; it stays Stop Pending"));
  }
  // The manager's end does not wait on them for ever: its service is said not to have ended
  // cleanly.
  if (isShuttingDown) {
    endService(key, true);
    return;
  }
  endLeftProcesses(key);
}

void ServiceSupervisor::Impl::endService(const std::string& key, bool isGivenUp) {
  Runtime& runtime = runtimes[key];
  ServiceStatus& status = runtime.status;
  status.state = State::Stopped;
  if (status.leftProcesses > 0) {
    status.leftEnd = isGivenUp                      ? LeftEnd::NotEnded
                     : runtime.endSignal == SIGKILL ? LeftEnd::Killed
                                                    : LeftEnd::Ended;
  }
  // What a service that ended cleanly said while it ran ("working") no longer holds; what it
  // said as it stopped, or before an end that was not clean, tells how it ended.
  if (!runtime.isStatusOfItsEnd && isCleanEnd(status)) status.statusText.clear();
  runtime.ending.clear();
  runtime.endWatches.clear();
  runtime.group.reset();
  runtime.outputPipe.reset();
  if (runtime.outputKeeper != 0) {
    // Given up on at the manager's end: what it still holds is not waited for.
    (void)::kill(runtime.outputKeeper, SIGKILL);
    runtime.outputKeeper = 0;
    if (status.outputEnd == OutputEnd::Whole) status.outputEnd = OutputEnd::NotWaitedFor;
  }
  std::string left = leftText(status);
  std::string output = outputText(status);
  logLine("service " + runtime.name + " stopped (" + howItEnded(status) + ")" +
          (left.empty() ? "" : "; " + left) + (output.empty() ? "" : "; " + output));
  lastActivity = Clock::now();
  // Recorded before anyone hears of it, for a later manager and for readers while none runs.
  recordEnd(key);

  const bool isRestart = runtime.isRestartRequested;
  runtime.isRestartRequested = false;
  if (auto config = database->find(key); config && config->isMarkedForDelete) {
    Status removed = database->remove(config->name);
    if (removed) {
      logLine("deleted service " + config->name);
      if (Status gone = statusRecords->remove(key); !gone) logLine(gone.toString());
      // Its waiters hear how it ended before the service goes.
      stateChanged(key);
      runtimes.erase(key);
      return;
    }
    logLine("could not delete service " + config->name + ": " + removed.toString());
  } else if (config && isRestart && !isShuttingDown) {
    stateChanged(key);
    wire::Message request;
    request.set("name", config->name);
    const wire::Message started = start(request);
    if (auto code = started.getNumber("code"); code && *code != 0) {
      logLine("could not restart " + config->name + ": " + started.getOr("message"));
    }
    return;
  }
  stateChanged(key);
}

void ServiceSupervisor::Impl::onSignals() {
  struct signalfd_siginfo info {};
  while (::read(signals.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
      beginShutdown("signal " + std::to_string(info.ssi_signo));
    }
  }
  // SIGCHLD coalesces: reap every child that has ended.
  for (;;) {
    siginfo_t ended{};
    if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) break;
    // What it sent before it ended (an EXIT_STATUS= after the poll looked) is taken first, while
    // its pid is still its own.
    onNotify();
    int waitStatus = 0;
    const pid_t pid = ::waitpid(ended.si_pid, &waitStatus, WNOHANG);
    if (pid <= 0) break;
    onExit(pid, waitStatus);
  }
}

void ServiceSupervisor::Impl::onTimers() {
  const auto now = Clock::now();
  std::vector<std::string> overdue;
  std::vector<std::string> toLook;
  for (auto& [key, runtime] : runtimes) {
    const State state = runtime.status.state;
    if (!runtime.isMainEnded) {
      if ((state == State::StartPending || state == State::StopPending) &&
          !runtime.isKilledForTimeout && now >= runtime.deadline) {
        logLine("service " + runtime.name + " did not " +
                (state == State::StartPending ? "report ready" : "end") + " in time; killing pid " +
                std::to_string(runtime.status.processId) + " and every process it started");
        killForTimeout(runtime);
      }
    } else if (state == State::StopPending) {
      if (runtime.outputKeeper != 0 && runtime.outputDeadline != Clock::time_point{} &&
          now >= runtime.outputDeadline) {
        const bool isHeld = hasWriter(runtime.outputPipe);
        if (!isHeld && now < runtime.outputGiveUp) {
          // Nothing else holds the pipe: the keeper is only slow, and is waited for.
          if (!runtime.isSlowKeeperSaid) {
            runtime.isSlowKeeperSaid = true;
            logLine("service " + runtime.name + ": the keeper of its output, pid " +
                    std::to_string(runtime.outputKeeper) + ", has not ended within " +
                    secondsText(kOutputWait) +
                    " of the service's end, and no other process holds its pipe: waited for, "
                    "up to " +
                    secondsText(kOutputGrace));
          }
          runtime.outputDeadline = std::min(now + kOutputWait, runtime.outputGiveUp);
          continue;
        }
        // Named where it can be found: a process that forks on may be gone before it is seen.
        const pid_t holder =
            isHeld ? pipeWriterBesides(runtime.outputPipe, runtime.outputKeeper) : 0;
        // A process the service handed its pipe on to, or a keeper stuck: what is left is lost.
        logLine("service " + runtime.name + ": the keeper of its output, pid " +
                std::to_string(runtime.outputKeeper) + ", did not end within " +
                (isHeld ? secondsText(kOutputWait) + " of the service's end (" +
                              (holder != 0 ? "pid " + std::to_string(holder) + ", " : "") +
                              "a process outside the service, holds its pipe); killed"
                        : secondsText(kOutputGrace) +
                              " of the service's end, though no other process holds its "
                              "pipe; killed"));
        (void)::kill(runtime.outputKeeper, SIGKILL);
        runtime.outputDeadline = Clock::time_point::max();
        runtime.status.outputEnd = isHeld ? OutputEnd::HeldOutside : OutputEnd::KeeperFailed;
      } else if (runtime.outputDeadline != Clock::time_point{}) {
        // Its processes have ended; the keeper's end is awaited.
      } else if (now >= runtime.deadline) {
        overdue.push_back(key);
      } else if (now >= runtime.nextEndCheck) {
        toLook.push_back(key);
      }
    }
  }
  // Apart from the loop: an end may remove the service, or start it again.
  for (const std::string& key : overdue) endOverdue(key);
  for (const std::string& key : toLook) endLeftProcesses(key);
  closeLateConnections(now);
  for (auto& connection : connections) {
    if (connection.wait && now >= connection.wait->deadline) {
      const std::string key = connection.wait->key;
      const State target = connection.wait->target;
      connection.wait.reset();
      const ServiceStatus current = statusOf(key);
      std::string text = "service \"" + nameOf(key) + "\" did not reach the state " +
                         std::string(stateText(static_cast<std::uint32_t>(target))) +
                         " in the time the client waited; it is " +
                         std::string(stateText(static_cast<std::uint32_t>(current.state)));
      if (current.state == State::StartPending && current.waitHintMs > 0) {
        text +=
            ": it has not reported ready (READY=1 to its NOTIFY_SOCKET) yet, and is killed "
            "if it has not in " +
            secondsText(milliseconds(current.waitHintMs));
      } else if (current.state == State::StopPending && current.waitHintMs > 0) {
        text += ": its process has not ended yet, and is killed if it has not in " +
                secondsText(milliseconds(current.waitHintMs));
      }
      wire::Message reply = wire::answer(Status::error(win32::kWaitTimeout, text));
      wire::putStatus(reply, current);
      send(connection, reply);
    }
  }
  if (now >= nextRootCheck) {
    nextRootCheck = now + kRootCheckInterval;
    struct stat info {};
    if (!isShuttingDown &&
        (::stat(paths.socket.c_str(), &info) != 0 || info.st_ino != socketInode)) {
      beginShutdown("the socket " + paths.socket.string() + " was removed");
    }
  }
}

Status ServiceSupervisor::Impl::takeSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &mask, &previousMask) != 0) {
    return Status::fromErrno(errno, "block the manager's signals");
  }
  hasPreviousMask = true;
  signals.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return Status::fromErrno(errno, "signalfd");
  return Status::ok();
}

Clock::time_point ServiceSupervisor::Impl::idleEnd() const {
  return lastActivity + (hasHadClient
                             ? options.idleTimeout
                             : std::max<milliseconds>(options.idleTimeout, kFirstClientGrace));
}

bool ServiceSupervisor::Impl::isIdle() const {
  if (isShuttingDown || hasActiveServices()) return false;
  // Records in hand (of senders that have gone) keep the manager until the log takes them.
  // The relay's lock last: the loop asks at each turn.
  return std::all_of(connections.begin(), connections.end(),
                     [&](const Connection& c) { return isQuiet(c); }) &&
         relay->isIdle();
}

Clock::time_point ServiceSupervisor::Impl::nextDeadline(Clock::time_point now, bool idle) const {
  auto next = nextRootCheck;
  if (auto summary = log->summarise(now)) next = std::min(next, *summary);
  if (idle && options.idleTimeout.count() > 0) next = std::min(next, idleEnd());
  for (const auto& [key, runtime] : runtimes) {
    const State state = runtime.status.state;
    if (runtime.isMainEnded && state == State::StopPending &&
        runtime.outputDeadline != Clock::time_point{}) {
      next = std::min(next, runtime.outputDeadline);
    } else if (runtime.isMainEnded && state == State::StopPending) {
      next = std::min({next, runtime.deadline, runtime.nextEndCheck});
    } else if ((state == State::StartPending || state == State::StopPending) &&
               !runtime.isKilledForTimeout) {
      next = std::min(next, runtime.deadline);
    }
  }
  for (const auto& connection : connections) {
    if (connection.wait) next = std::min(next, connection.wait->deadline);
    next = std::min(next, connectionDeadline(connection));
    // A privileged client that has not sent its request yet stops keeping the manager then.
    if (const auto firstRequest = firstRequestDeadline(connection); firstRequest > now) {
      next = std::min(next, firstRequest);
    }
  }
  return next;
}

Status ServiceSupervisor::Impl::serve() {
  if (Status taken = takeSignals(); !taken) return taken;
  logLine("serving " + options.root.string());

  std::vector<struct pollfd> fds;
  // The service (by key) of each descriptor after the connections': the end of a process it left.
  std::vector<std::string> serviceFds;
  for (;;) {
    const auto now = Clock::now();
    if (isShuttingDown && !hasActiveServices()) break;
    const bool idle = isIdle();
    const auto next = nextDeadline(now, idle);
    if (idle && options.idleTimeout.count() > 0 && now >= idleEnd()) {
      // A client that has connected meanwhile is heard first: one of root's may bring a change.
      accept();
      if (isIdle()) {
        logLine("idle; ending");
        if (options.onStopping) options.onStopping();
        break;
      }
    }
    const auto wait = std::chrono::ceil<milliseconds>(next - now);
    const int timeout = static_cast<int>(std::max<milliseconds::rep>(0, wait.count()));

    fds.clear();
    fds.push_back({notifySocket.get(), POLLIN, 0});
    fds.push_back({signals.get(), POLLIN, 0});
    fds.push_back({listener.get(), POLLIN, 0});
    fds.push_back({relay->wakeFd(), POLLIN, 0});
    for (const auto& connection : connections) {
      // A client whose answer is still pending is not read from, so that what it sends cannot
      // pile up here (a hang-up is seen all the same).
      short events = connection.output.empty() ? POLLIN : POLLOUT;
      if (events == POLLIN && roomFor(connection) == 0) events = 0;
      fds.push_back({connection.fd.get(), events, 0});
    }
    // Then the ends of the processes the services left, by service.
    const std::size_t connectionsEnd = fds.size();
    serviceFds.clear();
    for (const auto& [key, runtime] : runtimes) {
      for (const FileDescriptor& watch : runtime.endWatches) {
        fds.push_back({watch.get(), POLLIN, 0});
        serviceFds.push_back(key);
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) return Status::fromErrno(errno, "poll");

    if (ready > 0) {
      // Readiness messages first: a process that said READY=1 and ended at once must be seen
      // running before it is seen stopped.
      if (fds[0].revents != 0) onNotify();
      if (fds[1].revents != 0) onSignals();
      std::set<std::string> ended;
      for (std::size_t index = connectionsEnd; index < fds.size(); ++index) {
        if (fds[index].revents != 0) ended.insert(serviceFds[index - connectionsEnd]);
      }
      for (const std::string& key : ended) endLeftProcesses(key);
      // Only the connections polled: handling a request may accept new ones (see spawn).
      if (fds[3].revents != 0) onRelayAnswers();
      auto connection = connections.begin();
      for (std::size_t index = 4; index < connectionsEnd; ++index, ++connection) {
        const short revents = fds[index].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR)) readFrom(*connection);
        if (revents & POLLOUT) writeTo(*connection);
      }
      if (fds[2].revents != 0) accept();
    }
    onTimers();
    removeClosedConnections();
  }
  return finishServing();
}

ServiceSupervisor::ServiceSupervisor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceSupervisor::~ServiceSupervisor() = default;

Result<std::unique_ptr<ServiceSupervisor>> ServiceSupervisor::open(
    SupervisorOptions options, std::unique_ptr<ServiceDatabase> database) {
  // Its services get the root by name, and run in folders of their own.
  auto root = absolutePath(options.root);
  if (!root) return root.status();
  options.root = std::move(root).value();
  auto impl = std::make_unique<Impl>(std::move(options), std::move(database));
  if (Status opened = impl->openAll(); !opened) return opened;
  return std::unique_ptr<ServiceSupervisor>(new ServiceSupervisor(std::move(impl)));
}

Status ServiceSupervisor::run() { return impl_->serve(); }

}  // namespace platform::services
