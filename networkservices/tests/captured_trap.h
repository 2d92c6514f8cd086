#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "networkservices/tests/loopback_socket.h"
#include "testsupport/snmp_tools.h"

namespace testsupport {

// One SNMPv2c trap with the community "public" as net-snmp's snmptrap sends it, to be sent again
// from addresses of a test's choice; empty when none came within 10 s.
inline std::string capturedTrap() {
  LoopbackSocket receiver(SOCK_DGRAM, "127.0.0.1");
  runSnmpTool("snmptrap",
              {"-v", "2c", "-c", "public", "127.0.0.1:" + std::to_string(receiver.localPort()), "",
               ".1.3.6.1.4.1.99999.2.0.1"});
  pollfd ready{receiver.fd(), POLLIN, 0};
  if (::poll(&ready, 1, 10000) != 1) return {};
  std::array<char, 4096> buffer{};
  const ssize_t length = ::recv(receiver.fd(), buffer.data(), buffer.size(), 0);
  return length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : std::string();
}

}  // namespace testsupport
