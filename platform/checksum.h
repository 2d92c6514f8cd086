#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// CRC-32C (Castagnoli) of `bytes`, going on from `crc`, the value of the bytes before them (0 for
// none): crc32c(b, crc32c(a)) == crc32c(a + b). It finds every change of up to 32 bits in a row
// and all but one in 2^32 of any other, which is what files that keep records want of a check.
// Uses the processor's instruction where it has one. Safe from any thread.
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

// CRC-32C of `salt` (8 bytes, little-endian), then `bytes`, then `more`: the salt makes the checks
// of one file differ from another's, so bytes of another file or text that merely looks like a
// frame do not check. It is no secret key: a CRC is linear, so whoever reads one checked piece of
// a file can make the check of other bytes of that length without the salt. Only a file's mode,
// which keeps it from those who could plant such bytes, keeps forged frames out.
std::uint32_t crc32cKeyed(std::uint64_t salt, std::string_view bytes, std::string_view more = {});

// The value `crc` had before `bytes`: crc32c(bytes, crc32cBefore(bytes, crc)) == crc. A CRC runs
// backwards as well as forwards, so a check and its bytes tell the value the check began from.
std::uint32_t crc32cBefore(std::string_view bytes, std::uint32_t crc);

}  // namespace platform
