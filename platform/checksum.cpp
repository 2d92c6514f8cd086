/*
 * Computes CRC-32C forwards and backwards. The tables are built at compile time; on x86-64
 * processors with SSE4.2 crc32c uses the instruction, otherwise the byte table, with equal
 * results. The helpers work on the raw register, and the public functions invert it on the way in
 * and out, so a returned value can be fed back in to continue.
 */
#include "platform/checksum.h"

#include <array>
#include <cstring>

namespace platform {
namespace {

constexpr std::uint32_t kPolynomial = 0x82f63b78;  // reflected

constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    // The mask 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the
    // polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1)));
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = makeTable();

// The index of each table entry by its top byte, which differs for every entry: a step
// backwards finds the byte the register held from the top byte it has.
constexpr std::array<std::uint8_t, 256> makeIndexByTop() {
  std::array<std::uint8_t, 256> index{};
  for (std::uint32_t i = 0; i < 256; ++i) index[kTable[i] >> 24] = static_cast<std::uint8_t>(i);
  return index;
}

constexpr std::array<std::uint8_t, 256> kIndexByTop = makeIndexByTop();

std::uint32_t bytewise(const unsigned char* p, std::size_t n, std::uint32_t crc) {
  while (n-- > 0) crc = (crc >> 8) ^ kTable[(crc ^ *p++) & 0xff];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t hardware(const unsigned char* p, std::size_t n,
                                                         std::uint32_t crc) {
  std::uint64_t wide = crc;
  while (n >= 8) {
    std::uint64_t word;
    // memcpy reads the word at any alignment; the loop after this one takes the remaining 0 to 7
    // bytes.
    std::memcpy(&word, p, sizeof word);
    wide = __builtin_ia32_crc32di(wide, word);
    p += 8;
    n -= 8;
  }
  crc = static_cast<std::uint32_t>(wide);
  while (n-- > 0) crc = __builtin_ia32_crc32qi(crc, *p++);
  return crc;
}

const bool kHasInstruction = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  crc = ~crc;
#if defined(__x86_64__)
  if (kHasInstruction) return ~hardware(p, bytes.size(), crc);
#endif
  return ~bytewise(p, bytes.size(), crc);
}

std::uint32_t crc32cKeyed(std::uint64_t salt, std::string_view bytes, std::string_view more) {
  char key[8];
  // Shifting fixes the byte order: salt 0x0102 gives the bytes 02 01 and then six zeros.
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(salt >> (8 * i));
  return crc32c(more, crc32c(bytes, crc32c(std::string_view(key, sizeof key))));
}

std::uint32_t crc32cBefore(std::string_view bytes, std::uint32_t crc) {
  std::uint32_t state = ~crc;
  for (std::size_t i = bytes.size(); i-- > 0;) {
    // A forward step shifts a zero into the top byte before the xor, so the top byte of state is
    // that of the table entry used. Taking the entry out and shifting left restores the upper 24
    // bits, and index ^ byte restores the low 8. The bytes are undone last to first.
    const std::uint8_t index = kIndexByTop[state >> 24];
    state = ((state ^ kTable[index]) << 8) | (index ^ static_cast<std::uint8_t>(bytes[i]));
  }
  return ~state;
}

}  // namespace platform
