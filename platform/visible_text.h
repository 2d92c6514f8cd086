#pragma once

// Text from outside (a syslog sender, a registry value, a service's status, a file name) made
// safe to show: control characters and bytes that are not UTF-8 written as visible escapes, so
// that a terminal or a line-based file shows them rather than obeys them; and texts cut to fit a
// field without splitting a character or a word. Pure functions, safe to call from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class LineBreaks { Escaped, Kept };

// Whether `codePoint` is a control character a terminal obeys rather than shows: C0
// (U+0000-U+001F), DEL (U+007F), C1 (U+0080-U+009F); or a character that shows nothing, a blank
// or a mark of its own, so that two texts that differ look alike or a text is shown reordered:
// every format character (Unicode's Cf: the bidirectional marks, embeddings, overrides and
// isolates among them, U+200B, U+FEFF, the tags), every default-ignorable code point (the joiners
// U+200C and U+200D, the variation selectors, U+034F, the Hangul fillers), every blank but
// U+0020 (U+00A0, U+2000-U+200A, U+202F, U+205F, U+3000, U+1680), the line and paragraph
// separators U+2028 and U+2029 and the Braille blank U+2800. A name that joins an emoji with
// U+200D is shown with an escape: names that only look alike are worse.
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

// A text that is safe to show (escapeControlBytes) as pieces that each fill at most `columns`
// columns of a terminal, cut between characters and never inside an escape ("\xNN"): a character
// past ASCII counts as two columns (some show as wide), so that no piece is wrapped by the
// terminal. For a line that gives every
// screen line a prefix of its own. Nothing for an empty text.
std::vector<std::string> screenPieces(std::string_view shown, std::size_t columns);

// The text when it has at most `maxBytes` bytes; otherwise its start, up to the last whole word
// that leaves room for "...", followed by "...". A first word too long for the room is cut between
// two characters. For reasons and messages: whatever must survive a cut (a remedy) goes first.
std::string shortenText(std::string_view text, std::size_t maxBytes);

}  // namespace platform
