#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testsupport/net_namespace.h"

// A second local net beside the loopback net, for tests of what counts as one sender: the test
// runs again in a network namespace whose loopback device answers for every address of
// 10.9.0.0/24, so that clients bind there as they bind in 127.0.0.0/8. Needs root.
//
//   TEST(Suite, Name) {
//     if (!testsupport::isNamespaceChild()) return testsupport::runInSecondNet();
//     ... bind clients to secondNetAddress(n) ...
//   }
namespace testsupport {

inline std::string secondNetAddress(int host) { return "10.9.0." + std::to_string(host); }

inline void runInSecondNet() {
  if (auto why = namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  NetNamespace ns;
  ns.exec({"ip", "route", "add", "local", "10.9.0.0/24", "dev", "lo"});
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const CommandResult child = ns.runSelf(std::string(test->test_suite_name()) + "." + test->name());
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

}  // namespace testsupport
