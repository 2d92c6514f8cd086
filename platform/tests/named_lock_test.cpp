/*
 * Tests locks that are identified by a name and kept as files in a folder, both between processes
 * and between handles of one process. For the first, the binary starts itself again with two
 * environment variables set; that copy takes the lock before main runs, reports over a pipe and
 * sleeps until Holder kills it. The other tests use several handles at once and check who owns the
 * lock after moves, releases and destruction. The rest covers file names, error codes and the
 * permissions that keep other users from opening a lock file.
 */
#include "platform/named_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/as_other_user.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace platform {
namespace {

constexpr char kHoldDirVariable[] = "NAMED_LOCK_TEST_HOLD_DIR";
constexpr char kHoldNameVariable[] = "NAMED_LOCK_TEST_HOLD_NAME";

// When this binary is started as the holder of a lock (the variables above set), it takes the
// lock, reports "held" on its standard output and waits to be killed; the tests never run.
[[maybe_unused]] const bool kRunningAsHolder = [] {
  // This runs while static objects are initialized, ahead of main, which is why a holder never
  // gets to the tests. An ordinary run lacks the variables and carries on.
  const char* dir = std::getenv(kHoldDirVariable);
  const char* name = std::getenv(kHoldNameVariable);
  if (dir == nullptr || name == nullptr) return false;
  Result<NamedLock> lock = NamedLock::create(dir, name);
  // Leaving without a report closes the pipe, so the waiting parent reads end of file instead of
  // sitting out its 30 seconds.
  if (!lock || !lock->isOwner()) ::_exit(3);
  const char kHeld[] = "held\n";
  // A direct write leaves nothing in a stdio buffer, where the report would stay unseen while the
  // process sleeps. The size less one drops the terminating zero, so five bytes are sent.
  if (::write(STDOUT_FILENO, kHeld, sizeof kHeld - 1) < 0) ::_exit(4);
  // pause returns after a signal handler has run, so the loop keeps the process, and with it the
  // lock, in place.
  for (;;) ::pause();
}();

// The test binary re-run as a lock holder; killed with SIGKILL and reaped on destruction.
class Holder {
 public:
  Holder(const std::string& dir, const std::string& name) {
    int fds[2];
    // Both ends close on exec, and only the copy that dup2 makes on standard output survives in
    // the holder. Once the parent closes its own write end, the holder's end is the last one, so
    // its death shows up as end of file.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd_ = fds[0];
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kHoldDirVariable) + "=" + dir);
    env.push_back(std::string(kHoldNameVariable) + "=" + name);
    std::vector<char*> envp;
    // The pointers refer into the strings of env, so they are taken only after the last push_back;
    // further growth could move the strings and leave the pointers dangling.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    EXPECT_EQ(::posix_spawn(&pid_, self, &actions, nullptr, argv, envp.data()), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~Holder() {
    kill();
    ::close(readEnd_);
  }

  // True once the holder reports that it holds the lock.
  bool waitUntilHeld() {
    std::string seen;
    // One deadline covers the whole wait; each round of the loop polls only for the time left, so
    // partial output cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find("held\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{readEnd_, POLLIN, 0};
      // A timeout and an interrupted poll both go round again, where the remaining time decides
      // whether to give up.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
      if (n <= 0) return false;  // it ended without taking the lock
      // A pipe may deliver the report in pieces, so they are collected until the whole word and
      // its line feed have arrived.
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // May be called repeatedly, as by a test and then the destructor. The guard matters because
  // ::kill with -1 would signal every process this user may signal, and with 0 the whole process
  // group. Waiting for the child ensures it has ended, with its descriptors closed, before a test
  // tries to take the lock.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;
};

TEST(NamedLock, SecondProcessSeesItHeldUntilTheHolderIsKilled) {
  testsupport::TempDir dir;
  const std::string name = "Global\\corvane_syslog";
  Holder holder(dir.str(), name);
  ASSERT_TRUE(holder.waitUntilHeld());

  Result<NamedLock> second = NamedLock::create(dir.path(), name);
  // A lock held elsewhere is not an error: create succeeds with a handle that does not own the
  // lock and can try again later.
  ASSERT_TRUE(second) << second.status().toString();
  EXPECT_FALSE(second->isOwner());
  Result<bool> held = NamedLock::isHeld(dir.path(), name);
  ASSERT_TRUE(held) << held.status().toString();
  EXPECT_TRUE(*held);

  holder.kill();
  Result<bool> owned = second->tryAcquire();
  ASSERT_TRUE(owned) << owned.status().toString();
  EXPECT_TRUE(*owned);
  EXPECT_TRUE(second->isOwner());
}

// Locks that belong to a process, such as fcntl record locks, would not keep two handles in the
// same process apart, so this case needs a test of its own.
TEST(NamedLock, HandlesInOneProcessExcludeEachOther) {
  testsupport::TempDir dir;
  Result<NamedLock> first = NamedLock::create(dir.path(), "Global\\corvane_snmp");
  ASSERT_TRUE(first) << first.status().toString();
  EXPECT_TRUE(first->isOwner());
  EXPECT_EQ(first->path(), dir.path() / "Global%5Ccorvane_snmp.lock");

  Result<NamedLock> second = NamedLock::create(dir.path(), "Global\\corvane_snmp");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->isOwner());
  Result<NamedLock> other = NamedLock::create(dir.path(), "Global\\corvane_arp");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->isOwner());

  // Moving keeps the lock; destroying the owner frees it.
  NamedLock moved = std::move(*first);
  EXPECT_TRUE(moved.isOwner());
  EXPECT_FALSE(*second->tryAcquire());
  moved.release();
  EXPECT_TRUE(*second->tryAcquire());
  // A released handle stays usable and may try again; it fails here only because the second handle
  // has the lock, and succeeds once that one is destroyed.
  EXPECT_FALSE(*moved.tryAcquire());
  { NamedLock gone = std::move(*second); }
  EXPECT_TRUE(*moved.tryAcquire());
  // No lock of this name was ever created in this folder, and the question is answered with a
  // plain false.
  EXPECT_FALSE(*NamedLock::isHeld(dir.path(), "Global\\corvane_syslog"));
}

TEST(NamedLock, BadNamesAndFoldersGiveClearErrors) {
  testsupport::TempDir dir;
  Result<NamedLock> empty = NamedLock::create(dir.path(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.status().code(), win32::kInvalidName);

  // The name's 150 characters would fit, but each backslash becomes the three characters "%5C":
  // with ".lock" that makes 455, beyond the 255 bytes common file systems allow.
  Result<NamedLock> tooLong = NamedLock::create(dir.path(), std::string(150, '\\'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.status().code(), win32::kFilenameExcedRange);

  const std::filesystem::path blocker = dir.path() / "file";
  // The handle is gone after this statement but its file remains, and the rename below turns it
  // into a plain file standing where a folder is needed.
  ASSERT_TRUE(NamedLock::create(dir.path(), "x"));  // creates the folder's first lock file
  std::filesystem::rename(dir.path() / "x.lock", blocker);
  Result<NamedLock> underFile = NamedLock::create(blocker / "sub", "x");
  ASSERT_FALSE(underFile);
  EXPECT_NE(underFile.status().message().find(blocker.string()), std::string::npos)
      << underFile.status().message();
}

// A file another user can open is a lock they can hold: flock works on a read-only descriptor.
TEST(NamedLock, OtherUsersCanNeitherOpenNorHoldTheLockFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  namespace fs = std::filesystem;
  testsupport::TempDir dir;
  // The temporary root is opened to everyone, so that a refusal further down does not come from
  // the root itself.
  fs::permissions(dir.path(), fs::perms(0755));
  struct Case {
    const char* what;
    fs::path path;
    std::function<Result<FileDescriptor>()> open;
  };
  const fs::path locks = dir.path() / "locks";
  // The functions run only in the loop below, in this order, so the second case finds the folder
  // that the first one made.
  const std::vector<Case> cases = {
      {"a new named lock", locks / "Global%5Cnew.lock",
       [&]() -> Result<FileDescriptor> {
         auto lock = NamedLock::create(locks, "Global\\new");
         if (!lock) return lock.status();
         // The named lock ends with this function, so the file is opened afresh to give every case
         // a descriptor to return.
         return FileDescriptor(::open(lock->path().c_str(), O_RDONLY | O_CLOEXEC));
       }},
      {"an older named lock open to all", locks / "old.lock",
       [&]() -> Result<FileDescriptor> {
         fs::create_directories(locks);
         FileDescriptor(::open((locks / "old.lock").c_str(), O_CREAT | O_WRONLY, 0644));
         // The mode is set again because the umask may have reduced it at creation. Taking the
         // lock must then narrow this existing file from 0644 to 0600.
         fs::permissions(locks / "old.lock", fs::perms(0644));
         auto lock = NamedLock::create(locks, "old");
         if (!lock) return lock.status();
         return FileDescriptor(::open(lock->path().c_str(), O_RDONLY | O_CLOEXEC));
       }},
      {"a program's own lock file", dir.path() / "services" / "manager.lock",
       [&] { return openLockFile(dir.path() / "services" / "manager.lock"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = c.open();
    ASSERT_TRUE(opened) << opened.status().toString();
    struct stat info {};
    ASSERT_EQ(::stat(c.path.c_str(), &info), 0) << c.path;
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string answer = testsupport::runAsNobody([&] {
      const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
      // Only EACCES counts as a refusal; a missing file or another error gives "failed" and does
      // not pass for protection.
      if (fd < 0) return std::string(errno == EACCES ? "refused" : "failed");
      // A shared lock is enough for the question, since it would already keep anyone else from
      // taking an exclusive one.
      const bool isHeld = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
      ::close(fd);
      return std::string(isHeld ? "opened and held" : "opened");
    });
    EXPECT_EQ(answer, "refused");
  }

  // A lock folder another user owns is not used at all.
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
  Result<NamedLock> refused = NamedLock::create(theirs, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.status().code(), win32::kAccessDenied) << refused.status().toString();
  EXPECT_EQ(openLockFile(theirs / "x.lock").status().code(), win32::kAccessDenied);
  // The folder's owner must be checked before a lock file is created, so both refusals leave
  // nothing behind.
  EXPECT_TRUE(fs::is_empty(theirs));
}

TEST(NamedLock, FileNamesEscapeEverythingButPlainCharacters) {
  struct Case {
    const char* name;
    const char* fileName;
  };
  // The percent sign is escaped as well, so a name that already contains "%2F" does not collide
  // with one containing a slash. Outside plain characters the work is done byte by byte: the two
  // UTF-8 bytes c3 a4 become "%C3%A4".
  const std::vector<Case> cases = {
      {"Global\\corvane_syslog", "Global%5Ccorvane_syslog.lock"},
      {"plain-Name_1.x", "plain-Name_1.x.lock"},
      {"a/b c%", "a%2Fb%20c%25.lock"},
      {"\xc3\xa4", "%C3%A4.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NamedLock::fileNameFor(c.name), c.fileName);
  }
  // Names that differ only in escaped characters stay apart.
  EXPECT_NE(NamedLock::fileNameFor("a\\b"), NamedLock::fileNameFor("a_b"));
}

}  // namespace
}  // namespace platform
