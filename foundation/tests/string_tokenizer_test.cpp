/*
 * Checks how a text is cut into tokens at a delimiter, forwards or backwards, with escaped
 * delimiters and with repeated ones skipped or not. Callers loop on next() and read token() after
 * each success. The tests also fix what a false return means: the text is used up or, without
 * skipping, the token is empty.
 */
#include "foundation/string_tokenizer.h"

#include <gtest/gtest.h>

#include <vector>

namespace brellix {
namespace {

// Stops at the first false from next(), so without skipping it also stops at an empty token. The
// tokenizer is taken by reference and is left advanced.
std::vector<std::string> drain(StringTokenizer& tokenizer) {
  std::vector<std::string> tokens;
  while (tokenizer.next()) tokens.push_back(tokenizer.token());
  return tokens;
}

TEST(StringTokenizer, Table) {
  struct Case {
    const char* text;
    const char* delimiter;
    bool backwards;
    bool skipRepeated;
    std::vector<std::string> expected;
  };
  // Backwards reverses the order of the tokens, not their characters. An escaped delimiter stays
  // inside its token and loses the escape, so "a\\.b.c" gives "a.b" and "c" in either direction.
  const std::vector<Case> cases = {
      {"a.b..c", ".", false, true, {"a", "b", "c"}},
      {"a\\.b.c", ".", false, true, {"a.b", "c"}},
      {"1.3.6.1", ".", true, true, {"1", "6", "3", "1"}},
      {".a.", ".", false, true, {"a"}},
      {"", ".", false, true, {}},
      {"abc", ".", false, true, {"abc"}},
      {"a..b", ".", false, false, {"a"}},  // stops at the empty token
      {"a..b", ".", true, true, {"b", "a"}},
      {"..a.b..", ".", true, true, {"b", "a"}},
      {"a\\.b.c", ".", true, true, {"c", "a.b"}},
      {"x::y::::z", "::", false, true, {"x", "y", "z"}},
      {"x::y::::z", "::", true, true, {"z", "y", "x"}},
      {"\\.a.b\\.", ".", false, true, {"a", "b"}},  // escaped delimiters at both ends dropped
      {"a,b", "", false, true, {"a,b"}},            // no delimiter: one token
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.backwards ? " backwards" : " forwards"));
    StringTokenizer tokenizer(c.text, c.delimiter, c.backwards, '\\', c.skipRepeated);
    EXPECT_EQ(drain(tokenizer), c.expected);
  }
}

TEST(StringTokenizer, CountsCallsUntilUsedUp) {
  StringTokenizer tokenizer("a.b", ".");
  EXPECT_TRUE(tokenizer.next());
  EXPECT_TRUE(tokenizer.next());
  EXPECT_EQ(tokenizer.token(), "b");
  EXPECT_FALSE(tokenizer.next());
  EXPECT_FALSE(tokenizer.next());
  // Calls after the end are not counted: four calls were made, two found a token.
  EXPECT_EQ(tokenizer.count(), 2);

  // Without skipping, an empty token ends a loop but not the text.
  StringTokenizer gaps("a..b", ".", false, '\\', false);
  EXPECT_TRUE(gaps.next());
  EXPECT_FALSE(gaps.next());
  EXPECT_EQ(gaps.token(), "");
  EXPECT_TRUE(gaps.next());
  EXPECT_EQ(gaps.token(), "b");
  EXPECT_FALSE(gaps.next());
  // The empty token counts too, although next() returned false for it.
  EXPECT_EQ(gaps.count(), 3);
}

}  // namespace
}  // namespace brellix
