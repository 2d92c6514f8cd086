#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

// Overwrites `count` characters at `data` with `fill`; the writes are kept even when the memory
// is freed right after (the compiler cannot drop them as dead stores).
template <typename CharT>
void wipeChars(CharT* data, std::size_t count, CharT fill) noexcept {
  for (std::size_t i = 0; i < count; ++i) data[i] = fill;
  // The memory is "used" here, so the stores above stay.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// The same for bytes; zeros unless told otherwise.
inline void wipeBytes(void* data, std::size_t size, unsigned char fill = 0) noexcept {
  wipeChars(static_cast<unsigned char*>(data), size, fill);
}

// A fixed-size byte buffer for keys: wiped when it goes, and when copied over.
template <std::size_t N>
class WipingBytes : public std::array<std::uint8_t, N> {
 public:
  WipingBytes() : std::array<std::uint8_t, N>{} {}
  WipingBytes(const WipingBytes&) = default;
  WipingBytes& operator=(const WipingBytes&) = default;
  ~WipingBytes() { wipeBytes(this->data(), N); }
};

}  // namespace platform
