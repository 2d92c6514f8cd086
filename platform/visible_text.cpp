#include "platform/visible_text.h"

#include "platform/registry/encoding.h"

namespace platform {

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
    const std::size_t start = i;
    char32_t cp = 0;
    if (!registry::nextCodePoint(text, i, cp)) {
      escape(static_cast<unsigned char>(text[start]));
      continue;
    }
    const bool isKept = cp == '\t' || (cp == '\n' && lineBreaks == LineBreaks::Kept);
    const bool isControl = (cp < 0x20 && !isKept) || (cp >= 0x7F && cp <= 0x9F);
    if (isControl) {
      for (std::size_t k = start; k < i; ++k) escape(static_cast<unsigned char>(text[k]));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string wellFormedUtf8(std::string_view text) {
  if (registry::isValidUtf8(text)) return std::string(text);
  return registry::utf16ToUtf8(registry::utf8ToUtf16(text));
}

}  // namespace platform
