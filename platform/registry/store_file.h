#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/file_descriptor.h"
#include "platform/status.h"

// The files of the live store: made with their mode and owners before anyone can open them, and
// brought to them on a descriptor, never through a link.
namespace platform::registry {

// The live store files: their owner (and root) alone opens them; see readers_copy.h.
inline constexpr mode_t kLiveStoreMode = 0600;

// Gives the store file `path` `mode` (and `group`) on a descriptor opened without following a
// link, when it is a regular file of this process's user. A missing file is no error; any
// other file is refused with 5.
Status narrowStoreFile(const std::filesystem::path& path, mode_t mode,
                       std::optional<gid_t> group = std::nullopt);

// Creates the empty store file `path` exclusively (never through a link) with exactly `mode`,
// `group` and `owner`, before any other process can open it.
Status createStoreFile(const std::filesystem::path& path, mode_t mode,
                       std::optional<gid_t> group = std::nullopt,
                       std::optional<uid_t> owner = std::nullopt);

// 5 unless `fd` (opened as `path`) is a regular file of this process's user with one name.
Status checkOwnFile(const FileDescriptor& fd, const std::filesystem::path& path);

// Gives the file open as `fd` `mode`, and `group` and `owner` where given.
Status setModeAndGroup(const FileDescriptor& fd, const std::filesystem::path& path, mode_t mode,
                       std::optional<gid_t> group, std::optional<uid_t> owner = std::nullopt);

}  // namespace platform::registry
