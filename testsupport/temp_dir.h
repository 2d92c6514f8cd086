#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvane-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Ends, by its PID, the service manager of the machine root `root` once the test is done with the
// root, however the test ends. A manager a client starts leaves its starter's session and, while
// a service runs, never goes idle: a test that fails or is killed before its shutdown would leave
// it running. The watcher runs in a session of its own (outside the test's process tree, which a
// runner's timeout kills with the test) and waits until the test closes its pipe or ends; then,
// while the root's lock is held by a process that names the root, it sends that process SIGTERM
// (the manager stops its services) and, 60 s later, SIGKILL.
class ManagerWatch {
 public:
  explicit ManagerWatch(const std::filesystem::path& root) {
    static constexpr const char* kScript = R"(root=$1
while read -r _; do :; done
lock=$root/services/cvsvcd.lock
pid=$(cat -- "$lock" 2>/dev/null) || exit 0
case $pid in '' | *[!0-9]*) exit 0 ;; esac
flock -n "$lock" true 2>/dev/null && exit 0
tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$root" || exit 0
kill -TERM "$pid" 2>/dev/null || exit 0
timeout 60 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2>/dev/null
exit 0)";
    int lifeline[2];
    int done[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) return;
    if (::pipe2(done, O_CLOEXEC) != 0) {
      ::close(lifeline[0]);
      ::close(lifeline[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, lifeline[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, done[1], STDOUT_FILENO);
    const std::string rootText = root.string();
    const char* argv[] = {"/usr/bin/setsid", "-f", "/bin/sh",        "-c",
                          kScript,           "sh", rootText.c_str(), nullptr};
    pid_t starter = -1;
    const bool started = ::posix_spawn(&starter, argv[0], &actions, nullptr,
                                       const_cast<char* const*>(argv), environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(lifeline[0]);
    ::close(done[1]);
    if (!started) {
      ::close(lifeline[1]);
      ::close(done[0]);
      return;
    }
    // setsid -f ends once it has started the watcher.
    while (::waitpid(starter, nullptr, 0) < 0 && errno == EINTR) {
    }
    lifeline_ = lifeline[1];
    done_ = done[0];
  }
  // Waits until the watcher has ended the manager (or found none).
  ~ManagerWatch() {
    if (lifeline_ < 0) return;
    ::close(lifeline_);
    char byte;
    ssize_t got;
    do {
      got = ::read(done_, &byte, 1);
    } while (got > 0 || (got < 0 && errno == EINTR));
    ::close(done_);
  }
  ManagerWatch(const ManagerWatch&) = delete;
  ManagerWatch& operator=(const ManagerWatch&) = delete;

 private:
  int lifeline_ = -1;
  int done_ = -1;
};

// A temporary CORVANE_ROOT for one test: the directory and the variable pointing at it, and a
// watch that ends a service manager left serving it.
class TempRoot {
 public:
  TempRoot() : dir_("corvane-root"), env_("CORVANE_ROOT", dir_.str()), watch_(dir_.path()) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string str() const { return dir_.str(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
  ManagerWatch watch_;  // ends before the directory goes
};

}  // namespace testsupport
