/*
 * Splits a received syslog message into the number in its leading angle brackets and the text
 * after them, using the default priority when that form is missing.
 */
#include "networkservices/syslog_priority.h"

#include <climits>

#include "servicecore/syslog_message.h"

namespace brellix::syslog {

namespace {

std::int32_t atoiClamped(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool isNegative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    isNegative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping at INT_MAX + 1 in each round keeps the 64-bit value from overflowing however many
    // digits come, and still lets a negated value reach INT_MIN.
    if (value > static_cast<std::int64_t>(INT_MAX) + 1)
      value = static_cast<std::int64_t>(INT_MAX) + 1;
  }
  if (isNegative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<std::int32_t>(value);
}

}  // namespace

SplitMessage splitPriority(std::string_view message) {
  std::size_t close = message.find('>');
  // With "<" in front, the first ">" is at index 1 or later, so close - 1 cannot wrap; "<>" yields
  // priority 0.
  if (close != std::string_view::npos && !message.empty() && message.front() == '<') {
    return {atoiClamped(message.substr(1, close - 1)), message.substr(close + 1)};
  }
  return {atoiClamped(SyslogMessage::kDefaultPriorityText), message};
}

}  // namespace brellix::syslog
