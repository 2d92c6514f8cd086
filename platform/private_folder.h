#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/status.h"

namespace platform {

// A folder that holds one program's state, which another user must be able neither to change
// nor to swap for a link: state loaded from a folder someone else controls is state that user
// chose. Makes `folder` with `mode` (and any missing folder above it) when it is missing, and
// narrows the rights of an existing one to at most `mode`. Fails with 5 when the folder is a link
// or no folder, belongs to another user, or stays writable by others; the caller must then not
// use it at all. Any thread may call it.
Status ensurePrivateFolder(const std::filesystem::path& folder, mode_t mode = 0700);

}  // namespace platform
