#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace brellix {

// For an owner that starts a worker on demand under a lock of its own: starts `body` on a new
// thread in `slot` and returns the thread that was there (ended, or never started), which the
// caller joins once it has let its lock go. Throws std::system_error when no thread can be
// created; `slot` is then unchanged.
std::jthread replaceEndedThread(std::jthread& slot, std::function<void()> body);

// Base of the worker threads: a derived class puts its loop into doWork(), which runs on a thread
// of its own between start() and stop().
//
// The worker ends cooperatively. stop() sets the stop flag, requests a stop on getStopToken() and
// wakes the worker's event, then waits up to the stop time-out (10 seconds unless changed) for
// doWork() to return. A worker that is still running then is reported as not ended (stop()
// returns false and a line goes to stderr) and left running on its own.
//
// Ownership. The flags, the event and the stop token live in a state that the thread co-owns,
// so a thread left running never touches freed memory of its own. For the derived object:
// - an object owned by std::shared_ptr is co-owned by its running thread, so a worker that
//   outlives stop() keeps its object alive until doWork() returns;
// - any other derived object must have ended its thread before its own members go away: its
//   destructor calls stop() and, if that returns false, waitForEnd(). The base destructor
//   requests a stop and waits for the thread however long it takes, but by then the derived
//   members are already destroyed.
// A class deriving from this must not also derive from std::enable_shared_from_this.
//
// Threads: start(), stop(), waitForEnd() and the destructor belong to the owner and must not be
// called from the worker itself; signal() and the getters are safe from any thread.
class ThreadWrapper : public std::enable_shared_from_this<ThreadWrapper> {
 public:
  ThreadWrapper();
  virtual ~ThreadWrapper();

  ThreadWrapper(const ThreadWrapper&) = delete;
  ThreadWrapper& operator=(const ThreadWrapper&) = delete;

  // Starts the worker unless it is running. The stop flag of an earlier stop() stays set.
  void start();

  // Asks the worker to stop and waits until the stop time-out has passed since the first stop
  // request. True when the worker has ended (or never ran); false when it is still running.
  bool stop();

  // Asks the worker to stop without waiting. An owner of several workers asks them all first,
  // then stops each, so that they share one stop time-out.
  void requestStop();

  // Asks the worker to stop and waits until it has ended, however long it takes.
  void waitForEnd();

  bool isStopRequested() const;
  bool isRunning() const;
  // The kernel's id of the current or last worker thread; 0 until a thread has started.
  std::uint32_t getThreadId() const;
  // The text of an exception that ended doWork(), or of a failed thread creation; empty if none.
  std::string getWorkerError() const;

  std::chrono::seconds getStopTimeout() const;
  void setStopTimeout(std::chrono::seconds timeout);

  // Sets the wake-up event; one waitForSignal() consumes it.
  void signal();

 protected:
  // The body of the worker thread. An exception that leaves it is caught, kept for
  // getWorkerError() and written to stderr.
  virtual void doWork() = 0;

  // Waits until the event is set (and resets it), a stop is requested or the time-out passes.
  // True when woken by the event or the stop request.
  bool waitForSignal(std::chrono::milliseconds timeout);

  std::stop_token getStopToken() const;

 private:
  struct State;

  static void run(const std::shared_ptr<State>& state, ThreadWrapper* self);
  bool onWorkerThread() const;
  // Requests a stop, waits however long the worker takes, and joins it. Needs controlMutex_.
  void stopAndWaitLocked();

  const std::shared_ptr<State> state_;
  // Guards thread_ against concurrent start, stop and destruction.
  std::mutex controlMutex_;
  std::jthread thread_;
};

}  // namespace brellix
