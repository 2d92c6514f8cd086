#pragma once

#include <cstdint>

namespace brellix::syslog {

// The message-count window of the syslog receiver: at most `maxMessages` messages from all
// senders together per window. A window opens with the first message after the previous one
// ended and covers the seconds [start, start + length) since 1970, so a window of a minute is
// 60 seconds long (a length of 0 covers the one second it opened in); a refused message still
// counts. Changing the limits keeps the running window (its start, end and count).
//
// Not thread-safe: the receiver's thread owns it.
class MessageRateWindow {
 public:
  // `unit`: 0 minutes, 1 hours, anything else seconds.
  void configure(std::uint32_t maxMessages, std::uint32_t length, std::uint32_t unit);

  // Counts one message received at `now` and tells whether it may pass.
  bool admit(std::int64_t now);

  std::uint32_t maxMessages() const { return maxMessages_; }
  std::uint32_t length() const { return length_; }
  std::uint32_t unit() const { return unit_; }
  std::int64_t lengthSeconds() const { return lengthSeconds_; }
  std::int64_t windowStart() const { return start_; }
  // The first second after the window.
  std::int64_t windowEnd() const { return end_; }
  std::int64_t count() const { return count_; }

 private:
  std::uint32_t maxMessages_ = 0;
  std::uint32_t length_ = 0;
  std::uint32_t unit_ = 1;
  std::int64_t lengthSeconds_ = 0;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace brellix::syslog
