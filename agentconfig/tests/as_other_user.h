#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/as_other_user.h"

namespace readertest {

inline constexpr uid_t kOtherUid = 65534;  // nobody

// Runs `body` in a forked child as user `kOtherUid` (with the supplementary `groups`) and
// returns the text it gave back. Needs root.
template <typename Body>
std::string runAsOtherUser(Body body, const std::vector<gid_t>& groups = {}) {
  return testsupport::runAsUser(kOtherUid, kOtherUid, groups, body);
}

}  // namespace readertest
