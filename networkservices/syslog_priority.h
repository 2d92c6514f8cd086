#pragma once

#include <cstdint>
#include <string_view>

// The priority at the start of a received syslog message, and its facility and severity. Free
// functions without state; any thread may call them.
namespace brellix::syslog {

struct SplitMessage {
  std::int32_t priority = 0;
  std::string_view text;  // the message after the priority, unchanged
};

// "<" at the start and a ">" after it: the priority is the number between them (read as C's
// atoi reads it: leading blanks and a sign, digits up to the first other character, 0 without
// digits, clamped to the int range), the text what follows the first ">". Anything else gets
// the priority SyslogMessage::kDefaultPriorityText (191: "local7", "debug") and keeps the whole
// text.
SplitMessage splitPriority(std::string_view message);

// Bits 3 to 7 of the priority, and its lowest three bits.
inline int facilityOf(std::int32_t priority) { return (priority >> 3) & 31; }
inline std::int16_t severityOf(std::int32_t priority) {
  return static_cast<std::int16_t>(priority & 7);
}

// Their names: SyslogMessage::facilityNameOf and SyslogMessage::severityNameOf.

}  // namespace brellix::syslog
