/*
 * Shortens waits and life times by one shared divisor, where an override above 0 wins over the
 * test setting.
 */
#include "servicecore/network_services_timing.h"

#include <atomic>
#include <charconv>

#include "platform/test_setting.h"

namespace brellix::corvane::timing {
namespace {

std::atomic<std::int64_t> theOverride{0};

std::int64_t environmentDivisor() {
  // Initialised once, even when threads race here; later changes to the setting go unseen.
  static const std::int64_t divisor = [] {
    const auto text = platform::testSetting(kTimeDivisorVariable);
    if (!text) return std::int64_t{1};
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // Trailing characters ("10x"), overflow and values below 1 all give 1, so callers never divide
    // by zero.
    if (ec != std::errc() || ptr != end || value < 1) return std::int64_t{1};
    return value;
  }();
  return divisor;
}

}  // namespace

std::int64_t timeDivisor() {
  const std::int64_t set = theOverride.load();
  return set > 0 ? set : environmentDivisor();
}

void setTimeDivisor(std::int64_t divisor) { theOverride = divisor > 0 ? divisor : 0; }

std::chrono::milliseconds scaled(std::chrono::milliseconds wait) {
  // Whole-number division: 50 ms by 100 gives 0, raised to 1 ms.
  const auto result = wait / timeDivisor();
  return result < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : result;
}

std::int64_t scaledSeconds(std::int64_t seconds) {
  const std::int64_t result = seconds / timeDivisor();
  return result < 1 ? 1 : result;
}

}  // namespace brellix::corvane::timing
