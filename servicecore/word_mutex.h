#pragma once

#include <atomic>
#include <cstdint>

namespace brellix {

// A mutex of four bytes for objects that exist by the hundred thousand, such as the completion
// record inside every queue item, where std::mutex (40 bytes) would be a sixth of the item. It
// meets the standard's Lockable requirements, so std::scoped_lock takes it. Waiters sleep in the
// kernel (atomic wait), so it suits locks held briefly but now and then contended; it is not
// recursive and has no fairness.
//
// Threads: any thread may lock and unlock; only the thread that locked it may unlock it.
class WordMutex {
 public:
  WordMutex() = default;
  WordMutex(const WordMutex&) = delete;
  WordMutex& operator=(const WordMutex&) = delete;

  void lock() {
    std::uint32_t expected = kUnlocked;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) return;
    lockContended();
  }
  bool try_lock() {
    std::uint32_t expected = kUnlocked;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire);
  }
  void unlock() {
    // Sequentially consistent, like the waiters' side of atomic wait, so that a waiter that has
    // not gone to sleep yet either sees the lock free or is seen and woken.
    if (state_.exchange(kUnlocked) == kContended) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kUnlocked = 0;
  static constexpr std::uint32_t kLocked = 1;
  // Locked, and a thread may be waiting: the unlock has to wake one.
  static constexpr std::uint32_t kContended = 2;

  void lockContended();

  std::atomic<std::uint32_t> state_{kUnlocked};
};

}  // namespace brellix
