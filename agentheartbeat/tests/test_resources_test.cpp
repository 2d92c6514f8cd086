#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testsupport/net_namespace.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_account.h"
#include "testsupport/wait_for.h"

// The machine-wide things the tests make (the local accounts the heartbeat's remote checks log
// in with, network namespaces): what a test leaves running, and what a run that crashed left,
// is in no later test's way.
namespace {

namespace ta = testsupport::test_account;

// Whether a process that is not a zombie runs as `uid`.
bool runsAs(uid_t uid) {
  for (const ta::ProcessOfUser& p : ta::processesOf(uid)) {
    if (!p.isZombie) return true;
  }
  return false;
}

// A process of the account, as an SSH session of it is, started by root and outliving the
// object that made the account unless something ends it.
std::unique_ptr<testsupport::RunningProgram> sessionOf(uid_t uid) {
  auto session = std::make_unique<testsupport::RunningProgram>(
      std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                               "--regid=65534", "--clear-groups", "/bin/sleep", "300"});
  if (!testsupport::waitFor([&] { return runsAs(uid); })) {
    throw std::runtime_error("no process of uid " + std::to_string(uid) + " started");
  }
  return session;
}

// A process id no process has now, high enough that no new process takes it during the test,
// and for which no account `prefix`<id> exists (an earlier run may have left one).
pid_t unusedPid(const std::string& prefix) {
  pid_t pid = 4194303;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid;
  for (--pid; pid > 1000; --pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH && !ta::uidOf(prefix + std::to_string(pid))) {
      return pid;
    }
  }
  throw std::runtime_error("no unused process id");
}

class TestAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts";
  }
};

// The first account's session still runs when its test ends; the account goes all the same,
// with the session, and the next test of the same process gets an account of its own.
TEST_F(TestAccountTest, AnAccountWhoseSessionOutlivesItsTestGoesAndTheNextIsMade) {
  std::unique_ptr<testsupport::RunningProgram> session;
  std::string firstName;
  {
    testsupport::TestAccount first("cvtt");
    firstName = first.name();
    session = sessionOf(first.uid());
  }
  EXPECT_FALSE(ta::uidOf(firstName)) << firstName << " was left on the machine";
  const testsupport::ProgramResult ended = session->wait(std::chrono::seconds(30));
  EXPECT_EQ(ended.signal, SIGKILL) << "the session was ended before the account went";

  testsupport::TestAccount second("cvtt");
  EXPECT_NE(second.name(), firstName);
  EXPECT_TRUE(ta::uidOf(second.name()));
  // Its password is set: `su` as nobody would ask for it; the entry in /etc/shadow is enough.
  std::ifstream shadow("/etc/shadow");
  std::string line;
  bool hasPassword = false;
  while (std::getline(shadow, line)) {
    if (line.rfind(second.name() + ":", 0) == 0) {
      hasPassword = line.size() > second.name().size() + 3 && line[second.name().size() + 1] == '$';
    }
  }
  EXPECT_TRUE(hasPassword) << "no password hash for " << second.name();
}

// An account the suite made in a process that was killed (its record left, no longer held, with
// a session of it still running) is removed by the next maker, its session ended. Accounts no
// record names stay, with their sessions, however much they look like the suite's: the old
// forms named from a process that is gone, with and without a count. An account whose maker
// lives stays too.
TEST_F(TestAccountTest, OnlyAnAccountTheSuiteRecordedIsRemovedAsALeftover) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (std::getenv("CORVANE_TEST_ACCOUNT_MAKER") != nullptr) {
    // The killed run: makes an account and a session of it, says the name and ends without its
    // destructors, as a process killed in the middle of its test does.
    auto* account = new testsupport::TestAccount("cvtt");
    (void)sessionOf(account->uid()).release();  // outlives this process
    std::cout << "made " << account->name() << std::endl;
    ::_exit(0);
  }
  std::string recorded;
  {
    testsupport::ScopedEnv maker("CORVANE_TEST_ACCOUNT_MAKER", "1");
    const testsupport::ProgramResult made = testsupport::runProgram(
        {"/proc/self/exe",
         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
        std::chrono::seconds(120));
    const std::size_t at = made.output.find("made ");
    ASSERT_NE(at, std::string::npos) << made.output;
    recorded = made.output.substr(at + 5, made.output.find('\n', at) - at - 5);
  }
  const auto recordedUid = ta::uidOf(recorded);
  ASSERT_TRUE(recordedUid) << recorded;
  ASSERT_TRUE(runsAs(*recordedUid)) << "the session of the killed run ended with it";
  ASSERT_TRUE(std::filesystem::exists(ta::recordPath(recorded)));

  std::random_device random;
  const std::vector<std::string> lookalikes = {
      "cvtt" + std::to_string(unusedPid("cvtt")),
      "cvtt" + std::to_string(unusedPid("cvtt")) + "-0" + std::to_string(random() % 100000),
  };
  std::vector<uid_t> lookalikeUids;
  for (const std::string& name : lookalikes) {
    ASSERT_EQ(testsupport::ChildProcess::run(
                  {"useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", name})
                  .exitCode,
              0)
        << name;
    const auto uid = ta::uidOf(name);
    ASSERT_TRUE(uid) << name;
    lookalikeUids.push_back(*uid);
  }
  // Made by this test, which removes them whatever happens below.
  struct Lookalikes {
    const std::vector<std::string>& names;
    const std::vector<uid_t>& uids;
    ~Lookalikes() {
      for (std::size_t i = 0; i < uids.size(); ++i) {
        (void)ta::removeAccount(names[i], uids[i],
                                std::chrono::steady_clock::now() + std::chrono::seconds(60));
      }
    }
  } cleanUp{lookalikes, lookalikeUids};
  std::vector<std::unique_ptr<testsupport::RunningProgram>> sessions;
  for (const uid_t uid : lookalikeUids) sessions.push_back(sessionOf(uid));

  testsupport::TestAccount living("cvtt");
  testsupport::TestAccount next("cvtt");
  EXPECT_FALSE(ta::uidOf(recorded)) << "the recorded leftover stays";
  EXPECT_FALSE(runsAs(*recordedUid)) << "its session was left running";
  EXPECT_FALSE(std::filesystem::exists(ta::recordPath(recorded)));
  for (std::size_t i = 0; i < lookalikes.size(); ++i) {
    SCOPED_TRACE(lookalikes[i]);
    EXPECT_EQ(ta::uidOf(lookalikes[i]), lookalikeUids[i]) << "an account no record names went";
    EXPECT_TRUE(runsAs(lookalikeUids[i])) << "its session was ended";
  }
  EXPECT_TRUE(ta::uidOf(living.name())) << "an account whose maker lives was taken";
  EXPECT_TRUE(std::filesystem::exists(ta::recordPath(living.name())));
}

// The records prove nothing in a folder another account could write: such a folder is refused,
// and so is a link where the folder belongs.
TEST_F(TestAccountTest, RecordsAreKeptOnlyInAFolderOfRootsAlone) {
  const testsupport::TempDir dir("corvane-records");
  const std::filesystem::path open = dir.path() / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  const std::filesystem::path theirs = dir.path() / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::filesystem::path link = dir.path() / "link";
  const std::filesystem::path own = dir.path() / "own";
  std::filesystem::create_directory_symlink(own, link);
  for (const std::filesystem::path& refused : {open, theirs, link}) {
    SCOPED_TRACE(refused);
    EXPECT_ANY_THROW(ta::RecordFolder folder(refused.string()));
  }
  ta::RecordFolder made(own.string());  // made 0700 by root
  EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));
}

// A namespace of the name a test asks for, left with a process in it by a run that was killed
// and had this process's id: the next test of that name gets a namespace all the same, and
// what ran in the leftover is ended.
TEST(NetNamespaceLeftover, ANamespaceLeftByARunThatEndedIsReplaced) {
  if (auto why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  const std::string name = testsupport::uniqueNetName("cvlo");
  ASSERT_EQ(testsupport::ChildProcess::run({"ip", "netns", "add", name}).exitCode, 0);
  testsupport::RunningProgram left(
      {testsupport::programPath("ip"), "netns", "exec", name, "/bin/sleep", "300"});
  ASSERT_TRUE(testsupport::waitFor([&] {
    return !testsupport::ChildProcess::run({"ip", "netns", "pids", name}).out.empty();
  }));
  {
    testsupport::NetNamespace ns(name);
    const testsupport::CommandResult up = ns.tryExec({"ip", "-o", "link", "show", "lo"});
    EXPECT_EQ(up.exitCode, 0) << up.output;
    EXPECT_NE(up.output.find("UP"), std::string::npos) << up.output;
    EXPECT_TRUE(ns.tryExec({"ip", "netns", "identify"}).output.find(name) != std::string::npos);
  }
  EXPECT_EQ(left.wait(std::chrono::seconds(30)).signal, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
}

}  // namespace
