/*
 * Starts a program with posix_spawn and collects its standard output and error through two pipes.
 * A single thread does the reading, inside readUntil and wait, so captured text grows only during
 * those calls. A descriptor or process id of -1 marks something already closed or reaped, which
 * the loops and the destructor rely on.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace programtests {

// A program started from an argument vector with its standard output and error captured. The
// destructor kills and reaps a child that still runs.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
    int out[2];
    int err[2];
    // The write ends close themselves on exec while the copies made by dup2 stay open as 1 and 2.
    // The parent closes its own write ends after the spawn, since a read would otherwise never
    // report end of file.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // posix_spawn returns its error number instead of setting errno, so rc goes into the
    // exception.
    if (rc != 0) {
      pid_ = -1;
      throw std::system_error(rc, std::generic_category(), "posix_spawn " + args[0]);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until `done(stdout)` holds, both streams end, or the deadline passes.
  bool readUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate sees all standard output collected so far and is tested before the deadline,
    // so text from an earlier call can satisfy it at once.
    while (!done(stdout_)) {
      if (out_ < 0 && err_ < 0) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // poll ignores negative descriptors, so a stream that has ended can stay in the array.
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return false;
      drain(fds[0], out_, stdout_);
      drain(fds[1], err_, stderr_);
    }
    return true;
  }

  // Waits for the end of the program; its exit code, or -1 after the deadline or on a signal.
  int wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // The predicate never holds, so this drains both pipes; a child blocked on a full pipe could
    // not exit.
    readUntil([](const std::string&) { return false; }, timeout);
    if (pid_ <= 0) return exitCode_;
    // A pidfd becomes readable when the process exits, which gives the wait a timeout that a
    // blocking waitpid lacks.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) throw std::system_error(errno, std::generic_category(), "pidfd_open");
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(timeout.count() * 1000));
    ::close(pidfd);
    if (n != 1) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    // Once reaped, the id may be reused, so it is forgotten: the destructor then kills nothing,
    // and a second wait returns the stored code.
    pid_ = -1;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitCode_;
  }

  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  static void drain(const pollfd& p, int& fd, std::string& into) {
    // A pipe with no writers and no data left reports only POLLHUP, so that must lead to the read
    // that finds the end.
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[65536];
    // One read per poll, because the descriptor is blocking and a second read could stall.
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int exitCode_ = -1;
  std::string stdout_;
  std::string stderr_;
};

struct RunResult {
  int exitCode;
  std::string out;
  std::string err;
};

// Runs a program to its end.
inline RunResult run(std::vector<std::string> args) {
  ChildProcess child(std::move(args));
  // After a timeout the code is -1, and the destructor kills the program on return.
  int code = child.wait();
  return {code, child.out(), child.err()};
}

}  // namespace programtests
