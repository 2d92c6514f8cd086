#pragma once

#include <string_view>

// Named fail points on the durable steps of a record's way (a write, a sync, a rename, an
// unlink, a commit, a hand-over), so that a test can end the process or fail the call at exactly
// that step instead of hoping a random kill lands there. They are armed through the process's
// environment, read once at the first hit:
//
//   CORVANE_FAIL_POINTS="NAME=ACTION[@FIRST[-LAST]],..."
//
// ACTION is "kill" (the process ends by SIGKILL at the step, as a crash would), "enospc" or
// "eio" (the step fails with that errno), or "hold" (the step waits until its owner stops it,
// where the step can: see failPointHolds). FIRST is the hit that fires (default 1); errors and
// holds fire on every hit from FIRST on, or up to LAST. A malformed setting is said on standard
// error and arms nothing. Unarmed, a hit costs one pointer test. Safe from any thread.
//
// Only a build configured with the CMake option CORVANE_FAIL_POINTS=ON (scripts/build's test and
// tsan flavours) has them; in any other build a hit is a no-op and the variable is never read, so
// a setting left in a shell cannot end or fail a program in use.
namespace platform {

// 0 when the step goes on; otherwise the errno the step must fail with. Does not return when
// the point is armed to kill.
[[nodiscard]] int failPointHit(std::string_view name) noexcept;

// Whether the step `name` is to wait here until its owner stops it (ACTION "hold"), so that a test
// finds its work in hand at a moment of its choosing. Only steps that can wait ask; failPointHit
// passes over a point armed to hold.
[[nodiscard]] bool failPointHolds(std::string_view name) noexcept;

// Whether this build has fail points (tests that arm them skip without).
bool failPointsBuilt() noexcept;

}  // namespace platform
