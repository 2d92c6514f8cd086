#include "platform/terminal_excerpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/visible_text.h"

namespace platform {
namespace {

// A piece of a text: bytes, or a hole of zeros the text does not hold.
struct Piece {
  std::string bytes;
  std::uint64_t hole = 0;
};

std::string show(TerminalExcerpt& excerpt, const std::vector<Piece>& pieces) {
  std::string shown;
  for (const Piece& piece : pieces) {
    shown += piece.hole > 0 ? excerpt.addHole(piece.hole) : excerpt.add(piece.bytes);
  }
  return shown + excerpt.finish();
}

TEST(TerminalExcerpt, EscapesCutsAndSaysRunsAndHolesInALineOfTheirOwn) {
  const TerminalExcerpt::Limits limits{.lineBytes = 24, .runBytes = 4, .shownBytes = 1 << 20};
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::string shown;
    bool hasLeftOut;
  };
  const std::vector<Case> cases = {
      {"plain text", {{"one\ntwo\n"}}, "one\ntwo\n", false},
      {"controls and bidirectional ones",
       {{"a\x1b[2J\xe2\x80\xae"
         "b\n"}},
       "a\\x1B[2J\\xE2\\x80\\xAEb\n",
       false},
      // A character split between two pieces is shown whole, one cut off at the end escaped.
      {"a character in two pieces", {{"x\xe2\x80"}, {"\xae\xc3"}}, "x\\xE2\\x80\\xAE\\xC3", false},
      {"a run as long as shown", {{"aaaa\n"}}, "aaaa\n", false},
      {"a longer run in a line",
       {{"ab"}, {"ccccc"}, {"ccccc"}, {"d\n"}},
       "ab\n[10 bytes of \"c\" not shown]\nd\n",
       true},
      {"a run of line feeds", {{"x\n\n\n\n\n\ny"}}, "x\n[6 bytes of \"\\x0A\" not shown]\ny", true},
      {"a hole",
       {{"head\n"}, {"", 1000}, {"tail"}},
       "head\n[1000 bytes of \"\\x00\" not shown: a hole, which takes no room]\ntail",
       true},
      {"zeros around a hole are one run",
       {{std::string("end", 3) + std::string(3, '\0')}, {"", 100}, {std::string(2, '\0') + "x"}},
       "end\n[105 bytes of \"\\x00\" not shown, 100 of them a hole, which takes no room]\nx",
       true},
      {"a short hole is shown", {{"a"}, {"", 2}, {"b"}}, "a\\x00\\x00b", false},
      {"a long line",
       {{"0123456789abcdefghijklmnopqrstuvwxyz\nnext\n"}},
       "0123456789abcdefghijklmn [... 12 more bytes of this line not shown]\nnext\n",
       true},
      // A text never passes for an escape: a backslash before an "x" is one itself.
      {"a text like an escape", {{"\\x1B is no ESC\\"}}, "\\x5Cx1B is no ESC\\x5C", false},
      // Escapes count as shown: 24 bytes hold six of them.
      {"a line of escapes",
       {{"\x01\x02\x03\x04\x05\x06\x07\n"}},
       "\\x01\\x02\\x03\\x04\\x05\\x06 [... 4 more bytes of this line not shown]\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalExcerpt excerpt(limits);
    EXPECT_EQ(show(excerpt, c.pieces), c.shown);
    std::uint64_t size = 0;
    for (const Piece& piece : c.pieces) size += piece.hole > 0 ? piece.hole : piece.bytes.size();
    EXPECT_EQ(excerpt.taken(), size);
    EXPECT_EQ(excerpt.hasLeftOut(), c.hasLeftOut);
    EXPECT_FALSE(excerpt.isFull());
  }
}

// A backslash at the end of what is shown so far waits for the byte after it, which decides
// whether it reads as an escape: pieces show what the whole text shows.
TEST(TerminalExcerpt, ABackslashWaitsForWhatFollowsIt) {
  std::string text;
  while (text.size() < 8192) text += "ab";
  for (const char* after : {"y", "x"}) {
    SCOPED_TRACE(after);
    for (std::size_t end = 4090; end < 4100; ++end) {
      const std::string first = text.substr(0, end) + "\\";
      TerminalExcerpt excerpt({.lineBytes = 1 << 16});
      EXPECT_EQ(show(excerpt, {{first}, {after}}), escapeControlBytes(first + after)) << end;
    }
  }
}

// However large the text, what is shown stays within the bound (plus a piece and a note), the
// text stops being taken there, and what was taken is where the caller goes on.
TEST(TerminalExcerpt, StopsTakingOnceItHasShownItsBound) {
  const TerminalExcerpt::Limits limits{.lineBytes = 100, .runBytes = 4, .shownBytes = 10000};
  struct Case {
    const char* what;
    std::string block;  // given again and again
  };
  const std::vector<Case> cases = {
      {"short lines", "a line of text\n"},
      {"escapes", "\x1b\x1b\x1b\n"},
      {"runs", "xxxxxxxxxxyyyyyyyyyy"},
      {"holes between bytes", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalExcerpt excerpt(limits);
    std::string shown;
    std::uint64_t given = 0;
    for (int i = 0; i < 1000000 && !excerpt.isFull(); ++i) {
      shown += excerpt.add(c.block);
      given += c.block.size();
      if (c.block == "a") {
        shown += excerpt.addHole(4096);
        given += 4096;
      }
    }
    ASSERT_TRUE(excerpt.isFull());
    EXPECT_LE(excerpt.taken(), given);
    shown += excerpt.finish();
    EXPECT_GE(shown.size(), limits.shownBytes);
    EXPECT_LT(shown.size(), limits.shownBytes + 4 * 4096 + 200);
    // Nothing more is taken once full.
    const std::uint64_t taken = excerpt.taken();
    EXPECT_EQ(excerpt.add(c.block), "");
    EXPECT_EQ(excerpt.addHole(10), "");
    EXPECT_EQ(excerpt.taken(), taken);
  }
}

}  // namespace
}  // namespace platform
