#pragma once

#include <string>
#include <string_view>

namespace platform {

// Reads one line (a password or another secret) from standard input; on a terminal it shows
// `prompt` on standard error and does not echo what is typed. A trailing CR is dropped. False
// when standard input had nothing at all.
bool readSecretLine(std::string_view prompt, std::string& secret);

// Overwrites a secret's characters before it is emptied.
void wipeSecret(std::string& secret);

}  // namespace platform
