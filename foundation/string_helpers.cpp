/*
 * Text helpers that keep no state between calls: wildcard matching, case mapping, UTF-8
 * conversion, number and date formatting, random strings, host names, wiping and splitting. Case
 * mapping touches ASCII letters only, so it does not depend on the locale and leaves multi-byte
 * UTF-8 sequences intact. The date path runs from `formatDateTime`, which splits the pattern and
 * checks the ranges, to `formatPart`, which relies on those checks when it indexes its name
 * tables. Malformed text is mostly answered with a replacement, an empty result or zero; only a
 * failing random source is thrown explicitly.
 */
#include "foundation/string_helpers.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>
#include <vector>

#include "foundation/paths.h"
#include "platform/name_lookup.h"
#include "platform/wipe.h"

namespace brellix {
namespace {

template <typename CharT>
CharT lowerAscii(CharT c) {
  return (c >= CharT('A') && c <= CharT('Z')) ? static_cast<CharT>(c - CharT('A') + CharT('a')) : c;
}

template <typename CharT>
CharT upperAscii(CharT c) {
  return (c >= CharT('a') && c <= CharT('z')) ? static_cast<CharT>(c - CharT('a') + CharT('A')) : c;
}

// Classic glob matching with backtracking to the last star: equivalent to trying each segment
// after a star at every later position, and never worse than quadratic.
template <typename CharT>
bool wildcardMatchImpl(std::basic_string_view<CharT> text, std::basic_string_view<CharT> pattern) {
  constexpr std::size_t kNone = std::basic_string_view<CharT>::npos;
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t starPattern = kNone;
  std::size_t starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == CharT('*')) {
      // The star first stands for no characters at all; its position and the text position are
      // kept so that a later mismatch can widen it.
      starPattern = p++;
      starText = t;
      continue;
    }
    if (p < pattern.size()) {
      const CharT pc = pattern[p];
      const CharT tc = lowerAscii(text[t]);
      // Only the text is lower-cased, so an upper-case letter in the pattern never matches:
      // callers pass patterns in lower case. "?" takes any one character except a dot, while "*"
      // takes dots too.
      if (pc == CharT('?') ? text[t] != CharT('.') : pc == tc) {
        ++p;
        ++t;
        continue;
      }
    }
    if (starPattern == kNone) return false;
    // Let the last star swallow one more character and retry what follows it. With "aab" and
    // "*ab", the "b" fails against the second "a"; the star then takes the first "a" and "ab"
    // matches the rest.
    p = starPattern + 1;
    t = ++starText;
  }
  while (p < pattern.size() && pattern[p] == CharT('*')) ++p;
  // Stars left over match nothing, so "abc*" matches "abc"; any other remainder is a mismatch. An
  // empty pattern matches only an empty text.
  return p == pattern.size();
}

// Appends one code point as one to four bytes: U+20AC becomes E2 82 AC. It does not check the
// value; `toNarrow` sorts out surrogates and values above 0x10FFFF first.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint32_t drawRandom32() {
  std::uint32_t value = 0;
  for (;;) {
    ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    // An interrupted call is simply repeated, and so is a short read, which starts over with the
    // full value. Other errors throw, so no caller ever gets a number that was not drawn.
    if (n < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
  }
}

bool isValidDate(int year, int month, int day) {
  // The month has to be checked before it indexes `kDays` below. Year 0 is refused because 1 BC is
  // passed as -1.
  if (year == 0 || month < 1 || month > 12 || day < 1) return false;
  // Years before 1 count astronomically (1 BC is year 0, a leap year).
  const int y = year < 0 ? year + 1 : year;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days = kDays[month - 1] + ((month == 2 && leap) ? 1 : 0);
  return day <= days;
}

// 1 Monday .. 7 Sunday, proleptic Gregorian calendar.
int dayOfWeek(int year, int month, int day) {
  long long y = year < 0 ? year + 1 : year;
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= month <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years, so `yoe` stays within 0 to
  // 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long mp = (month + 9) % 12;
  const long long doy = (153 * mp + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 -
  // 719468 gives day 0.
  const long long daysSinceEpoch = era * 146097 + doe - 719468;  // 1970-01-01 was a Thursday
  long long weekday = (daysSinceEpoch + 3) % 7;                  // 0 Monday
  // The remainder of a negative number is negative in C++: 1969-12-28 is day -4, which gives -1,
  // then 6, and so 7 for Sunday.
  if (weekday < 0) weekday += 7;
  return static_cast<int>(weekday) + 1;
}

// `width` counts digits without the sign, and longer numbers are not cut: -5 with width 4 gives
// "-0005".
std::string padded(long long value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(digits.size()) < width) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  }
  return value < 0 ? "-" + digits : digits;
}

struct DateTimeFields {
  int year, month, day, hour, minute, second, millisecond;
};

bool hasUnquotedAmPm(std::string_view format) {
  bool quoted = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '\'') {
      // A doubled quote flips the flag twice and so leaves it as it was.
      quoted = !quoted;
    } else if (!quoted && (format[i] == 'A' || format[i] == 'a')) {
      return true;
    }
  }
  return false;
}

// Formats the date letters (forDate) or the time letters of a Qt-style format; the other letters
// are copied.
std::string formatPart(std::string_view format, const DateTimeFields& f, bool forDate) {
  static constexpr const char* kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr const char* kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};
  static constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr const char* kLongMonths[] = {"January",   "February", "March",    "April",
                                                "May",       "June",     "July",     "August",
                                                "September", "October",  "November", "December"};
  // Looked up in the whole format beforehand, because the hour is usually written before the loop
  // reaches the AM/PM letter.
  const bool twelveHour = !forDate && hasUnquotedAmPm(format);
  std::string out;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c == '\'') {
      std::size_t close = i + 1;
      if (close < format.size() && format[close] == '\'') {  // '' is one quote
        out += '\'';
        i += 2;
        continue;
      }
      // Copies quoted text as it stands, with a doubled quote inside it giving one quote. Without
      // a closing quote, the rest of the format is taken as text.
      while (close < format.size()) {
        if (format[close] == '\'') {
          if (close + 1 < format.size() && format[close + 1] == '\'') {
            out += '\'';
            close += 2;
            continue;
          }
          break;
        }
        out += format[close++];
      }
      i = close + 1;
      continue;
    }
    // `run` is how often the letter repeats, `used` how much of that one field consumes. The
    // remainder is read as a new field: in March, "MMMMM" gives "March3".
    std::size_t run = 1;
    while (i + run < format.size() && format[i + run] == c) ++run;
    std::size_t used = 0;
    if (forDate) {
      switch (c) {
        case 'y':
          if (run >= 4) {
            out += padded(f.year, 4);
            used = 4;
          } else if (run >= 2) {
            // The second remainder keeps the result within 0 to 99 for negative years as well.
            out += padded(((f.year % 100) + 100) % 100, 2);
            used = 2;
          }
          break;
        case 'M':
          used = std::min<std::size_t>(run, 4);
          if (used == 1) out += std::to_string(f.month);
          if (used == 2) out += padded(f.month, 2);
          // The index is in range only because `formatDateTime` has validated the date; the
          // weekday below depends on that too.
          if (used == 3) out += kShortMonths[f.month - 1];
          if (used == 4) out += kLongMonths[f.month - 1];
          break;
        case 'd': {
          used = std::min<std::size_t>(run, 4);
          const int weekday = dayOfWeek(f.year, f.month, f.day) - 1;
          if (used == 1) out += std::to_string(f.day);
          if (used == 2) out += padded(f.day, 2);
          if (used == 3) out += kShortDays[weekday];
          if (used == 4) out += kLongDays[weekday];
          break;
        }
        default:
          break;
      }
    } else {
      // Hours 0 and 12 both become 12, and 13 becomes 1.
      int hour12 = f.hour % 12;
      if (hour12 == 0) hour12 = 12;
      switch (c) {
        case 'h':
        case 'H': {
          used = std::min<std::size_t>(run, 2);
          // Only "h" follows the 12-hour clock, and only with an AM/PM letter in the format; "H"
          // stays on 24 hours.
          const int hour = (c == 'h' && twelveHour) ? hour12 : f.hour;
          out += used == 2 ? padded(hour, 2) : std::to_string(hour);
          break;
        }
        case 'm':
          used = std::min<std::size_t>(run, 2);
          out += used == 2 ? padded(f.minute, 2) : std::to_string(f.minute);
          break;
        case 's':
          used = std::min<std::size_t>(run, 2);
          out += used == 2 ? padded(f.second, 2) : std::to_string(f.second);
          break;
        case 'z':
          // There is no two-digit form: "zz" is read as two single fields.
          used = run >= 3 ? 3 : 1;
          out += used == 3 ? padded(f.millisecond, 3) : std::to_string(f.millisecond);
          break;
        case 'A':
        case 'a': {
          const bool upper = c == 'A';
          // The "P" is consumed only in the same case as the "A"; otherwise it is left over and
          // copied as a plain character.
          used = (i + 1 < format.size() && (format[i + 1] == (upper ? 'P' : 'p'))) ? 2 : 1;
          const char* text = f.hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
          out += text;
          break;
        }
        default:
          break;
      }
    }
    // Not a field of this part, so one character is copied; this also guarantees that the loop
    // advances.
    if (used == 0) {
      out += c;
      used = 1;
    }
    i += used;
  }
  return out;
}

}  // namespace

bool wildcardMatch(std::string_view text, std::string_view pattern) {
  return wildcardMatchImpl(text, pattern);
}

bool wildcardMatch(std::wstring_view text, std::wstring_view pattern) {
  return wildcardMatchImpl(text, pattern);
}

void toUpperInPlace(std::string& text) {
  for (char& c : text) c = upperAscii(c);
}

void toLowerInPlace(std::string& text) {
  for (char& c : text) c = lowerAscii(c);
}

std::string toLowerCopy(std::string text) {
  toLowerInPlace(text);
  return text;
}

std::wstring toLowerCopy(std::wstring text) {
  for (wchar_t& c : text) c = lowerAscii(c);
  return text;
}

std::string toUpperCopy(std::string text) {
  toUpperInPlace(text);
  return text;
}

// Skips leading blanks and stops at the first character that does not fit: " 42abc" gives 42. Text
// without a number gives 0, and a number out of range gives the nearest limit of int.
int stringToInt(const std::string& text) {
  std::istringstream stream(text);
  int value = 0;
  stream >> value;
  return value;
}

std::string uintToString(std::uint32_t value) { return std::to_string(value); }

std::string intToString(std::int32_t value) { return std::to_string(value); }

std::wstring intToWideString(std::int32_t value) { return std::to_wstring(value); }

std::string expandEnvironmentString(const std::string& text) {
  return paths::expandEnvironmentVariables(text);
}

// Decodes UTF-8 into one wide character per code point, which needs a `wchar_t` wider than 16
// bits. Malformed input never fails; it leaves U+FFFD in its place.
std::wstring toWide(std::string_view text) {
  constexpr wchar_t kReplacement = 0xFFFD;
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      out += static_cast<wchar_t>(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
      // The smallest code point that needs this length. Anything below it is an overlong form,
      // such as C0 80 for zero, and is replaced.
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
      minimum = 0x10000;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size() &&
           (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
      ++taken;
    }
    if (taken < length || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += kReplacement;
    } else {
      out += static_cast<wchar_t>(cp);
    }
    // Only the bytes that belonged to the sequence are skipped, so the byte that broke it is read
    // again as a lead: E2 82 41 gives U+FFFD and then "A".
    i += taken;
  }
  return out;
}

std::string toNarrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    const auto cp = static_cast<char32_t>(c);
    // A negative `wchar_t` becomes a huge value in the cast above and is caught here as well.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += '?';
    } else {
      appendUtf8(out, cp);
    }
  }
  return out;
}

std::string valueOrDefault(const std::string& text, const std::string& defaultText) {
  return text.empty() ? defaultText : text;
}

bool parseDateYmd(const std::string& text, DateYmd& date) {
  // The length is the only condition: "20240229" gives 2024, 2 and 29, and a part without digits
  // gives 0. On false, `date` is left unchanged.
  if (text.size() != 8) return false;
  date.year = static_cast<std::uint16_t>(stringToInt(text.substr(0, 4)));
  date.month = static_cast<std::uint16_t>(stringToInt(text.substr(4, 2)));
  date.day = static_cast<std::uint16_t>(stringToInt(text.substr(6, 2)));
  return true;
}

std::string getRandomString(int length, bool withSpecialCharacters) {
  const auto count = static_cast<std::int16_t>(length);
  std::string text;
  if (count <= 0) return text;
  text.reserve(static_cast<std::size_t>(count));
  while (static_cast<int>(text.size()) < count) {
    const std::uint32_t u = drawRandom32();
    // Scales the draw to 1 to 126: 2147483648 gives 62.5, cut to 62, plus 1 is 63, or "?". That
    // passes only with special characters allowed.
    const int candidate = static_cast<int>(static_cast<double>(u) / 4294967295.0 * 125.0) + 1;
    bool accepted = false;
    if (withSpecialCharacters) {
      accepted = candidate >= 33 && candidate <= 126 && candidate != '\'' && candidate != ',' &&
                 candidate != '<' && candidate != '>' && candidate != '\\' && candidate != '`';
    } else {
      accepted = (candidate >= '0' && candidate <= '9') || (candidate >= 'A' && candidate <= 'Z') ||
                 (candidate >= 'a' && candidate <= 'z');
    }
    // A candidate outside the set is dropped and a new number drawn. Letters and digits are 62 of
    // the possible values, so about every second draw counts.
    if (accepted) text += static_cast<char>(candidate);
  }
  return text;
}

std::string getHostName(bool physical) {
  std::string name;
  if (physical) {
    // Asked of the resolver once per process and waited for briefly: a name the resolver does
    // not know, or a silent name server, leaves the plain host name.
    name = platform::ownCanonicalName();
  } else {
    std::array<char, 257> buffer{};
    // The last byte is held back and stays zero, so the name is terminated even if it was cut.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::string();
    name = buffer.data();
    name = name.substr(0, name.find('.'));
  }
  toLowerInPlace(name);
  return name;
}

std::string getLocalHostName(bool physical) { return getHostName(physical); }

void secureClear(std::string& text) {
  // Must come before `clear`, which sets the size to zero and would leave nothing to wipe.
  platform::wipeChars(text.data(), text.size(), '\0');
  text.clear();
}

void secureClear(std::wstring& text) {
  platform::wipeChars(text.data(), text.size(), L'\0');
  text.clear();
}

// "a.b.c" with "." gives "a.b"; without the separator the whole text comes back.
std::string leftOfLast(const std::string& text, const std::string& separator) {
  std::size_t pos = text.rfind(separator);
  return pos == std::string::npos ? text : text.substr(0, pos);
}

// The first blank separates the date pattern from the time pattern, and a second blank ends the
// latter: "yyyy-MM-dd hh:mm:ss zzz" uses "hh:mm:ss" and drops the rest. A pattern without a blank
// gives an empty text.
std::string formatDateTime(const std::string& pattern, int year, int month, int day, int hour,
                           int minute, int second) {
  std::size_t blank = pattern.find(' ');
  if (blank == std::string::npos) return std::string();
  std::size_t end = pattern.find(' ', blank + 1);
  std::string_view datePattern = std::string_view(pattern).substr(0, blank);
  std::string_view timePattern = std::string_view(pattern).substr(
      blank + 1, end == std::string::npos ? std::string::npos : end - blank - 1);
  const DateTimeFields fields{year, month, day, hour, minute, second, 0};
  std::string date;
  if (isValidDate(year, month, day)) date = formatPart(datePattern, fields, true);
  std::string time;
  if (hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60) {
    time = formatPart(timePattern, fields, false);
  }
  // The blank is written even when a part was out of range and left empty, so an invalid date
  // gives " 10:20:30".
  return date + " " + time;
}

std::map<std::string, std::string> splitConnectionString(const std::string& text,
                                                         const std::string& pairSeparator,
                                                         const std::string& keyValueSeparator) {
  auto split = [](const std::string& whole, const std::string& separator) {
    std::vector<std::string> parts;
    // `find` with an empty separator would succeed at `begin` each time, and the loop below would
    // never end.
    if (separator.empty()) {
      parts.push_back(whole);
      return parts;
    }
    std::size_t begin = 0;
    for (;;) {
      std::size_t pos = whole.find(separator, begin);
      if (pos == std::string::npos) {
        parts.push_back(whole.substr(begin));
        return parts;
      }
      parts.push_back(whole.substr(begin, pos - begin));
      begin = pos + separator.size();
    }
  };
  std::map<std::string, std::string> entries;
  for (const std::string& part : split(text, pairSeparator)) {
    std::vector<std::string> pieces = split(part, keyValueSeparator);
    // Only parts with exactly one key-value separator count: "Server=db1;;Uid=" gives "server"
    // with "db1" and "uid" with an empty value. Keys are lower-cased but not trimmed, and a
    // repeated key keeps its last value.
    if (pieces.size() == 2) entries[toLowerCopy(pieces[0])] = pieces[1];
  }
  return entries;
}

}  // namespace brellix
