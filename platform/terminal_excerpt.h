#pragma once

// The start of a text an account controls (a file it wrote, of any size), as a terminal is
// shown it: its control characters escaped (escapeControlBytes, line feeds kept), its lines cut
// (LineCutter), and a run of one byte longer than `runBytes`, read or a hole, said in a line of
// its own ("[N bytes of "\x00" not shown: a hole, which takes no room]"); until it has shown
// `shownBytes`, notes included. The caller gives it the text in order and stops once it is full;
// taken() then says how far it got. Its memory holds a line's worth of text whatever the text's
// size, and a hole costs it nothing to pass. One thread uses an object.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/line_cutter.h"

namespace platform {

// What a terminal is shown of such a text at most, and the longest run of one byte it shows.
inline constexpr std::uint64_t kExcerptBytes = 1 << 20;
inline constexpr std::size_t kExcerptRunBytes = 256;

class TerminalExcerpt {
 public:
  struct Limits {
    std::size_t lineBytes = kShownLineBytes;
    std::size_t runBytes = kExcerptRunBytes;
    std::uint64_t shownBytes = kExcerptBytes;
  };

  TerminalExcerpt() : TerminalExcerpt(Limits{}) {}
  explicit TerminalExcerpt(Limits limits);

  // What the terminal is shown of the next bytes of the text. Takes none once isFull(), and
  // stops taking in the middle of `bytes` when it gets full there.
  std::string add(std::string_view bytes);
  // The same for `length` zeros that the text does not hold (a hole in a file).
  std::string addHole(std::uint64_t length);
  // The rest of what it took: a run or a character it still held, a cut line's note. The text
  // ends as it did, with no line feed added.
  std::string finish();

  bool isFull() const { return shown_ >= limits_.shownBytes; }
  // Bytes of the text it took, in order from the first: shown, cut or said in a note.
  std::uint64_t taken() const { return taken_; }
  // Whether it left any of them out (a cut line, a run said in a note).
  bool hasLeftOut() const { return hasSummarised_ || cutter_.hasCut(); }
  // Whether what it showed ends with a line feed (or is nothing).
  bool isAtLineStart() const { return cutter_.isAtLineStart(); }

 private:
  void endRun(std::string& out);
  void flushText(std::string& out, bool isWhole);
  void show(std::string& out, const std::string& text);

  Limits limits_;
  LineCutter cutter_;
  std::string text_;  // taken, not yet shown: short runs, and a character's first bytes
  char runByte_ = 0;
  std::uint64_t runLength_ = 0;
  std::uint64_t runHole_ = 0;  // of runLength_, the bytes of a hole
  std::uint64_t taken_ = 0;
  std::uint64_t shown_ = 0;
  bool hasSummarised_ = false;
};

}  // namespace platform
