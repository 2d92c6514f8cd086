/*
 * Turns a text into one shell word in two passes. The first looks for a character that needs
 * quoting and returns the text unchanged when there is none; the second rebuilds it from segments,
 * switching between them through enter(). Both passes step through the text in the same way, so
 * they agree on what is malformed.
 */
#include "platform/shell_word.h"

#include "platform/registry/encoding.h"
#include "platform/visible_text.h"

namespace platform {

std::string shellQuoted(std::string_view text) {
  const auto isBare = [&](std::size_t at) {
    const char c = text[at];
    // ASCII's, whatever the locale.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c == '#' || c == '~') return at > 0;
    return std::string_view("%+,-./:@_").find(c) != std::string_view::npos;
  };
  // The scan below would find nothing to quote here, and the word would vanish from the command.
  if (text.empty()) return "''";
  bool needsQuotes = false;
  for (std::size_t i = 0; i < text.size() && !needsQuotes;) {
    const std::size_t start = i;
    char32_t cp = 0;
    const bool isWellFormed = registry::nextCodePoint(text, i, cp);
    // Malformed text goes one byte at a time, so that a valid character right after a bad byte is
    // still read whole.
    if (!isWellFormed) i = start + 1;
    needsQuotes = (!isWellFormed || isControlCharacter(cp)) || (cp < 0x80 && !isBare(start));
  }
  if (!needsQuotes) return std::string(text);

  // Segments side by side make one word: 'plain', \' for a quote, $'escapes'.
  enum class Open { None, Plain, Escapes };
  Open open = Open::None;
  std::string out;
  // Both kinds of segment close with the same quote; asking for the open kind again adds nothing,
  // so a run shares one pair.
  const auto enter = [&](Open segment) {
    if (open == segment) return;
    if (open != Open::None) out += '\'';
    if (segment == Open::Plain) out += '\'';
    if (segment == Open::Escapes) out += "$'";
    open = segment;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    char32_t cp = 0;
    const bool isWellFormed = registry::nextCodePoint(text, i, cp);
    if (!isWellFormed) i = start + 1;
    if ((!isWellFormed || isControlCharacter(cp))) {
      enter(Open::Escapes);
      for (std::size_t k = start; k < i; ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        static constexpr std::string_view kLetters = "abtnvfr";  // \a (7) to \r (13)
        if (byte >= '\a' && byte <= '\r') {
          out += '\\';
          out += kLetters[byte - '\a'];
        } else {
          out += '\\';
          // Three octal digits whatever the value: byte 27 gives \033.
          out += static_cast<char>('0' + (byte >> 6));
          out += static_cast<char>('0' + (byte >> 3 & 7));
          out += static_cast<char>('0' + (byte & 7));
        }
      }
    } else if (cp == '\'') {
      enter(Open::None);
      out += "\\'";
    } else if (cp == '\\' && i < text.size() && text[i] == 'x') {
      enter(Open::Escapes);
      out += "\\\\";
    } else {
      enter(Open::Plain);
      out.append(text.substr(start, i - start));
    }
  }
  enter(Open::None);
  return out;
}

}  // namespace platform
