#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace brellix::sql {

// Runs doWork() once on a thread of its own per start(). A small stand-in for the foundation's
// thread base, holding only what the schema loader needs: start while idle, ask whether it
// runs, wait for the end. The object owns its thread; a derived class must call join() in its
// destructor, before its own members go.
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  virtual ~WorkerThread();

  // Starts the thread; does nothing while a previous run is still going. Any thread.
  void start();
  bool isRunning() const { return running_.load(); }
  // Waits until the current run has ended. Not from the worker thread itself.
  void join();

 protected:
  // The thread body; an exception escaping it is caught and reported by onUnhandledError.
  virtual void doWork() = 0;
  virtual void onUnhandledError(const char* what) = 0;

 private:
  std::atomic<bool> running_{false};
  std::mutex mutex_;  // guards thread_
  std::thread thread_;
};

}  // namespace brellix::sql
