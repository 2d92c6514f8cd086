#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Conversions between UTF-8 text and the byte forms the registry store holds: strings as UTF-16LE
// with a terminating NUL, numbers little-endian.
namespace platform::registry {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text);

// Decodes the well-formed UTF-8 sequence at `pos` into `cp` and moves past it; on a malformed
// one (overlong, a surrogate, past U+10FFFF, cut short) returns false and moves by one byte.
bool nextCodePoint(std::string_view text, std::size_t& pos, char32_t& cp);

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);
// Strict forms: nullopt when the input is not well-formed.
std::optional<std::u16string> utf8ToUtf16Strict(std::string_view text);
std::optional<std::string> utf16ToUtf8Strict(std::u16string_view text);
// Number of UTF-16 code units `text` takes.
std::size_t utf16Length(std::string_view utf8);

// UTF-16 code units to little-endian bytes and back (an odd last byte is dropped).
std::vector<std::uint8_t> utf16ToBytes(std::u16string_view text);
std::u16string bytesToUtf16(std::span<const std::uint8_t> bytes);

// String value bytes (REG_SZ, REG_EXPAND_SZ): UTF-16LE and one NUL.
std::vector<std::uint8_t> encodeString(std::string_view utf8);
// The text up to the first NUL, or to the end of the data when it has none.
std::string decodeString(std::span<const std::uint8_t> data);

// Multi-string bytes (REG_MULTI_SZ): each text and a NUL, then one more NUL. An empty list gives
// one NUL (two bytes).
std::vector<std::uint8_t> encodeMultiString(const std::vector<std::string>& texts);
// The texts up to the first empty one or the end of the data.
std::vector<std::string> decodeMultiString(std::span<const std::uint8_t> data);

std::vector<std::uint8_t> encodeDword(std::uint32_t value);
std::vector<std::uint8_t> encodeQword(std::uint64_t value);
// nullopt unless the data has exactly 4 (8) bytes.
std::optional<std::uint32_t> decodeDword(std::span<const std::uint8_t> data);
std::optional<std::uint64_t> decodeQword(std::span<const std::uint8_t> data);

// "REG_SZ", "REG_DWORD", ... for a value type; "0x..." for a number without a name.
std::string typeName(std::uint32_t type);

}  // namespace platform::registry
