#pragma once

#include <dirent.h>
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
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/child_process.h"

// Local accounts made by tests. Tests of several processes (and of a run that crashed) share
// the machine's account list, so an account's name is unique to the object that made it, the
// account goes only once every process of it has ended, and an account whose maker is gone is
// removed by the next maker instead of being in its way. The suite removes only what it can
// prove it made: each account is recorded, before useradd runs, in a folder only root may write,
// and an account no record names is never touched, whatever its name. Needs root.
namespace testsupport {

namespace test_account {

// Where each account the suite makes is recorded ("NAME.account", holding "NAME" and, once
// useradd made it, its uid), and where its living maker holds a lock on the record. On disk, as
// /etc/passwd is: a record outlives a reboot as its account does, and no maker survives one.
inline const char* const kRecordFolder = "/var/lib/corvane-test-accounts";

inline std::string recordPath(const std::string& name) {
  return std::string(kRecordFolder) + "/" + name + ".account";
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
// refuses while a process of the account runs and while another tool holds /etc/passwd. Only
// the account of uid `made` goes: one that took the name since is someone else's and stays.
// Empty when the account is gone, else why it stays.
inline std::string removeAccount(const std::string& name, uid_t made,
                                 std::chrono::steady_clock::time_point deadline) {
  std::string why;
  for (;;) {
    const std::optional<uid_t> uid = uidOf(name);
    if (!uid) return {};
    if (*uid != made) {
      return name + " now has uid " + std::to_string(*uid) + ", not the " + std::to_string(made) +
             " the suite made it with, so it is not the suite's";
    }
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

// The record folder, open: made when missing, and refused unless it is a folder (not a link)
// of root's that no one else may enter, so that every record in it is one root wrote.
class RecordFolder {
 public:
  explicit RecordFolder(const std::string& path = kRecordFolder) : path_(path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "mkdir " + path);
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      const int err = errno;
      ::close(fd_);
      throw std::system_error(err, std::generic_category(), "fstat " + path);
    }
    if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
      ::close(fd_);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      throw std::runtime_error("the folder of the test accounts' records " + path +
                               " is not root's alone (owner " + std::to_string(st.st_uid) +
                               ", mode " + mode + "): its records prove nothing");
    }
  }
  ~RecordFolder() { ::close(fd_); }
  RecordFolder(const RecordFolder&) = delete;
  RecordFolder& operator=(const RecordFolder&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // The names of the records in it ("NAME" of "NAME.account").
  std::vector<std::string> recordedNames() const {
    std::vector<std::string> names;
    const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) throw std::system_error(errno, std::generic_category(), "open " + path_);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      const int err = errno;
      ::close(copy);
      throw std::system_error(err, std::generic_category(), "opendir " + path_);
    }
    static constexpr std::string_view kSuffix = ".account";
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view file = entry->d_name;
      if (file.size() > kSuffix.size() && file.ends_with(kSuffix)) {
        names.emplace_back(file.substr(0, file.size() - kSuffix.size()));
      }
    }
    ::closedir(dir);
    return names;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// One account's record, open in the record folder: made anew by its maker (locked before a
// byte is in it) or opened as it stands by a cleaner, never through a link. Closed with the
// object, which lets go of its lock.
class AccountRecord {
 public:
  // The record of `name`: made (it must not exist) when `isNew`, else opened when it exists as a
  // regular file of root's with one link (`isOpen` tells).
  AccountRecord(const RecordFolder& folder, const std::string& name, bool isNew)
      : folder_(folder.fd()), name_(name), file_(name + ".account") {
    if (isNew) {
      fd_ = ::openat(folder_, file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600);
      if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "make the record " + folder.path() + "/" + file_);
      }
      // Held from before its first byte: a cleaner never takes a record in the making.
      if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || !write(name_)) {
        const int err = errno;
        (void)::unlinkat(folder_, file_.c_str(), 0);
        ::close(fd_);
        fd_ = -1;
        throw std::system_error(err, std::generic_category(),
                                "record " + name_ + " in " + folder.path());
      }
      return;
    }
    fd_ = ::openat(folder_, file_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 &&
        (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~AccountRecord() {
    if (fd_ >= 0) ::close(fd_);
  }
  AccountRecord(const AccountRecord&) = delete;
  AccountRecord& operator=(const AccountRecord&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // Takes the lock without waiting; true when it is ours and the record is still the file its
  // name gives (a cleaner removes a record before it lets go of the lock).
  bool tryLock() {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat held {};
    struct stat named {};
    return ::fstat(fd_, &held) == 0 &&
           ::fstatat(folder_, file_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
  }
  // Notes the uid useradd gave the account.
  bool noteUid(uid_t uid) { return write(name_ + " " + std::to_string(uid)); }
  // What the record says: the account it names, and its uid when known. Nothing when it names
  // another account than its file name does, or says nothing at all (a maker that died before
  // its first byte, which made no account).
  std::optional<std::pair<std::string, std::optional<uid_t>>> read() const {
    char buffer[128] = {};
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return std::nullopt;
    std::istringstream words(std::string(buffer, static_cast<std::size_t>(n)));
    std::string named;
    unsigned long uid = 0;
    if (!(words >> named) || named != name_) return std::nullopt;
    if (!(words >> uid)) return std::pair{named, std::optional<uid_t>()};
    return std::pair{named, std::optional<uid_t>(static_cast<uid_t>(uid))};
  }
  void remove() { (void)::unlinkat(folder_, file_.c_str(), 0); }

 private:
  // Over what was there, then cut to size: the uid's line is longer than the name's, so a
  // record is never empty once it named its account.
  bool write(const std::string& line) {
    const std::string text = line + "\n";
    return ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
           ::ftruncate(fd_, static_cast<off_t>(text.size())) == 0;
  }

  int folder_;
  std::string name_;
  std::string file_;
  int fd_ = -1;
};

// Removes the accounts whose makers are gone: those a record in the record folder names whose
// lock no living maker holds. An account no record names stays, whatever its name; so does one
// whose uid is not the one recorded. Returns what stays and why, one line each.
inline std::vector<std::string> removeLeftovers(const RecordFolder& folder) {
  std::vector<std::string> stays;
  for (const std::string& name : folder.recordedNames()) {
    AccountRecord record(folder, name, false);
    if (!record.isOpen() || !record.tryLock()) continue;  // gone, or a living maker holds it
    const auto said = record.read();
    if (!said) continue;  // a maker that ended before its first byte, so before useradd
    const std::optional<uid_t> uid = uidOf(name);
    if (uid && said->second && *said->second != *uid) {
      stays.push_back(name + " has uid " + std::to_string(*uid) + ", not the recorded " +
                      std::to_string(*said->second) + ": not the suite's, it stays");
    } else if (uid) {
      // A record without a uid was written before useradd ran, so the name it reserved is
      // the account useradd made.
      const std::string why =
          removeAccount(name, *uid, std::chrono::steady_clock::now() + std::chrono::seconds(30));
      if (!why.empty()) {
        stays.push_back("an account left by a run that ended stays: " + why);
        continue;  // its record stays, for the next maker to try again
      }
    }
    record.remove();
  }
  return stays;
}

}  // namespace test_account

// A local account for one test, with a password of its own, made by useradd (no home, /bin/sh)
// and removed with the object: its processes are ended first, with a deadline, and userdel is
// tried again until the deadline. Its name is the prefix, the process id, a count and a random
// part ("cvhb4242-3a9f1"), so no other object, process or earlier run has made it. It is
// recorded before useradd runs, and its record goes once the account has gone.
class TestAccount {
 public:
  static constexpr std::chrono::seconds kDeadline{60};

  explicit TestAccount(const std::string& prefix = "cvta")
      : folder_(std::make_unique<test_account::RecordFolder>()) {
    try {
      for (const std::string& why : test_account::removeLeftovers(*folder_)) {
        std::cerr << "testsupport: " << why << "\n";
      }
    } catch (const std::exception& e) {
      // A leftover has a name of its own and is in no one's way; the next maker tries again.
      std::cerr << "testsupport: leftover test accounts stay: " << e.what() << "\n";
    }
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%04x", random() & 0xffffu);
    name_ =
        prefix + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + suffix;
    if (name_.size() > 32) throw std::length_error("account name too long: " + name_);
    std::snprintf(suffix, sizeof suffix, "%06x", random() & 0xffffffu);
    password_ = "Ta-" + std::string(suffix) + "-pw";
    if (test_account::uidOf(name_)) {
      throw std::runtime_error("an account " + name_ +
                               " exists already: not the suite's, it stays");
    }

    record_ = std::make_unique<test_account::AccountRecord>(*folder_, name_, true);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // useradd and chpasswd refuse while another tool holds /etc/passwd or /etc/shadow.
    bool isMade = false;
    std::string why = retry(deadline, [&] {
      const auto outcome =
          ChildProcess::run({"useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", name_});
      isMade = outcome.exitCode == 0;
      return isMade ? std::string() : "useradd failed: " + outcome.out + outcome.err;
    });
    // Only what useradd said it made is this object's to remove.
    if (const auto uid = test_account::uidOf(name_); isMade && uid) {
      uid_ = *uid;
      if (!record_->noteUid(*uid)) why = "cannot note the uid of " + name_ + " in its record";
    }
    if (why.empty() && !uid_) why = "useradd left no entry for " + name_ + " in /etc/passwd";
    if (why.empty()) why = retry(deadline, [&] { return setPassword(); });
    if (!why.empty()) {
      const std::string left = remove();
      throw std::runtime_error(left.empty() ? why : why + "; " + left);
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

  // Empty once the account is gone; its record goes after it, so that no one takes the account
  // for a leftover meanwhile. A record kept, no longer held, marks a leftover for the next
  // maker.
  std::string remove() {
    if (!record_) return {};
    const std::string why = uid_ ? test_account::removeAccount(
                                       name_, *uid_, std::chrono::steady_clock::now() + kDeadline)
                                 : std::string();
    if (why.empty()) record_->remove();
    record_.reset();
    return why;
  }

  std::unique_ptr<test_account::RecordFolder> folder_;
  std::string name_;
  std::string password_;
  std::optional<uid_t> uid_;
  std::unique_ptr<test_account::AccountRecord> record_;  // held while the object lives
};

}  // namespace testsupport
