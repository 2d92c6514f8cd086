#pragma once

// pam_wrapper's pam_matrix module, which checks logons against a password file the test writes.
// Tests skip when it is not installed (package libpam-wrapper).
namespace testsupport {

inline constexpr const char* kPamMatrix = CORVANE_MULTIARCH_LIBDIR "/pam_wrapper/pam_matrix.so";

}  // namespace testsupport
