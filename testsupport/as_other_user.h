#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNogroupGid = 65534;

// Reads what a forked child writes to `readFd` until it closes it, closes `readFd` and reaps
// the child `pid`.
inline std::string collectAnswer(int readFd, pid_t pid) {
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(readFd, buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(readFd);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return answer;
}

// Runs `body` (returning std::string) in a forked child as `uid` and `gid` with `groups` as its
// only supplementary groups, and returns what it returned, or "cannot become uid N" when the
// switch failed. Needs root.
template <typename Body>
std::string runAsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer = "cannot become uid " + std::to_string(uid);
    if (::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 &&
        ::setuid(uid) == 0) {
      answer = body();
    }
    ssize_t ignored = ::write(fds[1], answer.data(), answer.size());
    (void)ignored;  // a short answer fails the caller's check
    ::_exit(0);
  }
  ::close(fds[1]);
  return collectAnswer(fds[0], pid);
}

// The same as nobody without supplementary groups.
template <typename Body>
std::string runAsNobody(Body body) {
  return runAsUser(kNobodyUid, kNogroupGid, {}, body);
}

}  // namespace testsupport
