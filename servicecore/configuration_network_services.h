#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "servicecore/configuration_arp.h"
#include "servicecore/configuration_snmp.h"
#include "servicecore/configuration_syslog.h"

namespace brellix::logging {
class Logging;
}

namespace brellix::corvane::configuration {

// All settings of the network services in one object: the syslog, SNMP-trap and ARP settings
// over one shared configuration base, the debug level of the text log ("debuglevel_ns") and
// "use_utc_time". A poll thread checks the change counter every 5 seconds and, on a change,
// re-reads everything in place and sets the ready flag; each acknowledgement that completes a
// change writes event 100.
//
// Built once by the service start-up; a missing "Targets" key is logged and the actions stay
// empty. Threads: the poll thread is owned by the object and ends with it; every operation may
// be called from any thread.
class ConfigurationCorvaneNetworkServices : public syslog::ConfigurationCorvaneSyslog,
                                            public snmp::ConfigurationCorvaneSnmp,
                                            public arp::ConfigurationCorvaneArp {
 public:
  static constexpr std::chrono::seconds kPollInterval{5};
  static constexpr std::uint32_t kEventConfigurationApplied = 100;

  // Starts the change poll; reads no setting yet.
  ConfigurationCorvaneNetworkServices(logging::LoggingFile* fileLogger,
                                      std::shared_ptr<DataNode> rootNode);
  // Stops the poll and waits for it.
  ~ConfigurationCorvaneNetworkServices() override;

  // Reads every setting.
  void readSettings();

  // Marks the change taken up; the acknowledgement that completes it writes event 100.
  bool acknowledgeConfiguration(const ReceiverId& subscriber,
                                std::optional<std::uint64_t> readAt) override;

  bool isUseUtcTime() const { return isUseUtcTime_; }

  // Each protocol's part, whose getters share their names.
  const syslog::ConfigurationCorvaneSyslog& syslogSettings() const { return *this; }
  const snmp::ConfigurationCorvaneSnmp& snmpSettings() const { return *this; }
  const arp::ConfigurationCorvaneArp& arpSettings() const { return *this; }

  // Ends the poll at its next wake-up (at once).
  void setStopRequested();
  bool isPollRunning() const { return isPollRunning_; }

 private:
  void threadPollConfiguration(std::stop_token stop);

  std::atomic<bool> isUseUtcTime_{false};
  std::unique_ptr<logging::Logging> eventLog_;

  std::mutex pollMutex_;
  std::condition_variable pollWake_;
  bool isStopRequested_ = false;
  std::atomic<bool> isPollRunning_{false};
  std::jthread poll_;
};

// Whether each listener has work: syslog and SNMP need reception switched on, a sender allowed
// and an output; the ARP monitor needs a detection switched on.
bool hasSyslogDaemonWork(const ConfigurationCorvaneNetworkServices& configuration);
bool hasSnmpDaemonWork(const ConfigurationCorvaneNetworkServices& configuration);
bool hasArpDaemonWork(const ConfigurationCorvaneNetworkServices& configuration);

}  // namespace brellix::corvane::configuration
