#include "testsupport/test_account.h"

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
  auto session = std::make_unique<testsupport::RunningProgram>(std::vector<std::string>{
      "/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=65534", "--clear-groups",
      "/bin/sleep", "300"});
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

// What a run that was killed left (an account of its prefix, of the old form named from a
// process that is gone or of the locked form whose lock no one holds, each with a session that
// still runs) is removed by the next maker of the prefix; an account whose maker lives stays.
TEST_F(TestAccountTest, ALeftoverOfARunThatEndedIsRemovedByTheNextMaker) {
  std::random_device random;
  const std::vector<std::string> leftovers = {
      "cvtt" + std::to_string(unusedPid("cvtt")),
      "cvtt" + std::to_string(unusedPid("cvtt")) + "-0" + std::to_string(random() % 100000),
  };
  std::vector<std::unique_ptr<testsupport::RunningProgram>> sessions;
  for (const std::string& name : leftovers) {
    ASSERT_EQ(testsupport::ChildProcess::run(
                  {"useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", name})
                  .exitCode,
              0)
        << name;
    const auto uid = ta::uidOf(name);
    ASSERT_TRUE(uid) << name;
    sessions.push_back(sessionOf(*uid));
  }
  testsupport::TestAccount living("cvtt");
  testsupport::TestAccount next("cvtt");
  for (std::size_t i = 0; i < leftovers.size(); ++i) {
    SCOPED_TRACE(leftovers[i]);
    EXPECT_FALSE(ta::uidOf(leftovers[i])) << "the leftover stays";
    EXPECT_EQ(sessions[i]->wait(std::chrono::seconds(30)).signal, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(ta::lockPath(leftovers[i])));
  }
  EXPECT_TRUE(ta::uidOf(living.name())) << "an account whose maker lives was taken";
  EXPECT_TRUE(std::filesystem::exists(ta::lockPath(living.name())));
}

// A namespace of the name a test asks for, left with a process in it by a run that was killed
// and had this process's id: the next test of that name gets a namespace all the same, and
// what ran in the leftover is ended.
TEST(NetNamespaceLeftover, ANamespaceLeftByARunThatEndedIsReplaced) {
  if (auto why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  const std::string name = testsupport::uniqueNetName("cvlo");
  ASSERT_EQ(testsupport::ChildProcess::run({"ip", "netns", "add", name}).exitCode, 0);
  testsupport::RunningProgram left({testsupport::programPath("ip"), "netns", "exec", name,
                                    "/bin/sleep", "300"});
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
