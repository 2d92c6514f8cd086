/*
 * Turns the outcome of switching a listener on or off into at most one event log record. The
 * values are added to the writer before the report call, and their order depends on the event:
 * start and stop put the daemon name second, a failed bind puts it last.
 */
#include "networkservices/syslog_listener_events.h"

#include "servicecore/logging.h"
#include "servicecore/network_services_constants.h"

namespace brellix::corvane::syslog {

namespace {

constexpr auto kInformation = logging::ReportType::Information;
constexpr auto kError = logging::ReportType::Error;

}  // namespace

bool reportListenerStopped(logging::Logging& writer, std::uint16_t category,
                           const std::string& protocol, std::uint16_t port,
                           const char* daemonName) {
  writer.addString(protocol.c_str());
  writer.addString(daemonName);
  writer.addNumber(port);
  return writer.report(category, kEventListenerStopped, kInformation, 0);
}

bool reportListenerResult(logging::Logging& writer, std::uint16_t category,
                          const std::string& protocol, std::uint16_t port, bool isEnabled,
                          int result, const char* daemonName) {
  // True here means that no record failed, not that one was written.
  if (result < 0) return true;
  if (result == 0) {
    if (!isEnabled) return reportListenerStopped(writer, category, protocol, port, daemonName);
    writer.addString(protocol.c_str());
    writer.addString(daemonName);
    writer.addNumber(port);
    return writer.report(category, kEventListenerStarted, kInformation, 0);
  }
  // For UDP, port 514 and result 13, the values are UDP, 514, 13, the fixed text and the daemon
  // name.
  writer.addString(protocol.c_str());
  writer.addNumber(port);
  writer.addNumber(static_cast<std::uint32_t>(result));
  writer.addString(constants::kPortBindFailureText);
  writer.addString(daemonName);
  return writer.report(category, kEventListenerBindFailed, kError, 0);
}

}  // namespace brellix::corvane::syslog
