#pragma once

#include "servicecore/daemon_implementation.h"

namespace brellix::logging {
class LoggingFile;
}

namespace brellix::corvane::configuration::arp {
class ConfigurationCorvaneArp;
}

namespace brellix::corvane::arp {

class NetworkCaptureArpMonitorNetworkServices;

// Applies the ARP settings to the monitor: its receivers (each action's id, then the event-log
// output's when it is on), the capture buffer size, and the watched interfaces (every usable
// one when `listen_all_interfaces` is on or none of the listed MACs is usable).
void configureArpMonitor(NetworkCaptureArpMonitorNetworkServices& monitor,
                         const configuration::arp::ConfigurationCorvaneArp& configuration,
                         logging::LoggingFile* fileLogger);

// The ARP listener's routine: a monitor, its logic and its event-log worker for one run;
// events 116 (watching), 117 (switched off), 118 (no capture), 119 (no interface) and 120 (no
// vendor file).
void runArpComponent(const daemon::ListenerContext& context);

}  // namespace brellix::corvane::arp
