/*
 * Converts registry values between the text the programs use and the bytes the store keeps. The
 * descriptors that fromType hands out turn 8-bit text into bytes and back, while the typed values
 * turn their own content into bytes for a write. Wide strings pass through UTF-16 code units in
 * both directions. Unusable number input gives an empty result, whereas a type code without a
 * descriptor throws.
 */
#include "foundation/registry_value_types.h"

#include <charconv>
#include <limits>

#include "foundation/exceptions.h"
#include "platform/registry/encoding.h"

namespace brellix {
namespace {

namespace store = platform::registry;

std::u16string toUtf16(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    auto cp = static_cast<char32_t>(c);
    // A code point above U+FFFF needs two units: its offset from 0x10000 gives the upper ten bits
    // to the first and the lower ten to the second. U+1F600 leaves 0xF600, so the units are 0xD83D
    // and 0xDE00.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else if (cp > 0x10FFFF) {
      out.push_back(u'\uFFFD');
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::wstring fromUtf16(std::u16string_view units) {
  std::wstring out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    // Joins a high unit only with a low one directly after it. A lone half, also at the end of the
    // text, stays a character of its own, and toUtf16 turns it back into the same unit.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      out.push_back(
          static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(unit));
    }
  }
  return out;
}

ByteVector dwordBytes(std::uint32_t value) { return store::encodeDword(value); }

}  // namespace

ByteVector toRegistryString(const std::wstring& text) {
  ByteVector bytes = store::utf16ToBytes(toUtf16(text));
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::wstring fromRegistryString(const ByteVector& bytes) {
  std::u16string units = store::bytesToUtf16(bytes);
  // The cut at the first zero means that the bytes of a REG_MULTI_SZ value yield only their first
  // text here.
  std::size_t end = units.find(u'\0');
  if (end != std::u16string::npos) units.resize(end);
  return fromUtf16(units);
}

const RegistryValueType& RegistryValueType::fromType(std::int32_t type) {
  // All five are made on the first call and live until the program ends.
  static const RegistryValueType_SZ kSz;
  static const RegistryValueType_ExpandSZ kExpandSz;
  static const RegistryValueType_Binary kBinary;
  static const RegistryValueType_DWORD kDword;
  static const RegistryValueType_MultiSZ kMultiSz;
  switch (type) {
    case 1:
      return kSz;
    case 2:
      return kExpandSz;
    case 3:
      return kBinary;
    case 4:
      return kDword;
    case 7:
      return kMultiSz;
    case 0:   // no type
    case 5:   // big-endian number
    case 6:   // link
    case 11:  // 64-bit number
      throw exceptions::ExceptionUnsupportedOperation();
    default:
      throw exceptions::ExceptionInvalidArgument();
  }
}

ByteVector RegistryValueType_AbstractString::toBytes(const std::string& text) const {
  return store::encodeString(text);
}

std::string RegistryValueType_AbstractString::toText(const ByteVector& bytes) const {
  return store::decodeString(bytes);
}

const std::string& RegistryValueType_SZ::getName() const {
  static const std::string kName = "REG_SZ";
  return kName;
}

const std::string& RegistryValueType_ExpandSZ::getName() const {
  static const std::string kName = "REG_EXPAND_SZ";
  return kName;
}

const std::string& RegistryValueType_MultiSZ::getName() const {
  static const std::string kName = "REG_MULTI_SZ";
  return kName;
}

const std::string& RegistryValueType_DWORD::getName() const {
  static const std::string kName = "REG_DWORD";
  return kName;
}

const std::string& RegistryValueType_Binary::getName() const {
  static const std::string kName = "REG_BINARY";
  return kName;
}

ByteVector RegistryValueType_DWORD::toBytes(const std::string& text) const {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  // Parsing into 64 bits lets both spellings of a 32-bit pattern through: "-1" and "4294967295"
  // each give FF FF FF FF, and toText then shows the unsigned one. Empty text, a leading plus sign
  // or blank, and trailing characters give no bytes.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::uint32_t>::max()) {
    return {};
  }
  return dwordBytes(static_cast<std::uint32_t>(value));
}

std::string RegistryValueType_DWORD::toText(const ByteVector& bytes) const {
  auto value = store::decodeDword(bytes);
  return value ? std::to_string(*value) : std::string();
}

ByteVector RegSz::toBytes() const { return toRegistryString(text_); }

ByteVector RegExpandSz::toBytes() const { return toRegistryString(text_); }

ByteVector RegDword::toBytes() const { return dwordBytes(value_); }

ByteVector RegLittleEndian::toBytes() const { return dwordBytes(value_); }

RegMultiSz::RegMultiSz(const QStringList& texts) {
  for (const QString& text : texts) texts_.push_back(text.toStdWString());
}

ByteVector RegMultiSz::toBytes() const {
  ByteVector bytes;
  for (const std::wstring& text : texts_) {
    ByteVector one = toRegistryString(text);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  // The extra zero character ends the list: "a" and "b" give 61 00 00 00 62 00 00 00 00 00, and an
  // empty list gives just 00 00.
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

}  // namespace brellix
