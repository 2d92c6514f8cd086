#include "platform/visible_text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(VisibleText, ControlCharactersBecomeEscapesAndTextStays) {
  struct Case {
    std::string text;
    LineBreaks lineBreaks;
    std::string shown;
  };
  const Case cases[] = {
      {"plain \xc3\xa4 text\twith tab", LineBreaks::Escaped, "plain \xc3\xa4 text\twith tab"},
      {std::string("nul\0bell\a", 9), LineBreaks::Escaped, "nul\\x00bell\\x07"},
      {"\x1b]0;title\x07\x1b[2J", LineBreaks::Escaped, "\\x1B]0;title\\x07\\x1B[2J"},
      {"del\x7f", LineBreaks::Escaped, "del\\x7F"},
      {"c1 \xc2\x9b"
       "31m \xc2\x85 but \xc2\xa0 stays",
       LineBreaks::Escaped, "c1 \\xC2\\x9B31m \\xC2\\x85 but \xc2\xa0 stays"},
      {"two\r\nlines\n", LineBreaks::Escaped, "two\\x0D\\x0Alines\\x0A"},
      {"two\r\nlines\n", LineBreaks::Kept, "two\\x0D\nlines\n"},
      // Not UTF-8: raw 8-bit C1 bytes (CSI, OSC) that some terminals obey, stray and cut bytes.
      {"\x9b"
       "2J \x9d"
       "0;t\x07",
       LineBreaks::Escaped, "\\x9B2J \\x9D0;t\\x07"},
      {"\xff\xc2", LineBreaks::Escaped, "\\xFF\\xC2"},
      {"\xe2\x82 \xc0\xaf \xed\xa0\x80", LineBreaks::Escaped,
       "\\xE2\\x82 \\xC0\\xAF \\xED\\xA0\\x80"},
      {"\xf4\x90\x80\x80 but \xf0\x9f\x98\x80 \xe2\x82\xac stay", LineBreaks::Escaped,
       "\\xF4\\x90\\x80\\x80 but \xf0\x9f\x98\x80 \xe2\x82\xac stay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escapeControlBytes(c.text, c.lineBreaks), c.shown);
  }
}

TEST(VisibleText, EveryByteOutsideWellFormedUtf8BecomesOneReplacementCharacter) {
  const std::string kReplacement = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string wellFormed;
  };
  const Case cases[] = {
      {"ok \xc3\xa4 \xf0\x9f\x98\x80", "ok \xc3\xa4 \xf0\x9f\x98\x80"},
      {"lone \xff", "lone " + kReplacement},
      {"\xc3\x28", kReplacement + "("},
      {"\xed\xa0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
      {"\xc0\xaf", kReplacement + kReplacement},                     // overlong "/"
      {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"cut \xe2\x82", "cut " + kReplacement + kReplacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wellFormed);
    EXPECT_EQ(wellFormedUtf8(c.text), c.wellFormed);
  }
}

}  // namespace
}  // namespace platform
