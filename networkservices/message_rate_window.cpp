#include "networkservices/message_rate_window.h"

#include <algorithm>

namespace brellix::syslog {

void MessageRateWindow::configure(std::uint32_t maxMessages, std::uint32_t length,
                                  std::uint32_t unit) {
  maxMessages_ = maxMessages;
  length_ = length;
  unit_ = unit;
  // 64-bit so that a length of hours cannot overflow.
  std::int64_t seconds = length;
  if (unit == 0) {
    seconds *= 60;
  } else if (unit == 1) {
    seconds *= 3600;
  }
  lengthSeconds_ = seconds;
}

bool MessageRateWindow::admit(std::int64_t now) {
  // Whole seconds: the window ends before the second `length` after its start, or a minute
  // would take in a 61st second.
  if (now < start_ || now >= end_) {
    start_ = now;
    end_ = now + std::max<std::int64_t>(lengthSeconds_, 1);
    count_ = 1;
  } else {
    ++count_;
  }
  return count_ <= static_cast<std::int64_t>(maxMessages_);
}

}  // namespace brellix::syslog
