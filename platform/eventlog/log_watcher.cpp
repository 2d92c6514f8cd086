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

struct LogWatcher::Impl {
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string fileName;  // the log's file; its "-wal" companion takes the writes
};

LogWatcher::LogWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LogWatcher::~LogWatcher() = default;

Result<std::unique_ptr<LogWatcher>> LogWatcher::open(const std::filesystem::path& directory,
                                                     std::string_view logName) {
  auto impl = std::make_unique<Impl>();
  impl->fileName = EventStore::logFile(directory, logName).filename().string();
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return Status::fromErrno(errno, "inotify_init1 for " + directory.string());
  if (::inotify_add_watch(impl->fd, directory.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
    return Status::fromErrno(errno, "inotify_add_watch " + directory.string());
  }
  return std::unique_ptr<LogWatcher>(new LogWatcher(std::move(impl)));
}

Result<bool> LogWatcher::wait(std::chrono::milliseconds timeout) {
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
        if (name.starts_with(impl_->fileName)) changed = true;
        pos += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (changed) return true;
  }
}

}  // namespace platform::eventlog
