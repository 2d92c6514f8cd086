#include "configassistant/secret_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace {

using brellix::wizard::SecretText;

bool holds(const unsigned char* bytes, std::size_t size, std::string_view secret) {
  return std::search(bytes, bytes + size, secret.begin(), secret.end()) != bytes + size;
}

// A short secret lives inside the object itself; once destroyed, its bytes must not be there.
TEST(SecretText, DestroyedAndMovedFromTextsLeaveNoSecretBehind) {
  alignas(SecretText) unsigned char storage[sizeof(SecretText)];
  auto* text = new (storage) SecretText(QStringLiteral("pw-4711"));
  EXPECT_EQ(text->utf8(), "pw-4711");
  ASSERT_TRUE(holds(storage, sizeof storage, "pw-4711")) << "the text is kept in place";
  text->~SecretText();
  // Not a byte of it: emptying a string alone zeroes only its first character.
  EXPECT_FALSE(holds(storage, sizeof storage, "4711"));

  alignas(SecretText) unsigned char movedStorage[sizeof(SecretText)];
  auto* from = new (movedStorage) SecretText(QStringLiteral("pw-0815"));
  SecretText to(std::move(*from));
  EXPECT_EQ(to.utf8(), "pw-0815");
  EXPECT_TRUE(from->isEmpty());
  EXPECT_FALSE(holds(movedStorage, sizeof movedStorage, "0815"));
  from->~SecretText();
}

// A shorter text written over a longer one reuses its buffer: the rest of the old one is zeros.
TEST(SecretText, ReplacingOverwritesTheWholeOldBuffer) {
  const std::string longSecret(64, 's');
  SecretText text{std::string(longSecret)};
  const char* buffer = text.utf8().data();
  const std::size_t capacity = text.utf8().capacity();
  text = SecretText(QStringLiteral("x"));
  ASSERT_EQ(text.utf8().data(), buffer) << "the buffer was reused, so its tail is readable";
  for (std::size_t i = text.utf8().size() + 1; i < capacity; ++i) {
    ASSERT_EQ(buffer[i], '\0') << "byte " << i << " of the old text survived";
  }
  text.wipe();
  EXPECT_TRUE(text.isEmpty());
  EXPECT_EQ(std::count(buffer, buffer + capacity, '\0'), static_cast<std::ptrdiff_t>(capacity));
}

TEST(SecretText, ConvertsOnceFromAndToQString) {
  const QString typed = QString::fromUtf8(
      "Stra\xc3\x9f"
      "e-pw");
  const SecretText text(typed);
  EXPECT_EQ(text.utf8(),
            "Stra\xc3\x9f"
            "e-pw");
  EXPECT_EQ(text.toQString(), typed);
  EXPECT_EQ(typed, QString::fromUtf8("Stra\xc3\x9f"
                                     "e-pw"))
      << "the source is the caller's, left as it was";
}

}  // namespace
