#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Text helpers shared by every program: case changes, number texts, the wildcard matcher,
// environment expansion, narrow/wide conversion, dates, random texts, the host name and the
// clearing of secrets.
//
// Narrow strings hold UTF-8. Wide strings hold one Unicode code point per character. Case
// changes touch the letters A to Z only, whatever the process locale. All functions are safe to
// call from any thread.
namespace brellix {

// The date record of parseDateYmd.
struct DateYmd {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day = 0;
};

// True when the whole text matches the pattern: "*" matches any run of characters, also an empty
// one; "?" matches one character that is not "."; any other character must be equal, after the
// text's letters A to Z are lowered. The pattern is not lowered, so patterns are given in lower
// case.
bool wildcardMatch(std::string_view text, std::string_view pattern);
bool wildcardMatch(std::wstring_view text, std::wstring_view pattern);

void toUpperInPlace(std::string& text);
void toLowerInPlace(std::string& text);
std::string toLowerCopy(std::string text);
std::wstring toLowerCopy(std::wstring text);
std::string toUpperCopy(std::string text);

// The leading signed decimal number as a string stream reads it; 0 when there is none.
int stringToInt(const std::string& text);
std::string uintToString(std::uint32_t value);
std::string intToString(std::int32_t value);
std::wstring intToWideString(std::int32_t value);

// "%NAME%" references expanded; product paths land under the product folder (see
// foundation/paths.h, expandEnvironmentVariables).
std::string expandEnvironmentString(const std::string& text);

// UTF-8 to code points and back. Malformed UTF-8 becomes U+FFFD; a character that has no UTF-8
// form (a surrogate or a value above U+10FFFF) becomes "?".
std::wstring toWide(std::string_view text);
std::string toNarrow(std::wstring_view text);

// The text when it is not empty, else the default.
std::string valueOrDefault(const std::string& text, const std::string& defaultText);

// Reads a "YYYYMMDD" text into the record. False, with the record unchanged, unless the text has
// exactly 8 characters.
bool parseDateYmd(const std::string& text, DateYmd& date);

// A random text of `length` characters (taken as a signed 16-bit number; 0 or less gives an empty
// text) from the kernel's random source. Without special characters it holds 0-9, A-Z and a-z;
// with them any character from 33 to 126 except ' , < > \ and the backquote. Throws
// std::system_error when the random source fails.
std::string getRandomString(int length, bool withSpecialCharacters);

// This computer's name in lower case: the fully qualified DNS name when `physical` is set, else
// the host name without its domain; empty when the name cannot be read.
std::string getHostName(bool physical);
std::string getLocalHostName(bool physical);

// Overwrites every character with a zero character, then empties the text.
void secureClear(std::string& text);
void secureClear(std::wstring& text);

// The text before the last occurrence of the separator (case-sensitive); the whole text when the
// separator does not occur.
std::string leftOfLast(const std::string& text, const std::string& separator);

// The date formatted by the part of the pattern before its first blank and the time formatted by
// the part after it, joined by one blank; empty when the pattern has no blank. The two parts use
// the date and time format letters of Qt (d dd ddd dddd M MM MMM MMMM yy yyyy; h hh H HH m mm s
// ss z zzz AP ap, text in single quotes taken as it is). An invalid date or time formats as an
// empty part.
std::string formatDateTime(const std::string& pattern, int year, int month, int day, int hour,
                           int minute, int second);

// Splits "k1=v1;k2=v2" into a map with lower-cased keys. Empty parts are kept; a part that does
// not split into exactly one key and one value is skipped; a later key replaces an earlier one.
std::map<std::string, std::string> splitConnectionString(const std::string& text,
                                                         const std::string& pairSeparator,
                                                         const std::string& keyValueSeparator);

}  // namespace brellix
