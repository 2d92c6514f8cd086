#include "platform/program_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/file_descriptor.h"

extern char** environ;

namespace platform {
namespace {

// Where a start failed in the child, for the caller's error. kProgramPid is no failure: the
// record of a detached start that names the program's pid (in `error`).
enum class Stage : int { Streams, Descriptors, Session, Folder, Exec };
constexpr int kProgramPid = -1;

struct ChildFailure {
  int stage;
  int error;
};

const char* stageText(Stage stage) {
  switch (stage) {
    case Stage::Streams:
      return "set up the standard streams";
    case Stage::Descriptors:
      return "close the descriptors not handed on";
    case Stage::Session:
      return "start a session";
    case Stage::Folder:
      return "enter the working folder";
    case Stage::Exec:
      return "run";
  }
  return "start";
}

// The value of PATH in `environment`, or the default one.
std::string pathOf(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return kDefaultPath;
}

// The program to exec, as an absolute path: the child enters its working folder before it runs
// the program, so a path is made absolute against the caller's folder, which is where the caller
// meant it. A name without a slash is looked for in the PATH the program will have, not in the
// caller's; only its absolute folders count, since an empty or relative one names a folder of
// whichever process looks.
Result<std::string> resolveProgram(const ProgramStart& start) {
  if (start.argv.empty() || start.argv.front().empty()) {
    return Status::error(win32::kInvalidParameter, "start a program: no program named");
  }
  const std::string& name = start.argv.front();
  if (!start.searchPath || name.find('/') != std::string::npos) {
    if (name.front() == '/') return name;
    std::string folder(PATH_MAX, '\0');
    if (::getcwd(folder.data(), folder.size()) == nullptr) {
      return Status::fromErrno(errno, "find the folder that " + name + " is relative to");
    }
    folder.resize(std::strlen(folder.c_str()));
    return (folder == "/" ? folder : folder + "/") + name;
  }
  const std::string path = pathOf(start.environment);
  int firstError = ENOENT;
  std::string passedOver;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t colon = path.find(':', from);
    if (colon == std::string::npos) colon = path.size();
    const std::string folder = path.substr(from, colon - from);
    from = colon + 1;
    if (!folder.starts_with('/')) {
      passedOver += (passedOver.empty() ? "" : ", ") + ("\"" + folder + "\"");
      continue;
    }
    const std::string candidate = folder + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      firstError = EACCES;
    }
  }
  std::string what = "find " + name + " in " + path;
  if (!passedOver.empty())
    what += " (its folders that are not absolute, " + passedOver + ", are not searched)";
  return Status::fromErrno(firstError, what);
}

// Closes [from, to] (inclusive) by close_range; false (errno set) when the kernel refused it.
bool closeRange(unsigned from, unsigned to) noexcept {
  if (from > to) return true;
  return ::syscall(SYS_close_range, from, to, 0) == 0;
}

bool isKept(int fd, const int* kept, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (kept[i] == fd) return true;
  }
  return false;
}

// Reads a descriptor number from a name of /proc/self/fd; -1 for "." and "..".
int descriptorNamed(const char* name) noexcept {
  if (*name < '0' || *name > '9') return -1;
  long fd = 0;
  for (; *name >= '0' && *name <= '9'; ++name) {
    fd = fd * 10 + (*name - '0');
    if (fd > INT_MAX) return -1;
  }
  return *name == '\0' ? static_cast<int>(fd) : -1;
}

// Where close_range is refused (an old kernel, or a seccomp filter that answers it with EPERM):
// closes each open descriptor from 3 up but the kept ones, as /proc/self/fd lists them, so the
// work is bounded by what is open rather than by a limit that may be 2^30. The listing is opened
// here, in the process whose descriptors it lists: one opened before a fork would list the
// parent's, which its other threads change meanwhile. Only system calls, for a child of a fork.
int openDescriptorListing() noexcept {
  return ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool closeListedDescriptors(const int* kept, std::size_t count) noexcept {
  int folder = openDescriptorListing();
  if (folder < 0 && (errno == EMFILE || errno == ENFILE)) {
    // A full table: the first descriptor not kept makes room for the listing.
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_max : 1u << 20;
    for (rlim_t fd = 3; fd < last && fd < static_cast<rlim_t>(INT_MAX); ++fd) {
      if (isKept(static_cast<int>(fd), kept, count)) continue;
      if (::close(static_cast<int>(fd)) == 0) break;
    }
    folder = openDescriptorListing();
  }
  if (folder < 0) return false;
  alignas(8) char buffer[4096];
  // Closing while listing may shift the folder's offsets; the listing is read again until a
  // whole pass closes nothing.
  for (bool isClosing = true; isClosing;) {
    isClosing = false;
    if (::lseek(folder, 0, SEEK_SET) != 0) break;
    for (;;) {
      const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof(buffer));
      if (got < 0) {
        const int error = errno;
        (void)::close(folder);
        errno = error;
        return false;
      }
      if (got == 0) break;
      for (long at = 0; at < got;) {
        // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
        unsigned short length = 0;
        std::memcpy(&length, buffer + at + 16, sizeof(length));
        const int fd = descriptorNamed(buffer + at + 19);
        at += length;
        if (fd < 3 || fd == folder || isKept(fd, kept, count)) continue;
        (void)::close(fd);
        isClosing = true;
      }
    }
  }
  (void)::close(folder);
  return true;
}

// Copies `fd` to a number above every descriptor in `keep`, close-on-exec.
int copyAbove(int fd, std::span<const int> keep) noexcept {
  int floor = 3;
  for (int k : keep) floor = std::max(floor, k + 1);
  return ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
}

[[noreturn]] void failInChild(int reportFd, Stage stage) noexcept {
  const ChildFailure failure{static_cast<int>(stage), errno};
  (void)!::write(reportFd, &failure, sizeof(failure));
  ::_exit(127);
}

// Blocks every signal while it lives, so that no handler of the caller runs in the child before
// the child has set all dispositions to their defaults.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

}  // namespace

namespace child {

bool closeDescriptorsFrom3(std::span<const int> keep) noexcept {
  // Sorted by hand: std::sort may allocate nothing, but a small insertion sort surely does not.
  constexpr std::size_t kMaxKept = 64;
  int kept[kMaxKept];
  std::size_t count = 0;
  for (int fd : keep) {
    if (fd < 3) continue;
    if (count == kMaxKept) {
      errno = EMFILE;
      return false;
    }
    std::size_t at = count++;
    while (at > 0 && kept[at - 1] > fd) {
      kept[at] = kept[at - 1];
      --at;
    }
    kept[at] = fd;
  }
  unsigned from = 3;
  bool isClosed = true;
  for (std::size_t i = 0; i < count && isClosed; ++i) {
    const auto fd = static_cast<unsigned>(kept[i]);
    if (fd >= from) isClosed = closeRange(from, fd - 1);
    from = std::max(from, fd + 1);
  }
  if (isClosed && closeRange(from, ~0U)) return true;
  // Whatever the reason close_range gave, the descriptors still have to go.
  return closeListedDescriptors(kept, count);
}

void resetSignals() noexcept {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::sigaction(sig, &byDefault, nullptr);  // EINVAL for the numbers the C library keeps
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace child

Result<pid_t> startProgram(const ProgramStart& start) {
  auto program = resolveProgram(start);
  if (!program) return program.status();
  const std::string& shown = start.argv.front();
  for (int fd : start.passed) {
    if (fd < 3) {
      return Status::error(win32::kInvalidParameter, "start " + shown + ": descriptor " +
                                                         std::to_string(fd) +
                                                         " is a standard stream, not one to pass");
    }
  }
  // A number that is not open now could be given to the descriptors made below (the report
  // pipe's), and the program would get that one in its place.
  const std::pair<int, const char*> given[] = {{start.input, "its standard input"},
                                               {start.output, "its standard output"},
                                               {start.error, "its standard error"}};
  for (const auto& [fd, what] : given) {
    if (fd >= 0 && ::fcntl(fd, F_GETFD) < 0) {
      return Status::error(win32::kInvalidHandle, "start " + shown + ": descriptor " +
                                                      std::to_string(fd) + " for " + what +
                                                      " is not open");
    }
  }
  for (int fd : start.passed) {
    if (::fcntl(fd, F_GETFD) < 0) {
      return Status::error(win32::kInvalidHandle, "start " + shown + ": descriptor " +
                                                      std::to_string(fd) + " to pass is not open");
    }
  }
  FileDescriptor nullDevice(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullDevice) return Status::fromErrno(errno, "open /dev/null to start " + shown);

  // Everything the child needs is made here: between fork and exec it makes system calls only.
  std::vector<char*> argv;
  for (const std::string& word : start.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : start.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  const int streams[3] = {start.input, start.output, start.error};

  int reportFds[2];
  if (::pipe2(reportFds, O_CLOEXEC) != 0) return Status::fromErrno(errno, "pipe to start " + shown);
  FileDescriptor reportRead(reportFds[0]);
  FileDescriptor reportWrite(reportFds[1]);
  std::vector<int> keep = start.passed;
  keep.push_back(reportWrite.get());

  pid_t pid = -1;
  {
    const AllSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) {
      const int report = reportWrite.get();
      if (start.detached) {
        // The first child only makes the program's process and ends, so the program belongs to
        // no one the caller has to reap.
        if (::setsid() < 0) failInChild(report, Stage::Session);
        const pid_t program = ::fork();
        if (program < 0) failInChild(report, Stage::Session);
        if (program > 0) {
          const ChildFailure named{kProgramPid, program};
          (void)!::write(report, &named, sizeof(named));
          ::_exit(0);
        }
      }
      child::resetSignals();
      // Copies first, above every number in use, so that moving one stream cannot overwrite the
      // source of another.
      int sources[3];
      for (int i = 0; i < 3; ++i) {
        const int from = streams[i] == ProgramStart::kNullDevice ? nullDevice.get() : streams[i];
        sources[i] = from == ProgramStart::kCallerStream ? i : copyAbove(from, keep);
        if (sources[i] < 0) failInChild(report, Stage::Streams);
      }
      for (int i = 0; i < 3; ++i) {
        if (sources[i] == i) {
          if (::fcntl(i, F_SETFD, 0) != 0) failInChild(report, Stage::Streams);
        } else if (::dup2(sources[i], i) < 0) {
          failInChild(report, Stage::Streams);
        }
      }
      for (int fd : start.passed) {
        if (::fcntl(fd, F_SETFD, 0) != 0) failInChild(report, Stage::Descriptors);
      }
      if (!child::closeDescriptorsFrom3(keep)) failInChild(report, Stage::Descriptors);
      if (start.newSession && ::setsid() < 0) failInChild(report, Stage::Session);
      if (start.umask) ::umask(*start.umask);
      if (!start.workingDirectory.empty() && ::chdir(start.workingDirectory.c_str()) != 0) {
        failInChild(report, Stage::Folder);
      }
      ::execve(program->c_str(), argv.data(), envp.data());
      failInChild(report, Stage::Exec);
    }
  }
  if (pid < 0) return Status::fromErrno(errno, "fork to start " + shown);
  reportWrite.reset();
  auto readRecord = [&](ChildFailure& record) {
    ssize_t got;
    do {
      got = ::read(reportRead.get(), &record, sizeof(record));
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof(record));
  };
  auto reap = [](pid_t child) {
    int waitStatus = 0;
    while (::waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
    }
  };
  ChildFailure failure{};
  if (start.detached) {
    const bool isNamed = readRecord(failure);
    reap(pid);
    if (isNamed && failure.stage == kProgramPid) {
      pid = failure.error;
      if (!readRecord(failure)) return pid;  // exec closed the pipe
    } else if (!isNamed) {
      return Status::error(win32::kInvalidFunction, "start " + shown + ": the first child ended");
    }
  } else {
    if (!readRecord(failure)) return pid;  // exec closed the pipe
    reap(pid);
  }
  const auto stage = static_cast<Stage>(failure.stage);
  std::string what = std::string(stageText(stage)) + " " + *program;
  if (stage == Stage::Folder) what += " in " + start.workingDirectory;
  return Status::fromErrno(failure.error, what);
}

Status startForUser(std::vector<std::string> argv) {
  ProgramStart start;
  start.argv = std::move(argv);
  start.searchPath = true;
  start.environment = callerEnvironment();
  start.output = ProgramStart::kCallerStream;
  start.error = ProgramStart::kCallerStream;
  start.workingDirectory.clear();
  start.umask = std::nullopt;
  start.detached = true;
  auto started = startProgram(start);
  return started ? Status::ok() : started.status();
}

std::vector<std::string> variablesFromCaller(std::span<const std::string_view> names) {
  std::vector<std::string> entries;
  for (std::string_view name : names) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) entries.push_back(key + "=" + value);
  }
  return entries;
}

std::vector<std::string> sanitizerVariables() {
#ifdef CORVANE_SANITIZED
  constexpr std::string_view kNames[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                         "TSAN_OPTIONS"};
  return variablesFromCaller(kNames);
#else
  return {};
#endif
}

std::vector<std::string> callerEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

void closeInheritedDescriptors() noexcept { (void)child::closeDescriptorsFrom3({}); }

}  // namespace platform
