#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brellix::logging {

// Holds back the repeats of text-log lines, so that a peer failing the same way at every check
// writes one line and a count instead of one line per check.
//
// A line (component and text) is written the first time; the same line within `window` of it is
// only counted. Once the window has passed, a line with the count ("... (repeated N more times)")
// goes out if there were repeats, and the next occurrence is written as a first one again. At
// most `capacity` lines are followed at a time; lines past that are written as they come.
//
// Not safe for threads on its own: its owner serialises the calls.
class RepeatedLines {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Line = std::pair<std::string, std::string>;  // component, text

  static constexpr std::size_t kCapacity = 4096;
  // The text kept of a line for its count line; longer ones are cut there.
  static constexpr std::size_t kKeptText = 256;

  explicit RepeatedLines(std::chrono::seconds window, std::size_t capacity = kCapacity,
                         Clock clock = std::chrono::steady_clock::now);

  // True when the line is to be written now; false when it was counted as a repeat. When the
  // line's window has passed, its count line is added to `countLines` first.
  bool admit(std::string_view component, std::string_view text, std::vector<Line>& countLines);
  // Adds the count lines of the lines whose window has passed (of all lines with `all`) and
  // stops following them. Without `all` it looks at most once a second.
  void takeEnded(std::vector<Line>& countLines, bool all = false);

 private:
  struct Entry {
    std::string component;
    std::string keptText;  // at most kKeptText bytes of the text
    std::size_t textSize = 0;
    std::chrono::steady_clock::time_point firstWritten;
    std::uint64_t repeats = 0;
  };

  static Line countLine(const Entry& entry);

  std::chrono::seconds window_;
  std::size_t capacity_;
  Clock clock_;
  // Keyed by a hash of component and text; the entry's own fields confirm a match.
  std::unordered_map<std::size_t, Entry> entries_;
  std::chrono::steady_clock::time_point lastLook_{};
};

}  // namespace brellix::logging
