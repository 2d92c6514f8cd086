#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// A file of the data installed with the programs (PREFIX/share/corvane), found from the running
// program rather than from a prefix fixed at build time, so that an install given another prefix,
// or staged and moved, still finds it. Programs live in PREFIX/bin or PREFIX/lib/corvane; the
// build tree keeps its data in share/corvane of its top folder, one or two folders above its
// programs. `program` is the running program when empty. Empty when no such file exists.
std::filesystem::path findPackageFile(std::string_view name, std::filesystem::path program = {});

}  // namespace platform
