#pragma once

#include <cstdint>

#include "platform/eventlog/event_store.h"

namespace platform::eventlog::earlier {

// The mask an earlier service manager mixed into the identity of a record it relayed for
// `account` (a bijection anyone can compute, its own inverse): sent already mixed with it, an
// identity landed on whichever account's the sender chose.
inline RecordIdentity mixed(RecordIdentity identity, std::uint32_t account) {
  std::uint64_t z = account;
  for (int half = 0; half < 2; ++half) {
    z += 0x9e3779b97f4a7c15ULL;
    std::uint64_t mix = z;
    mix = (mix ^ (mix >> 30)) * 0xbf58476d1ce4e5b9ULL;
    mix = (mix ^ (mix >> 27)) * 0x94d049bb133111ebULL;
    mix ^= mix >> 31;
    for (int i = 0; i < 8; ++i) {
      identity.bytes[8 * half + i] ^= static_cast<std::uint8_t>(mix >> (8 * i));
    }
  }
  return identity;
}

}  // namespace platform::eventlog::earlier
