#pragma once

#include <filesystem>
#include <string>

#include "platform/status.h"

// Small state files of the ARP monitor (its MAC cache and its status file): kept in a folder
// only the service's account may enter (platform::ensurePrivateFolder), opened without following
// links, and replaced whole so that a crash or a kill at any moment leaves either the old or the
// new content.
namespace brellix::network::capture {

// Writes `content` to a temporary file beside `path` (mode 0600), syncs it, renames it over
// `path` and syncs the folder.
platform::Status replaceFile(const std::filesystem::path& path, const std::string& content);

// The whole content of `path`; error 2 when it does not exist. A link is refused.
platform::Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace brellix::network::capture
