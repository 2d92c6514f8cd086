#pragma once

#include <QString>
#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/string_helpers.h"
#include "foundation/string_tokenizer.h"
#include "foundation/string_utilities.h"

// Text and number helpers of the network services: conversions between QString and standard
// strings, receiver ids (UUIDs) as text, number texts, XML escaping, UTF-8 validation and
// splitting. They extend the foundation's string utilities, which the network services use under
// the same names (wildcardMatch, isInteger, stringToInt, stringToUInt, intToString,
// uintToString, int64ToString, replaceAll, wipeString). All are free functions without state,
// except the tokenizer, which is a small object; any thread may call them.
namespace brellix {

// --- Conversions. Narrow strings hold UTF-8; wide strings one code point per character.

// The UTF-8 bytes of the text.
std::string toUtf8String(const QString& text);
// The text in the local 8-bit encoding (UTF-8 on this platform).
std::string toLocal8BitString(const QString& text);
std::wstring toWString(const QString& text);

// "%NAME%" references expanded as the foundation does it (so product paths land in the product
// folder under CORVANE_ROOT); a reference to an unknown name is left as written.
QString expandEnvironmentStrings(const QString& text);
std::string expandEnvironmentStringsA(const std::string& text);

// A copy without one trailing "\r\n", or else without one trailing "\r" or "\n".
QString removeLineEnding(const QString& text);

// --- Receiver ids.

// 36 characters: lower-case hexadecimal digits grouped 8-4-4-4-12, joined by "-".
QString uuidToQString(const boost::uuids::uuid& id);
// Parses the UTF-8 form of the text: optional enclosing braces, 32 hexadecimal digits of either
// case, with "-" after the 4th, 6th, 8th and 10th byte everywhere or nowhere. Anything else
// throws std::runtime_error("invalid uuid string").
boost::uuids::uuid uuidFromQString(const QString& text);
// A new random (version 4) UUID.
inline boost::uuids::uuid newUuid() { return generateUuid(); }

// --- Numbers.

inline std::string formatInt(std::int32_t value) { return intToString(value); }
inline std::wstring intToWString(std::int32_t value) { return intToWideString(value); }
// The queue manager's counts.
inline std::string uintToDecimal(std::uint32_t value) { return numberToString(value); }

// Every byte as two upper-case hexadecimal digits, the pairs joined by ":"; empty for count 0.
std::string toHexString(const std::uint8_t* bytes, std::size_t count);

// True when `split` at "." gives more than two tokens and every one passes isInteger (a
// leading "." is skipped, so ".1.3.6.1" counts).
bool isNumericOid(const std::string& text);

// --- Texts.

// Copies with only the ASCII letters changed.
inline std::string toUpper(std::string text) { return toUpperCopy(std::move(text)); }
inline std::string toLower(std::string text) { return toLowerCopy(std::move(text)); }

// Removes `prefix` from the front again and again while the text begins with it. An empty
// prefix leaves the text unchanged.
void stripLeading(std::string& text, std::string_view prefix);

// The text with the token between the last two separators replaced by `replacement` when that
// token equals `match`; otherwise, or with fewer than two separators, the text unchanged. The
// trap receiver turns ".0." before the last part of an object identifier into ".6.".
std::string replacePenultimateToken(const std::string& text, std::string_view separator,
                                    std::string_view match, std::string_view replacement);

// The text escaped for XML 1.0 character data and attribute values, UTF-8 encoded:
//  - every "&" becomes "&amp;" (also where the text already reads "&amp;": the text is not
//    assumed to be escaped, so it reads back exactly), then "<", ">", '"' and "'" become
//    "&lt;", "&gt;", "&quot;" and "&apos;";
//  - tab, line feed and carriage return become "&#9;", "&#10;" and "&#13;", so that a parser's
//    line-end and attribute normalisation cannot change them;
//  - a byte that XML 1.0 cannot carry (the other control characters, bytes that are not valid
//    UTF-8, and the bytes of U+FFFE, U+FFFF and of the private-use range U+F700..U+F7FF) is
//    written as the private-use character U+F700 + byte. restoreXmlEscapedText() maps these
//    back, so every byte string survives a write and a read unchanged.
std::string xmlEscape(std::string_view text);
// Undoes the private-use mapping of xmlEscape() on a text that an XML parser has already
// decoded: each character U+F700..U+F7FF becomes the byte it stands for.
std::string restoreXmlEscapedText(std::string_view text);

// True when the bytes up to the terminating zero are valid UTF-8 (RFC 3629: shortest form, no
// surrogates, at most U+10FFFF). A null pointer counts as the empty text.
bool isValidUtf8(const char* text);

// Splits a text at a separator, forwards or backwards: a StringTokenizer with the escape
// character "\" and runs of separators counted as one. A separator preceded by "\" belongs to
// the token. The direction is the constructor's; nextToken and previousToken both read on in it.
// Each call returns whether the new token is not empty, so a loop stops at the end of the text.
class Tokenizer {
 public:
  Tokenizer(std::string text, std::string separator, bool backward = false)
      : tokenizer_(std::move(text), std::move(separator), backward, '\\', true) {}

  bool nextToken() { return tokenizer_.next(); }
  bool previousToken() { return tokenizer_.next(); }
  const std::string& token() const { return tokenizer_.token(); }

 private:
  StringTokenizer tokenizer_;
};

// The tokens of a forward Tokenizer over the text; empty tokens between separators do not occur
// and a trailing separator ends the list.
inline std::vector<std::string> split(const std::string& separator, const std::string& text) {
  return tokenize(text, separator, false);
}

}  // namespace brellix
