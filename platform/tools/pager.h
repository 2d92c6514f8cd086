#pragma once

// A pager for a tool's long listing, as journalctl has one: when standard output is a terminal,
// the listing goes through $PAGER (split into words) or else `less`, started from an argument
// vector, never through a shell, with LESS=FRXMK when LESS is not set (quit when it fits one
// screen, keep colours, no bell). An empty PAGER means no pager, as for git. When neither
// starts, the tool writes to the terminal itself. Run by root (a sudo rule), the pager gets
// LESSSECURE=1, so that its "!" and "v" give no shell and no editor.
//
// Header-only: every .cpp in this folder becomes a program of its own. Used by the main thread.

#include <fcntl.h>
#include <signal.h>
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
    const char* pager = std::getenv("PAGER");
    if (pager != nullptr && words(pager).empty()) return;
    if (pager != nullptr && tryStart(words(pager))) return;
    (void)tryStart({"less"});  // without one, the terminal shows the listing as it comes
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

  bool tryStart(std::vector<std::string> argv) {
    if (argv.empty()) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;

    std::vector<std::string> env;
    const bool isRoot = ::getuid() == 0 || ::geteuid() == 0;
    for (char** e = environ; *e != nullptr; ++e) {
      if (isRoot && std::string_view(*e).starts_with("LESSSECURE=")) continue;
      env.emplace_back(*e);
    }
    if (std::getenv("LESS") == nullptr) env.emplace_back("LESS=FRXMK");
    if (isRoot) env.emplace_back("LESSSECURE=1");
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
    // A reader who quits the pager early ends the listing: the write fails, and the tool stops.
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = pid;
    return true;
  }

  pid_t pid_ = -1;
};

}  // namespace platform::tools
