#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "testsupport/temp_dir.h"

namespace testsupport {

// A copy of a built program in a fresh folder under the temporary directory that every account
// may enter, for tests that run the program as another user ("nobody"): the build tree may sit
// in a folder only its owner can enter, such as a clone in /root or in a 0700 folder. The test
// programs link our libraries statically, so the executable is all that needs copying. The
// folder and the copy are removed on destruction.
class ReachableCopy {
 public:
  explicit ReachableCopy(const std::filesystem::path& program) : dir_("corvane-reachable") {
    path_ = dir_.path() / program.filename();
    std::filesystem::copy_file(program, path_);
    for (const auto& [path, mode] : {std::pair{dir_.path(), 0755}, std::pair{path_, 0755}}) {
      if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
      }
    }
  }

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace testsupport
