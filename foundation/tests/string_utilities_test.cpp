/*
 * Exercises the second set of text helpers: number parsing and tests, replacement, splitting,
 * bounded copies, wiping of secrets, duration texts and UUIDs. Parsing is lenient and yields 0
 * when no number is found, whereas the number tests demand that the whole text fits. The duration
 * and replacement tables spell out the exact wording and edge cases that callers see.
 */
#include "foundation/string_utilities.h"

#include <gtest/gtest.h>

#include <set>

namespace brellix {
namespace {

TEST(NumberConversions, ReadTheLeadingNumber) {
  EXPECT_EQ(stringToLong("123abc"), 123);
  EXPECT_EQ(stringToLong("abc"), 0);
  EXPECT_EQ(stringToLong(""), 0);
  // Values out of range are clamped to the 32-bit limits instead of wrapping, on both sides.
  EXPECT_EQ(stringToLong("99999999999"), 2147483647);
  EXPECT_EQ(stringToLong("-99999999999"), -2147483647 - 1);
  EXPECT_EQ(wstringToLong(L" -45x"), -45);
  EXPECT_EQ(wstringToInt(L"77 88"), 77);
  EXPECT_EQ(wstringToInt(L"x"), 0);
  EXPECT_EQ(stringToInt64("-9000000000"), -9000000000LL);
  EXPECT_EQ(stringToInt64("junk"), 0);
  EXPECT_EQ(stringToUInt("4294967295"), 4294967295u);
  EXPECT_EQ(stringToUInt("12.5"), 12u);
  EXPECT_EQ(stringToUInt(""), 0u);
  EXPECT_EQ(stringToUInt64("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(int64ToString(-9000000000LL), "-9000000000");
  EXPECT_EQ(numberToString(4294967295u), "4294967295");
}

TEST(NumberTests, Table) {
  // isNumber() wants digits and nothing else, so it refuses the minus sign that isInteger()
  // accepts below.
  EXPECT_TRUE(isNumber(L"0123456789"));
  EXPECT_FALSE(isNumber(L""));
  EXPECT_FALSE(isNumber(L"12a"));
  EXPECT_FALSE(isNumber(L"-1"));

  struct Case {
    const char* text;
    bool integer;
    bool floating;
  };
  const std::vector<Case> cases = {
      {"-12", true, true},  {"12a", false, false},     {"-", false, false},    {"", false, false},
      {"1.5", false, true}, {" 1.5", false, false},    {"1.5x", false, false}, {"8", true, true},
      {"0.5", false, true}, {"1.3.6.1", false, false}, {"--1", false, false},  {"1e3", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isInteger(c.text), c.integer);
    EXPECT_EQ(isConvertibleToFloat(c.text), c.floating);
  }
}

TEST(ReplaceAll, ContinuesAfterEachReplacement) {
  struct Case {
    std::string text, search, replacement, expected;
  };
  // An empty search text leaves the input alone; it would otherwise match at every position.
  const std::vector<Case> cases = {
      {"a.b.c", ".", "..", "a..b..c"},  // would loop forever if it rescanned the insert
      {"aaa", "a", "", ""},
      {"$host$ and $host$", "$host$", "srv", "srv and srv"},
      {"abc", "", "x", "abc"},
      {"abc", "z", "x", "abc"},
  };
  // The case is copied because replaceAll() edits the string in place.
  for (Case c : cases) {
    SCOPED_TRACE(c.text + " / " + c.search);
    replaceAll(c.text, c.search, c.replacement);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(TextHelpers, SubstringRunsTokensAndCopies) {
  EXPECT_EQ(substringAfterLast("1.3.6.1.2.1.1", "."), "1");
  // Without a separator the result is empty, which looks the same as text that ends in one.
  EXPECT_EQ(substringAfterLast("abc", "."), "");
  EXPECT_EQ(substringAfterLast("abc.", "."), "");
  EXPECT_EQ(substringAfterLast("abc", ""), "");

  using Runs = std::vector<std::string>;
  // A run that reaches the end of the text, "3790" here, is kept as well.
  EXPECT_EQ(extractCharacterRuns("Version 5.2 build 3790", "0123456789."), (Runs{"5.2", "3790"}));
  EXPECT_EQ(extractCharacterRuns("12 apples", "0123456789"), (Runs{"12"}));
  EXPECT_EQ(extractCharacterRuns("no digits", "0123456789"), Runs{});

  EXPECT_EQ(tokenize("", "."), Runs{});
  EXPECT_EQ(tokenize("1.3.6.1", "."), (Runs{"1", "3", "6", "1"}));
  EXPECT_EQ(tokenize("1.3.6.1", ".", true), (Runs{"1", "6", "3", "1"}));
  // Repeated delimiters give no empty tokens.
  EXPECT_EQ(tokenize("Linux  host   3.2.0", " "), (Runs{"Linux", "host", "3.2.0"}));

  const std::string longText(300, 'x');
  // The buffer is one byte larger than the limit of 255, since the terminator is written after the
  // copied bytes. The "#" filling makes sure a terminator found there was put there by the call.
  std::vector<char> buffer(256, '#');
  copyBounded(longText, buffer.data(), 255);
  EXPECT_EQ(std::string(buffer.data()), std::string(255, 'x'));
  copyBounded("short", buffer.data(), 255);
  EXPECT_STREQ(buffer.data(), "short");
  // A cut never splits a character: "\xe2\x82\xac" is one (the euro sign).
  copyBounded("ab\xe2\x82\xac", buffer.data(), 4);
  // The text has 5 bytes. Cutting at 4 would keep two of the euro sign's three, so the whole sign
  // is left out.
  EXPECT_STREQ(buffer.data(), "ab");

  std::string text = "anything";
  // Whatever the string held is replaced by a single backslash.
  backslashText(text);
  EXPECT_EQ(text, "\\");
}

TEST(WipeString, BlanksTheStorageThenEmpties) {
  std::string secret = "a password longer than the small-string buffer";
  const char* storage = secret.data();
  const std::size_t size = secret.size();
  wipeString(secret);
  EXPECT_TRUE(secret.empty());
  // The loop reads through the old pointer, so the test must end here if the string no longer uses
  // that buffer.
  ASSERT_EQ(secret.data(), storage);
  // clear() writes the terminator over the first character; the rest must be blanks.
  for (std::size_t i = 1; i < size; ++i) EXPECT_EQ(storage[i], ' ') << i;

  std::wstring wide = L"a wide password longer than the small-string buffer";
  const wchar_t* wideStorage = wide.data();
  const std::size_t wideSize = wide.size();
  wipeString(wide);
  EXPECT_TRUE(wide.empty());
  for (std::size_t i = 1; i < wideSize; ++i) EXPECT_EQ(wideStorage[i], L' ') << i;

  std::string empty;
  // An empty string has nothing to blank and must pass through unharmed.
  wipeString(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(SecondsToDurationText, Table) {
  struct Case {
    int seconds;
    int smallestUnit;
    const char* expected;
  };
  // Units equal to zero are left out and "and" joins the last two: 3661 is 3600 + 60 + 1. A year
  // counts as 365 days, 31536000 seconds. Whatever lies below the smallest unit is cut off, not
  // rounded, so 59 seconds in minutes gives no text at all.
  const std::vector<Case> cases = {
      {0, kDurationSeconds, "0 seconds"},
      {1, kDurationSeconds, "1 second"},
      {120, kDurationSeconds, "2 minutes"},
      {3601, kDurationSeconds, "1 hour and 1 second"},
      {3661, kDurationSeconds, "1 hour, 1 minute and 1 second"},
      {7322, kDurationSeconds, "2 hours, 2 minutes and 2 seconds"},
      {86400, kDurationSeconds, "1 day"},
      {90061, kDurationSeconds, "1 day, 1 hour, 1 minute and 1 second"},
      {31536000, kDurationSeconds, "1 year"},
      {2 * 31536000 + 2 * 86400, kDurationSeconds, "2 years and 2 days"},
      {3600, kDurationHours, "1 hour"},
      {3661, kDurationMinutes, "1 hour and 1 minute"},
      {59, kDurationMinutes, ""},
      {-5, kDurationSeconds, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(secondsToDurationText(c.seconds, c.smallestUnit), c.expected);
  }
}

TEST(Uuid, RandomVersionFourInCanonicalText) {
  const boost::uuids::uuid id = generateUuid();
  EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_EQ(id.variant(), boost::uuids::uuid::variant_rfc_4122);
  // Both generators have the same signature, so one loop holds them to the same format.
  for (auto generate : {&generateUuidString, &generateLocalUuidString}) {
    SCOPED_TRACE(generate == &generateUuidString ? "kernel" : "per thread");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
      const std::string text = generate();
      ASSERT_EQ(text.size(), 36u);
      for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[pos], '-') << text;
      // In the form 8-4-4-4-12 the version digit is at index 14. Index 19 carries the variant,
      // whose top bits 10 allow only 8, 9, a or b.
      EXPECT_EQ(text[14], '4') << text;
      EXPECT_TRUE(std::string("89ab").find(text[19]) != std::string::npos) << text;
      EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
      seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
  }
}

}  // namespace
}  // namespace brellix
