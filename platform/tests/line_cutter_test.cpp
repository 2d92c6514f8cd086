#include "platform/line_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// The same text in pieces of every size gives the same lines as the text whole.
TEST(LineCutter, CutsEachLineAfterItsBytesBetweenCharactersAndSaysWhatWentMissing) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"short\nlines\n", "short\nlines\n"},
      {"exactly8\n", "exactly8\n"},
      {"nine bytes\n", "nine byt [... 2 more bytes of this line not shown]\n"},
      {"0123456789abcdef\nok\n", "01234567 [... 8 more bytes of this line not shown]\nok\n"},
      // A line the text ends without its line feed keeps its note, and gets no line feed.
      {"0123456789", "01234567 [... 2 more bytes of this line not shown]"},
      // A cut never splits a character: one that would pass the bound goes whole to the note.
      {"1234567\xe2\x82\xac\n", "1234567 [... 3 more bytes of this line not shown]\n"},
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\n",
       "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4 [... 2 more bytes of this line not shown]\n"},
      {"\n\n\n", "\n\n\n"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece = 1; piece <= c.text.size(); ++piece) {
      SCOPED_TRACE(c.text + " in pieces of " + std::to_string(piece));
      LineCutter cutter(8);
      std::string shown;
      std::size_t at = 0;
      while (at < c.text.size()) {
        // Pieces of whole characters, as the cutter takes them.
        std::size_t end = std::min(c.text.size(), at + piece);
        while (end < c.text.size() && (static_cast<unsigned char>(c.text[end]) & 0xC0) == 0x80) {
          ++end;
        }
        shown += cutter.add(std::string_view(c.text).substr(at, end - at));
        at = end;
      }
      shown += cutter.finish();
      EXPECT_EQ(shown, c.shown);
      EXPECT_EQ(cutter.hasCut(), c.shown != c.text);
    }
    EXPECT_EQ(cutLines(c.text, 8), c.shown);
  }
}

}  // namespace
}  // namespace platform
