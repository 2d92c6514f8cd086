#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace platform {

// A file of the data installed with the programs (PREFIX/share/corvane), found first from the
// running program, so that an install given another prefix, or staged and moved, still finds
// it, and then in the data folder of the prefix the build was configured for, so that a program
// copied elsewhere still finds what was installed. Programs live in PREFIX/bin or
// PREFIX/lib/corvane; the build tree keeps its data in share/corvane of its top folder, one or
// two folders above its programs. `program` is the running program when empty. Empty when no
// such file exists.
std::filesystem::path findPackageFile(std::string_view name, std::filesystem::path program = {});

// The folders findPackageFile looks in, in its order.
std::vector<std::filesystem::path> packageDataFolders(std::filesystem::path program = {});

}  // namespace platform
