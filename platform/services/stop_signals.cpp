/*
 * Turns SIGTERM and SIGINT into a value returned by a blocking call. Opening blocks both signals,
 * so that they stay pending for a signalfd instead of ending the process, and wait polls that
 * descriptor together with a wake event that interrupt signals. Destruction on the opening thread
 * drains what is pending before unblocking.
 */
#include "platform/services/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform::services {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

Result<std::unique_ptr<StopSignalWatcher>> StopSignalWatcher::open() {
  std::unique_ptr<StopSignalWatcher> watcher(new StopSignalWatcher());
  const sigset_t set = stopSignals();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Status::fromErrno(rc, "block SIGTERM and SIGINT");
  }
  // Set only once the mask is changed: if blocking failed, the default id matches no running
  // thread and the destructor leaves the mask alone, while later failures here do undo it.
  watcher->openedBy_ = std::this_thread::get_id();
  watcher->signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!watcher->signals_) return Status::fromErrno(errno, "signalfd for SIGTERM and SIGINT");
  auto wakeUp = WakeEvent::create();
  if (!wakeUp) return wakeUp.status();
  watcher->wakeUp_.emplace(std::move(*wakeUp));
  return watcher;
}

StopSignalWatcher::~StopSignalWatcher() {
  if (std::this_thread::get_id() != openedBy_) return;
  // A stop signal that came while the watcher was open was the watcher's to take: left pending,
  // the unblock would deliver it and kill a process that has already stopped.
  const sigset_t set = stopSignals();
  // A zero timeout makes sigtimedwait return at once, with -1 when nothing is pending, which ends
  // the loop.
  const struct timespec now {};
  while (::sigtimedwait(&set, nullptr, &now) > 0) {
  }
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int StopSignalWatcher::wait() {
  for (;;) {
    struct pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wakeUp_->descriptor(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    // Checked first, so an interrupt wins over a signal that arrived with it; that signal stays
    // pending.
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents != 0) {
      struct signalfd_siginfo info {};
      if (::read(signals_.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        return static_cast<int>(info.ssi_signo);
      }
    }
  }
}

void StopSignalWatcher::interrupt() { wakeUp_->signal(); }

}  // namespace platform::services
