#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "servicecore/configuration_corvane.h"

namespace brellix::corvane::configuration::syslog {

// How received syslog messages reach the event log.
struct EventLogSettings {
  bool enabled = false;
  // The queue receiver id of the event-log output, drawn when the configuration is built.
  ReceiverId receiverId{};
  // Mode 0 drops messages that match a pattern, 1 keeps only those, any other keeps all.
  FilterList filter;
  std::uint16_t category = 1;
  // The event type of each syslog severity 0 to 7 (0 information ... 4 audit success, 5 not
  // written).
  std::array<std::uint16_t, 8> eventTypes{};
};

// The UDP and TCP listener settings.
struct ListenerSettings {
  bool isUdpEnabled = false;
  std::uint16_t udpPort = 514;
  bool isTcpEnabled = false;
  std::uint16_t tcpPort = 514;
};

// The message-rate window.
struct RateLimit {
  std::uint32_t maxMessages = 0;
  std::uint32_t windowLength = 0;
  // 0 minutes, 1 hours, any other value seconds.
  std::uint32_t windowUnit = 0;
  std::uint32_t windowSeconds() const;
};

// The event type named by a severity value: "Information" 0, "Warning" 1, "Error" 2,
// "Audit Failure" 3, "Audit Success" 4, "Ignore" 5 (exact case), anything else 0.
std::uint16_t eventTypeFromName(const QString& name);

// The settings of the syslog receiver, read from "Software\brellix\Corvane\syslog" (or from the
// product key itself when that key is missing when the object is built).
//
// Threads: readSettings and the getters hold the configuration lock.
class ConfigurationCorvaneSyslog : public virtual ConfigurationCorvane {
 public:
  explicit ConfigurationCorvaneSyslog(const std::shared_ptr<DataNode>& rootNode);
  ~ConfigurationCorvaneSyslog() override;

  void readSettings();

  IpNetworkList getIpNetworks() const;
  EventLogSettings getEventLogSettings() const;
  DatabaseObjectList getActions() const;
  ListenerSettings getListenerSettings() const;
  RateLimit getRateLimit() const;

  // Whether the receiver has work: a listener on, a sender allowed and an output.
  bool hasWork() const;

 private:
  void readEventLogSettings();

  ListenerSettings listeners_;
  IpNetworkList ipNetworks_;
  std::shared_ptr<DataNode> protocolNode_;
  DatabaseObjectList databaseObjects_;
  EventLogSettings eventLog_;
  RateLimit rateLimit_;
};

}  // namespace brellix::corvane::configuration::syslog
