#pragma once

#include <optional>
#include <string>

// Variables that the tests set to change how a program behaves (shorter waits, another program
// to start), read, like the fail points, only in the tests' build: one configured with the CMake
// option CORVANE_FAIL_POINTS=ON (scripts/build's test and tsan flavours). In any other build no
// such variable is read at all, so a setting left in a shell cannot change a program in use.
// docs/testing.md lists them. Safe from any thread.
namespace platform {

// The value of the variable `name` in the tests' build; nothing when it is unset, and always
// nothing in any other build.
std::optional<std::string> testSetting(const char* name);

// Whether this build reads them (a test that sets one skips without).
bool testSettingsBuilt() noexcept;

}  // namespace platform
