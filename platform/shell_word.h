#pragma once

// Names made safe to paste: a text (a file's name an account chose, a path) as one word of a
// shell, for lines that name what root may act on. Pure functions, safe to call from any thread.

#include <string>
#include <string_view>

namespace platform {

// The text as one shell word (bash, zsh, ksh): pasted into a command as root, it stands for the
// text and nothing else, and shows what escapeControlBytes would escape as escapes. Quoted as
// `ls --quoting-style=shell-escape` shows names on a terminal: bare when it holds only letters,
// digits, bytes of characters past ASCII and "%+,-./:@_" (and "#" or "~" past its start); else
// in '...', a quote as '\'', and each run of what escapeControlBytes escapes (the tab too) in
// $'...' as \n, \t and the like or octal escapes of its bytes: "it's" is 'it'\''s', a line feed
// between a and b is 'a'$'\n''b'. A backslash before an "x" goes as $'\\', so that the word
// holds no "\x" and escapeControlBytes passes it unchanged: a word in a text log stays a word.
// For a name an account chose that root may paste: a file in an account's folder, a path.
std::string shellQuoted(std::string_view text);

}  // namespace platform
