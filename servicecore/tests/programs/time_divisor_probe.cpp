// Prints the network services' time divisor. Built twice from the code that reads it (with
// CORVANE_TEST_SETTINGS_BUILT 0 and 1), so that a test sees what a build other than the tests'
// (a release build) does with the variable in its environment, whatever the build the test
// runs in.
#include <cstdio>

#include "platform/test_setting.cpp"  // NOLINT: this program's own copy, with its own setting
#include "servicecore/network_services_timing.cpp"  // NOLINT: as above

int main() {
  std::printf("%lld\n", static_cast<long long>(brellix::corvane::timing::timeDivisor()));
  return 0;
}
