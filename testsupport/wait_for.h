#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `condition` until it holds or the deadline passes; returns its last answer. The default
// deadline leaves room for a machine running another full suite beside this one.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
