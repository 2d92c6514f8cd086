#pragma once

#include <unistd.h>

#include <string>

#include "testsupport/as_other_user.h"

namespace readertest {

inline constexpr uid_t kOtherUid = 65534;  // nobody

// Runs `body` in a forked child as user `kOtherUid` and returns the text it gave back. Needs
// root.
template <typename Body>
std::string runAsOtherUser(Body body) {
  return testsupport::runAsUser(kOtherUid, kOtherUid, {}, body);
}

}  // namespace readertest
