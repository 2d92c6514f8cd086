#pragma once

#include <cstdint>

namespace platform {

// SQLite's write-ahead log as its file format documents it: a header of 32 bytes, then frames of
// a header of 24 bytes and one page each; its numbers are big-endian.
inline constexpr int kWalHeaderBytes = 32;
inline constexpr int kWalFrameHeaderBytes = 24;

inline std::uint32_t bigEndian32(const void* data) {
  const auto* p = static_cast<const unsigned char*>(data);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace platform
