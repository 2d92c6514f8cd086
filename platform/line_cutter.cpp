/*
 * Shortens long lines in text that arrives in pieces. The state of the current line carries over
 * between calls, so a line split across pieces is cut and counted as one, and finish() must follow
 * the last piece to show a pending note.
 */
#include "platform/line_cutter.h"

#include <unistd.h>

namespace platform {

LineCutter::LineCutter(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

std::string LineCutter::note() const {
  return " [... " + std::to_string(cutBytes_) + " more bytes of this line not shown]";
}

std::string LineCutter::add(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view part = text.substr(0, end);
    if (isCut_) {
      cutBytes_ += part.size();
    } else if (part.size() <= maxLineBytes_ - lineBytes_) {
      // The subtraction above cannot wrap: lineBytes_ grows only by what still fits.
      out += part;
      lineBytes_ += part.size();
    } else {
      // Cut between two characters: a continuation byte belongs with the one before it.
      std::size_t shown = maxLineBytes_ - lineBytes_;
      while (shown > 0 && (static_cast<unsigned char>(part[shown]) & 0xC0) == 0x80) --shown;
      // With a limit of 4, "abcéd" (6 bytes) would split the two-byte é, so 3 bytes are shown and
      // 3 counted as cut.
      out += part.substr(0, shown);
      cutBytes_ = part.size() - shown;
      isCut_ = true;
      hasCut_ = true;
    }
    if (!part.empty()) isAtLineStart_ = false;
    if (end == std::string_view::npos) break;
    // The note waits for the line feed because only then is the count complete.
    if (isCut_) out += note();
    isAtLineStart_ = true;
    out += '\n';
    lineBytes_ = 0;
    cutBytes_ = 0;
    isCut_ = false;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string LineCutter::finish() {
  if (!isCut_) return {};
  std::string out = note();
  lineBytes_ = 0;
  cutBytes_ = 0;
  isCut_ = false;
  isAtLineStart_ = false;
  return out;
}

std::string cutLines(std::string_view text, std::size_t maxLineBytes) {
  LineCutter cutter(maxLineBytes);
  std::string out = cutter.add(text);
  return out + cutter.finish();
}

std::string cutLinesOnTerminal(std::string_view text) {
  return ::isatty(STDOUT_FILENO) == 1 ? cutLines(text) : std::string(text);
}

}  // namespace platform
