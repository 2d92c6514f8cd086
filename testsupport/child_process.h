#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

// A program started from an argument vector (never a shell) for the length of a test; killed
// and reaped on destruction unless it was waited for.
class ChildProcess {
 public:
  // `outputPath`, when given, receives the child's stdout and stderr.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& outputPath = "") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!outputPath.empty()) {
      ::posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawnp " + argv[0]);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the exit and returns the exit code (128 + signal when killed); -1 when the
  // child is still running at the deadline.
  int wait(std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (done < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category());
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; returns its exit code and fills `output` with stdout and stderr.
inline int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr) {
  char path[] = "/tmp/corvane-cmd-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
  ::close(fd);
  int rc = 0;
  {
    ChildProcess child(argv, path);
    rc = child.wait();
  }
  if (output != nullptr) {
    output->clear();
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    ssize_t n = 0;
    while (in >= 0 && (n = ::read(in, buffer, sizeof buffer)) > 0) {
      output->append(buffer, static_cast<std::size_t>(n));
    }
    if (in >= 0) ::close(in);
  }
  ::unlink(path);
  return rc;
}

// Polls `condition` until it holds or the deadline passes; returns its last answer.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
