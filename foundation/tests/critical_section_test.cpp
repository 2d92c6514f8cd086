#include "foundation/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace brellix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Holds the section on a thread of its own until released.
class Holder {
 public:
  explicit Holder(CriticalSection& section)
      : thread_([this, &section](std::stop_token token) {
          CriticalSectionLock lock(section);
          held_ = true;
          while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
        }) {
    while (!held_) std::this_thread::sleep_for(1ms);
  }

 private:
  std::atomic<bool> held_{false};
  std::jthread thread_;
};

TEST(CriticalSection, LockNestsOnOneThreadAndExcludesOthers) {
  CriticalSection section;
  {
    CriticalSectionLock outer(section);
    CriticalSectionLock inner(section);
    bool otherGotIt = true;
    std::thread([&] {
      otherGotIt = section.try_lock();
      if (otherGotIt) section.unlock();
    }).join();
    EXPECT_FALSE(otherGotIt);
  }
  EXPECT_TRUE(section.try_lock());
  section.unlock();
}

TEST(EnterCriticalSectionTimed, NoTimeMeansNoTry) {
  CriticalSection section;
  EXPECT_FALSE(enterCriticalSectionTimed(section, 0));
  EXPECT_FALSE(enterCriticalSectionTimed(section, -5));
  // Neither call took the free section.
  bool otherGotIt = false;
  std::thread([&] {
    otherGotIt = section.try_lock();
    if (otherGotIt) section.unlock();
  }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST(EnterCriticalSectionTimed, FreeSectionIsEnteredAtOnce) {
  CriticalSection section;
  ASSERT_TRUE(enterCriticalSectionTimed(section, 2));
  // Entered and held by this thread, and still nestable.
  ASSERT_TRUE(enterCriticalSectionTimed(section, 2));
  section.unlock();
  section.unlock();
}

TEST(EnterCriticalSectionTimed, HeldSectionTimesOutAfterTheWholeSecondDeadline) {
  CriticalSection section;
  Holder holder(section);
  const auto begin = Clock::now();
  EXPECT_FALSE(enterCriticalSectionTimed(section, 2));
  const auto waited = Clock::now() - begin;
  // The deadline is the calendar second now + 2, so the wait lasts between one and two seconds.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace brellix
