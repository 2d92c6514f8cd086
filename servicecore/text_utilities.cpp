/*
 * Converts texts between Qt and standard strings, parses and formats identifiers and bytes, and
 * escapes text for XML so that it can be restored byte for byte. The conversions are thin
 * wrappers, while escaping, restoring and UTF-8 validation all walk the bytes through one decoder,
 * whose result of 0 marks a byte that starts no valid sequence. Escaping and restoring also share
 * one private-use base, so a change to either side must be matched in the other. Nothing is kept
 * between calls.
 */
#include "servicecore/text_utilities.h"

#include <QByteArray>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstring>

namespace brellix {
namespace {

// Byte b is carried as this base plus b: 0x01 becomes U+F701 and 0xFF becomes U+F7FF.
constexpr char32_t kPrivateEscapeBase = 0xF700;

// Length of the valid UTF-8 sequence at `pos`, with its code point in `cp`; 0 when the bytes
// there do not form one.
std::size_t decodeUtf8(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    minimum = 0x80;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    minimum = 0x800;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    minimum = 0x10000;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // Callers keep `pos` below the size, so the subtraction cannot wrap; a sequence cut off by the
  // end of the text is refused before its bytes are read.
  if (s.size() - pos < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[pos + i]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 has the right bit pattern but decodes to 0, below
  // 0x80.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// Characters XML 1.0 allows, less the private-use block that carries escaped bytes.
bool isWritableXmlChar(char32_t cp) {
  // A character of this block in the source must be escaped too, or restoring would turn it into a
  // single byte: U+F741 would come back as "A". Its bytes EF 9D 81 are escaped one by one instead.
  if (cp >= kPrivateEscapeBase && cp <= kPrivateEscapeBase + 0xFF) return false;
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

std::string toUtf8String(const QString& text) { return text.toUtf8().toStdString(); }

std::string toLocal8BitString(const QString& text) { return text.toLocal8Bit().toStdString(); }

std::wstring toWString(const QString& text) { return text.toStdWString(); }

QString expandEnvironmentStrings(const QString& text) {
  return QString::fromStdString(expandEnvironmentString(toUtf8String(text)));
}

std::string expandEnvironmentStringsA(const std::string& text) {
  return expandEnvironmentString(text);
}

QString removeLineEnding(const QString& text) {
  // The pair is tested first; otherwise the single-character test would strip the "\n" and leave
  // the "\r".
  if (text.endsWith(QStringLiteral("\r\n"))) return text.left(text.size() - 2);
  if (text.endsWith(QLatin1Char('\r')) || text.endsWith(QLatin1Char('\n'))) {
    return text.left(text.size() - 1);
  }
  return text;
}

QString uuidToQString(const boost::uuids::uuid& id) {
  return QString::fromStdString(boost::uuids::to_string(id));
}

boost::uuids::uuid uuidFromQString(const QString& text) {
  return boost::uuids::string_generator()(toUtf8String(text));
}

std::string toHexString(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  if (bytes == nullptr || count == 0) return out;
  // Two digits per byte and a colon between bytes: 3 bytes need 8 characters. The zero count has
  // already returned, so the subtraction cannot wrap.
  out.reserve(count * 3 - 1);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ':';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

bool isNumericOid(const std::string& text) {
  const std::vector<std::string> parts = split(".", text);
  if (parts.size() <= 2) return false;
  for (const auto& part : parts) {
    if (!isInteger(part)) return false;
  }
  return true;
}

void stripLeading(std::string& text, std::string_view prefix) {
  if (prefix.empty()) return;
  // Only a full match advances `start`, so it never passes the end of the text, and the front is
  // erased once rather than per repetition.
  std::size_t start = 0;
  while (text.compare(start, prefix.size(), prefix) == 0) start += prefix.size();
  text.erase(0, start);
}

std::string replacePenultimateToken(const std::string& text, std::string_view separator,
                                    std::string_view match, std::string_view replacement) {
  if (separator.empty() || match.empty() || replacement.empty()) return text;
  const std::size_t last = text.rfind(separator);
  // With `last` at 0, `last - 1` would wrap and the next search would cover the whole text again.
  if (last == std::string::npos || last == 0) return text;
  const std::size_t before = text.rfind(separator, last - 1);
  if (before == std::string::npos) return text;
  const std::size_t tokenStart = before + separator.size();
  // For "a...b" and the separator "..", the matches are at 2 and 1, so the token would start at 3,
  // behind its own end.
  if (tokenStart > last) return text;  // the two separators overlap
  if (std::string_view(text).substr(tokenStart, last - tokenStart) != match) return text;
  std::string out = text;
  out.replace(tokenStart, last - tokenStart, replacement);
  return out;
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t length = decodeUtf8(text, pos, cp);
    // The length is tested first because `cp` may hold a partial value after a failed decode.
    if (length == 0 || !isWritableXmlChar(cp)) {
      // Each byte of what cannot be written stands alone, so the reader can restore it exactly.
      const std::size_t count = length == 0 ? 1 : length;
      std::wstring escaped;
      for (std::size_t i = 0; i < count; ++i) {
        // The cast to unsigned keeps bytes from 0x80 up from being sign-extended where char is
        // signed, which would put them below the base.
        escaped +=
            static_cast<wchar_t>(kPrivateEscapeBase + static_cast<unsigned char>(text[pos + i]));
      }
      out += toNarrow(escaped);
      pos += count;
      continue;
    }
    // Each source character is visited once and the output is never rescanned, so the "&" of an
    // inserted entity is not escaped again.
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

std::string restoreXmlEscapedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t length = decodeUtf8(text, pos, cp);
    if (length == 0) {
      // An invalid byte is copied as it stands, which also keeps the loop moving.
      out += text[pos++];
      continue;
    }
    if (cp >= kPrivateEscapeBase && cp <= kPrivateEscapeBase + 0xFF) {
      // The result is raw bytes and need not be valid UTF-8, since invalid bytes are among those
      // that were escaped.
      out += static_cast<char>(cp - kPrivateEscapeBase);
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

bool isValidUtf8(const char* text) {
  if (text == nullptr) return true;
  const std::string_view s(text, std::strlen(text));
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = 0;
    const std::size_t length = decodeUtf8(s, pos, cp);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace brellix
