#pragma once

// Lines as a terminal is shown them: each cut after a stated number of bytes, what it left out
// said in a note at the line's end (" [... N more bytes of this line not shown]"). A line
// without an end then neither fills the terminal nor holds a pager: less reads a line to its end
// before it takes the next key, and keeps all of it in memory. Takes text that is safe to show
// already (escapeControlBytes) piece by piece, each piece whole characters; keeps only where the
// current line stands, so its memory does not grow with the text. One thread uses an object.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The bytes of a line a terminal is shown before it is cut.
inline constexpr std::size_t kShownLineBytes = 4096;

class LineCutter {
 public:
  explicit LineCutter(std::size_t maxLineBytes = kShownLineBytes);

  // What the terminal is shown of the next piece of the text.
  std::string add(std::string_view text);
  // What is left to show at the end of the text: the note of a last line cut before its end,
  // which then ends with no line feed as the text did.
  std::string finish();

  // Whether what it showed so far ends with a line feed (or is nothing).
  bool isAtLineStart() const { return isAtLineStart_; }
  bool hasCut() const { return hasCut_; }

 private:
  std::string note() const;

  std::size_t maxLineBytes_;
  std::size_t lineBytes_ = 0;   // shown of the current line
  std::uint64_t cutBytes_ = 0;  // left out of the current line, once it is cut
  bool isCut_ = false;
  bool hasCut_ = false;
  bool isAtLineStart_ = true;
};

// `text` (whole characters, safe to show) with each line cut as a LineCutter cuts it.
std::string cutLines(std::string_view text, std::size_t maxLineBytes = kShownLineBytes);

// `text` as standard output is to get it: with each line cut when that is a terminal, whole
// into a pipe or a file. For a tool that shows what others wrote, line by line.
std::string cutLinesOnTerminal(std::string_view text);

}  // namespace platform
