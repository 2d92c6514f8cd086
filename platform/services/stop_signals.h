#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "platform/services/unix_socket.h"
#include "platform/status.h"
#include "platform/wake_event.h"

namespace platform::services {

// Receives the signals that ask a process to stop (SIGTERM from a service manager or `kill`,
// SIGINT from Ctrl+C) on a thread of the program's choosing, so that the stop runs as ordinary
// code and never inside a signal handler.
//
// `open` blocks both signals in the calling thread, and so in every thread it starts afterwards:
// call it before the program starts other threads. `wait` is for one thread; `interrupt` may be
// called from any thread.
class StopSignalWatcher {
 public:
  static Result<std::unique_ptr<StopSignalWatcher>> open();
  // Unblocks the signals again when destroyed on the thread that opened it, dropping those that
  // came and were not taken.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Waits for SIGTERM or SIGINT and returns its number; 0 once `interrupt` has been called.
  int wait();
  void interrupt();

 private:
  StopSignalWatcher() = default;

  FileDescriptor signals_;
  std::optional<WakeEvent> wakeUp_;  // set by open()
  std::thread::id openedBy_;
};

}  // namespace platform::services
