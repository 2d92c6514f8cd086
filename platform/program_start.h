#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

// The one way a program of ours starts another. What the started program gets is what the
// caller names and nothing else of the caller's:
//   - descriptors: 0-2 as `input`, `output` and `error` say (/dev/null unless given; the
//     caller's own only when asked for with kCallerStream), and the descriptors in `passed`
//     under their own numbers; every other descriptor from 3 up is closed, close-on-exec or not,
//     so a file, lock or pipe the caller (or its own starter) holds never reaches the program;
//   - environment: `environment` as it stands, never the caller's `environ`;
//   - signals: an empty mask and every disposition at its default;
//   - a working folder of "/" and a umask of 022, unless the caller keeps its own;
//   - resource limits, the account and the session: the caller's (a new session on request).
//
// Safe from any thread: the child makes only async-signal-safe calls between fork and exec.
namespace platform {

struct ProgramStart {
  // Standard streams: a descriptor of the caller's, or one of these.
  static constexpr int kNullDevice = -1;
  static constexpr int kCallerStream = -2;

  // argv[0] is the program: a path (a relative one is taken in the caller's folder, whatever
  // `workingDirectory` says), or (with `searchPath`) a name looked for in the absolute folders
  // of the PATH of `environment` (the default PATH when it has none).
  std::vector<std::string> argv;
  bool searchPath = false;
  // "NAME=VALUE" entries: the whole environment of the program.
  std::vector<std::string> environment;
  int input = kNullDevice;
  int output = kNullDevice;
  int error = kNullDevice;
  // Further descriptors the program gets, each under its own number (3 or more). Every
  // descriptor given here or as a stream must be open: a start that names one that is not is
  // refused (6) before anything runs.
  std::vector<int> passed;
  // Empty keeps the caller's (for a program run for the user in the user's folder).
  std::string workingDirectory = "/";
  // Empty keeps the caller's.
  std::optional<mode_t> umask = 022;
  bool newSession = false;
  // The program runs in a session of its own and is no child of the caller (nothing to reap):
  // for a program the user goes on using after the caller ends (a browser, a console).
  bool detached = false;
};

// The PATH a started program gets when its caller's is not meant for it.
inline constexpr const char* kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Starts the program and returns its pid once it runs it (exec succeeded), or the reason the
// start failed: the program not found or not executable, a working folder that cannot be
// entered, a descriptor that cannot be passed. The caller reaps the child, unless detached.
[[nodiscard]] Result<pid_t> startProgram(const ProgramStart& start);

// "NAME=VALUE" for each of `names` this process has set, in that order.
std::vector<std::string> variablesFromCaller(std::span<const std::string_view> names);

// The sanitizer runtimes' settings (ASAN_OPTIONS and the like) that a sanitized build hands on
// to the programs it starts, so that a test run's settings reach every process; empty in a build
// without sanitizers.
std::vector<std::string> sanitizerVariables();

// Starts `argv` (a name looked for in the caller's PATH) detached, for the user in the user's
// own session: the caller's environment, folder, umask, standard output and error; nothing else
// of the caller's. For the desktop's opener of an address and the programs a dialog starts.
[[nodiscard]] Status startForUser(std::vector<std::string> argv);

// The current environment as "NAME=VALUE" entries, for a program started for the user in the
// user's own session (a pager, a browser): the same account, so nothing crosses to another.
std::vector<std::string> callerEnvironment();

namespace child {

// For a caller that forks itself because it must do more between fork and exec (change the
// account). Only async-signal-safe calls: for the child of a fork in a process with threads.

// Closes every descriptor from 3 up but those in `keep`: by close_range, or, where the kernel
// refuses that for any reason, each descriptor /proc/self/fd lists. False (errno set) when it
// could not.
bool closeDescriptorsFrom3(std::span<const int> keep) noexcept;
// An empty signal mask and every disposition at its default.
void resetSignals() noexcept;

}  // namespace child

// Closes every descriptor from 3 up that this process inherited; for a program that must hold
// nothing its starter had open (the service manager). Call first thing in main, before any
// thread or library opens a descriptor.
void closeInheritedDescriptors() noexcept;

}  // namespace platform
