/*
 * Converts between texts and numbers, tests, cuts and rewrites strings, wipes secrets and makes
 * duration texts and UUIDs. The functions share no data; only generateLocalUuidString() keeps
 * something between calls, one generator per thread. Numbers are read either by strtol and wcstol
 * with a clamp to 32 bits or by streamRead(), which drops the stream's error state. Neither way
 * reports bad input, so a caller that must tell "0" from no number has to check the text itself.
 */
#include "foundation/string_utilities.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <sstream>

#include "foundation/string_tokenizer.h"
#include "platform/visible_text.h"
#include "platform/wipe.h"

namespace brellix {
namespace {

// The design's numbers are 32-bit longs; a wider long here is clamped the way strtol clamps.
std::int32_t clampToInt32(long value) {
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

template <typename T, typename StringT>
T streamRead(const StringT& text) {
  std::basic_istringstream<typename StringT::value_type> stream(text);
  // An empty or blank text fails before the extraction writes to value, so this initial 0 is what
  // comes back. A number too large for T comes back as its maximum: "3000000000" read as
  // std::int32_t gives 2147483647.
  T value = 0;
  stream >> value;
  return value;
}

std::string unitCountText(int count, const char* unit) {
  std::string text = std::to_string(count) + " " + unit;
  if (count != 1) text += 's';
  return text;
}

}  // namespace

std::int32_t stringToLong(const std::string& text) {
  return clampToInt32(std::strtol(text.c_str(), nullptr, 10));
}

std::int32_t wstringToLong(const std::wstring& text) {
  return clampToInt32(std::wcstol(text.c_str(), nullptr, 10));
}

std::int32_t wstringToInt(const std::wstring& text) { return streamRead<std::int32_t>(text); }

std::int64_t stringToInt64(const std::string& text) { return streamRead<std::int64_t>(text); }

std::uint32_t stringToUInt(const std::string& text) { return streamRead<std::uint32_t>(text); }

std::uint64_t stringToUInt64(const std::string& text) { return streamRead<std::uint64_t>(text); }

std::string int64ToString(std::int64_t value) { return std::to_string(value); }

std::string numberToString(std::uint32_t value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

bool isNumber(const std::wstring& text) {
  if (text.empty()) return false;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
  }
  return true;
}

bool isInteger(const std::string& text) {
  // A lone "-" gives start 1, equal to the size, and is refused like the empty text. The digits
  // are not counted, so a true result does not promise that the number fits an integer type.
  std::size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (start >= text.size()) return false;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool isConvertibleToFloat(const std::string& text) {
  std::istringstream stream(text);
  float value = 0;
  // With noskipws a leading blank fails, and the eof() test refuses leftovers: "1.5" passes,
  // "1.5x" does not.
  stream >> std::noskipws >> value;
  return !stream.fail() && stream.eof();
}

void replaceAll(std::string& text, const std::string& search, const std::string& replacement) {
  // find() reports an empty search text at every position, so the loop would not end properly
  // without this return. Stepping over each replacement likewise lets "a" become "aa" without
  // matching its own output.
  if (search.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(search, pos)) != std::string::npos) {
    text.replace(pos, search.size(), replacement);
    pos += replacement.size();
  }
}

std::string substringAfterLast(const std::string& text, const std::string& separator) {
  if (separator.empty()) return std::string();
  std::size_t pos = text.rfind(separator);
  return pos == std::string::npos ? std::string() : text.substr(pos + 1);
}

std::vector<std::string> extractCharacterRuns(const std::string& text,
                                              const std::string& characterSet) {
  std::vector<std::string> runs;
  std::size_t pos = 0;
  while ((pos = text.find_first_of(characterSet, pos)) != std::string::npos) {
    std::size_t end = text.find_first_not_of(characterSet, pos);
    if (end == std::string::npos) end = text.size();
    runs.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return runs;
}

std::vector<std::string> tokenize(const std::string& text, const std::string& delimiter,
                                  bool backwards) {
  std::vector<std::string> tokens;
  StringTokenizer tokenizer(text, delimiter, backwards, '\\', true);
  while (tokenizer.next()) tokens.push_back(tokenizer.token());
  return tokens;
}

void copyBounded(const std::string& text, char* buffer, std::size_t n) {
  const std::size_t length = platform::utf8Prefix(text, n).size();
  // The prefix starts where the text starts, so its length alone says how much to copy. The buffer
  // must not overlap the text, as memcpy requires.
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

void backslashText(std::string& text) {
  text.clear();
  text.push_back('\\');
}

void wipeString(std::string& text) {
  // The overwrite comes first, while size() still covers the secret; clear() resets the length and
  // need not touch the old characters.
  platform::wipeChars(text.data(), text.size(), ' ');
  text.clear();
}

void wipeString(std::wstring& text) {
  platform::wipeChars(text.data(), text.size(), L' ');
  text.clear();
}

std::string secondsToDurationText(int seconds, int smallestUnit) {
  if (seconds == 0) return "0 seconds";
  if (seconds < 0) return std::string();
  struct Part {
    int count;
    const char* unit;
  };
  const Part parts[] = {
      {seconds % 60, "second"},           {(seconds % 3600) / 60, "minute"},
      {(seconds % 86400) / 3600, "hour"}, {(seconds % 31536000) / 86400, "day"},
      {seconds / 31536000, "year"},
  };
  std::string text;
  int used = 0;
  // The index is also the unit number that smallestUnit is compared with, so parts must stay in
  // the order of the kDuration constants. Larger units are put in front: 3725 seconds grows from
  // "5 seconds" to "2 minutes and 5 seconds" to "1 hour, 2 minutes and 5 seconds". When no part
  // qualifies, as for 59 with kDurationMinutes, the text stays empty.
  for (int unit = 0; unit < 5; ++unit) {
    const Part& part = parts[unit];
    if (part.count <= 0 || unit < smallestUnit) continue;
    std::string piece = unitCountText(part.count, part.unit);
    if (used == 0) {
      text = piece;
    } else if (used == 1) {
      text = piece + " and " + text;
    } else {
      text = piece + ", " + text;
    }
    ++used;
  }
  return text;
}

boost::uuids::uuid generateUuid() {
  boost::uuids::random_generator generator;
  return generator();
}

std::string generateUuidString() { return boost::uuids::to_string(generateUuid()); }

std::string generateLocalUuidString() {
  // One generator per thread needs no lock. Mersenne Twister output can be predicted from earlier
  // output, so these texts must not serve as secrets.
  thread_local boost::uuids::random_generator_mt19937 generator;
  return boost::uuids::to_string(generator());
}

}  // namespace brellix
