#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace readertest {

inline constexpr uid_t kOtherUid = 65534;  // nobody

// Runs `body` in a forked child as user `kOtherUid` and returns the text it gave back ("setuid
// failed" when the child could not change its user). Needs root.
template <typename Body>
std::string runAsOtherUser(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer = "setuid failed";
    if (::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0) answer = body();
    ssize_t ignored = ::write(fds[1], answer.data(), answer.size());
    (void)ignored;  // a short answer fails the caller's check
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

}  // namespace readertest
