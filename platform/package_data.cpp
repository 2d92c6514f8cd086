/*
 * Builds the ordered list of folders that may hold installed data and returns the first regular
 * file of the wanted name among them.
 */
#include "platform/package_data.h"

#include <system_error>

namespace platform {

std::vector<std::filesystem::path> packageDataFolders(std::filesystem::path program) {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders;
  std::error_code ec;
  if (program.empty()) program = fs::read_symlink("/proc/self/exe", ec);
  if (!program.empty()) {
    // The program's path holds no links (/proc/self/exe is resolved): ".." may go lexically.
    for (const char* data : {"../share/corvane", "../../share/corvane"}) {
      // For /opt/x/bin/tool the two entries become /opt/x/share/corvane and /opt/share/corvane.
      folders.push_back((program.parent_path() / data).lexically_normal());
    }
  }
#ifdef CORVANE_INSTALLED_DATA_DIR
  folders.emplace_back(CORVANE_INSTALLED_DATA_DIR);
#endif
  return folders;
}

std::filesystem::path findPackageFile(std::string_view name, std::filesystem::path program) {
  std::error_code ec;
  for (const auto& folder : packageDataFolders(std::move(program))) {
    const std::filesystem::path file = folder / name;
    // An error, such as a missing folder, counts as not found and the search goes on.
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return {};
}

}  // namespace platform
