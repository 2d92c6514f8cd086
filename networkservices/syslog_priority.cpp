#include "networkservices/syslog_priority.h"

#include <array>
#include <climits>

namespace brellix::syslog {

namespace {

constexpr std::array<std::string_view, 25> kFacilityNames = {
    "kern",   "kern/user", "mail",   "daemon",   "auth/security", "syslog", "lpr",
    "news",   "uucp",      "cron",   "authpriv", "ftp",           "ntp",    "audit",
    "alert",  "clock",     "local0", "local1",   "local2",        "local3", "local4",
    "local5", "local6",    "local7", "mark"};

constexpr std::array<std::string_view, 8> kSeverityNames = {"emerg",   "alert",  "crit", "error",
                                                            "warning", "notice", "info", "debug"};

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
  if (close != std::string_view::npos && !message.empty() && message.front() == '<') {
    return {atoiClamped(message.substr(1, close - 1)), message.substr(close + 1)};
  }
  return {atoiClamped(kDefaultPriorityText), message};
}

std::string_view facilityName(int facility) {
  if (facility >= 0 && facility < static_cast<int>(kFacilityNames.size())) {
    return kFacilityNames[static_cast<std::size_t>(facility)];
  }
  return "unknown";
}

std::string_view severityName(int severity) {
  if (severity >= 0 && severity < static_cast<int>(kSeverityNames.size())) {
    return kSeverityNames[static_cast<std::size_t>(severity)];
  }
  return {};
}

}  // namespace brellix::syslog
