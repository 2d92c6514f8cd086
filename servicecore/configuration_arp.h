#pragma once

#include <QStringList>
#include <cstdint>
#include <memory>

#include "servicecore/configuration_corvane.h"

namespace brellix::corvane::configuration::arp {

// How the ARP monitor's findings reach the event log, and which ones it leaves out.
struct EventLogSettings {
  bool enabled = false;
  ReceiverId receiverId{};
  // Carried along; no value fills it.
  FilterList filter;
  std::uint16_t spoofingEventType = 2;
  // Addresses whose spoofing findings are not reported.
  IpNetworkList ipNetworks;
  // MAC addresses whose spoofing findings are not reported: ":" turned into "-", upper case.
  QStringList macWhitelist;
  std::uint16_t newMacEventType = 1;
  std::uint16_t newMacLearningEventType = 0;
  std::uint16_t category = 3;
};

struct ArpMonitorSettings {
  bool detectNewMac = false;
  bool detectSpoofing = false;
  bool detectFlooding = false;
  std::uint32_t captureBufferSize = 0;
  bool listenAllInterfaces = false;
  QStringList interfaces;
};

// The settings of the ARP monitor, read from "Software\brellix\Corvane\arp" and its subkeys
// "interfaces", "eventlog", "mac_whitelist" and "ipnetworks" (or from the product key itself
// when "arp" is missing when the object is built).
//
// Threads: readSettings and the getters hold the configuration lock.
class ConfigurationCorvaneArp : public virtual ConfigurationCorvane {
 public:
  explicit ConfigurationCorvaneArp(const std::shared_ptr<DataNode>& rootNode);
  ~ConfigurationCorvaneArp() override;

  void readSettings();

  ArpMonitorSettings getMonitorSettings() const;
  EventLogSettings getEventLogSettings() const;
  DatabaseObjectList getActions() const;

  // Whether the monitor has work: at least one detection on.
  bool hasWork() const;

 private:
  void readMonitorSettings();
  void readEventLogSettings();
  void readWhitelists();

  ArpMonitorSettings monitor_;
  std::shared_ptr<DataNode> protocolNode_;
  EventLogSettings eventLog_;
  DatabaseObjectList databaseObjects_;
};

}  // namespace brellix::corvane::configuration::arp
