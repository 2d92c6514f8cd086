#include "platform/package_data.h"

#include <system_error>

namespace platform {

std::filesystem::path findPackageFile(std::string_view name, std::filesystem::path program) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (program.empty()) program = fs::read_symlink("/proc/self/exe", ec);
  if (program.empty()) return {};
  // The program's path holds no links (/proc/self/exe is resolved): ".." may go lexically.
  for (const char* data : {"../share/corvane", "../../share/corvane"}) {
    const fs::path file = (program.parent_path() / data / name).lexically_normal();
    if (fs::is_regular_file(file, ec)) return file;
  }
  return {};
}

}  // namespace platform
