#include "platform/program_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/file_io.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace platform {
namespace {

// Runs `start` with its output into a pipe and returns that output, or why it did not start;
// the caller's state is what the test set up.
std::string runProgram(ProgramStart start) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  start.output = writeEnd.get();
  auto pid = startProgram(start);
  if (!pid) return pid.status().toString();
  writeEnd.reset();
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof(buffer))) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(*pid, &status, 0);
  return out;
}

// Runs `script` under /bin/sh through startProgram with `start`'s other settings.
std::string runScript(ProgramStart start, const std::string& script) {
  start.argv = {"/bin/sh", "-c", script};
  return runProgram(std::move(start));
}

// Makes `folder` the process's working folder for the object's life.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder) {
    if (::getcwd(saved_, sizeof(saved_)) == nullptr || ::chdir(folder.c_str()) != 0) {
      throw std::runtime_error("cannot enter " + folder.string());
    }
  }
  ~InFolder() { (void)!::chdir(saved_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  char saved_[4096] = {};
};

// A program `folder`/`name` that prints `said`.
void writeProgram(const std::filesystem::path& folder, const std::string& name,
                  const std::string& said) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / name) << "#!/bin/sh\necho " << said << "\n";
  std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all);
}

// What the started program gets of its caller: a descriptor left open without close-on-exec,
// a blocked and an ignored signal, the caller's variables, folder and umask.
TEST(ProgramStart, TheProgramGetsOnlyWhatTheCallerNames) {
  testsupport::TempRoot folder;
  FileDescriptor leaked(::open("/dev/null", O_RDONLY));  // no close-on-exec, as a shell's
  FileDescriptor passed(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(leaked && passed);
  ::setenv("PROGRAM_START_LEFTOVER", "1", 1);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t saved;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
  auto* savedHandler = ::signal(SIGUSR2, SIG_IGN);
  const mode_t savedMask = ::umask(077);
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof(here)), nullptr);
  ASSERT_EQ(::chdir(folder.path().c_str()), 0);

  struct Case {
    const char* what;
    std::string script;
    std::string expected;
    bool keepsFolderAndUmask = false;
  };
  const std::string leakedFd = std::to_string(leaked.get());
  const std::string passedFd = std::to_string(passed.get());
  const std::vector<Case> cases = {
      {"descriptors",
       "for f in " + leakedFd + " " + passedFd +
           "; do [ -e /proc/$$/fd/$f ] && echo -n \"$f \"; done; echo",
       passedFd + " \n"},
      {"signals", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status",
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
      {"environment", "env | grep -v -e ^PWD= -e ^SHLVL= -e ^_= | sort",
       "ONLY=this\nPATH=/usr/bin:/bin\n"},
      {"folder and umask", "pwd; umask", "/\n0022\n"},
      {"the caller's folder and umask kept", "pwd; umask", folder.str() + "\n0077\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramStart start;
    start.environment = {"ONLY=this", "PATH=/usr/bin:/bin"};
    start.passed = {passed.get()};
    if (c.keepsFolderAndUmask) {
      start.workingDirectory.clear();
      start.umask = std::nullopt;
    }
    EXPECT_EQ(runScript(start, c.script), c.expected);
  }

  ASSERT_EQ(::chdir(here), 0);
  ::umask(savedMask);
  ::signal(SIGUSR2, savedHandler);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::unsetenv("PROGRAM_START_LEFTOVER");
}

// A detached program is no child of the caller's, and the pid given is the program's; a detached
// start that fails says so as any other.
TEST(ProgramStart, ADetachedProgramIsNoChildOfTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  ProgramStart start;
  start.argv = {"/bin/sh", "-c", "echo $$"};
  start.output = writeEnd.get();
  start.detached = true;
  auto pid = startProgram(start);
  ASSERT_TRUE(pid) << pid.status().toString();
  writeEnd.reset();
  std::string out;
  char buffer[64];
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof(buffer))) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out, std::to_string(*pid) + "\n");
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  start.output = ProgramStart::kNullDevice;  // the pipe's end is closed
  start.workingDirectory = "/nonexistent/folder";
  auto failed = startProgram(start);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.status().message().find("enter the working folder"), std::string::npos)
      << failed.status().toString();
}

// A start that cannot happen says why and on what.
TEST(ProgramStart, AFailedStartSaysWhy) {
  struct Case {
    const char* what;
    ProgramStart start;
    std::string said;
  };
  ProgramStart missing;
  missing.argv = {"/nonexistent/program"};
  ProgramStart notOnPath;
  notOnPath.argv = {"no-such-program-anywhere"};
  notOnPath.searchPath = true;
  notOnPath.environment = {"PATH=/usr/bin:/bin"};
  ProgramStart noFolder;
  noFolder.argv = {"/bin/true"};
  noFolder.workingDirectory = "/nonexistent/folder";
  ProgramStart badStream;
  badStream.argv = {"/bin/true"};
  badStream.output = 999;
  // A number that is not open could be the one the start gives its report pipe.
  ProgramStart badPassed;
  badPassed.argv = {"/bin/true"};
  const int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(closed, 3);
  ::close(closed);
  badPassed.passed = {closed};
  const std::vector<Case> cases = {
      {"a missing program", missing, "run /nonexistent/program: No such file or directory"},
      {"a name not on PATH", notOnPath,
       "find no-such-program-anywhere in /usr/bin:/bin: No such file or directory"},
      {"a folder that is not there", noFolder,
       "enter the working folder /bin/true in /nonexistent/folder"},
      {"a stream that is not open", badStream,
       "start /bin/true: descriptor 999 for its standard output is not open"},
      {"a descriptor to pass that is not open", badPassed,
       "start /bin/true: descriptor " + std::to_string(closed) + " to pass is not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = startProgram(c.start);
    if (started) ::waitpid(*started, nullptr, 0);
    ASSERT_FALSE(started);
    EXPECT_NE(started.status().message().find(c.said), std::string::npos)
        << started.status().toString();
  }
}

// The program runs in "/", yet a relative path names the program of the caller's folder, and a
// PATH folder that is empty or relative (which names a folder of whoever looks) is not searched:
// the program looked at is the program run.
TEST(ProgramStart, ARelativePathNamesTheCallersProgramAndRelativePathFoldersAreNotSearched) {
  testsupport::TempDir caller;
  testsupport::TempDir other;
  for (const auto* folder : {&caller, &other}) {
    const std::string said = folder == &caller ? "caller" : "other";
    writeProgram(folder->path(), "prog", said);
    writeProgram(folder->path() / "bin", "prog", said);
  }
  const InFolder in(caller.path());

  struct Case {
    const char* what;
    std::string program;
    std::string path;  // the program's PATH; empty: no search
    std::string said;  // what it printed, or a part of why it did not start
  };
  const std::vector<Case> cases = {
      {"./prog", "./prog", "", "caller\n"},
      {"bin/prog", "bin/prog", "", "caller\n"},
      {"an empty PATH folder", "prog", ":/nonexistent",
       "find prog in :/nonexistent (its folders that are not absolute, \"\", are not searched)"},
      {"a relative PATH folder", "prog", "bin",
       "find prog in bin (its folders that are not absolute, \"bin\", are not searched)"},
      {"an absolute PATH folder after a relative one", "prog", "bin:" + caller.str() + "/bin",
       "caller\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramStart start;
    start.argv = {c.program};
    start.searchPath = !c.path.empty();
    if (!c.path.empty()) start.environment = {"PATH=" + c.path};
    // Where a program of the same name waits too, as "/" may hold one.
    start.workingDirectory = other.str();
    const std::string out = runProgram(start);
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(out.find("other"), std::string::npos) << out;
  }
}

constexpr const char* kFilterChildEnv = "CORVANE_PROGRAM_START_FILTER_CHILD";
// A descriptor the child leaves open without close-on-exec, high up, and a close above it that
// the filter answers by ending the process: a start that closes up to a limit, not what is open.
constexpr int kHighDescriptor = 500;
constexpr int kFirstClosedByDeath = 512;

// Where close_range is refused, with EPERM (a seccomp filter, as a container's) or ENOSYS (an
// older kernel), the start still closes every descriptor the program is not given, and closes
// only those that are open.
TEST(ProgramStart, DescriptorsAreClosedWhereCloseRangeIsRefused) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= static_cast<rlim_t>(kFirstClosedByDeath)) {
    GTEST_SKIP() << "the hard limit of descriptors (" << limit.rlim_max << ") is too low";
  }
  for (const char* answer : {"eperm", "enosys"}) {
    SCOPED_TRACE(answer);
    testsupport::TempDir scratch;
    const auto result = scratch.path() / "result";
    testsupport::ScopedEnv child(kFilterChildEnv, std::string(answer) + ":" + result.string());
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=ProgramStartChild.StartsUnderASystemCallFilter";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::ifstream in(result);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(said, "10 \n") << said;
  }
}

// The child of the test above: refuses close_range with the answer named, ends the process at a
// close of kFirstClosedByDeath or above, and starts a program given descriptor 10 alone.
TEST(ProgramStartChild, StartsUnderASystemCallFilter) {
  const char* setting = std::getenv(kFilterChildEnv);
  if (setting == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  const std::string text = setting;
  const std::string answer = text.substr(0, text.find(':'));
  const std::string result = text.substr(text.find(':') + 1);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, kFirstClosedByDeath);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  FileDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  ASSERT_EQ(::fcntl(null.get(), F_DUPFD, kHighDescriptor), kHighDescriptor);  // no close-on-exec
  FileDescriptor leaked(::fcntl(null.get(), F_DUPFD, 11));
  ASSERT_TRUE(leaked);
  ASSERT_EQ(::dup3(null.get(), 10, O_CLOEXEC), 10);

#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  GTEST_SKIP() << "no seccomp filter for this architecture here";
  constexpr std::uint32_t kArch = 0;
#endif
  const std::uint32_t refusal = answer == "eperm" ? EPERM : ENOSYS;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | refusal),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close, 0, 3),
      // The low half of the descriptor: a little-endian machine's first word.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstClosedByDeath, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter), 0) << std::strerror(errno);

  ProgramStart start;
  start.argv = {"/bin/sh", "-c",
                "for f in 3 4 5 6 7 8 9 10 11 12 " + std::to_string(kHighDescriptor) +
                    "; do [ -e /proc/$$/fd/$f ] && echo -n \"$f \"; done; echo"};
  start.environment = {"PATH=/usr/bin:/bin"};
  start.passed = {10};
  std::ofstream(result) << runProgram(start);
}

}  // namespace
}  // namespace platform
