/*
 * Checks the helpers that protect, decrypt and wipe strings, together with base64 and SHA-256. A
 * blob from protectString is read back through decryptData, decryptDataToString and unprotectData,
 * which must agree on success and must all give an empty text on failure. The wipe test looks at
 * the raw buffer of a DecryptedString, because its length alone would not show leftover
 * characters.
 */
#include "agentconfig/protected_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.h"
#include "testsupport/temp_dir.h"

namespace brellix {
namespace {

// Each test protects with keys of its own CORVANE_ROOT.
class ProtectedStrings : public ::testing::Test {
 protected:
  // root_ is constructed before this body and destroyed after the destructor's body, so both
  // resets run while the temporary root exists.
  ProtectedStrings() { paths::resetCorvaneRoot(); }
  ~ProtectedStrings() override { paths::resetCorvaneRoot(); }
  testsupport::TempRoot root_;
};

TEST_F(ProtectedStrings, ProtectedTextReadsBackForTheSameUser) {
  std::vector<std::uint8_t> blob;
  std::string why;
  ASSERT_EQ(protectString("p@ss word", blob, &why), 0u) << why;

  DecryptedString plain = decryptData(blob.data(), blob.size());
  EXPECT_TRUE(plain.ok) << plain.errorText;
  EXPECT_EQ(plain.getText(), "p@ss word");
  EXPECT_EQ(decryptDataToString(blob.data(), blob.size()), "p@ss word");

  // Eight bytes hold seven characters and the terminator, so the nine characters of "p@ss word"
  // are cut to "p@ss wo". A cut text still returns 0.
  char small[8];
  EXPECT_EQ(unprotectData(blob.data(), blob.size(), small, sizeof small), 0u);
  EXPECT_STREQ(small, "p@ss wo");
}

TEST_F(ProtectedStrings, DamagedBlobGivesAnEmptyTextAndAnError) {
  std::vector<std::uint8_t> blob;
  ASSERT_EQ(protectString("secret", blob), 0u);
  blob[blob.size() / 2] ^= 0x40;
  DecryptedString plain = decryptData(blob.data(), blob.size());
  EXPECT_FALSE(plain.ok);
  EXPECT_NE(plain.error, 0u);
  EXPECT_FALSE(plain.errorText.empty());
  EXPECT_TRUE(plain.text.empty());
  EXPECT_EQ(decryptDataToString(blob.data(), blob.size()), "");
  // The buffer starts with other text, so finding it empty proves that a failed call writes the
  // terminator itself.
  char out[16] = "untouched";
  std::string why;
  EXPECT_NE(unprotectData(blob.data(), blob.size(), out, sizeof out, &why), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(why.empty());
}

// Emptying or replacing a record keeps the string's buffer, so what it held must be gone from
// that buffer, not just cut off by a shorter length.
TEST_F(ProtectedStrings, ReplacedOrWipedTextLeavesNoCopyInItsBuffer) {
  // "horse" starts at offset 8, beyond what writing "short" and its terminator would cover. A
  // plain assignment would therefore leave it in the buffer, and the search below would find it.
  const std::string secret = "correct horse battery staple";
  struct Case {
    const char* name;
    void (*drop)(DecryptedString&);
  } cases[] = {
      {"wipe", [](DecryptedString& s) { s.wipe(); }},
      {"assign empty", [](DecryptedString& s) { s = DecryptedString(); }},
      {"assign shorter", [](DecryptedString& s) {
         DecryptedString other;
         other.text = "short";
         s = other;
       }},
  };
  for (const Case& c : cases) {
    DecryptedString held;
    held.text = secret;
    held.ok = true;
    // The pointer may be read after the drop only if the string still uses the same buffer. That
    // is why the address is asserted before the contents are searched.
    const char* buffer = held.text.data();
    c.drop(held);
    ASSERT_EQ(held.text.data(), buffer) << c.name;  // the buffer was reused, so it can be read
    EXPECT_EQ(std::string_view(buffer, secret.size()).find("horse"), std::string_view::npos)
        << c.name;
  }
  // The loop looks only at the bytes, so the visible result of wipe() is checked here: ok is false
  // and the text is empty.
  DecryptedString held;
  held.text = secret;
  held.ok = true;
  held.wipe();
  EXPECT_FALSE(held.ok);
  EXPECT_TRUE(held.text.empty());
}

TEST_F(ProtectedStrings, Base64LinesBreakEvery76Characters) {
  EXPECT_EQ(base64EncodeLines("abc"), "YWJj");
  EXPECT_EQ(base64EncodeLines(""), "");
  EXPECT_EQ(base64EncodeLines("ab"), "YWI=");
  const std::string encoded58 = base64EncodeLines(std::string(58, 'x'));
  // 58 bytes make 20 groups of four characters, 80 in all: a full line of 76, the two-character
  // break and a remainder of 4.
  ASSERT_EQ(encoded58.size(), 76u + 2u + 4u);
  EXPECT_EQ(encoded58.substr(76, 2), "\r\n");
  // Long texts are encoded whole: every line but the last holds 76 characters.
  const std::string long300(300, 'y');
  // 300 bytes encode to 400 characters, which is five full lines and a last one of 20 without a
  // break after it. The loop therefore runs five times, and the remainder is added after it.
  const std::string encoded = base64EncodeLines(long300);
  std::string joined;
  std::size_t start = 0;
  for (std::size_t pos; (pos = encoded.find("\r\n", start)) != std::string::npos; start = pos + 2) {
    EXPECT_EQ(pos - start, 76u);
    joined += encoded.substr(start, pos - start);
  }
  joined += encoded.substr(start);
  EXPECT_EQ(base64Decode(joined), long300);
  // Decoding the text with its line breaks must give the same result as decoding the joined lines,
  // so base64Decode has to skip the breaks.
  EXPECT_EQ(base64Decode(encoded), long300);
}

TEST_F(ProtectedStrings, DigestsAndDecoding) {
  EXPECT_EQ(base64Decode("YWJj"), "abc");
  EXPECT_EQ(base64Decode(""), "");
  const std::string empty = sha256OfString("");
  ASSERT_EQ(empty.size(), 32u);
  // Plain char may be signed, and 0xE3 would then compare as -29, hence the cast. The vector below
  // holds unsigned bytes and needs none.
  EXPECT_EQ(static_cast<unsigned char>(empty[0]), 0xE3);
  EXPECT_EQ(static_cast<unsigned char>(empty[31]), 0x55);
  const std::vector<std::uint8_t> abc = sha256Digest({'a', 'b', 'c'});
  ASSERT_EQ(abc.size(), 32u);
  EXPECT_EQ(abc[0], 0xBA);
  EXPECT_EQ(abc[31], 0xAD);
}

}  // namespace
}  // namespace brellix
