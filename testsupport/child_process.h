#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  // terminal window (all it shows is `out`). With OwnTerminal the pseudo-terminal is also its
  // standard input and, in a session of its own, its controlling terminal, as a login shell's
  // is; what it starts is ended with it.
  enum class Output { Pipes, Terminal, OwnTerminal };

  // `env` entries ("NAME=value") are added to (or replace those of) the test's environment.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               Output output = Output::Pipes) {
    int outPipe[2];
    int errPipe[2];
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != Output::Pipes) {
      char name[64] = {};
      if (::openpty(&outPipe[0], &outPipe[1], name, nullptr, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "openpty");
      }
      ::fcntl(outPipe[0], F_SETFD, FD_CLOEXEC);
      ::fcntl(outPipe[1], F_SETFD, FD_CLOEXEC);
      errPipe[0] = -1;
      errPipe[1] = outPipe[1];
      struct stat info {};
      if (::fstat(outPipe[1], &info) == 0) terminal_ = info.st_rdev;
      terminalName_ = name;
      if (output == Output::OwnTerminal) {
        isSession_ = true;
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        // A session leader's first open of a terminal makes it its controlling terminal.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminalName_.c_str(), O_RDWR, 0);
      }
    } else if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (output != Output::OwnTerminal) {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }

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

    int rc = ::posix_spawnp(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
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
      if (isSession_) ::kill(-pid_, SIGKILL);  // its process group: what it started
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    closeFds();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The pseudo-terminal's device number and path (Terminal and OwnTerminal).
  dev_t terminal() const { return terminal_; }
  const std::string& terminalName() const { return terminalName_; }

  // As wait(), but only until the child has ended, `deadline` has passed or `isToStop` (asked
  // between reads, at least every 50 ms) says so: then nullopt, the child still running. It does
  // not wait for the end of output that others the child started may still hold.
  std::optional<Outcome> waitUntil(std::chrono::steady_clock::time_point deadline,
                                   const std::function<bool()>& isToStop) {
    Outcome outcome;
    // Reads what is there, waiting at most `timeoutMs` for it; whether anything came.
    const auto take = [&](int timeoutMs) {
      pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
      if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      bool isAny = false;
      char buffer[4096];
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) continue;
        (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
        isAny = true;
      }
      return isAny;
    };
    for (;;) {
      take(50);
      if (isToStop()) return std::nullopt;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        while (take(0)) {
        }
        return outcome;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }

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

  // Reads what the child has written since into `out` (on a terminal standard error too; else
  // standard error into `err`, or `out` without it), waiting at most `timeout` for something;
  // false once its standard output has ended.
  bool readSome(std::string& out, std::chrono::milliseconds timeout, std::string* err = nullptr) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
    bool isOpen = true;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 1 && err != nullptr ? *err : out).append(buffer, static_cast<std::size_t>(n));
      } else if (i == 0 && (n == 0 || errno != EINTR)) {  // a terminal ends with EIO
        isOpen = false;
      }
    }
    return isOpen;
  }

  // Sends `keys` to the child as typed on its terminal (Terminal and OwnTerminal).
  void type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = ::write(outFd_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "write to the terminal");
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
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
  bool isSession_ = false;
  dev_t terminal_ = 0;
  std::string terminalName_;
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
