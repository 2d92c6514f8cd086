#include "platform/fail_point.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/child_process.h"

namespace {

constexpr const char* kHitsVariable = "FAIL_POINT_TEST_HITS";

// Started as a child with kHitsVariable set, this binary hits the point "step" that many times,
// prints what each hit answered ("0", or the errno's name) and exits 0; the tests never run.
[[maybe_unused]] const bool kRunningAsChild = [] {
  const char* hits = std::getenv(kHitsVariable);
  if (hits == nullptr) return false;
  std::string answers;
  for (int i = std::atoi(hits); i > 0; --i) {
    const bool holds = platform::failPointHolds("step");
    const int error = platform::failPointHit("step");
    answers += holds             ? "HOLD "
               : error == 0      ? "0 "
               : error == ENOSPC ? "ENOSPC "
               : error == EIO    ? "EIO "
                                 : "? ";
    (void)platform::failPointHit("other");  // an unarmed point beside an armed one
  }
  std::printf("%s\n", answers.c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

TEST(FailPoint, FiresAtTheArmedHitsOnly) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  struct Case {
    std::string setting;
    std::string answers;  // "" when the child is to die by SIGKILL
    bool saysBadSetting = false;
  };
  const std::vector<Case> cases = {
      {"", "0 0 0 0 \n"},
      {"step=enospc", "ENOSPC ENOSPC ENOSPC ENOSPC \n"},
      {"step=eio@3", "0 0 EIO EIO \n"},
      {"step=enospc@2-3", "0 ENOSPC ENOSPC 0 \n"},
      {"other=eio,step=eio@4", "0 0 0 EIO \n"},
      {"step=kill@2", ""},
      {"step=hold@2-3", "0 HOLD HOLD 0 \n"},
      {"step=hold@3,step=eio@1-1", "EIO 0 HOLD HOLD \n"},
      {"step=explode", "0 0 0 0 \n", true},
      {"step=eio@0", "0 0 0 0 \n", true},
      {"step=eio@3-2", "0 0 0 0 \n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const auto outcome = testsupport::ChildProcess::run(
        {"/proc/self/exe"},
        {std::string(kHitsVariable) + "=4", "CORVANE_FAIL_POINTS=" + c.setting});
    if (c.answers.empty()) {
      EXPECT_EQ(outcome.exitCode, -1) << outcome.out << outcome.err;
      EXPECT_EQ(outcome.out, "");
      EXPECT_NE(outcome.err.find("fail point: step: kill"), std::string::npos) << outcome.err;
      continue;
    }
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, c.answers) << outcome.err;
    EXPECT_EQ(outcome.err.find("no fail point is armed") != std::string::npos, c.saysBadSetting)
        << outcome.err;
  }
}

// A setting left in the environment (a shell that ran a test) must not end or fail a program of
// a build without fail points; the tests' build keeps firing them.
TEST(FailPoint, OnlyABuildWithFailPointsReadsTheSetting) {
  struct Case {
    const char* build;
    const char* program;
    std::string setting;
    int exitCode;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"without", FAIL_POINT_PROBE_0_PATH, "probe.step=kill", 0, "went on\n"},
      {"without", FAIL_POINT_PROBE_0_PATH, "probe.step=eio", 0, "went on\n"},
      {"with", FAIL_POINT_PROBE_1_PATH, "probe.step=kill", -1, ""},
      {"with", FAIL_POINT_PROBE_1_PATH, "probe.step=eio", 0,
       "failed with " + std::to_string(EIO) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.build) + " fail points, " + c.setting);
    const auto outcome =
        testsupport::ChildProcess::run({c.program}, {"CORVANE_FAIL_POINTS=" + c.setting});
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << outcome.err;
  }
}

}  // namespace
