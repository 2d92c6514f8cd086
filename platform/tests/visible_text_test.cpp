#include "platform/visible_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
       "31m \xc2\x85 but \xc2\xa9 stays",
       LineBreaks::Escaped, "c1 \\xC2\\x9B31m \\xC2\\x85 but \xc2\xa9 stays"},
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
      // Bidirectional controls reorder what a terminal shows around them; their neighbours in
      // the code charts (U+2027, U+2070) stay.
      {"\xe2\x80\xae"
       "evil\xe2\x80\xac \xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad",
       LineBreaks::Escaped,
       "\\xE2\\x80\\xAEevil\\xE2\\x80\\xAC \\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAD"},
      {"\xe2\x81\xa6i\xe2\x81\xa7j\xe2\x81\xa8k\xe2\x81\xa9 \xe2\x80\x8e\xe2\x80\x8f \xd8\x9c",
       LineBreaks::Kept,
       "\\xE2\\x81\\xA6i\\xE2\\x81\\xA7j\\xE2\\x81\\xA8k\\xE2\\x81\\xA9 "
       "\\xE2\\x80\\x8E\\xE2\\x80\\x8F "
       "\\xD8\\x9C"},
      {"\xe2\x80\xa7 \xe2\x81\xb0 \xd8\x9b \xd7\x90", LineBreaks::Escaped,
       "\xe2\x80\xa7 \xe2\x81\xb0 \xd8\x9b \xd7\x90"},
      // Format characters that show nothing or a blank make two names look alike: U+2028,
      // U+2029, U+200B, U+FEFF, U+00AD, U+034F, U+115F, U+3164, U+FFF9, U+206A, tags.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xe2\x80\x8b"
       "d\xef\xbb\xbf"
       "e\xc2\xad"
       "f\xcd\x8f",
       LineBreaks::Kept,
       "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9c\\xE2\\x80\\x8Bd\\xEF\\xBB\\xBFe\\xC2\\xADf\\xCD\\x8F"},
      {"\xe1\x85\x9f"
       "g\xe3\x85\xa4"
       "h\xef\xbf\xb9"
       "i\xe2\x81\xaa"
       "j\xf3\xa0\x80\x81"
       "k\xf3\xa0\x81\xbf",
       LineBreaks::Escaped,
       "\\xE1\\x85\\x9Fg\\xE3\\x85\\xA4h\\xEF\\xBF\\xB9i\\xE2\\x81\\xAAj\\xF3\\xA0\\x80\\x81k"
       "\\xF3\\xA0\\x81\\xBF"},
      // The joiners and the variation selectors show nothing of their own either.
      {"\xe2\x80\x8c\xe2\x80\x8d\xef\xb8\x8f \xf3\xa0\x84\x80", LineBreaks::Escaped,
       "\\xE2\\x80\\x8C\\xE2\\x80\\x8D\\xEF\\xB8\\x8F \\xF3\\xA0\\x84\\x80"},
      // Blanks other than U+0020, and format characters of other scripts: U+00A0, U+2007,
      // U+202F, U+3000, U+1680, U+2800, U+0600, U+180B, U+110BD.
      {"a\xc2\xa0"
       "b\xe2\x80\x87"
       "c\xe2\x80\xaf"
       "d\xe3\x80\x80"
       "e\xe1\x9a\x80"
       "f\xe2\xa0\x80"
       "g\xd8\x80"
       "h\xe1\xa0\x8b"
       "i\xf0\x91\x82\xbd",
       LineBreaks::Escaped,
       "a\\xC2\\xA0b\\xE2\\x80\\x87c\\xE2\\x80\\xAFd\\xE3\\x80\\x80e\\xE1\\x9A\\x80f"
       "\\xE2\\xA0\\x80g\\xD8\\x80h\\xE1\\xA0\\x8Bi\\xF0\\x91\\x82\\xBD"},
      // Their neighbours in the code charts stay: U+2010, U+2070, U+2801, U+FE10, U+E1000.
      {"\xe2\x80\x90 \xe2\x81\xb0 \xe2\xa0\x81 \xef\xb8\x90 \xf3\xa1\x80\x80", LineBreaks::Escaped,
       "\xe2\x80\x90 \xe2\x81\xb0 \xe2\xa0\x81 \xef\xb8\x90 \xf3\xa1\x80\x80"},
      // A text never passes for an escape: a backslash before an "x" or at the end is one.
      {"\\x1B[2J is no ESC", LineBreaks::Escaped, "\\x5Cx1B[2J is no ESC"},
      {"C:\\", LineBreaks::Escaped, "C:\\x5C"},
      {"HKLM\\Software\\brellix \\\\ \\X", LineBreaks::Escaped, "HKLM\\Software\\brellix \\\\ \\X"},
      {"\\\\x", LineBreaks::Escaped, "\\\\x5Cx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escapeControlBytes(c.text, c.lineBreaks), c.shown);
  }
}

// "\xNN" as escapeControlBytes writes it, back to its byte: what a text shown by one program
// must be before another shows it again.
std::string unescaped(std::string_view shown) { return platform::unescapeControlBytes(shown); }

// What is shown stands for one text only: read back, every shown text is the text, whatever
// escapes the text imitates, and texts shown side by side or in pieces read back as a whole.
TEST(VisibleText, NoTextPassesForAnEscape) {
  const std::string texts[] = {
      "\\x1B",     "\x1b", "\\x5C",        "\\\\x41\\",       "a\\",    "\\",
      "\\\x1b\\x", "x41",  "\xe2\x80\xae", "\\xE2\\x80\\xAE", "\xff\\", "ok\\b",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(escapeControlBytes(text));
    EXPECT_EQ(unescaped(escapeControlBytes(text)), text);
    for (const std::string& next : texts) {
      EXPECT_EQ(unescaped(escapeControlBytes(text) + escapeControlBytes(next)), text + next)
          << escapeControlBytes(next);
    }
  }
}

// Pieces that each fit the columns a terminal has, cut between characters: a character past
// ASCII counts as two columns, so that none is wrapped.
TEST(VisibleText, ScreenPiecesFitTheirColumns) {
  struct Case {
    std::string shown;
    std::size_t columns;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", 10, {}},
      {"abcdef", 10, {"abcdef"}},
      {"abcdefghij", 10, {"abcdefghij"}},
      {"abcdefghijk", 10, {"abcdefghij", "k"}},
      {"ab\xc3\xa4\xe6\x97\xa5"
       "cde",
       4,
       {"ab\xc3\xa4",
        "\xe6\x97\xa5"
        "cd",
        "e"}},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 3, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}},
      // An escape is not cut: it reads as one character.
      {"ab\\x5Ccd", 4, {"ab", "\\x5C", "cd"}},
      {"a\\xZZ\\x1", 4, {"a\\xZ", "Z\\x1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(screenPieces(c.shown, c.columns), c.pieces);
  }
}

TEST(VisibleText, TheStartOfACharacterAtTheEndWaitsForTheRest) {
  struct Case {
    std::string text;
    std::size_t unfinished;
  };
  const Case cases[] = {
      {"", 0},         {"abc", 0},          {"a\xc3", 1},        {"a\xc3\xa4", 0},
      {"\xe2\x80", 2}, {"\xe2\x80\xae", 0}, {"\xf0\x9f\x98", 3}, {"\xf0\x9f\x98\x80", 0},
      {"\x80\x80", 0},  // continuation bytes with no start: nothing to wait for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escapeControlBytes(c.text));
    EXPECT_EQ(unfinishedUtf8(c.text), c.unfinished);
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

TEST(VisibleText, AShortenedTextEndsAtAWholeWordAndAWholeCharacter) {
  struct Case {
    std::string text;
    std::size_t maxBytes;
    std::string shortened;
  };
  const Case cases[] = {
      {"fits as it is", 13, "fits as it is"},
      {"one two three", 10, "one two..."},
      {"alpha beta gamma", 12, "alpha..."},
      {"need root or CAP_NET_RAW", 20, "need root or..."},
      {"blanks   before the cut", 12, "blanks..."},
      // One word longer than the room: cut between two characters, never inside one.
      {"Gr\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xa9\xc3\xa9", 8, "Gr\xc3\xbc..."},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 8, "\xe2\x82\xac..."},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 6, "..."},
      {"abc", 2, "ab"},
      {"\xc3\xa4\xc3\xa4", 3, "\xc3\xa4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " to " + std::to_string(c.maxBytes));
    EXPECT_EQ(shortenText(c.text, c.maxBytes), c.shortened);
  }
}

// Every cut of a text with words and characters of one to four bytes, at every length.
TEST(VisibleText, NoCutSplitsAWordOrACharacter) {
  const std::string text =
      "WSASocket: Gr\xc3\xbc\xc3\x9f\xc3\xa9 \xe2\x82\xac 12 \xf0\x9f\x98\x80\xf0\x9f\x98\x80 "
      "tail-word end";
  for (std::size_t maxBytes = 0; maxBytes <= text.size(); ++maxBytes) {
    SCOPED_TRACE(maxBytes);
    const std::string_view prefix = utf8Prefix(text, maxBytes);
    EXPECT_LE(prefix.size(), maxBytes);
    EXPECT_EQ(wellFormedUtf8(prefix), prefix);
    const std::string shortened = shortenText(text, maxBytes);
    EXPECT_LE(shortened.size(), maxBytes);
    EXPECT_EQ(wellFormedUtf8(shortened), shortened);
    if (maxBytes == text.size()) {
      EXPECT_EQ(shortened, text);
    } else if (maxBytes > 3 && shortened.ends_with("...")) {
      const std::string kept = shortened.substr(0, shortened.size() - 3);
      ASSERT_TRUE(text.starts_with(kept));
      // A whole first word is kept up to a blank; only one too long for the room is cut.
      if (kept.size() > 9) {
        EXPECT_EQ(text[kept.size()], ' ') << kept;
      }
    }
  }
  // Bytes that are no UTF-8 are characters of their own, so a cut still moves on.
  EXPECT_EQ(utf8Prefix("\xff\xfe\xc3", 2), "\xff\xfe");
  EXPECT_EQ(utf8Prefix("a\xe2\x82\xac", 3), "a");
}

}  // namespace
}  // namespace platform
