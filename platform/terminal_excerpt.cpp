#include "platform/terminal_excerpt.h"

#include <algorithm>

#include "platform/visible_text.h"

namespace platform {

namespace {

// Text gathered before it is escaped and shown: a bound on what isFull() may overshoot by.
constexpr std::size_t kPieceBytes = 4096;

}  // namespace

TerminalExcerpt::TerminalExcerpt(Limits limits) : limits_(limits), cutter_(limits.lineBytes) {}

void TerminalExcerpt::show(std::string& out, const std::string& text) {
  out += text;
  shown_ += text.size();
}

void TerminalExcerpt::flushText(std::string& out, bool isWhole) {
  // A character's first bytes wait for the rest, unless nothing more comes before the next note.
  std::size_t ready = text_.size() - (isWhole ? 0 : unfinishedUtf8(text_));
  // So does a backslash: it is escaped only when an "x" follows it.
  if (!isWhole && ready > 0 && text_[ready - 1] == '\\') --ready;
  if (ready == 0) return;
  show(out,
       cutter_.add(escapeControlBytes(std::string_view(text_).substr(0, ready), LineBreaks::Kept)));
  text_.erase(0, ready);
}

void TerminalExcerpt::endRun(std::string& out) {
  if (runLength_ == 0) return;
  if (runLength_ <= limits_.runBytes) {
    text_.append(static_cast<std::size_t>(runLength_), runByte_);
    if (text_.size() >= kPieceBytes) flushText(out, false);
  } else {
    flushText(out, true);
    // The note stands on a line of its own; the text goes on below it.
    if (!cutter_.isAtLineStart()) show(out, cutter_.add("\n"));
    std::string note = "[" + std::to_string(runLength_) + " bytes of \"" +
                       escapeControlBytes(std::string(1, runByte_)) + "\" not shown";
    if (runHole_ == runLength_) {
      note += ": a hole, which takes no room";
    } else if (runHole_ > 0) {
      note += ", " + std::to_string(runHole_) + " of them a hole, which takes no room";
    }
    // Ours, and short: never cut, and the cutter stays at a line's start.
    show(out, note + "]\n");
    hasSummarised_ = true;
  }
  runLength_ = 0;
  runHole_ = 0;
}

std::string TerminalExcerpt::add(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && !isFull();) {
    if (runLength_ > 0 && bytes[i] == runByte_) {
      const auto end = std::find_if(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(),
                                    [&](char c) { return c != runByte_; });
      const auto length = static_cast<std::size_t>(end - bytes.begin()) - i;
      runLength_ += length;
      taken_ += length;
      i += length;
      continue;
    }
    endRun(out);
    runByte_ = bytes[i];
    runLength_ = 1;
    ++taken_;
    ++i;
  }
  return out;
}

std::string TerminalExcerpt::addHole(std::uint64_t length) {
  std::string out;
  if (length == 0 || isFull()) return out;
  if (runLength_ == 0 || runByte_ != '\0') {
    endRun(out);
    runByte_ = '\0';
  }
  runLength_ += length;
  runHole_ += length;
  taken_ += length;
  return out;
}

std::string TerminalExcerpt::finish() {
  std::string out;
  endRun(out);
  flushText(out, true);
  show(out, cutter_.finish());
  return out;
}

}  // namespace platform
