/*
 * Turns text from outside into a form that can be displayed, and cuts text to a size in bytes or
 * columns. Escaping, prefix cutting and splitting into pieces walk the text with
 * registry::nextCodePoint, so they advance by whole characters rather than bytes. Escaping has to
 * come before splitting, because the splitter recognises finished escapes and keeps them in one
 * piece. Nothing is remembered between calls, so a reader that gets its text in chunks must carry
 * the unfinished tail over itself.
 */
#include "platform/visible_text.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "platform/registry/encoding.h"

namespace platform {

namespace {

// Characters that show nothing, a blank or a mark of their own, so that two texts that differ
// look alike (isControlCharacter): Unicode's format characters (Cf), its default-ignorable code
// points, the blanks other than U+0020 (Zs) and the Braille blank U+2800, which shows as one.
bool isInvisibleCharacter(char32_t codePoint) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kInvisible[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
      {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  // Both ends of a range belong to it: U+200F matches 0x2000-0x200F, while U+2010, a visible
  // hyphen, matches nothing. The scan tries the ranges one by one, so it does not depend on their
  // order.
  return std::any_of(std::begin(kInvisible), std::end(kInvisible), [&](const Range& range) {
    return codePoint >= range.first && codePoint <= range.last;
  });
}

}  // namespace

bool isControlCharacter(char32_t codePoint) {
  // Tab and line feed count as control characters here; escapeControlBytes makes its own
  // exceptions for them.
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) ||
         isInvisibleCharacter(codePoint);
}

std::string escapeControlBytes(std::string_view text, LineBreaks lineBreaks) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Takes an unsigned byte because a negative char would give a negative index into kHex. 0x9B
  // gives the digits at 9 and 11, "9B".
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
    // Here i is already past the backslash, so text[i] is the character after it. "C:\temp" keeps
    // its backslash, while "C:\xa" becomes "C:\x5Cxa".
    const bool couldBeginEscape = cp == '\\' && (i == text.size() || text[i] == 'x');
    if ((isControlCharacter(cp) && !isKept) || couldBeginEscape) {
      for (std::size_t k = start; k < i; ++k) escape(static_cast<unsigned char>(text[k]));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string unescapeControlBytes(std::string_view shown) {
  const auto hexDigit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string text;
  text.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // The bound makes sure that both digits exist, so a cut "\x1" at the end is copied as it
    // stands.
    if (shown[i] == '\\' && i + 3 < shown.size() && shown[i + 1] == 'x') {
      const int high = hexDigit(shown[i + 2]);
      const int low = hexDigit(shown[i + 3]);
      if (high >= 0 && low >= 0) {
        text += static_cast<char>(high * 16 + low);
        // With the loop's own step this passes all four characters, and the decoded byte is never
        // read again: "\x5Cx1B" gives the text "\x1B", not an escape byte.
        i += 3;
        continue;
      }
    }
    text += shown[i];
  }
  return text;
}

std::size_t unfinishedUtf8(std::string_view text) {
  // Three bytes back are enough, since a character has at most four and a complete one needs
  // nothing more. For a text ending in E2 82, the lead E2 is found at back 2 and announces 3
  // bytes, so 2 is returned; with AC added, the result is 0.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

std::string wellFormedUtf8(std::string_view text) {
  if (registry::isValidUtf8(text)) return std::string(text);
  return registry::utf16ToUtf8(registry::utf8ToUtf16(text));
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // Moves only after a whole character has fitted. With "a" followed by E2 82 AC and a limit of 3,
  // it stays at 1 and the result is "a".
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t start = i;
    // A byte that starts no well-formed character is passed over alone.
    if (!registry::nextCodePoint(text, i, cp)) i = start + 1;
    if (i > maxBytes) break;
    end = i;
  }
  return text.substr(0, end);
}

std::vector<std::string> screenPieces(std::string_view shown, std::size_t columns) {
  // A character past ASCII takes two columns, so a narrower screen could not hold one.
  columns = std::max<std::size_t>(columns, 2);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t used = 0;
  const auto isHex = [&](std::size_t at) {
    return at < shown.size() && std::isxdigit(static_cast<unsigned char>(shown[at])) != 0;
  };
  for (std::size_t i = 0; i < shown.size();) {
    const std::size_t at = i;
    char32_t cp = 0;
    std::size_t width = 0;
    if (shown.substr(at, 2) == "\\x" && isHex(at + 2) && isHex(at + 3)) {
      i = at + 4;  // an escape stays whole
      width = 4;
    } else {
      if (!registry::nextCodePoint(shown, i, cp)) i = at + 1;
      width = cp < 0x80 && i == at + 1 ? 1 : 2;
    }
    // The piece is closed before the character that would overflow it. With 5 columns, "ab\x1Bc"
    // gives "ab" and then "\x1Bc", which fills exactly 5.
    if (used + width > columns) {
      pieces.emplace_back(shown.substr(start, at - start));
      start = at;
      used = 0;
    }
    used += width;
  }
  if (start < shown.size()) pieces.emplace_back(shown.substr(start));
  return pieces;
}

std::string shortenText(std::string_view text, std::size_t maxBytes) {
  constexpr std::string_view kMark = "...";
  if (text.size() <= maxBytes) return std::string(text);
  // The mark would leave no room for any text, so the start is returned without it.
  if (maxBytes <= kMark.size()) return std::string(utf8Prefix(text, maxBytes));
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  // Shorter than the text, so text[end] below is a valid index. For "disk is full now" and 12
  // bytes the room is "disk is f"; the cut goes back to the blank at 7 and gives "disk is...".
  const std::string_view room = utf8Prefix(text, maxBytes - kMark.size());
  std::size_t end = room.size();
  // Unless the room ends right before a blank, the word it ends in goes whole.
  if (!isBlank(text[end])) {
    const std::size_t blank = room.find_last_of(" \t");
    end = blank == std::string_view::npos ? 0 : blank;
  }
  while (end > 0 && isBlank(text[end - 1])) --end;
  if (end == 0) end = room.size();  // one word longer than the room
  std::string shortened(text.substr(0, end));
  shortened += kMark;
  return shortened;
}

}  // namespace platform
