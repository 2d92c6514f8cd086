/*
 * Loads the ARP monitor's settings from the registry and hands out copies of them. readSettings
 * holds the configuration lock over the whole reading, and its private helpers rely on that and
 * take no lock themselves. The getters take the same lock, so a caller does not see a
 * half-finished reading. Values are stored one by one, so a failure part of the way leaves a mix
 * of new and previous values.
 */
#include "servicecore/configuration_arp.h"

#include <exception>

#include "foundation/data_node.h"
#include "servicecore/registry_reading.h"
#include "servicecore/text_utilities.h"

namespace brellix::corvane::configuration::arp {
namespace {

namespace rr = registry_reading;

}  // namespace

ConfigurationCorvaneArp::ConfigurationCorvaneArp(const std::shared_ptr<DataNode>& rootNode)
    : ConfigurationCorvane(rootNode),
      protocolNode_(rr::childOrSelf(rootNode, QStringLiteral("arp"))) {
  // Set once here and left alone by the readings below, so the event log keeps the same receiver
  // id when the settings are read again.
  eventLog_.receiverId = newUuid();
}

ConfigurationCorvaneArp::~ConfigurationCorvaneArp() = default;

void ConfigurationCorvaneArp::readSettings() {
  std::scoped_lock lock(configurationLock());
  // Without a node nothing is read, the actions included, and all settings stay as they were.
  if (!protocolNode_) return;
  readActions();
  try {
    readMonitorSettings();
  } catch (const std::exception&) {
    // The monitor settings after the failing value keep their previous values.
  }
  readEventLogSettings();
}

// The order matters, since the first failure outside the inner try ends the reading: if
// "interfaces" cannot be opened, the buffer size and the flooding flag are not read either.
void ConfigurationCorvaneArp::readMonitorSettings() {
  const DataNode& node = *protocolNode_;
  monitor_.detectNewMac = rr::flag(node, QStringLiteral("detect_new_mac"));
  monitor_.detectSpoofing = rr::flag(node, QStringLiteral("detect_spoofing"));
  monitor_.listenAllInterfaces = rr::flag(node, QStringLiteral("listen_all_interfaces"));
  const std::shared_ptr<DataNode> interfaces = rr::child(node, QStringLiteral("interfaces"));
  // Cleared only after the subkey has been opened, so a missing subkey keeps the previous list.
  monitor_.interfaces.clear();
  rr::appendStrings(*interfaces, monitor_.interfaces);
  try {
    monitor_.captureBufferSize = rr::dword(node, QStringLiteral("capture_buffer_size"));
  } catch (const std::exception&) {
    // Only the buffer size keeps its previous value.
  }
  monitor_.detectFlooding = rr::flag(node, QStringLiteral("detect_flooding"));
}

void ConfigurationCorvaneArp::readEventLogSettings() {
  try {
    const std::shared_ptr<DataNode> node = rr::child(*protocolNode_, QStringLiteral("eventlog"));
    eventLog_.enabled = rr::flag(*node, QStringLiteral("evt_enable"));
    eventLog_.newMacEventType = rr::low16(*node, QStringLiteral("severity_new_mac-ip"));
    eventLog_.newMacLearningEventType =
        rr::low16(*node, QStringLiteral("severity_new_mac-ip_learning"));
    eventLog_.spoofingEventType = rr::low16(*node, QStringLiteral("severity_spoofing"));
  } catch (const std::exception&) {
    // The event-log values after the failing one keep their previous values.
  }
  // Outside the try block, so the whitelists are read even when an event-log value is missing.
  readWhitelists();
}

void ConfigurationCorvaneArp::readWhitelists() {
  try {
    const std::shared_ptr<DataNode> node =
        rr::child(*protocolNode_, QStringLiteral("mac_whitelist"));
    const QStringList names = node->getValueNames();
    eventLog_.macWhitelist.clear();
    for (const QString& name : names) {
      QString mac = rr::text(*node, name);
      // Brings addresses to one spelling, with hyphens and capitals: "00:1a:2b:3c:4d:5e" is stored
      // as "00-1A-2B-3C-4D-5E". Text compared with this list must have the same form.
      mac.replace(QLatin1Char(':'), QLatin1Char('-'));
      eventLog_.macWhitelist.append(mac.toUpper());
    }
  } catch (const std::exception&) {
    // The whitelist holds what was read before the failure; the networks are read anyway.
  }
  eventLog_.ipNetworks = readIpNetworks(protocolNode_, "the ARP monitor");
}

ArpMonitorSettings ConfigurationCorvaneArp::getMonitorSettings() const {
  std::scoped_lock lock(configurationLock());
  return monitor_;
}

EventLogSettings ConfigurationCorvaneArp::getEventLogSettings() const {
  std::scoped_lock lock(configurationLock());
  return eventLog_;
}

DatabaseObjectList ConfigurationCorvaneArp::getActions() const {
  std::scoped_lock lock(configurationLock());
  return databaseObjects_;
}

bool ConfigurationCorvaneArp::hasWork() const {
  std::scoped_lock lock(configurationLock());
  // One detection switched on is enough; the interfaces and the event-log switch play no part.
  return monitor_.detectNewMac || monitor_.detectSpoofing || monitor_.detectFlooding;
}

}  // namespace brellix::corvane::configuration::arp
