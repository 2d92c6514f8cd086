#pragma once

// Text from outside (a syslog sender, a registry value, a file name) made safe to show: control
// characters written as visible escapes, so that a terminal or a line-based file shows them
// rather than obeys them, and byte sequences that are not UTF-8 replaced for readers that insist
// on it. Pure functions, safe to call from any thread.

#include <string>
#include <string_view>

namespace platform {

enum class LineBreaks { Escaped, Kept };

// The text with every control character but the tab written as "\xNN" for each of its bytes: the
// C0 controls (0x00-0x1F), DEL (0x7F) and the C1 controls U+0080-U+009F in their UTF-8 form
// (0xC2 0x80-0x9F), which terminals obey as well. With LineBreaks::Kept, the line feed stays.
std::string escapeControlBytes(std::string_view text, LineBreaks lineBreaks = LineBreaks::Escaped);

// The text with every byte that is not part of well-formed UTF-8 (a stray continuation byte, an
// overlong form, a surrogate, a code point past U+10FFFF, a cut sequence) replaced by U+FFFD.
std::string wellFormedUtf8(std::string_view text);

}  // namespace platform
