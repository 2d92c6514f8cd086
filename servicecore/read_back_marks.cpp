#include "servicecore/read_back_marks.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <system_error>

namespace brellix::logging {
namespace {

constexpr std::string_view kMagic = "corvane-buffer-progress 1";

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

bool parseNumber(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

void RecordSet::insert(std::uint64_t first, std::uint64_t end) {
  if (first >= end) return;
  auto next = ranges_.upper_bound(first);
  if (next != ranges_.begin()) {
    auto previous = std::prev(next);
    if (previous->second >= first) {
      first = previous->first;
      end = std::max(end, previous->second);
      next = ranges_.erase(previous);
    }
  }
  while (next != ranges_.end() && next->first <= end) {
    end = std::max(end, next->second);
    next = ranges_.erase(next);
  }
  ranges_.emplace(first, end);
}

void RecordSet::erase(std::uint64_t n) {
  auto next = ranges_.upper_bound(n);
  if (next == ranges_.begin()) return;
  auto range = std::prev(next);
  const auto [first, end] = *range;
  if (n >= end) return;
  ranges_.erase(range);
  if (first < n) ranges_.emplace(first, n);
  if (n + 1 < end) ranges_.emplace(n + 1, end);
}

bool RecordSet::contains(std::uint64_t n) const {
  auto next = ranges_.upper_bound(n);
  return next != ranges_.begin() && n < std::prev(next)->second;
}

std::uint64_t RecordSet::countBelow(std::uint64_t limit) const {
  std::uint64_t count = 0;
  for (const auto& [first, end] : ranges_) {
    if (first >= limit) break;
    count += std::min(end, limit) - first;
  }
  return count;
}

void RecordMarks::hand(std::uint64_t n) {
  if (cutOff.contains(n)) {
    cutOff.erase(n);
    retried.insert(n);
  } else {
    handed.insert(n);
  }
}

void RecordMarks::unhand(std::uint64_t n, bool isStored) {
  if (retried.contains(n)) {
    retried.erase(n);
    if (!isStored) cutOff.insert(n);
  } else {
    handed.erase(n);
  }
  if (isStored) stored.insert(n);
}

RecordMarks RecordMarks::afterCrash() const {
  RecordMarks marks = *this;
  for (const auto& [first, end] : handed.ranges()) marks.cutOff.insert(first, end);
  for (const auto& [first, end] : retried.ranges()) marks.unsure.insert(first, end);
  marks.handed = RecordSet();
  marks.retried = RecordSet();
  return marks;
}

std::string ProgressNote::blank() {
  std::string page(kBytes, ' ');
  page.back() = '\n';
  return page;
}

std::string ProgressNote::page(const FileIdentity& identity, const RecordMarks& marks) {
  std::string text = std::string(kMagic) + ' ' + std::to_string(identity.inode) + ' ' +
                     std::to_string(identity.size) + ' ' + std::to_string(identity.modifiedNs);
  for (const auto& [letter, set] :
       {std::pair{'S', &marks.stored}, std::pair{'H', &marks.handed}, std::pair{'C', &marks.cutOff},
        std::pair{'R', &marks.retried}, std::pair{'U', &marks.unsure}}) {
    text += ' ';
    text += letter;
    for (const auto& [first, end] : set->ranges()) {
      text += ' ' + std::to_string(first) + '-' + std::to_string(end);
    }
  }
  char check[24];
  std::snprintf(check, sizeof check, " ~%016llx\n", static_cast<unsigned long long>(fnv1a(text)));
  text += check;
  if (text.size() > kBytes) return {};
  text.resize(kBytes, ' ');
  return text;
}

ProgressNote::Reading ProgressNote::read(std::string_view content, const FileIdentity& identity) {
  Reading reading;
  auto damaged = [&](const char* why) {
    reading.fit = Fit::Damaged;
    reading.why = why;
    reading.marks = RecordMarks();
    return reading;
  };
  // Reserved when the file was made, and never written: nothing was handed on.
  if (!content.empty() && content.find_first_not_of(" \n") == std::string_view::npos) {
    return reading;
  }
  const std::string_view line = content.substr(0, content.find('\n'));
  const auto check = line.rfind(" ~");
  if (check == std::string_view::npos || !line.starts_with(kMagic)) return damaged("not a note");
  char expected[24];
  std::snprintf(expected, sizeof expected, "%016llx",
                static_cast<unsigned long long>(fnv1a(line.substr(0, check))));
  if (line.substr(check + 2) != expected) return damaged("its check sum does not match");
  std::vector<std::string_view> words;
  std::string_view rest = line.substr(kMagic.size(), check - kMagic.size());
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  std::uint64_t marked[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= words.size() || !parseNumber(words[i], marked[i])) return damaged("damaged");
  }
  RecordSet* set = nullptr;
  std::uint64_t last = 0;
  for (std::size_t i = 3; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word.size() == 1) {
      set = word == "S"   ? &reading.marks.stored
            : word == "H" ? &reading.marks.handed
            : word == "C" ? &reading.marks.cutOff
            : word == "R" ? &reading.marks.retried
            : word == "U" ? &reading.marks.unsure
                          : nullptr;
      if (set == nullptr) return damaged("damaged");
      last = 0;
      continue;
    }
    const auto dash = word.find('-');
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    if (set == nullptr || dash == std::string_view::npos ||
        !parseNumber(word.substr(0, dash), first) || !parseNumber(word.substr(dash + 1), end) ||
        end <= first || first < last) {
      return damaged("damaged");
    }
    set->insert(first, end);
    last = end;
  }
  // The note of another file that had this name once notes nothing of this one. An older note
  // of this file (a copy put back) still says what was stored by then.
  if (marked[0] != identity.inode || marked[1] != static_cast<std::uint64_t>(identity.size) ||
      marked[2] > static_cast<std::uint64_t>(identity.modifiedNs)) {
    reading.fit = Fit::Other;
    reading.why = "it notes a file of that name that was replaced, moved or changed since";
    reading.marks = RecordMarks();
    return reading;
  }
  reading.fit = marked[2] < static_cast<std::uint64_t>(identity.modifiedNs) ? Fit::Older
                                                                            : Fit::Current;
  return reading;
}

}  // namespace brellix::logging
