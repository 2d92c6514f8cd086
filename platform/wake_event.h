#pragma once

#include "platform/file_descriptor.h"
#include "platform/status.h"

namespace platform {

// A descriptor that one thread polls beside its real work and any other thread makes readable
// to end that wait at once (an eventfd). Created checked: a caller that gets one can rely on
// being woken. signal() is safe from any thread and from a signal handler; clear() belongs to
// the waiting thread.
class WakeEvent {
 public:
  // Error: the eventfd could not be made (the process or system is out of descriptors).
  static Result<WakeEvent> create();

  WakeEvent(WakeEvent&&) noexcept = default;
  WakeEvent& operator=(WakeEvent&&) noexcept = default;

  // The descriptor to poll for POLLIN.
  int descriptor() const { return fd_.get(); }
  // Makes the descriptor readable until clear().
  void signal() const;
  // Makes the descriptor unreadable again.
  void clear() const;

 private:
  explicit WakeEvent(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

}  // namespace platform
