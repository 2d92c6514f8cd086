#include "platform/program_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/file_io.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

// Runs `script` under /bin/sh through startProgram with `start`'s other settings, its output
// into a pipe, and returns that output; the caller's state is what the test set up.
std::string runScript(ProgramStart start, const std::string& script) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  start.argv = {"/bin/sh", "-c", script};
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
      {"signals", "grep -E '^Sig(Blk|Ign)' /proc/$$/status",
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
  const std::vector<Case> cases = {
      {"a missing program", missing, "run /nonexistent/program: No such file or directory"},
      {"a name not on PATH", notOnPath,
       "find no-such-program-anywhere in /usr/bin:/bin: No such file or directory"},
      {"a folder that is not there", noFolder,
       "enter the working folder /bin/true in /nonexistent/folder"},
      {"a stream that is not open", badStream, "set up the standard streams /bin/true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = startProgram(c.start);
    ASSERT_FALSE(started);
    EXPECT_NE(started.status().message().find(c.said), std::string::npos)
        << started.status().toString();
  }
}

}  // namespace
}  // namespace platform
