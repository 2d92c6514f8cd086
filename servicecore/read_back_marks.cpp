/*
 * Keeps sets of record numbers as ranges and turns such a set into a one-line, check-summed text
 * page and back. A set maps the first number of each range to its end, which is exclusive;
 * insertion merges ranges that overlap or touch, and the lookups and counts rely on the ranges
 * staying ordered and apart. The page writer puts the key, an optional count and the stored ranges
 * before a digest. The reader checks that digest before it parses, then decides whether the note
 * belongs to the file whose key or identity it was given.
 */
#include "servicecore/read_back_marks.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "servicecore/buffer_record.h"

namespace brellix::logging {
namespace {

// Begins the line in both directions: a note that starts otherwise is read as damaged. The
// reader's word split relies on it holding no space.
constexpr std::string_view kMagic = "corvane-buffer-progress";

// The whole text must be the number: an empty text, "12x" or an overflow gives false. As "12x"
// still leaves 12 in `value`, use it only on true.
bool parseNumber(std::string_view text, std::uint64_t& value, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Into 0-3 and 5-7, inserting 3-5 first takes in the range before (it ends at 3), then the one
// after (it starts at 5), leaving 0-7.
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

// With 0-3 and 5-9, a limit of 7 gives 7, a limit of 5 gives 3, and 0 means that nothing lies
// below.
std::uint64_t RecordSet::endBelow(std::uint64_t limit) const {
  auto after = ranges_.lower_bound(limit);
  if (after == ranges_.begin()) return 0;
  return std::min(std::prev(after)->second, limit);
}

void RecordSet::erase(std::uint64_t n) {
  auto next = ranges_.upper_bound(n);
  if (next == ranges_.begin()) return;
  auto range = std::prev(next);
  // Copied, not referenced, since both bounds are needed after the range is erased. Erasing 2 from
  // 0-5 leaves 0-2 and 3-5; at either edge one part is empty and is not put back.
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

std::uint64_t RecordSet::countIn(std::uint64_t first, std::uint64_t end) const {
  std::uint64_t count = 0;
  // The range that begins at or before `first` may reach into [first, end).
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->first < end; ++it) {
    const std::uint64_t from = std::max(it->first, first);
    const std::uint64_t to = std::min(it->second, end);
    // The range stepped back to may end before `first`; without this test the unsigned difference
    // would wrap.
    if (from < to) count += to - from;
  }
  return count;
}

std::uint64_t RecordSet::countOutside(const RecordSet& other) const {
  std::uint64_t count = 0;
  for (const auto& [first, end] : ranges_) count += end - first - other.countIn(first, end);
  return count;
}

// Looking at one range is enough because touching ranges are merged: 0-3 and 3-6 are held as 0-6,
// which covers 2-5. An empty `other` is covered.
bool RecordSet::covers(const RecordSet& other) const {
  for (const auto& [first, end] : other.ranges_) {
    auto next = ranges_.upper_bound(first);
    if (next == ranges_.begin() || std::prev(next)->second < end) return false;
  }
  return true;
}

std::string ProgressNote::blank() {
  std::string page(kBytes, ' ');
  page.back() = '\n';
  return page;
}

// Key 2a (hex) with 5 given and 0-3 stored becomes the magic, then "2 000000000000002a G 5 S 0-3",
// then " ~" and the digest of all before it.
std::string ProgressNote::page(std::uint64_t key, const RecordSet& stored,
                               std::optional<std::uint64_t> given) {
  char keyText[24];
  std::snprintf(keyText, sizeof keyText, "%016llx", static_cast<unsigned long long>(key));
  std::string text = std::string(kMagic) + " 2 " + keyText;
  if (given) text += " G " + std::to_string(*given);
  text += " S";
  for (const auto& [first, end] : stored.ranges()) {
    text += ' ' + std::to_string(first) + '-' + std::to_string(end);
  }
  char check[24];
  std::snprintf(check, sizeof check, " ~%016llx\n",
                static_cast<unsigned long long>(buffer_record::digest(text)));
  text += check;
  // Ranges that do not fit give an empty string rather than a cut note, so check for it before
  // writing.
  if (text.size() > kBytes) return {};
  // Padding to the full size lets a page written in place cover all of a longer earlier one.
  text.resize(kBytes, ' ');
  return text;
}

ProgressNote::Reading ProgressNote::read(std::string_view content, std::optional<std::uint64_t> key,
                                         const FileIdentity& identity) {
  Reading reading;
  auto damaged = [&](const char* why) {
    reading.fit = Fit::Damaged;
    reading.why = why;
    reading.stored = RecordSet();
    reading.earlierInHand = 0;
    return reading;
  };
  // Reserved when the file was made, and never written: nothing was stored.
  if (!content.empty() && content.find_first_not_of(" \n") == std::string_view::npos) {
    return reading;
  }
  // Only the first line counts, so the padding is ignored. Empty content is not taken for a blank
  // page: it ends here as "not a note".
  const std::string_view line = content.substr(0, content.find('\n'));
  const auto check = line.rfind(" ~");
  if (check == std::string_view::npos || !line.starts_with(kMagic)) return damaged("not a note");
  char expected[24];
  std::snprintf(expected, sizeof expected, "%016llx",
                static_cast<unsigned long long>(buffer_record::digest(line.substr(0, check))));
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
  // "2 KEY S ranges" now; "1 INODE SIZE TIME" and the letters S H C R U before.
  const bool isEarlier = !words.empty() && words[0] == "1";
  if (words.empty() || (words[0] != "1" && words[0] != "2")) return damaged("damaged");
  // The earlier form has three decimal numbers, the present one a single hexadecimal key.
  const std::size_t fields = isEarlier ? 3 : 1;
  std::uint64_t marked[3] = {};
  for (std::size_t i = 0; i < fields; ++i) {
    if (i + 1 >= words.size() || !parseNumber(words[i + 1], marked[i], isEarlier ? 10 : 16)) {
      return damaged("damaged");
    }
  }
  // Gathers the ranges under every earlier letter but S, so a record named under two of them is
  // held once.
  RecordSet inHand;
  RecordSet* set = nullptr;
  std::uint64_t last = 0;
  for (std::size_t i = fields + 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "G" && !isEarlier) {
      std::uint64_t given = 0;
      // The count may stand once, and only before the first letter. `++i` steps to its number, and
      // must be tested before `words[i]` is read.
      if (set != nullptr || reading.given || ++i >= words.size() || !parseNumber(words[i], given)) {
        return damaged("damaged");
      }
      reading.given = given;
      continue;
    }
    // One character can only be a letter, as the shortest range, such as "0-1", has three.
    if (word.size() == 1) {
      const bool isLetter =
          word == "S" || (isEarlier && (word == "H" || word == "C" || word == "R" || word == "U"));
      if (!isLetter) return damaged("damaged");
      set = word == "S" ? &reading.stored : &inHand;
      last = 0;
      continue;
    }
    // Ranges need a letter before them and must ascend within it: "S 0-3 3-5" is accepted as 0-5,
    // while "S 0-3 2-5" makes the whole note damaged.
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
  // The note of another file that had this name once notes nothing of this one. An earlier
  // version tied its note to the file's inode and size (its time, which file systems that keep
  // whole seconds round, is not looked at).
  const bool isOfFile = isEarlier ? marked[0] == identity.inode &&
                                        marked[1] == static_cast<std::uint64_t>(identity.size)
                                  : key && marked[0] == *key;
  // Set before the fit is decided, so that a note of another file still tells which key it names.
  if (!isEarlier) reading.key = marked[0];
  if (!isOfFile) {
    reading.fit = Fit::Other;
    reading.why = "it notes a file of that name that was replaced or changed since";
    // A present-form note keeps its stored ranges even when it is another file's, so look at `fit`
    // before applying them to this one.
    if (isEarlier) reading.stored = RecordSet();
    return reading;
  }
  reading.fit = Fit::Current;
  reading.earlierInHand = inHand.size();
  return reading;
}

}  // namespace brellix::logging
