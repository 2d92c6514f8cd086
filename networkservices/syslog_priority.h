#pragma once

#include <cstdint>
#include <string_view>

// The priority at the start of a received syslog message and the names of its facility and
// severity. Free functions without state; any thread may call them.
namespace brellix::syslog {

// Used when a message carries no priority: facility "local7", severity "debug".
inline constexpr char kDefaultPriorityText[] = "191";

struct SplitMessage {
  std::int32_t priority = 0;
  std::string_view text;  // the message after the priority, unchanged
};

// "<" at the start and a ">" after it: the priority is the number between them (read as C's
// atoi reads it: leading blanks and a sign, digits up to the first other character, 0 without
// digits, clamped to the int range), the text what follows the first ">". Anything else gets
// the priority 191 and keeps the whole text.
SplitMessage splitPriority(std::string_view message);

// Bits 3 to 7 of the priority, and its lowest three bits.
inline int facilityOf(std::int32_t priority) { return (priority >> 3) & 31; }
inline std::int16_t severityOf(std::int32_t priority) {
  return static_cast<std::int16_t>(priority & 7);
}

// "kern", "kern/user", ... "local7", "mark", and "unknown" for 25 to 31 and anything else.
std::string_view facilityName(int facility);
// "emerg", "alert", "crit", "error", "warning", "notice", "info", "debug"; empty outside 0-7.
std::string_view severityName(int severity);

}  // namespace brellix::syslog
