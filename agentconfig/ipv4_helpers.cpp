/*
 * Reads dotted IPv4 text in one left-to-right pass and closes descriptors while clearing the
 * caller's variable. The yes/no check runs the same parser, so both accept exactly the same texts.
 */
#include "agentconfig/ipv4_helpers.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace brellix::network {

std::optional<std::uint32_t> ipv4StringToInt(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Three digits keep the value at 999 or less, so it cannot overflow before the range check.
      // Leading zeros count as digits: "010" reads as decimal 10, "0010" is refused.
      if (++digits > 3) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

bool isIPv4Address(const char* text) {
  return text != nullptr && ipv4StringToInt(text).has_value();
}

platform::Status closeHandleChecked(int* fd) {
  if (fd == nullptr || *fd < 0) {
    return platform::Status::error(platform::win32::kInvalidHandle,
                                   "close: no open descriptor was given");
  }
  const int closing = *fd;
  *fd = -1;
  if (::close(closing) != 0) {
    return platform::Status::fromErrno(errno, "close descriptor " + std::to_string(closing));
  }
  return platform::Status::ok();
}

}  // namespace brellix::network
