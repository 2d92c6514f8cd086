#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brellix::sql {

// A recursive mutex with a timed lock, built on a mutex and a condition variable.
// std::recursive_timed_mutex waits in pthread_mutex_clocklock, which ThreadSanitizer (as GCC 12
// ships it) does not intercept: every timed lock looked like an unlock of an unlocked mutex and
// stopped the run before any real race. Meets the Lockable and TimedLockable requirements the
// database's indexed locks are used through; any thread may call it.
class RecursiveTimedMutex {
 public:
  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock guard(mutex_);
    released_.wait(guard, [&] { return isFreeFor(self); });
    take(self);
  }

  bool try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::scoped_lock guard(mutex_);
    if (!isFreeFor(self)) return false;
    take(self);
    return true;
  }

  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock guard(mutex_);
    if (!released_.wait_for(guard, timeout, [&] { return isFreeFor(self); })) return false;
    take(self);
    return true;
  }

  void unlock() {
    {
      std::scoped_lock guard(mutex_);
      if (--depth_ > 0) return;
      owner_ = std::thread::id();
    }
    released_.notify_one();
  }

 private:
  bool isFreeFor(std::thread::id self) const { return depth_ == 0 || owner_ == self; }
  void take(std::thread::id self) {
    owner_ = self;
    ++depth_;
  }

  std::mutex mutex_;
  std::condition_variable released_;
  // Guarded by mutex_.
  std::thread::id owner_;
  int depth_ = 0;
};

}  // namespace brellix::sql
