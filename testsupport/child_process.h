#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

// A program started by a test with an argument vector (never a shell), its standard output and
// error captured. The destructor kills and reaps a child that is still running.
class ChildProcess {
 public:
  struct Outcome {
    int exitCode = -1;  // -1 when the child died by a signal
    std::string out;
    std::string err;
  };

  // Where the child writes: two pipes (`out` and `err` apart), or one pseudo-terminal, as in a
  // terminal window (all it shows is `out`).
  enum class Output { Pipes, Terminal };

  // `env` entries ("NAME=value") are added to (or replace those of) the test's environment.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               Output output = Output::Pipes) {
    int outPipe[2];
    int errPipe[2];
    if (output == Output::Terminal) {
      if (::openpty(&outPipe[0], &outPipe[1], nullptr, nullptr, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "openpty");
      }
      ::fcntl(outPipe[0], F_SETFD, FD_CLOEXEC);
      ::fcntl(outPipe[1], F_SETFD, FD_CLOEXEC);
      errPipe[0] = -1;
      errPipe[1] = outPipe[1];
    } else if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      bool replaced = false;
      for (const std::string& add : env) {
        if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1)) {
          replaced = true;
        }
      }
      if (!replaced) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    if (errPipe[1] != outPipe[1]) ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    if (rc != 0) {
      pid_ = -1;
      closeFds();
      throw std::system_error(rc, std::generic_category(), "posix_spawnp " + argv.at(0));
    }
  }

  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    closeFds();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads all output until the child closes it, then reaps the child.
  Outcome wait() {
    Outcome outcome;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int open = (outFd_ >= 0 ? 1 : 0) + (errFd_ >= 0 ? 1 : 0);
    char buffer[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {  // a terminal ends with EIO
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

  // Runs a program to its end.
  static Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     Output output = Output::Pipes) {
    ChildProcess child(argv, env, output);
    return child.wait();
  }

 private:
  void closeFds() {
    if (outFd_ >= 0) ::close(std::exchange(outFd_, -1));
    if (errFd_ >= 0) ::close(std::exchange(errFd_, -1));
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

// The path of the running test program, for tests that re-run it in another role.
inline std::string selfExecutable() {
  std::vector<char> buffer(4096);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n < 0) throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace testsupport
