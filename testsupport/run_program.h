#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace testsupport {

// What a program run by `runProgram` did.
struct ProgramResult {
  int exitCode = -1;   // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string output;  // standard output and standard error together
  bool isTimedOut = false;
};

// A started program whose output is collected; the destructor kills and reaps it if it still
// runs, so a failing test leaves nothing behind.
class RunningProgram {
 public:
  explicit RunningProgram(const std::vector<std::string>& args)
      : RunningProgram(args.at(0), args) {}

  // Runs `path` with `args` as its argument vector, so args[0] may differ from the path.
  RunningProgram(const std::string& path, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
    readFd_ = fds[0];
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The test may itself run with stop signals ignored (a background job of a script); the
    // programs it starts must still receive the ones it sends.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(readFd_);
      throw std::system_error(rc, std::generic_category(), "posix_spawn " + path);
    }
  }
  ~RunningProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (readFd_ >= 0) ::close(readFd_);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Collects output until the program ends or `timeout` passes (then the result says so).
  // Waits until the program has printed `text` or `timeout` passes; true when it has.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || readFd_ < 0) return false;
      struct pollfd pfd {
        readFd_, POLLIN, 0
      };
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(readFd_, chunk, sizeof(chunk));
      if (got > 0) {
        output_.append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0) {
        return output_.find(text) != std::string::npos;
      }
    }
    return true;
  }

  const std::string& output() const { return output_; }

  ProgramResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool isOpen = readFd_ >= 0;
    while (isOpen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.isTimedOut = true;
        result.output = std::move(output_);
        return result;
      }
      struct pollfd pfd {
        readFd_, POLLIN, 0
      };
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(readFd_, chunk, sizeof(chunk));
      if (got > 0) {
        output_.append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        isOpen = false;
      }
    }
    // The pipe closes when the program and everything that inherited it have ended; a daemon
    // it starts closes its copy first.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.output = std::move(output_);
    return result;
  }

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
  std::string output_;
};

// Runs a program to its end and returns its exit status and output.
inline ProgramResult runProgram(const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  RunningProgram program(args);
  return program.wait(timeout);
}

}  // namespace testsupport
