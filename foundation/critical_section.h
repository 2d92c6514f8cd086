#pragma once

#include <cstdint>
#include <mutex>

namespace brellix {

// A lock that the same thread may take again (it must release it as often), with timed entry.
using CriticalSection = std::recursive_timed_mutex;

// Holds a CriticalSection for its own lifetime, waiting as long as it takes to enter. It does not
// own the section.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& section) : section_(section) { section_.lock(); }
  ~CriticalSectionLock() { section_.unlock(); }

  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& section_;
};

// Enters the section, waiting until the calendar clock, in whole seconds, reaches now + seconds.
// True when the caller now holds the section (and must unlock it); false when the deadline passed
// first. 0 or fewer seconds give false without trying.
bool enterCriticalSectionTimed(CriticalSection& section, std::int32_t seconds);

}  // namespace brellix
