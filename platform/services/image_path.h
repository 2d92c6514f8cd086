#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform::services {

// Splits a service's "ImagePath" into the program and its arguments without a shell: blanks
// separate words, double quotes group a word with blanks, and inside quotes \" and \\ stand for
// a quote and a backslash. The program must be an absolute path.
Result<std::vector<std::string>> splitImagePath(std::string_view imagePath);

}  // namespace platform::services
