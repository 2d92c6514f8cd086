#include "platform/test_setting.h"

#include <cstdlib>

// CORVANE_TEST_SETTINGS_BUILT comes from the build (the CMake option CORVANE_FAIL_POINTS): only
// the tests' builds read the environment here at all.
#ifndef CORVANE_TEST_SETTINGS_BUILT
#define CORVANE_TEST_SETTINGS_BUILT 0
#endif

namespace platform {

std::optional<std::string> testSetting(const char* name) {
#if CORVANE_TEST_SETTINGS_BUILT
  if (const char* value = std::getenv(name)) return std::string(value);
#else
  (void)name;  // compiled out: the environment is never read
#endif
  return std::nullopt;
}

bool testSettingsBuilt() noexcept { return CORVANE_TEST_SETTINGS_BUILT != 0; }

}  // namespace platform
