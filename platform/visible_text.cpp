#include "platform/visible_text.h"

#include "platform/registry/encoding.h"

namespace platform {
namespace {

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0 when the byte there
// starts none (the table of well-formed byte sequences in the Unicode standard, chapter 3).
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return isContinuation(at(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    return isContinuation(at(1), low, high) && isContinuation(at(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return isContinuation(at(1), low, high) && isContinuation(at(2)) && isContinuation(at(3)) ? 4
                                                                                              : 0;
  }
  return 0;
}

}  // namespace

std::string escapeControlBytes(std::string_view text, LineBreaks lineBreaks) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = sequenceLength(text, i);
    const bool isKept = byte == '\t' || (byte == '\n' && lineBreaks == LineBreaks::Kept);
    const bool isControl =
        (byte < 0x20 && !isKept) || byte == 0x7F ||
        (byte == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    if (length == 0) {
      escape(byte);
      ++i;
    } else if (isControl) {
      for (std::size_t k = 0; k < length; ++k) escape(static_cast<unsigned char>(text[i + k]));
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string wellFormedUtf8(std::string_view text) {
  if (registry::isValidUtf8(text)) return std::string(text);
  return registry::utf16ToUtf8(registry::utf8ToUtf16(text));
}

}  // namespace platform
