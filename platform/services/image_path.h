#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/account.h"
#include "platform/status.h"

namespace platform::services {

// The variables every service under `account` gets from the manager, as "NAME=VALUE": PATH
// (where env and a shell look a program up), HOME, USER, LOGNAME and SHELL.
std::vector<std::string> serviceEnvironment(const accounts::Account& account);

// Splits a service's "ImagePath" into the program and its arguments without a shell: blanks
// separate words, double quotes group a word with blanks, and inside quotes \" and \\ stand for
// a quote and a backslash. The program must be an absolute path.
Result<std::vector<std::string>> splitImagePath(std::string_view imagePath);

// The image path that runs `program` with no arguments: in double quotes, a quote and a backslash
// escaped, so that splitImagePath gives it back as one word whatever blanks it holds.
std::string quotedImagePath(std::string_view program);

// Why the command line `imagePath`, whose program is not quoted, may not be registered or started
// for a service under `accountUid`: a longer run of its words names a program, and its first
// word does not exist or another account may change it (programChangeWarning), so that its
// blank was meant as part of the path and the program that would run is not the one meant.
// The error names the quoted command line to register. OK for every other command line.
Status unquotedProgramProblem(std::string_view imagePath, uid_t accountUid);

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

// The interpreter the "#!" line of the file `program` names, as the kernel reads it: the word
// after "#!" up to a blank or the line's end, a carriage return included (the kernel keeps it).
// Empty when the file is no script, or no regular file that can be read.
std::string scriptInterpreter(const std::string& program);

// Why the kernel refused to run `program` with `error` (execve's errno) for the account `uid` with
// `groups`, in words that name what is wrong: a program that does not exist, a script whose
// interpreter does not exist (or ends in a carriage return: a #! line with CR LF), a folder, a
// file that is neither a program nor a script, and programAccessProblem for one the account may
// not run. Empty when nothing more can be said than the error.
std::string programStartProblem(const std::string& program, int error, uid_t uid,
                                const std::vector<gid_t>& groups,
                                const std::filesystem::path& root);

// Whether an account other than root and the service's own, `accountUid`, could change what runs
// as the service: any file a word of `imagePath` names (the program, a script or file of settings
// given to it; a relative word below "/", where a service starts; an absolute path inside a word,
// as after "--config="), and the same of each word on the #! line of each such file that is a
// script; or a folder on the way to one. Such a file or folder is owned by that account, or
// writable by it by its mode or its access ACL (a named user, a group with another member than
// root and the service's account, all; a sticky folder only where the name in it is another
// account's), as OpenSSH's StrictModes judges its files; a name that does not exist is named
// where another account may add it to its folder. Where env runs a program (as the command
// line's program or on a #! line), its options, -S text and NAME=VALUE words are read as GNU
// env reads them, and each name it tries on the PATH it gives (serviceEnvironment's, unless
// changed) counts, up to the one it runs. So does each folder on the PATH of every other
// program that runs (the command line's, a script's interpreter, what env runs; "/bin:/usr/bin"
// where it has none): any program may look a name up there; and the program a word without a
// slash of such a program's command line names on that PATH. Returns a warning naming each such
// file or folder and who may change it; empty when none. Links are followed (both the named
// path and where it leads are looked at).
std::string programChangeWarning(std::string_view imagePath, uid_t accountUid);

}  // namespace platform::services
