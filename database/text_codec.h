#pragma once

#include <string>
#include <string_view>

namespace brellix::sql {

// UTF-8 <-> UTF-16 for the wide ODBC calls. Malformed input becomes U+FFFD.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

}  // namespace brellix::sql
