#pragma once

// A pager for a tool's long listing, as journalctl has one: when standard output is a terminal,
// the listing goes through $PAGER (split into words) or else `less`, started from an argument
// vector, never through a shell, with LESS=FRXMK when LESS is not set (quit when it fits one
// screen, keep colours, no bell). An empty PAGER means no pager, as for git. When neither
// starts, the tool writes to the terminal itself. Run by root, the pager gets LESSSECURE=1, so
// that its "!" and "v" give no shell and no editor.
//
// The caller's pager runs only where the tool runs as its caller: the same real and effective
// user and group, and no sudo, pkexec or doas that made it another user (whose rights the
// caller's PAGER, or a `less` on the caller's PATH, would get). Otherwise, as systemd does, the
// listing goes through the system's `less` in its secure mode, with none of the caller's
// variables but the terminal's and the language's.
//
// Header-only: every .cpp in this folder becomes a program of its own. Used by the main thread.

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_start.h"

extern char** environ;

namespace platform::tools {

class Pager {
 public:
  Pager() = default;
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;
  // Ends the listing and waits until the reader quits the pager.
  ~Pager() { finish(); }

  // Sends standard output through a pager when it is a terminal and one can be started.
  void start() {
    if (::isatty(STDOUT_FILENO) != 1) return;
    if (!runsAsCaller()) {
      (void)tryStart({"less"}, secureEnvironment());
      return;
    }
    const char* pager = std::getenv("PAGER");
    if (pager != nullptr && words(pager).empty()) return;
    if (pager != nullptr && tryStart(words(pager), callersEnvironment())) return;
    // Without one, the terminal shows the listing as it comes.
    (void)tryStart({"less"}, callersEnvironment());
  }

  // Whether the tool runs with its caller's own rights, so that the caller's pager may run with
  // them: the real and effective ids are one, and no sudo, pkexec or doas ran it for another
  // user. Their variables may be set by hand too; that only costs the caller their own pager.
  static bool runsAsCaller() {
    if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) return false;
    const std::string self = std::to_string(::geteuid());
    for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
      const char* caller = std::getenv(name);
      if (caller != nullptr && *caller != '\0' && caller != self) return false;
    }
    const char* doasCaller = std::getenv("DOAS_USER");
    if (doasCaller != nullptr && *doasCaller != '\0') {
      const passwd* entry = ::getpwnam(doasCaller);
      if (entry == nullptr || entry->pw_uid != ::geteuid()) return false;
    }
    return true;
  }

  bool isRunning() const { return pid_ > 0; }

  // Flushes the listing, closes the pager's input and waits for it.
  void finish() {
    if (pid_ <= 0) return;
    std::cout.flush();
    // The pager sees the end of its input once no descriptor of ours holds the pipe.
    ::close(STDOUT_FILENO);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  static std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
  }

  // The caller's variables, for the caller's own pager.
  static std::vector<std::string> callersEnvironment() {
    std::vector<std::string> env;
    const bool isRoot = ::getuid() == 0 || ::geteuid() == 0;
    for (char** e = environ; *e != nullptr; ++e) {
      if (isRoot && std::string_view(*e).starts_with("LESSSECURE=")) continue;
      env.emplace_back(*e);
    }
    if (std::getenv("LESS") == nullptr) env.emplace_back("LESS=FRXMK");
    if (isRoot) env.emplace_back("LESSSECURE=1");
    return env;
  }

  // The system's less in its secure mode, for a tool that runs with rights its caller may not
  // have: found on the system's PATH, and given only how to draw (LESSOPEN, LESSKEY and the
  // like would run or read what the caller chose).
  static std::vector<std::string> secureEnvironment() {
    constexpr std::string_view kKept[] = {"TERM",   "COLUMNS",  "LINES",      "LANG",
                                          "LC_ALL", "LC_CTYPE", "LC_MESSAGES"};
    std::vector<std::string> env = variablesFromCaller(kKept);
    env.emplace_back(std::string("PATH=") + kDefaultPath);
    env.emplace_back("LESS=FRXMK");
    env.emplace_back("LESSSECURE=1");
    return env;
  }

  bool tryStart(std::vector<std::string> argv, std::vector<std::string> env) {
    if (argv.empty()) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // The reader's own pager in the reader's session: the caller's variables and folder, and
    // nothing else of the tool's but the listing (no other descriptor, signals at default).
    ProgramStart start;
    start.argv = std::move(argv);
    start.searchPath = true;
    start.environment = std::move(env);
    start.input = fds[0];
    start.output = ProgramStart::kCallerStream;
    start.error = ProgramStart::kCallerStream;
    start.workingDirectory.clear();
    start.umask = std::nullopt;
    auto started = startProgram(start);
    ::close(fds[0]);
    if (!started) {
      ::close(fds[1]);
      return false;
    }
    const pid_t pid = *started;
    std::cout.flush();
    const bool isRedirected = ::dup2(fds[1], STDOUT_FILENO) >= 0;
    ::close(fds[1]);  // the pager now sees the end of its input, if the redirection failed
    if (!isRedirected) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    // A reader who quits the pager early ends the listing: the write fails with EPIPE (the
    // standard streams' watch ignores SIGPIPE), and the tool stops there.
    pid_ = pid;
    return true;
  }

  pid_t pid_ = -1;
};

}  // namespace platform::tools
