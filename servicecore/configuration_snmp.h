#pragma once

#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "servicecore/configuration_corvane.h"
#include "servicecore/user_account.h"

namespace brellix::corvane::configuration::snmp {

// How received traps reach the event log.
struct EventLogSettings {
  bool enabled = false;
  ReceiverId receiverId{};
  // Mode 0 drops traps that match a pattern, 1 keeps only those, any other keeps all.
  FilterList filter;
  // The event type of every trap record (0 information ... 4 audit success).
  std::uint16_t eventType = 0;
  std::uint16_t category = 2;
};

// The flood limit of incoming traps.
struct FloodLimit {
  std::uint32_t limit = 0;
  std::uint32_t period = 0;
  // 0 minutes, 1 hours, any other value seconds.
  std::uint32_t scale = 0;
  std::uint32_t windowSeconds() const;
};

// The settings of the SNMP trap receiver, read from "Software\brellix\Corvane\snmp" and its
// subkeys "mibs", "communities", "users", "eventlog" and "ipnetworks" (or from the product key
// itself when "snmp" is missing when the object is built). Passwords and communities are kept
// as read and never logged.
//
// Threads: readSettings and the getters hold the configuration lock.
class ConfigurationCorvaneSnmp : public virtual ConfigurationCorvane {
 public:
  // The community a user record starts with unless "default_community" names another.
  static constexpr const char* kDefaultCommunity = brellix::snmp::kDefaultCommunity;

  explicit ConfigurationCorvaneSnmp(const std::shared_ptr<DataNode>& rootNode);
  ~ConfigurationCorvaneSnmp() override;

  void readSettings();

  bool isEnabled() const;
  std::uint16_t getPort() const;
  IpNetworkList getIpNetworks() const;
  QStringList getCommunities() const;
  QStringList getMibs() const;
  std::vector<brellix::snmp::SnmpUser> getUsers() const;
  DatabaseObjectList getActions() const;
  EventLogSettings getEventLogSettings() const;
  FloodLimit getFloodLimit() const;
  std::string getDefaultCommunity() const;

  // Whether the receiver has work: reception on, a sender allowed and an output.
  bool hasWork() const;

 private:
  void readUsers();
  void readEventLogSettings();

  bool isEnabled_ = false;
  std::uint16_t port_ = 162;
  IpNetworkList ipNetworks_;
  QStringList communities_;
  QStringList mibs_;
  std::vector<brellix::snmp::SnmpUser> users_;
  DatabaseObjectList databaseObjects_;
  EventLogSettings eventLog_;
  FloodLimit floodLimit_;
  std::string defaultCommunity_ = kDefaultCommunity;
  std::shared_ptr<DataNode> protocolNode_;
};

}  // namespace brellix::corvane::configuration::snmp
