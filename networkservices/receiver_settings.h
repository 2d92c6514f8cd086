#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace brellix::logging {
class LoggingFile;
}
namespace brellix::ipaddressfilter {
class IpAddressFilterImpl;
}
namespace brellix::corvane::configuration {
struct IpNetworkList;
}

// What the receivers of the network services (syslog, SNMP traps) share in their configuration
// step: their diagnostic log and their authorised networks.
namespace brellix::network {

// A receiver's diagnostic lines at a level from 1 (most important) to 5. Either function may be
// empty: no lines are written then.
struct ReceiverLog {
  std::function<bool(std::int32_t level)> isLevelEnabled;
  std::function<void(std::int32_t level, const std::string& text)> write;
};

// Lines into the service's text log under `component`; no lines when the text log is null.
ReceiverLog textLogWriter(logging::LoggingFile* textLog, std::string component);

// Replaces the filter's networks with the configured ones (an entry the filter refuses is logged
// at level 1), then sets or clears its allow-all flag. `log` writes the configuration step's
// lines: "Authorizing networks" and each network with its prefix length at level 3.
void applyAuthorisedNetworks(ipaddressfilter::IpAddressFilterImpl& filter,
                             const corvane::configuration::IpNetworkList& networks,
                             const std::function<void(std::int32_t, const std::string&)>& log);

}  // namespace brellix::network
