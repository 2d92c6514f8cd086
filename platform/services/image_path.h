#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform::services {

// Splits a service's "ImagePath" into the program and its arguments without a shell: blanks
// separate words, double quotes group a word with blanks, and inside quotes \" and \\ stand for
// a quote and a backslash. The program must be an absolute path.
Result<std::vector<std::string>> splitImagePath(std::string_view imagePath);

// Why the account `uid` with `groups` (its primary group included) may not run the absolute path
// `program` by its file modes: the first folder on the way it may not search, or the program
// it may not execute, with owner and mode ("the folder /root cannot be searched by uid 999
// (owner 0, mode 0700)"), and the step that mends it, judged by where that lies against the
// machine root `root`: the machine root searchable by the account (0755), the folders below it
// too, or a program the account may run (an installed one, or a copy below the machine root).
// The step names a chmod only for a name that is no link and lies in folders only root may
// change: another account's link there would take root's chmod to a file of root's. Empty when
// the modes allow it. For a start already refused with EACCES: ACLs and mount
// options are not looked at.
std::string programAccessProblem(const std::string& program, uid_t uid,
                                 const std::vector<gid_t>& groups,
                                 const std::filesystem::path& root);

}  // namespace platform::services
