#include "servicecore/network_services_timing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/child_process.h"

namespace {

// A divisor left in the environment (a shell that ran a test) must not shorten the waits of a
// program of any build but the tests'; the tests' build keeps taking it.
TEST(NetworkServicesTiming, OnlyTheTestsBuildReadsTheDivisorVariable) {
  struct Case {
    const char* build;
    const char* program;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a release build", TIME_DIVISOR_PROBE_0_PATH, "1\n"},
      {"the tests' build", TIME_DIVISOR_PROBE_1_PATH, "1000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    const auto outcome = testsupport::ChildProcess::run(
        {c.program}, {std::string(brellix::corvane::timing::kTimeDivisorVariable) + "=1000"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, c.said) << outcome.err;
  }
}

}  // namespace
