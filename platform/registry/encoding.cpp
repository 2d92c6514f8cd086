/*
 * Converts registry values between UTF-8 text or integers and their little-endian bytes. Strings
 * pass through UTF-16 in both directions, with terminators added or removed at the byte end. One
 * UTF-8 parser, nextCodePoint, serves validation, conversion and length counting, so these agree
 * on what is malformed. The lenient conversions put U+FFFD in place of bad input, while the strict
 * ones run the same decoders and return nothing if any replacement was made.
 */
#include "platform/registry/encoding.h"

#include <cstdio>

#include "platform/registry/registry.h"

namespace platform::registry {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Above U+FFFF a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
// give D83D and lower ten DE00.
void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// The lead byte tells the length and each further byte carries six bits, so U+20AC becomes E2 82
// AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Shared body of the lenient and strict UTF-16 decoders.
bool decodeUtf16(std::u16string_view text, std::string& out) {
  bool ok = true;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // The low half was consumed with the high one; without this step it would be met again as a
      // lone surrogate.
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Only the lone half is replaced; the unit after it is decoded on its own, so D83D 0041
      // gives U+FFFD and "A".
      appendUtf8(out, kReplacement);
      ok = false;
    } else {
      appendUtf8(out, unit);
    }
  }
  return ok;
}

bool decodeUtf8(std::string_view text, std::u16string& out) {
  bool ok = true;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    if (!nextCodePoint(text, pos, cp)) {
      cp = kReplacement;
      // The flag, not the replacement character, marks the failure, so a U+FFFD really present in
      // the text passes the strict conversion.
      ok = false;
    }
    appendUtf16(out, cp);
  }
  return ok;
}

}  // namespace

// Needs pos below text.size(). On success pos moves past the whole sequence; on failure it moves
// one byte, so loops over it end, and cp is not to be used. A truncated E2 82 therefore fails
// twice and yields two replacements.
bool nextCodePoint(std::string_view text, std::size_t& pos, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  }
  std::size_t length;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++pos;
    return false;
  }
  if (pos + length > text.size()) {
    ++pos;
    return false;
  }
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      // Skipping just the lead byte keeps a good character that follows: in C3 41 the "A" is still
      // read.
      ++pos;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Well-formed bits can still be invalid: C0 80 is an overlong zero (below min), ED A0 80 a
  // surrogate, and F4 90 80 80 is 0x110000, past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return false;
  }
  pos += length;
  return true;
}

bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    if (!nextCodePoint(text, pos, cp)) return false;
  }
  return true;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  decodeUtf8(text, out);
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  decodeUtf16(text, out);
  return out;
}

std::optional<std::u16string> utf8ToUtf16Strict(std::string_view text) {
  std::u16string out;
  if (!decodeUtf8(text, out)) return std::nullopt;
  return out;
}

std::optional<std::string> utf16ToUtf8Strict(std::u16string_view text) {
  std::string out;
  if (!decodeUtf16(text, out)) return std::nullopt;
  return out;
}

// Equals utf8ToUtf16(utf8).size() without building the string; a malformed byte counts as one
// unit, as its replacement would.
std::size_t utf16Length(std::string_view utf8) {
  std::size_t length = 0;
  std::size_t pos = 0;
  char32_t cp;
  while (pos < utf8.size()) {
    if (!nextCodePoint(utf8, pos, cp)) cp = kReplacement;
    length += cp >= 0x10000 ? 2 : 1;
  }
  return length;
}

std::vector<std::uint8_t> utf16ToBytes(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  for (char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

std::u16string bytesToUtf16(std::span<const std::uint8_t> bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // An odd last byte is dropped. Comparing i + 1 also keeps empty input from wrapping below zero.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return out;
}

std::vector<std::uint8_t> encodeString(std::string_view utf8) {
  std::vector<std::uint8_t> out = utf16ToBytes(utf8ToUtf16(utf8));
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::string decodeString(std::span<const std::uint8_t> data) {
  std::u16string units = bytesToUtf16(data);
  // Data without a terminator is taken whole; otherwise everything from the first zero unit on is
  // ignored.
  std::size_t end = units.find(u'\0');
  if (end != std::u16string::npos) units.resize(end);
  return utf16ToUtf8(units);
}

std::vector<std::uint8_t> encodeMultiString(const std::vector<std::string>& texts) {
  std::vector<std::uint8_t> out;
  for (const std::string& text : texts) {
    std::vector<std::uint8_t> one = encodeString(text);
    out.insert(out.end(), one.begin(), one.end());
  }
  // The closing empty string ends the list, so an empty list is just these two bytes.
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<std::string> decodeMultiString(std::span<const std::uint8_t> data) {
  std::vector<std::string> texts;
  std::u16string units = bytesToUtf16(data);
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t end = units.find(u'\0', start);
    // A last text without its terminator is still accepted; start then lands past the end and the
    // loop stops.
    if (end == std::u16string::npos) end = units.size();
    if (end == start) break;
    texts.push_back(utf16ToUtf8(std::u16string_view(units).substr(start, end - start)));
    start = end + 1;
  }
  return texts;
}

// Lowest byte first, whatever the host's order: 0x12345678 becomes 78 56 34 12.
std::vector<std::uint8_t> encodeDword(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::vector<std::uint8_t> encodeQword(std::uint64_t value) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

std::optional<std::uint32_t> decodeDword(std::span<const std::uint8_t> data) {
  if (data.size() != 4) return std::nullopt;
  // Widened before shifting, since a byte promotes to signed int and a high top byte would reach
  // its sign bit.
  return static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
         (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
}

std::string typeName(std::uint32_t type) {
  switch (type) {
    case kTypeNone:
      return "REG_NONE";
    case kTypeSz:
      return "REG_SZ";
    case kTypeExpandSz:
      return "REG_EXPAND_SZ";
    case kTypeBinary:
      return "REG_BINARY";
    case kTypeDword:
      return "REG_DWORD";
    case kTypeMultiSz:
      return "REG_MULTI_SZ";
    case kTypeQword:
      return "REG_QWORD";
    default: {
      // Ample for "0x", eight hex digits and the terminator.
      char buffer[24];
      std::snprintf(buffer, sizeof buffer, "0x%x", type);
      return buffer;
    }
  }
}

std::optional<std::uint64_t> decodeQword(std::span<const std::uint8_t> data) {
  if (data.size() != 8) return std::nullopt;
  std::uint64_t value = 0;
  // Runs from the highest byte down, so data[0] ends up lowest, mirroring encodeQword.
  for (int i = 7; i >= 0; --i) value = (value << 8) | data[i];
  return value;
}

}  // namespace platform::registry
