#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/child_process.h"

// Local accounts made by tests. Tests of several processes (and of a run that crashed) share
// the machine's account list, so an account's name is unique to the object that made it, the
// account goes only once every process of it has ended, and an account whose maker is gone is
// removed by the next maker of the same prefix instead of being in its way. Needs root.
namespace testsupport {

namespace test_account {

// Where each living maker holds a lock on a file named after its account (a tmpfs: it is empty
// after a reboot, which no maker survives).
inline const char* const kLockFolder = "/run/corvane-test-accounts";

inline std::string lockPath(const std::string& name) {
  return std::string(kLockFolder) + "/" + name + ".lock";
}

// A whole small file through read(2): a /proc file of a process that ends while it is read
// fails with ESRCH, which is an answer ("gone"), not an error.
inline std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
  }
}

// The uid /etc/passwd gives `name`, if it lists it (read directly: getpwnam keeps what it read
// in static storage shared by the test's threads).
inline std::optional<uid_t> uidOf(const std::string& name) {
  const auto text = readSmallFile("/etc/passwd");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 3 && std::getline(fields, field, ':'); ++i) {
    }
    try {
      return static_cast<uid_t>(std::stoul(field));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The accounts /etc/passwd lists whose names start with `prefix` followed by a digit.
inline std::vector<std::string> namesWithPrefix(const std::string& prefix) {
  std::vector<std::string> names;
  const auto text = readSmallFile("/etc/passwd");
  if (!text) return names;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(':'));
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name[prefix.size()] >= '0' && name[prefix.size()] <= '9') {
      names.push_back(name);
    }
  }
  return names;
}

struct ProcessOfUser {
  pid_t pid = 0;
  bool isZombie = false;
};

// The processes whose real, effective or saved user is `uid` (what userdel counts as using
// the account).
inline std::vector<ProcessOfUser> processesOf(uid_t uid) {
  std::vector<ProcessOfUser> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pidText = entry.path().filename().string();
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto status = readSmallFile("/proc/" + pidText + "/status");
    if (!status) continue;  // ended meanwhile
    std::istringstream lines(*status);
    bool isZombie = false;
    bool isUsers = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("State:", 0) == 0) {
        isZombie = line.find('Z') != std::string::npos || line.find('X') != std::string::npos;
      } else if (line.rfind("Uid:", 0) == 0) {
        std::istringstream ids(line.substr(4));
        unsigned long id = 0;
        for (int i = 0; i < 3 && ids >> id; ++i) {
          if (id == uid) isUsers = true;
        }
      }
    }
    if (isUsers) found.push_back({static_cast<pid_t>(std::stol(pidText)), isZombie});
  }
  return found;
}

// Kills every process of `uid` until none runs, or `deadline`. Returns whether none runs (a
// zombie, which holds nothing, waits for its parent to reap it and does not count).
inline bool endProcesses(uid_t uid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    bool isAnyRunning = false;
    for (const ProcessOfUser& p : processesOf(uid)) {
      if (p.isZombie) continue;
      isAnyRunning = true;
      (void)::kill(p.pid, SIGKILL);  // ESRCH: it ended by itself
    }
    if (!isAnyRunning) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Ends the processes of `name` and removes the account, trying again until `deadline`: userdel
// refuses while a process of the account runs and while another tool holds /etc/passwd. Empty
// when the account is gone, else why it stays.
inline std::string removeAccount(const std::string& name,
                                 std::chrono::steady_clock::time_point deadline) {
  std::string why;
  for (;;) {
    const std::optional<uid_t> uid = uidOf(name);
    if (!uid) return {};
    const bool isEnded = endProcesses(*uid, deadline);
    // Zombies left to a parent that has not reaped them yet make userdel refuse, though nothing
    // of the account runs any more; only then is it forced.
    std::vector<std::string> argv{"userdel"};
    if (isEnded && !processesOf(*uid).empty()) argv.push_back("-f");
    argv.push_back(name);
    const auto outcome = ChildProcess::run(argv);
    if (outcome.exitCode == 0 || !uidOf(name)) return {};
    why = "userdel " + name + " exited " + std::to_string(outcome.exitCode) + ": " + outcome.err;
    if (std::chrono::steady_clock::now() >= deadline) return why;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// An open lock file, held or not; closes it with the object.
class LockFile {
 public:
  explicit LockFile(const std::string& path) : path_(path) {
    ::mkdir(kLockFolder, 0700);  // EEXIST once any maker ran since the boot
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // Takes the lock without waiting; true when it is ours and the file is still the one the
  // path names (a holder that ended removes the file before it lets go of the lock).
  bool tryLock() {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat held {};
    struct stat named {};
    return ::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
  }
  void unlinkHeld() { (void)::unlink(path_.c_str()); }

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes the accounts of `prefix` whose makers are gone: those whose lock no living maker
// holds (a maker holds it from before useradd to after userdel), and, of names without a '-'
// (made before makers took locks), those whose process id in the name runs no more.
inline void removeLeftovers(const std::string& prefix) {
  for (const std::string& name : namesWithPrefix(prefix)) {
    const std::string rest = name.substr(prefix.size());
    const bool isLocked = rest.find('-') != std::string::npos;
    if (!isLocked) {
      if (rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 9) continue;
      const pid_t maker = static_cast<pid_t>(std::stol(rest));
      if (::kill(maker, 0) == 0 || errno == EPERM) continue;  // may still be its maker
    }
    LockFile lock(lockPath(name));
    if (!lock.tryLock()) continue;  // a living maker holds it
    // The maker may have removed the account between the listing and the lock.
    if (uidOf(name)) {
      const std::string why =
          removeAccount(name, std::chrono::steady_clock::now() + std::chrono::seconds(30));
      if (!why.empty()) {
        std::cerr << "testsupport: an account left by a run that ended stays: " << why << "\n";
        continue;  // its name is no other maker's, so it is in no one's way
      }
    }
    lock.unlinkHeld();
  }
}

}  // namespace test_account

// A local account for one test, with a password of its own, made by useradd (no home, /bin/sh)
// and removed with the object: its processes are ended first, with a deadline, and userdel is
// tried again until the deadline. Its name is the prefix, the process id, a count and a random
// part ("cvhb4242-3a9f1"), so no other object, process or earlier run has made it.
class TestAccount {
 public:
  static constexpr std::chrono::seconds kDeadline{60};

  explicit TestAccount(const std::string& prefix = "cvta") {
    try {
      test_account::removeLeftovers(prefix);
    } catch (const std::exception& e) {
      // A leftover has a name of its own and is in no one's way; the next maker tries again.
      std::cerr << "testsupport: leftover accounts of " << prefix << " stay: " << e.what() << "\n";
    }
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%04x", random() & 0xffffu);
    name_ = prefix + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
            suffix;
    if (name_.size() > 32) throw std::length_error("account name too long: " + name_);
    std::snprintf(suffix, sizeof suffix, "%06x", random() & 0xffffffu);
    password_ = "Ta-" + std::string(suffix) + "-pw";

    lock_ = std::make_unique<test_account::LockFile>(test_account::lockPath(name_));
    if (!lock_->tryLock()) {
      throw std::runtime_error("cannot hold the lock file " + test_account::lockPath(name_) +
                               " of the test account " + name_);
    }
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // useradd and chpasswd refuse while another tool holds /etc/passwd or /etc/shadow.
    std::string why = retry(deadline, [&] {
      const auto outcome =
          ChildProcess::run({"useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", name_});
      return outcome.exitCode == 0 ? std::string()
                                   : "useradd failed: " + outcome.out + outcome.err;
    });
    if (why.empty()) why = retry(deadline, [&] { return setPassword(); });
    if (const auto uid = test_account::uidOf(name_); why.empty() && uid) uid_ = *uid;
    if (why.empty() && !uid_) why = "useradd left no entry for " + name_ + " in /etc/passwd";
    if (!why.empty()) {
      remove();
      throw std::runtime_error(why);
    }
  }
  ~TestAccount() {
    std::string why;
    try {
      why = remove();
    } catch (const std::exception& e) {  // userdel could not be started
      why = name_ + ": " + e.what();
    }
    if (!why.empty()) std::cerr << "testsupport: the test account stays: " << why << "\n";
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }
  uid_t uid() const { return *uid_; }

 private:
  template <typename Attempt>
  static std::string retry(std::chrono::steady_clock::time_point deadline, Attempt attempt) {
    for (;;) {
      std::string why = attempt();
      if (why.empty() || std::chrono::steady_clock::now() >= deadline) return why;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string setPassword() {
    // chpasswd reads the account and password from its input; the command is fixed.
    FILE* pipe = ::popen("chpasswd", "w");
    if (pipe == nullptr) return "chpasswd cannot be started";
    std::fputs((name_ + ":" + password_ + "\n").c_str(), pipe);
    const int status = ::pclose(pipe);
    return status == 0 ? std::string() : "chpasswd failed for " + name_;
  }

  // Empty once the account is gone; its lock file goes after it, so that no one takes the
  // account for a leftover meanwhile.
  std::string remove() {
    if (!lock_) return {};
    std::string why =
        test_account::removeAccount(name_, std::chrono::steady_clock::now() + kDeadline);
    if (why.empty()) lock_->unlinkHeld();
    lock_.reset();  // a kept file, no longer held, marks a leftover for the next maker
    return why;
  }

  std::string name_;
  std::string password_;
  std::optional<uid_t> uid_;
  std::unique_ptr<test_account::LockFile> lock_;
};

}  // namespace testsupport
