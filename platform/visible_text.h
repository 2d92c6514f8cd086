#pragma once

// Text from outside (a syslog sender, a registry value, a service's status, a file name) made
// safe to show: control characters and bytes that are not UTF-8 written as visible escapes, so
// that a terminal or a line-based file shows them rather than obeys them; and texts cut to fit a
// field without splitting a character or a word. Pure functions, safe to call from any thread.

#include <string>
#include <string_view>

namespace platform {

enum class LineBreaks { Escaped, Kept };

// Whether `codePoint` is a control character a terminal obeys rather than shows: C0
// (U+0000-U+001F), DEL (U+007F), C1 (U+0080-U+009F), and the bidirectional marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), which reorder
// what a terminal with bidirectional support shows around them; or a format character that
// shows nothing or a blank of its own, so that two texts that differ look alike: U+00AD, U+034F,
// the Hangul fillers (U+115F, U+1160, U+3164, U+FFA0), U+17B4, U+17B5, U+180E, U+200B, the line
// and paragraph separators U+2028 and U+2029, U+2060-U+2064, U+206A-U+206F, U+FEFF,
// U+FFF9-U+FFFB, U+1BCA0-U+1BCA3, U+1D173-U+1D17A and the tags U+E0000-U+E007F. The joiners
// U+200C and U+200D and the variation selectors stay: scripts and emoji need them.
bool isControlCharacter(char32_t codePoint);

// The text as well-formed UTF-8 with nothing a terminal obeys: every byte that is not part of
// well-formed UTF-8 (a raw 8-bit C1 byte such as 0x9B or 0x9D among them) and every byte of a
// control character (isControlCharacter) but the tab is written as "\xNN", U+202E as
// "\xE2\x80\xAE". With LineBreaks::Kept, the line feed stays. So that no text passes for an
// escape, a backslash that could begin one (before an "x", or the last byte, where the next
// text's "x" may follow) is written as "\x5C"; "\x1B" as a text shows as "\x5Cx1B". Any other
// backslash stays, as in a registry path.
std::string escapeControlBytes(std::string_view text, LineBreaks lineBreaks = LineBreaks::Escaped);

// The text escapeControlBytes was given, from what it returned: each "\xNN" back to its byte. For
// a line another program of ours showed (escaped once) that goes on into a text shown again, so
// that it is escaped once there too, never twice.
std::string unescapeControlBytes(std::string_view shown);

// How many bytes at the end of `text` begin a UTF-8 character that more bytes could complete
// (0-3): a reader of a text in pieces keeps them for the next piece.
std::size_t unfinishedUtf8(std::string_view text);

// The text with every byte that is not part of well-formed UTF-8 (a stray continuation byte, an
// overlong form, a surrogate, a code point past U+10FFFF, a cut sequence) replaced by U+FFFD.
std::string wellFormedUtf8(std::string_view text);

// The longest start of the text of at most `maxBytes` bytes that does not end inside a UTF-8
// character (a byte that is not part of well-formed UTF-8 counts as a character of its own).
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// The text when it has at most `maxBytes` bytes; otherwise its start, up to the last whole word
// that leaves room for "...", followed by "...". A first word too long for the room is cut between
// two characters. For reasons and messages: whatever must survive a cut (a remedy) goes first.
std::string shortenText(std::string_view text, std::size_t maxBytes);

}  // namespace platform
