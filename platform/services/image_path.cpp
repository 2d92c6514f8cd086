#include "platform/services/image_path.h"

namespace platform::services {

Result<std::vector<std::string>> splitImagePath(std::string_view imagePath) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool inQuotes = false;
  for (std::size_t i = 0; i < imagePath.size(); ++i) {
    const char c = imagePath[i];
    if (inQuotes) {
      if (c == '\\' && i + 1 < imagePath.size() &&
          (imagePath[i + 1] == '"' || imagePath[i + 1] == '\\')) {
        word += imagePath[++i];
      } else if (c == '"') {
        inQuotes = false;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '"') {
      inQuotes = true;
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inQuotes) {
    return Status::error(win32::kInvalidParameter,
                         "image path \"" + std::string(imagePath) + "\" has an unclosed quote");
  }
  if (inWord) words.push_back(std::move(word));
  if (words.empty() || words.front().empty()) {
    return Status::error(win32::kInvalidParameter, "the image path names no program");
  }
  if (words.front().front() != '/') {
    return Status::error(win32::kBadPathname, "the program \"" + words.front() +
                                                  "\" of the image path is not an absolute path");
  }
  return words;
}

}  // namespace platform::services
