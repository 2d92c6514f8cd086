#include "foundation/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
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
  const std::time_t calledAt = std::time(nullptr);
  const auto begin = Clock::now();
  EXPECT_FALSE(enterCriticalSectionTimed(section, 2));
  const auto waited = Clock::now() - begin;
  // The deadline is the calendar second now + 2: the wait ends once the calendar clock reached
  // it, between one and two seconds later as long as no one sets the clock meanwhile. A clock
  // that is set forward (a virtual machine taking its host's time) ends it earlier, so the
  // calendar clock, not the elapsed time, tells whether it ended too soon.
  // (time() reads a coarse clock, which may still show the second before.)
  EXPECT_GE(std::chrono::system_clock::now(), std::chrono::system_clock::from_time_t(calledAt + 2));
  EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace brellix
