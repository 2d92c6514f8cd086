#pragma once

#include <cstddef>
#include <string>

// Replaces the variable `name` by `value` inside `text`, which must stay below `size` characters
// (a buffer of `size` bytes with its terminator). When the name holds a "$" it is replaced only
// where it is not the start of a longer name: the occurrence's first character and the letters
// after it must spell the name exactly, so "$HOST" is left alone inside "$HOSTNAME" but
// replaced inside "$HOST_1". Without a "$" every occurrence is replaced. A value that contains
// the name is inserted once; the search goes on after it. When the result would not fit, the
// text is left exactly as it was.
void replaceVariable(const std::string& value, const std::string& name, std::string& text,
                     std::size_t size);
