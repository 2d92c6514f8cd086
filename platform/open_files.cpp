/*
 * Walks the descriptors a process has in /proc, picks those whose device and inode match a wanted
 * file, and reads the open flags of a match from fdinfo until one allows writing.
 */
#include "platform/open_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform {

bool holdsForWriting(pid_t pid, const std::vector<struct stat>& files) {
  const std::string process = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(process + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;  // closed meanwhile
    const bool isOneOfThem = std::any_of(files.begin(), files.end(), [&](const struct stat& f) {
      return f.st_dev == st.st_dev && f.st_ino == st.st_ino;
    });
    if (!isOneOfThem) continue;
    std::ifstream info(process + "/fdinfo/" + it->path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      // The kernel prints these flags in octal: 0100002 masked with O_ACCMODE leaves 2, O_RDWR.
      // strtoul skips the tab after the colon.
      const unsigned long flags = std::strtoul(line.c_str() + 6, nullptr, 8);
      if ((flags & O_ACCMODE) != O_RDONLY) return true;
    }
  }
  return false;
}

}  // namespace platform
