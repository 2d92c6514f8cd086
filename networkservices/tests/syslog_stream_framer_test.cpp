/*
 * Feeds SyslogStreamFramer chunks as a connection would deliver them and compares the messages it
 * hands to a callback. Two framings are covered, text ended by a line feed or zero byte and text
 * preceded by its byte count, along with the bound on message length and streams cut at successive
 * positions. Messages come out during append, and finish hands on what is still held when the
 * connection closes.
 */
#include "networkservices/syslog_stream_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brellix::syslog {
namespace {

struct Case {
  std::string name;
  std::vector<std::string> chunks;  // data-in events of one connection, in order
  bool closeAtEnd;
  std::vector<std::string> messages;
};

std::vector<std::string> frame(const std::vector<std::string>& chunks, bool closeAtEnd,
                               std::size_t maxLength = 2048) {
  SyslogStreamFramer framer(maxLength);
  std::vector<std::string> out;
  // The view is copied into a string of its own, so the comparison does not depend on the framer's
  // buffer.
  auto collect = [&out](std::string_view message) { out.emplace_back(message); };
  for (const std::string& chunk : chunks) framer.append(chunk, collect);
  // Without finish the connection counts as still open, so an unended message must be missing from
  // the result.
  if (closeAtEnd) framer.finish(collect);
  return out;
}

TEST(SyslogStreamFramer, CutsMessagesAsTheyArrive) {
  // An octet count covers the priority and the text but not the blank after the digits: in "9
  // <13>hello" it is 4 + 5, and in the 11-byte message the line feed is plain content. The
  // zero-byte row passes its length of 12, because a string built from the bare literal would end
  // at the first zero.
  const std::vector<Case> cases = {
      {"one message per chunk",
       {"<13>first\n", "<14>second\n"},
       false,
       {"<13>first", "<14>second"}},
      {"two messages in one chunk", {"<13>a\n<14>b\n"}, false, {"<13>a", "<14>b"}},
      {"split over two segments", {"<13>hel", "lo world\n"}, false, {"<13>hello world"}},
      {"split inside the priority", {"<1", "3>x\n"}, false, {"<13>x"}},
      {"chunk beginning with LF <", {"<13>a", "\n<14>b\n"}, false, {"<13>a", "<14>b"}},
      {"chunk that is only the trailer", {"<13>a", "\n", "<14>b\n"}, false, {"<13>a", "<14>b"}},
      {"message ending in LF < across chunks", {"<13>a\n<", "14>b\n"}, false, {"<13>a", "<14>b"}},
      {"multi-line text stays whole",
       {"<13>line one\nline two\n"},
       false,
       {"<13>line one\nline two"}},
      {"leading trailers skipped", {"\n\n<13>a\n"}, false, {"<13>a"}},
      {"no line ending, delivered at close", {"<13>last words"}, true, {"<13>last words"}},
      {"no line ending, held while open", {"<13>last words"}, false, {}},
      {"zero byte as trailer", {std::string("<13>a\0<14>b\0", 12)}, false, {"<13>a", "<14>b"}},
      {"text without priority", {"plain text\n"}, false, {"plain text"}},
      {"octet counting", {"9 <13>hello11 <14>world\n!"}, false, {"<13>hello", "<14>world\n!"}},
      {"octet counting split everywhere", {"1", "0 <13>", "hello", "!"}, false, {"<13>hello!"}},
      {"octet count kept with close", {"20 <13>short"}, true, {"<13>short"}},
      {"digits without a blank are text", {"2024-01-01 text\n"}, false, {"2024-01-01 text"}},
      {"too many digits are text", {"1234567890 x\n"}, false, {"1234567890 x"}},
      {"mixed framings", {"5 <1>ab<2>cd\n"}, false, {"<1>ab", "<2>cd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame(c.chunks, c.closeAtEnd), c.messages);
  }
}

// The first message has 17 bytes and comes out as 10 + 7. The counted one has 15, cut as 10 + 5;
// its "15 " prefix does not use up room in the first piece.
TEST(SyslogStreamFramer, HandsOnLongMessagesInPiecesOfTheMaximum) {
  // 10 bytes allowed: nothing is lost, nothing held beyond the bound.
  EXPECT_EQ(frame({"<13>0123456789abc\n"}, false, 10),
            (std::vector<std::string>{"<13>012345", "6789abc"}));
  EXPECT_EQ(frame({"15 <1>0123456789ab"}, false, 10),
            (std::vector<std::string>{"<1>0123456", "789ab"}));

  SyslogStreamFramer framer(10);
  std::vector<std::string> out;
  // 95 bytes without any ending give nine full pieces at once and leave 5 pending.
  framer.append(std::string(95, 'x'), [&](std::string_view m) { out.emplace_back(m); });
  EXPECT_EQ(out.size(), 9u);
  EXPECT_EQ(framer.pendingBytes(), 5u);
}

TEST(SyslogStreamFramer, EveryByteBoundaryGivesTheSameMessages) {
  struct Stream {
    std::string data;
    std::vector<std::string> expected;
  };
  // The first stream has no final line feed, so "<15>gamma" also depends on the finish that frame
  // calls here.
  const std::vector<Stream> streams = {
      {"<13>alpha\n<14>beta\nmore\n<15>gamma", {"<13>alpha", "<14>beta\nmore", "<15>gamma"}},
      {"9 <13>hello11 <14>world\n!3 <1>", {"<13>hello", "<14>world\n!", "<1>"}},
  };
  for (const Stream& stream : streams) {
    // Cuts run from 1 to size - 1, so neither chunk is empty.
    for (std::size_t cut = 1; cut < stream.data.size(); ++cut) {
      SCOPED_TRACE(stream.data + " cut at " + std::to_string(cut));
      // A line feed that ends the data received so far ends its message, so a cut right after
      // the line feed inside "beta\nmore" splits that text; no other cut may show.
      if (stream.data[cut - 1] == '\n' && stream.data[cut] == 'm') continue;
      EXPECT_EQ(frame({stream.data.substr(0, cut), stream.data.substr(cut)}, true),
                stream.expected);
    }
  }
}

// The zero byte is appended separately because "\024" inside one literal would be read as a single
// octal escape. The first message is exactly 20 bytes, two full pieces, and its line feed must not
// add an empty third. The counted message has 3 + 21 = 24 bytes and gives pieces of 10, 10 and 4.
TEST(SyslogStreamFramer, EveryByteBoundaryKeepsWhichPiecesContinueAMessage) {
  // Pieces of 10 bytes: each long message ends in a piece that continues it, whether the read
  // that brings its end also brought its start or not.
  const std::string stream =
      "<13>0123456789abcdef\n<14>x" + std::string(1, '\0') + "24 <1>0123456789abcdefghijk<2>z\n";
  using Piece = std::pair<std::string, bool>;
  const std::vector<Piece> expected = {
      {"<13>012345", false}, {"6789abcdef", true}, {"<14>x", false}, {"<1>0123456", false},
      {"789abcdefg", true},  {"hijk", true},       {"<2>z", false},
  };
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    SyslogStreamFramer framer(10);
    std::vector<Piece> out;
    const auto collect = [&](std::string_view piece) {
      // isContinuation describes the piece being delivered, so it is asked inside the callback and
      // not after append returns.
      out.emplace_back(std::string(piece), framer.isContinuation());
    };
    framer.append(std::string_view(stream).substr(0, cut), collect);
    framer.append(std::string_view(stream).substr(cut), collect);
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace brellix::syslog
