/*
 * Runs ProcessSuspendedChecker against real sleeper processes that are stopped and continued by
 * signals, then against bad arguments, another machine's name and hand-made counter values. Tests
 * with live processes start them through Sleepers and mostly ask through checkNow, which builds a
 * new checker for each question, so no answer can rest on an earlier one. The last test calls the
 * static decision function alone and needs no process.
 */
#include "agentconfig/process_suspended_checker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "foundation/string_helpers.h"
#include "testsupport/named_sleepers.h"
#include "testsupport/process_state.h"
#include "testsupport/wait_for.h"

namespace brellix::process_thread {
namespace {

namespace pdh = windows_specific::pdh;

// Sleepers under a program name of their own; the checker takes the name as wide text.
class Sleepers : public testsupport::NamedSleepers {
 public:
  Sleepers() : NamedSleepers("cvsc") {}
  std::wstring name() const { return toWide(NamedSleepers::name()); }
};

bool checkNow(const std::wstring& name, int index) {
  ProcessSuspendedChecker checker(L"", name, index);
  return checker.isSuspended();
}

TEST(ProcessSuspendedChecker, StopAndContinueAreSeen) {
  Sleepers sleepers;
  pid_t pid = sleepers.start();
  EXPECT_FALSE(checkNow(sleepers.name(), 0));

  ASSERT_TRUE(testsupport::stopProcess(pid));
  EXPECT_TRUE(checkNow(sleepers.name(), 0));

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // kill() can return before the process has left the stopped state, so the test waits until the
  // state is no longer 'T'. Without the wait the next check could still see the old state.
  ASSERT_TRUE(testsupport::waitFor([&] { return Sleepers::stateOf(pid) != 'T'; }));
  EXPECT_FALSE(checkNow(sleepers.name(), 0));
}

TEST(ProcessSuspendedChecker, InstanceIndexSelectsTheProcess) {
  Sleepers sleepers;
  sleepers.start();
  pid_t second = sleepers.start();
  // Stopping the second sleeper alone tells the indexes apart: 0 must report running and 1
  // suspended. Indexes start at 0, so 2 is one past the last process and must throw.
  ASSERT_TRUE(testsupport::stopProcess(second));
  EXPECT_FALSE(checkNow(sleepers.name(), 0));
  EXPECT_TRUE(checkNow(sleepers.name(), 1));
  EXPECT_THROW(checkNow(sleepers.name(), 2), exceptions::ExceptionInvalidArgument)
      << "there is no third process of that name";
}

TEST(ProcessSuspendedChecker, CheckerCanBeAskedAgain) {
  Sleepers sleepers;
  pid_t pid = sleepers.start();
  // One checker is kept across the stop, so isSuspended() must read the state on each call and not
  // reuse its first answer.
  ProcessSuspendedChecker checker(L"", sleepers.name(), 0);
  EXPECT_FALSE(checker.isSuspended());
  ASSERT_TRUE(testsupport::stopProcess(pid));
  EXPECT_TRUE(checker.isSuspended());
}

TEST(ProcessSuspendedChecker, BadArgumentsAndMissingProcesses) {
  EXPECT_THROW(ProcessSuspendedChecker(L"", L"", 0), exceptions::ExceptionInvalidArgument);
  EXPECT_THROW(ProcessSuspendedChecker(L"", L"sleep", -1), exceptions::ExceptionInvalidArgument);
  // The test's own process id in the name makes a clash with a running program very unlikely.
  std::wstring missing = L"no-such-process-" + std::to_wstring(::getpid());
  EXPECT_THROW(ProcessSuspendedChecker(L"", missing, 0), exceptions::ExceptionInvalidArgument);
}

TEST(ProcessSuspendedChecker, OtherMachinesGiveACounterError) {
  try {
    ProcessSuspendedChecker checker(L"srv01.example.invalid", L"corvane_svc", 0);
    FAIL() << "no exception";
  } catch (const pdh::ExceptionPDHWrapper& error) {
    EXPECT_EQ(static_cast<std::uint32_t>(error.getErrorCode()), pdh::kPdhNoMachine);
    EXPECT_NE(std::string(error.what()).find("PDH(0x800007d0)"), std::string::npos) << error.what();
  }
}

TEST(ProcessSuspendedChecker, OnlyValidSuspendedWaitsCount) {
  auto value = [](std::int32_t v, std::uint32_t status = 0) {
    pdh::PdhFormattedValue formatted;
    formatted.status = status;
    formatted.longValue = v;
    return formatted;
  };
  // A thread counts as suspended when the state is 5, the reason is 5 or 12, and both have status
  // 0. The pairs 5/6, 5/0 and 2/5 fail on their numbers. The last two rows hold the accepted
  // numbers 5/5 and 5/12 and fail only because one status is not 0.
  struct Case {
    pdh::PdhFormattedValue state;
    pdh::PdhFormattedValue reason;
    bool suspended;
  } cases[] = {
      {value(5), value(5), true},
      {value(5), value(12), true},
      {value(5), value(6), false},
      {value(5), value(0), false},
      {value(2), value(5), false},
      {value(5, pdh::kPdhNoInstance), value(5), false},
      {value(5), value(12, 0xC0000BBA), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state.longValue) + "/" + std::to_string(c.reason.longValue));
    EXPECT_EQ(ProcessSuspendedChecker::isThreadSuspended(c.state, c.reason), c.suspended);
  }
}

}  // namespace
}  // namespace brellix::process_thread
