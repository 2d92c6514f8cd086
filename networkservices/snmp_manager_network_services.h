#pragma once

#include <memory>

#include "networkservices/snmp_manager.h"

namespace brellix::logging {
class LoggingFile;
}

namespace brellix::corvane {
class QueueManager;
namespace configuration::snmp {
class ConfigurationCorvaneSnmp;
}
}  // namespace brellix::corvane

namespace brellix::corvane::snmp {

// The SNMP trap receiver of the network services: hands each trusted trap to the queue manager
// as a copy of the trap under construction, which the configuration step addresses to the
// listener's receivers (the event-log output and the configured actions).
//
// Threads: as SnmpManager, the component's thread only.
class SnmpManagerNetworkServices : public brellix::snmp::SnmpManager {
 public:
  explicit SnmpManagerNetworkServices(std::shared_ptr<QueueManager> queueManager,
                                      Options options = {});
  ~SnmpManagerNetworkServices() override;

 protected:
  bool handOverTrap(const brellix::snmp::SnmpTrap& trap) override;

 private:
  const std::shared_ptr<QueueManager> queueManager_;
};

inline constexpr std::uint32_t kEventMibFileNotLoaded = 150;
inline constexpr std::uint32_t kEventUserNotConfigured = 151;

// Applies the SNMP settings to the receiver, replacing what earlier passes applied: the
// authorised networks, the flood window, the MIB files (a file that cannot be opened is left
// out with event 150), the communities, the SNMPv3 users (one that does not suffice is left
// out with event 151), the receivers of every trap handed over from now on, and the text log
// (null writes none). Events go to the network services' source with `category`. Communities
// and passwords are never logged.
void configureSnmpDaemon(SnmpManagerNetworkServices& manager,
                         const configuration::snmp::ConfigurationCorvaneSnmp& configuration,
                         logging::LoggingFile* textLog, std::uint16_t category);

}  // namespace brellix::corvane::snmp
