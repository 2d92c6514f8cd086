#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "testsupport/file_text.h"

namespace testsupport {

// The buffer files of a receiver in `folder`: "cv_networkservices_backup_", the receiver's id
// text, whatever the name carries after it (a number, a salt) and ".xml"; sorted by name.
inline std::vector<std::filesystem::path> bufferFilesOf(const std::filesystem::path& folder,
                                                        const std::string& receiver) {
  const std::string stem = "cv_networkservices_backup_" + receiver;
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(stem) && name.ends_with(".xml")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What the receiver's buffer files hold, one after another.
inline std::string bufferContentOf(const std::filesystem::path& folder,
                                   const std::string& receiver) {
  std::string content;
  for (const auto& file : bufferFilesOf(folder, receiver)) content += readFile(file);
  return content;
}

}  // namespace testsupport
