#pragma once

#include <cstdint>
#include <string>

namespace brellix::logging {
class Logging;
}

// The start and stop events of the syslog listeners, shared in form with the SNMP listener:
// 112 a listener is listening, 114 a listener stopped, 111 a listener could not bind.
namespace brellix::corvane::syslog {

inline constexpr std::uint32_t kEventListenerBindFailed = 111;
inline constexpr std::uint32_t kEventListenerStarted = 112;
inline constexpr std::uint32_t kEventListenerStopped = 114;

inline constexpr char kDaemonName[] = "Syslog";

// Writes what the result of applying one listener's settings calls for: nothing for -1, 112 for
// 0 when the protocol is enabled and 114 when it is not, 111 (an error) for an errno.
// `protocol` is "UDP" or "TCP"; `daemonName` names the listener ("Syslog", "SNMP"). False when a
// record could not be written.
bool reportListenerResult(logging::Logging& writer, std::uint16_t category,
                          const std::string& protocol, std::uint16_t port, bool isEnabled,
                          int result, const char* daemonName = kDaemonName);

// Event 114 for `protocol` ("UDP", "TCP", or "UDP/TCP" when the listener found no work).
bool reportListenerStopped(logging::Logging& writer, std::uint16_t category,
                           const std::string& protocol, std::uint16_t port,
                           const char* daemonName = kDaemonName);

}  // namespace brellix::corvane::syslog
