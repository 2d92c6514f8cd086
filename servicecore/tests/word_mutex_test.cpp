#include "servicecore/word_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace brellix {
namespace {

// Threads that contend for the lock all the time take the waiting path; a lost update or a
// thread left asleep shows as a wrong total or a test that never ends.
TEST(WordMutex, ExcludesContendingThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  WordMutex mutex;
  long counter = 0;  // guarded by mutex
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          std::scoped_lock lock(mutex);
          ++counter;
        }
      });
    }
  }
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock()) << "held";
  mutex.unlock();
}

}  // namespace
}  // namespace brellix
