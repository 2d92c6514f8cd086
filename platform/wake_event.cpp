#include "platform/wake_event.h"

#include <sys/eventfd.h>

#include <cerrno>

namespace platform {

Result<WakeEvent> WakeEvent::create() {
  FileDescriptor fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return Status::fromErrno(errno, "eventfd");
  return WakeEvent(std::move(fd));
}

void WakeEvent::signal() const {
  // Fails only when the counter would overflow, and then the descriptor is readable already.
  (void)::eventfd_write(fd_.get(), 1);
}

void WakeEvent::clear() const {
  eventfd_t count = 0;
  // EAGAIN: nothing was signalled since the last clear.
  (void)::eventfd_read(fd_.get(), &count);
}

}  // namespace platform
