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
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool isKept = byte == '\t' || (byte == '\n' && lineBreaks == LineBreaks::Kept);
    if ((byte < 0x20 && !isKept) || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      escape(byte);
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string wellFormedUtf8(std::string_view text) {
  if (registry::isValidUtf8(text)) return std::string(text);
  return registry::utf16ToUtf8(registry::utf8ToUtf16(text));
}

}  // namespace platform
