#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/string_helpers.h"
#include "platform/visible_text.h"

// Number conversions and text helpers of the configuration reader, the host helpers and the
// monitoring code, on top of foundation/string_helpers.h. No function throws; a text that holds
// no number converts to 0. Safe to call from any thread.
namespace brellix {

// Number conversions. The stream-based ones read the leading number as a string stream does
// (leading blanks skipped, reading stops at the first character that does not fit).
std::int32_t stringToLong(const std::string& text);  // strtol, clamped to 32 bits
std::int32_t wstringToLong(const std::wstring& text);
std::int32_t wstringToInt(const std::wstring& text);
std::int64_t stringToInt64(const std::string& text);
std::uint32_t stringToUInt(const std::string& text);
std::uint64_t stringToUInt64(const std::string& text);
std::string int64ToString(std::int64_t value);
std::string numberToString(std::uint32_t value);

// True when the text is not empty and holds only the digits 0-9.
bool isNumber(const std::wstring& text);
// True when, after one leading "-", the text is not empty and holds only digits.
bool isInteger(const std::string& text);
// True when the whole text, without leading blanks, reads as a floating-point number.
bool isConvertibleToFloat(const std::string& text);

// Every occurrence of `search` replaced, scanning on after each inserted replacement. An empty
// search text leaves the text unchanged.
void replaceAll(std::string& text, const std::string& search, const std::string& replacement);

// The text after the last occurrence of the separator, counted from the character after the
// separator's first character (callers pass one-character separators); empty when the separator
// does not occur or is empty.
std::string substringAfterLast(const std::string& text, const std::string& separator);

// The maximal runs of characters that belong to `characterSet`, in text order.
std::vector<std::string> extractCharacterRuns(const std::string& text,
                                              const std::string& characterSet);

// The tokens of a StringTokenizer with escape character "\" and repeated delimiters counted as
// one, up to the first empty token.
std::vector<std::string> tokenize(const std::string& text, const std::string& delimiter,
                                  bool backwards = false);

// Copies at most n bytes of the text into `buffer`, which holds n + 1, and terminates it with a
// zero; a cut falls between two UTF-8 characters (see platform::utf8Prefix).
void copyBounded(const std::string& text, char* buffer, std::size_t n);

// The text with every control character but the tab written as "\xNN", so that text from
// outside cannot break a line-based file, forge a line of it or drive the terminal that shows it.
using platform::escapeControlBytes;

// Sets the text to a single "\".
void backslashText(std::string& text);

// Overwrites every character of a secret with a blank, then empties the string.
void wipeString(std::string& text);
void wipeString(std::wstring& text);

// Smallest units of secondsToDurationText.
inline constexpr int kDurationSeconds = 0;
inline constexpr int kDurationMinutes = 1;
inline constexpr int kDurationHours = 2;
inline constexpr int kDurationDays = 3;
inline constexpr int kDurationYears = 4;

// "1 hour, 1 minute and 1 second": the parts from years (365 days) down to seconds that are above
// 0 and not below the smallest unit. 0 seconds gives "0 seconds"; a negative number an empty text.
std::string secondsToDurationText(int seconds, int smallestUnit);

// A new random (version 4) UUID, and the same as 36 lower-case characters in 8-4-4-4-12 groups.
boost::uuids::uuid generateUuid();
std::string generateUuidString();
// The same text from a generator per thread that the kernel seeds once, for identifiers that
// only have to differ from each other: one kernel read per thread instead of one per UUID.
std::string generateLocalUuidString();

}  // namespace brellix
