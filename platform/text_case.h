#pragma once

#include <strings.h>

#include <string_view>

namespace platform {

// Whether `a` and `b` are the same text without regard to letter case (names of accounts,
// rights, machines, counters, event sources).
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform
