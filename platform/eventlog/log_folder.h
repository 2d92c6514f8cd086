#pragma once

#include <filesystem>
#include <string>

#include "platform/status.h"

namespace platform::eventlog {

// Who may see an event store: records hold whole syslog texts and SNMP communities, so like the
// system's own logs they are readable by root and the log readers' group ("adm" where the system
// has it, else root's group) only. The store folder is a PrivateFolder of mode 0750, its log
// files and their -wal and -shm files have mode 0640; a writer that is root gives them to root
// and that group, one that is not keeps ownership of what it made. Any thread.

// Opens the store folder `directory` (making it when it is missing) and gives it and the files of
// `log` that exist the readers' modes; fails with 5 when the store cannot be written or the
// folder is one others control.
Status prepareWritableLog(const std::filesystem::path& directory, const std::filesystem::path& log);

// Gives the new log file open on `fd` (at `path`) the readers' owner, group and mode.
Status applyLogFileAccess(int fd, const std::filesystem::path& path);

// Fails with 5 when this process may not read `log`, with 2 when it does not exist.
Status checkLogReadable(const std::filesystem::path& log);

}  // namespace platform::eventlog
