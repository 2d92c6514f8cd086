#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform::services {

// Whether records of `source` written by this process reach the log `logName` of the store in
// `directory` at all: directly, or, where the store refuses this process, through the service
// manager as the records of the service `serviceName` (empty: this process is no service of the
// manager), which it takes only for that service's own name and the sources registered to it
// ("EventSources" of its key). Ok, or why not (5), saying what to change; a refusal
// for now (a reader holds the log, the disk is full) counts as ok. Opens the log as its first
// write would (so a writer that may makes it where missing) and writes no record.
Status checkEventAccess(const std::filesystem::path& directory, std::string_view logName,
                        const std::string& source, std::string_view serviceName);

}  // namespace platform::services
