#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

namespace platform {

// Whether process `pid` holds one of `files` (matched by device and inode) open for writing, as
// its /proc entries show. False for a process this one may not look into or that has ended.
bool holdsForWriting(pid_t pid, const std::vector<struct stat>& files);

}  // namespace platform
