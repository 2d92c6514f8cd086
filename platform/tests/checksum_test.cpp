#include "platform/checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Checksum, Crc32cMatchesTheStandardsValuesAndGoesOnAcrossPieces) {
  // RFC 3720, B.4, and the common check value.
  EXPECT_EQ(crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8a9136aau);
  EXPECT_EQ(crc32c(std::string(32, '\xff')), 0x62a8ab43u);
  EXPECT_EQ(crc32c(""), 0u);
  // Every split of a text longer than a word, at every alignment, gives the whole's value.
  const std::string text = "The quick brown fox jumps over the lazy dog, 0123456789 times.";
  for (std::size_t offset = 0; offset < 8; ++offset) {
    const std::string_view tail = std::string_view(text).substr(offset);
    for (std::size_t cut = 0; cut <= tail.size(); ++cut) {
      ASSERT_EQ(crc32c(tail.substr(cut), crc32c(tail.substr(0, cut))), crc32c(tail))
          << "offset " << offset << ", cut " << cut;
    }
  }
  std::string changed = text;
  changed[10] ^= 0x01;
  EXPECT_NE(crc32c(changed), crc32c(text));
}

// The value a check began from comes back from the check and its bytes, for any bytes and any
// start: what a reader uses to find the salt a file's records were checked under.
TEST(Checksum, Crc32cRunsBackToTheValueItBeganFrom) {
  const std::string text = "The quick brown fox jumps over the lazy dog, 0123456789 times.";
  for (const std::uint32_t start : {0u, 1u, 0xe3069283u, 0xffffffffu, 0x80000000u}) {
    for (std::size_t size = 0; size <= text.size(); ++size) {
      const std::string_view bytes = std::string_view(text).substr(0, size);
      ASSERT_EQ(crc32cBefore(bytes, crc32c(bytes, start)), start)
          << "start " << start << ", size " << size;
    }
  }
  const std::uint64_t salt = 0x0123456789abcdefULL;
  char key[8];
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(salt >> (8 * i));
  EXPECT_EQ(crc32cBefore("fieldsrecord", crc32cKeyed(salt, "fields", "record")),
            crc32c(std::string_view(key, sizeof key)));
}

}  // namespace
}  // namespace platform
