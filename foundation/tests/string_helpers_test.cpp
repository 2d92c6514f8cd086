/*
 * Exercises the basic text helpers: wildcard matching, case and number conversion, UTF-8 to wide
 * conversion, dates, random strings, host names and clearing of secrets. The tests are independent
 * of each other, and many run a table of inputs with their expected results. Much of what they pin
 * down is behaviour on odd input, such as empty text, malformed bytes, impossible dates and
 * repeated keys. Callers may depend on those results, so a changed expectation here means a
 * changed contract.
 */
#include "foundation/string_helpers.h"

#include <gtest/gtest.h>

#include <set>

namespace brellix {
namespace {

TEST(WildcardMatch, Table) {
  struct Case {
    const char* text;
    const char* pattern;
    bool expected;
  };
  // In "a*b?" against "abcbd" the star first stops before the "b" at index 1, "?" takes "c" and
  // "bd" is left over. The star then grows to "bc", "b" matches at index 3 and "?" takes "d". The
  // last row has many stars and no possible match, which would take a naive recursive matcher very
  // long.
  const std::vector<Case> cases = {
      {"service.exe", "*.exe", true},
      {"service.exe", "service?exe", false},  // "?" never matches "."
      {"service.exe", "SERVICE.EXE", false},  // the pattern is not lowered
      {"Service.EXE", "service.exe", true},   // the text is
      {"", "*", true},
      {"", "?", false},
      {"", "", true},
      {"a", "", false},
      {"anything at all", "*", true},
      {"abc", "a?c", true},
      {"abc", "a*", true},
      {"abc", "*c", true},
      {"abc", "*b", false},  // the whole text must be consumed
      {"abc", "ab", false},
      {"abcbd", "a*b?", true},  // backtracks past the first "b"
      {"mississippi", "*sip*", true},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*x*", false},
      {"a.b", "a*b", true},  // "*" runs across dots
      {"svchost.exe", "svc*.exe", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(wildcardMatch(c.text, c.pattern), c.expected);
    // The wide overload has to agree with the narrow one on the whole table, including lowering
    // the text but not the pattern.
    EXPECT_EQ(wildcardMatch(toWide(c.text), toWide(c.pattern)), c.expected);
  }
}

TEST(CaseHelpers, TouchOnlyAsciiLetters) {
  // The last two bytes are one UTF-8 letter, a capital A with umlaut. Changing either byte alone
  // would turn it into another character or into invalid text.
  std::string text = "Hello, World 42 \xc3\x84";
  toUpperInPlace(text);
  EXPECT_EQ(text, "HELLO, WORLD 42 \xc3\x84");
  toLowerInPlace(text);
  EXPECT_EQ(text, "hello, world 42 \xc3\x84");
  EXPECT_EQ(toLowerCopy(std::string("MiXeD")), "mixed");
  EXPECT_EQ(toUpperCopy("MiXeD"), "MIXED");
  EXPECT_EQ(toLowerCopy(std::wstring(L"MiXeD \u00c4")), L"mixed \u00c4");
}

TEST(NumberTexts, ConvertBothWays) {
  struct Case {
    const char* text;
    int expected;
  };
  // Leading blanks and a sign are accepted, and reading stops at the first character that does not
  // fit: "  8x" gives 8 and "3.9" gives 3. Text without a number gives 0, so a caller cannot tell
  // "abc" from "0".
  const std::vector<Case> cases = {{"42", 42}, {"-17", -17}, {"  8x", 8}, {"abc", 0},  {"", 0},
                                   {"+5", 5},  {"3.9", 3},   {"-", 0},    {"0021", 21}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stringToInt(c.text), c.expected);
  }
  EXPECT_EQ(uintToString(4294967295u), "4294967295");
  // The smallest int is written as a subtraction because 2147483648 does not fit in an int
  // literal.
  EXPECT_EQ(intToString(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(intToWideString(-12), L"-12");
}

TEST(WideConversion, RoundTripsAndReplacesWhatHasNoForm) {
  const std::string text = "plain \xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80";  // a-umlaut, euro, emoji
  const std::wstring wide = toWide(text);
  EXPECT_EQ(wide, L"plain \u00e4\u20ac\U0001F600");
  EXPECT_EQ(toNarrow(wide), text);
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(toWide("a\xff"
                   "b"),
            L"a\ufffd"
            L"b");                           // a byte that starts nothing
  EXPECT_EQ(toWide("a\xc3"), L"a\ufffd");    // a sequence cut short
  // The two bytes together give a single replacement character, not one each.
  EXPECT_EQ(toWide("\xc0\xaf"), L"\ufffd");  // an overlong form
  // A lone surrogate, and the value one past the last code point 0x10FFFF, have no UTF-8 form and
  // become "?". The second value needs a 32-bit wchar_t, as on Linux.
  EXPECT_EQ(toNarrow(std::wstring(1, static_cast<wchar_t>(0xD800))), "?");
  EXPECT_EQ(toNarrow(std::wstring(1, static_cast<wchar_t>(0x110000))), "?");
  EXPECT_EQ(toWide(""), L"");
}

TEST(ValueOrDefault, EmptyTakesTheDefault) {
  EXPECT_EQ(valueOrDefault("", "d"), "d");
  EXPECT_EQ(valueOrDefault("v", "d"), "v");
}

TEST(ParseDateYmd, ReadsEightCharactersOnly) {
  DateYmd date;
  ASSERT_TRUE(parseDateYmd("20140321", date));
  EXPECT_EQ(date.year, 2014);
  EXPECT_EQ(date.month, 3);
  EXPECT_EQ(date.day, 21);
  // Recognisable start values show that a refused text, whether one character short or one too
  // long, leaves the output as it was.
  DateYmd untouched{1, 2, 3};
  EXPECT_FALSE(parseDateYmd("2014032", untouched));
  EXPECT_FALSE(parseDateYmd("201403210", untouched));
  EXPECT_EQ(untouched.year, 1);
  EXPECT_EQ(untouched.month, 2);
  EXPECT_EQ(untouched.day, 3);
}

TEST(GetRandomString, DrawsOnlyAllowedCharacters) {
  EXPECT_EQ(getRandomString(0, false), "");
  // A negative length gives empty text. It keeps its sign when taken as 16 bits; otherwise -3
  // would ask for 65533 characters.
  EXPECT_EQ(getRandomString(-3, true), "");
  EXPECT_EQ(getRandomString(65536 + 2, false).size(), 2u);  // taken as 16 bits
  std::set<char> seen;
  for (int round = 0; round < 50; ++round) {
    const std::string plain = getRandomString(12, false);
    ASSERT_EQ(plain.size(), 12u);
    for (char c : plain) {
      // The cast is required: isalnum() is undefined for a negative char.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << plain;
      seen.insert(c);
    }
    const std::string special = getRandomString(40, true);
    ASSERT_EQ(special.size(), 40u);
    for (char c : special) {
      // Special strings stay within printable ASCII without the blank, 33 to 126, and leave out
      // the six characters listed below.
      EXPECT_GE(c, 33) << special;
      EXPECT_LE(c, 126) << special;
      EXPECT_EQ(std::string("',<>\\`").find(c), std::string::npos) << special;
    }
  }
  EXPECT_GT(seen.size(), 40u);  // 600 draws from 62 characters cover most of them
  EXPECT_NE(getRandomString(16, false), getRandomString(16, false));
}

TEST(HostName, IsLowerCaseAndShortFormHasNoDomain) {
  const std::string shortName = getHostName(false);
  const std::string fullName = getHostName(true);
  ASSERT_FALSE(shortName.empty());
  EXPECT_EQ(shortName.find('.'), std::string::npos);
  EXPECT_EQ(toLowerCopy(shortName), shortName);
  EXPECT_EQ(toLowerCopy(fullName), fullName);
  // The full name must begin with the short one. Where no domain is known the two may be equal,
  // and this still holds.
  EXPECT_EQ(fullName.rfind(shortName, 0), 0u) << fullName;
  EXPECT_EQ(getLocalHostName(true), fullName);
}

TEST(SecureClear, ZeroesTheStorageBeforeEmptying) {
  // The text must be long enough to live on the heap; a short one would sit inside the string
  // object itself.
  std::string secret = "a secret longer than the small-string buffer";
  const char* storage = secret.data();
  const std::size_t size = secret.size();
  secureClear(secret);
  EXPECT_TRUE(secret.empty());
  // This has to be an ASSERT: if the buffer had been given up, the loop below would read freed
  // memory.
  ASSERT_EQ(secret.data(), storage);  // clear keeps the buffer, so its old bytes can be read
  for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(storage[i], '\0') << i;

  std::wstring wide = L"wide secret longer than the small-string buffer";
  const wchar_t* wideStorage = wide.data();
  const std::size_t wideSize = wide.size();
  secureClear(wide);
  EXPECT_TRUE(wide.empty());
  for (std::size_t i = 0; i < wideSize; ++i) EXPECT_EQ(wideStorage[i], L'\0') << i;
}

TEST(LeftOfLast, CutsAtTheLastSeparator) {
  EXPECT_EQ(leftOfLast("a\\b\\c", "\\"), "a\\b");
  // Without a separator the whole text comes back, not an empty one.
  EXPECT_EQ(leftOfLast("abc", "\\"), "abc");
  EXPECT_EQ(leftOfLast("host,1433", ","), "host");
  EXPECT_EQ(leftOfLast("aXbxc", "x"), "aXb");  // case-sensitive
}

TEST(FormatDateTime, Table) {
  struct Case {
    const char* pattern;
    int values[6];
    const char* expected;
  };
  // The pattern is split at blanks into a date part and a time part; without a blank the result is
  // empty, and a third part is ignored. Each part is checked alone, so 30 February leaves "
  // 09:05:00" and hour 24 leaves "2014-02-28 ". "hh" counts to 12 only beside an AP or ap marker:
  // 21 becomes "09" with PM and 0 becomes "12" with am, but midnight without a marker stays "00".
  const std::vector<Case> cases = {
      {"yyyy-MM-dd HH:mm:ss", {2014, 3, 21, 9, 5, 0}, "2014-03-21 09:05:00"},
      {"yyyyMMdd", {2014, 3, 21, 9, 5, 0}, ""},  // no blank
      {"d.M.yy h:m:s", {2014, 3, 1, 9, 5, 7}, "1.3.14 9:5:7"},
      {"ddd,dd-MMM-yyyy hh:mm_AP", {2014, 3, 21, 21, 5, 0}, "Fri,21-Mar-2014 09:05_PM"},
      {"dddd/MMMM hh:mm:ss.zzz", {2000, 1, 1, 0, 0, 0}, "Saturday/January 00:00:00.000"},
      {"ddd hh:mm_ap", {2014, 3, 23, 0, 30, 0}, "Sun 12:30_am"},
      {"yyyy-MM-dd'T' HH'h'mm", {2014, 3, 21, 9, 5, 0}, "2014-03-21T 09h05"},
      {"yyyy-MM-dd HH:mm:ss", {2014, 2, 30, 9, 5, 0}, " 09:05:00"},     // no such date
      {"yyyy-MM-dd HH:mm:ss", {2014, 2, 28, 24, 0, 0}, "2014-02-28 "},  // no such time
      {"yyyy-MM-dd HH:mm:ss", {2016, 2, 29, 12, 0, 0}, "2016-02-29 12:00:00"},
      {"MM/dd/yyyy HH:mm:ss extra", {2014, 3, 21, 9, 5, 0}, "03/21/2014 09:05:00"},
      {"yyyy-MM-dd  HH", {2014, 3, 21, 9, 5, 0}, "2014-03-21 "},  // the empty second part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(formatDateTime(c.pattern, c.values[0], c.values[1], c.values[2], c.values[3],
                             c.values[4], c.values[5]),
              c.expected);
  }
}

TEST(SplitConnectionString, KeepsOnlyClearPairs) {
  using Map = std::map<std::string, std::string>;
  // A piece must hold exactly one separator: "C" has none and "D=4=5" has two, so both are
  // dropped. Keys are lowered.
  EXPECT_EQ(splitConnectionString("A=1;B=2;C;D=4=5", ";", "="), (Map{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(splitConnectionString("Driver=x;Server=h;", ";", "="),
            (Map{{"driver", "x"}, {"server", "h"}}));
  // Keys that differ only in case are the same key and the later value wins. An empty value is
  // kept.
  EXPECT_EQ(splitConnectionString("uid=a;UID=b;pwd=", ";", "="), (Map{{"uid", "b"}, {"pwd", ""}}));
  EXPECT_EQ(splitConnectionString("", ";", "="), Map{});
}

}  // namespace
}  // namespace brellix
