/*
 * Polls an event's descriptor to check that a signal from another thread shows there until
 * cleared.
 */
#include "platform/wake_event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace platform {
namespace {

TEST(WakeEvent, SignalMakesItReadableUntilCleared) {
  auto event = WakeEvent::create();
  ASSERT_TRUE(event) << event.status().toString();
  auto isReadable = [&] {
    pollfd fd{event->descriptor(), POLLIN, 0};
    // With timeout 0 poll never waits; it returns 0 when nothing is pending.
    return ::poll(&fd, 1, 0) == 1;
  };
  EXPECT_FALSE(isReadable());
  std::jthread([&] { event->signal(); }).join();
  // Signalled twice before any clear, yet the single clear below must drain both.
  event->signal();
  EXPECT_TRUE(isReadable());
  event->clear();
  EXPECT_FALSE(isReadable());
  event->clear();  // nothing pending: no block, no error
  EXPECT_FALSE(isReadable());
}

}  // namespace
}  // namespace platform
