/*
 * Turns inotify events on the store's folder into a yes or no for a reader waiting on one log.
 * While that folder is missing, the watch sits on its nearest existing ancestor and moves down as
 * folders appear. Opening sets the first watch; each wait then polls, drains the queued events and
 * either reports a change, moves the watch or goes on waiting. The descriptor, the current watch
 * and the folder it covers are shared by both steps.
 */
#include "platform/eventlog/log_watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/eventlog/event_store.h"

namespace platform::eventlog {

namespace {

constexpr std::uint32_t kLogEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO;
// Above the store only new entries matter. IN_ONLYDIR makes a path that is no longer a folder fail
// with ENOTDIR, which watchNearest answers by looking again.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

struct LogWatcher::Impl {
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Watches the store's directory, or the nearest folder above it while it is missing.
  Status watchNearest() {
    // Returns only when a fresh look finds the folder already watched, so a new watch always costs
    // one more round. With only /a present for /a/b/c, the first round watches /a and the second
    // confirms it, or moves on to /a/b if that was made meanwhile.
    for (;;) {
      std::filesystem::path nearest = directory;
      std::error_code ec;
      // The root has no relative path, so the climb ends there.
      while (!std::filesystem::is_directory(nearest, ec) && nearest.has_relative_path()) {
        nearest = nearest.parent_path();
      }
      if (wd >= 0 && nearest == watched) return Status::ok();
      if (wd >= 0) (void)::inotify_rm_watch(fd, wd);  // the old folder's events no longer count
      wd = ::inotify_add_watch(fd, nearest.c_str(),
                               nearest == directory ? kLogEvents : kFolderEvents);
      if (wd < 0 && errno != ENOENT && errno != ENOTDIR) {
        return Status::fromErrno(errno, "inotify_add_watch " + nearest.string());
      }
      // The next round finds a folder made, or removed, between the look and the watch.
      watched = nearest;
    }
  }

  int fd = -1;
  int wd = -1;
  std::filesystem::path directory;  // absolute
  std::filesystem::path watched;
  std::string fileName;  // the log's file; its "-wal" companion takes the writes
};

LogWatcher::LogWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LogWatcher::~LogWatcher() = default;

Result<std::unique_ptr<LogWatcher>> LogWatcher::open(const std::filesystem::path& directory,
                                                     std::string_view logName) {
  auto impl = std::make_unique<Impl>();
  impl->fileName = EventStore::logFile(directory, logName).filename().string();
  // Non-blocking, because wait reads until EAGAIN to empty the queue.
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return Status::fromErrno(errno, "inotify_init1 for " + directory.string());
  std::error_code ec;
  impl->directory = std::filesystem::absolute(directory, ec).lexically_normal();
  if (ec) return Status::fromErrno(ec.value(), "find the folder " + directory.string());
  if (Status watching = impl->watchNearest(); !watching) return watching;
  return std::unique_ptr<LogWatcher>(new LogWatcher(std::move(impl)));
}

Result<bool> LogWatcher::wait(std::chrono::milliseconds timeout) {
  // Fixed once, so signals and events of other files do not lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{impl_->fd, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno(errno, "poll inotify");
    }
    if (n == 0) return false;

    // Read returns whole events only, and the buffer must hold at least one with the longest name.
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
      ssize_t len = ::read(impl_->fd, buffer, sizeof(buffer));
      if (len < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        return Status::fromErrno(errno, "read inotify");
      }
      for (ssize_t pos = 0; pos < len;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + pos);
        std::string_view name(event->len > 0 ? event->name : "");
        name = name.substr(0, name.find('\0'));
        // Events still queued from a removed watch carry its old descriptor and match neither
        // branch.
        if (event->wd == impl_->wd && impl_->watched != impl_->directory) {
          changed = true;  // a folder on the way to the store's directory
        } else if (event->wd == impl_->wd && name.starts_with(impl_->fileName)) {
          changed = true;
        }
        // The length includes the padding after the name.
        pos += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (changed && impl_->watched != impl_->directory) {
      if (Status watching = impl_->watchNearest(); !watching) return watching;
      if (impl_->watched == impl_->directory) return true;  // the log may be in it already
      // Only an intermediate folder appeared: wait on for the time left.
      continue;
    }
    if (changed) return true;
  }
}

}  // namespace platform::eventlog
