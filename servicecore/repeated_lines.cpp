/*
 * Sorts text-log lines into those to write now and those only counted, with one table entry per
 * followed line. admit() creates, counts in and restarts entries; only takeEnded() removes them,
 * so without its calls a full table follows no new lines. Both leave count lines in the caller's
 * vector.
 */
#include "servicecore/repeated_lines.h"

#include "platform/visible_text.h"

namespace brellix::logging {

namespace {

std::size_t lineHash(std::string_view component, std::string_view text) {
  const std::size_t first = std::hash<std::string_view>{}(component);
  const std::size_t second = std::hash<std::string_view>{}(text);
  return first ^ (second + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

}  // namespace

RepeatedLines::RepeatedLines(std::chrono::seconds window, std::size_t capacity, Clock clock)
    : window_(window), capacity_(capacity), clock_(std::move(clock)) {}

RepeatedLines::Line RepeatedLines::countLine(const Entry& entry) {
  std::string text = entry.keptText;
  // A 300-byte text is kept to at most 256 bytes, so it gets the dots.
  if (entry.textSize > entry.keptText.size()) text += "...";
  text += " (repeated " + std::to_string(entry.repeats) +
          (entry.repeats == 1 ? " more time)" : " more times)");
  return {entry.component, std::move(text)};
}

bool RepeatedLines::admit(std::string_view component, std::string_view text,
                          std::vector<Line>& countLines) {
  const auto now = clock_();
  const std::size_t key = lineHash(component, text);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() < capacity_) {
      entries_.emplace(
          key, Entry{std::string(component), std::string(platform::utf8Prefix(text, kKeptText)),
                     text.size(), now, 0});
    }
    return true;
  }
  Entry& entry = found->second;
  // Another line with the same hash is written as it is; the followed one stays.
  if (entry.component != component || entry.textSize != text.size() ||
      !text.starts_with(entry.keptText)) {
    return true;
  }
  // The window runs from the last written occurrence, not the last repeat, so a steady stream
  // still surfaces: with 60 seconds, a line written at 0 and repeated at 20 and 40 is written
  // again at 60, after a count of 2.
  if (now - entry.firstWritten < window_) {
    ++entry.repeats;
    return false;
  }
  if (entry.repeats > 0) countLines.push_back(countLine(entry));
  entry.firstWritten = now;
  entry.repeats = 0;
  return true;
}

void RepeatedLines::takeEnded(std::vector<Line>& countLines, bool all) {
  const auto now = clock_();
  if (!all && now - lastLook_ < std::chrono::seconds(1)) return;
  lastLook_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    if (!all && now - entry.firstWritten < window_) {
      ++it;
      continue;
    }
    // Built before the erase, which ends the life of `entry`.
    if (entry.repeats > 0) countLines.push_back(countLine(entry));
    it = entries_.erase(it);
  }
}

}  // namespace brellix::logging
