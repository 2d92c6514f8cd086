#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/status.h"

namespace brellix::network {

// Opens a TCP connection to a dotted IPv4 address and closes it again: success when the port
// accepted within `timeout`. The error says what was tried and why it failed ("connect to
// 10.0.0.5:80: Connection refused"); a time-out gives kTimeout. Safe from any thread.
platform::Status probeTcpPort(const std::string& address, std::uint16_t port,
                              std::chrono::milliseconds timeout);

}  // namespace brellix::network
