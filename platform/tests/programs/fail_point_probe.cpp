// Hits the fail point "probe.step" once and says what the step got: "went on", or the errno.
// Built twice from the fail point code itself (with CORVANE_FAIL_POINTS_BUILT 0 and 1), so that a
// test sees what a build without fail points does with a setting in its environment, whatever
// the build the test runs in.
#include <cstdio>

#include "platform/fail_point.cpp"  // NOLINT: this program's own copy, with its own build setting

int main() {
  const int error = platform::failPointHit("probe.step");
  if (error == 0) {
    std::puts("went on");
  } else {
    std::printf("failed with %d\n", error);
  }
  return 0;
}
