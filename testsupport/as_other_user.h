#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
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

// A child process that runs `body` (returning bool) as `uid` and `gid` without supplementary
// groups, says whether it succeeded, and then holds what it opened (sockets, connections) until
// the object ends. Only system calls in `body`: the test's other threads may hold locks the fork
// copied. The child keeps no descriptor of the test's but its own pipe ends, so a socket of the
// test closed meanwhile is closed for good. Needs root.
class HoldingChild {
 public:
  template <typename Body>
  HoldingChild(uid_t uid, gid_t gid, Body body) {
    int answer[2];
    int hold[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(answer[0]);
      ::close(answer[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != answer[1] && fd != hold[0]) ::close(fd);
      }
      char made = 'n';
      if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
        made = body() ? 'y' : 'n';
      }
      // Held until the test closes its end of `hold`.
      char end;
      if (::write(answer[1], &made, 1) == 1) {
        while (::read(hold[0], &end, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(answer[1]);
    ::close(hold[0]);
    answer_ = answer[0];
    hold_ = hold[1];
  }
  ~HoldingChild() {
    ::close(hold_);
    ::close(answer_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  // 'y' once `body` succeeded, 'n' when it or the switch of account failed, 0 while the child is
  // at work.
  char state() {
    pollfd ready{answer_, POLLIN, 0};
    char made = 0;
    if (state_ == 0 && ::poll(&ready, 1, 0) == 1) {
      state_ = ::read(answer_, &made, 1) == 1 ? made : 'n';
    }
    return state_;
  }

 private:
  pid_t pid_ = -1;
  int answer_ = -1;
  int hold_ = -1;
  char state_ = 0;
};

}  // namespace testsupport
