#include "servicecore/word_mutex.h"

namespace brellix {

void WordMutex::lockContended() {
  // Whoever takes the lock from here on marks it contended, so that its unlock wakes the next
  // waiter; a waiter that was the last one costs one needless wake-up at most.
  while (state_.exchange(kContended) != kUnlocked) {
    state_.wait(kContended, std::memory_order_relaxed);
  }
}

}  // namespace brellix
