#pragma once

#include <filesystem>
#include <string>

#include "platform/status.h"

// The folder of the ARP monitor's small state files (its MAC cache and its status file): only the
// service's account may enter it. The files are written with platform/file_io.h.
namespace brellix::network::capture {

// Creates `folder` with mode 0700 when it is missing, and narrows an existing one to 0700. Fails
// when the path is a link or not a folder, or is owned by another account.
platform::Status ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace brellix::network::capture
