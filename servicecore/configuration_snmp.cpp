/*
 * Reads the SNMP trap receiver's settings from the registry into members and hands out copies of
 * them. readSettings holds the configuration lock throughout and works in separate steps, so one
 * unreadable part does not block the others, and the order matters where users build on the
 * default community. The getters and hasWork take the same recursive lock, so none of them sees a
 * half-finished read.
 */
#include "servicecore/configuration_snmp.h"

#include <exception>

#include "foundation/data_node.h"
#include "servicecore/registry_reading.h"
#include "servicecore/text_utilities.h"

namespace brellix::corvane::configuration::snmp {
namespace {

namespace rr = registry_reading;

constexpr const char* kReadSettings =
    "brellix::corvane::configuration::snmp::ConfigurationCorvaneSnmp::readSettings";

}  // namespace

// A period of 5 gives 300 seconds at scale 0, 18000 at scale 1 and 5 at any other scale. The
// arithmetic is 32-bit unsigned, so an hour period fits up to 1193046.
std::uint32_t FloodLimit::windowSeconds() const {
  switch (scale) {
    case 0:
      return period * 60;
    case 1:
      return period * 3600;
    default:
      return period;
  }
}

// The base initialiser counts only when this class is built on its own; a more derived class
// initialises the virtual base itself. The protocol node is chosen once, here, and later reads
// keep using it.
ConfigurationCorvaneSnmp::ConfigurationCorvaneSnmp(const std::shared_ptr<DataNode>& rootNode)
    : ConfigurationCorvane(rootNode),
      protocolNode_(rr::childOrSelf(rootNode, QStringLiteral("snmp"))) {
  // Set once and left alone by readEventLogSettings, so the receiver keeps its identity across
  // re-reads.
  eventLog_.receiverId = newUuid();
}

ConfigurationCorvaneSnmp::~ConfigurationCorvaneSnmp() = default;

void ConfigurationCorvaneSnmp::readSettings() {
  std::scoped_lock lock(configurationLock());
  logDetail(kReadSettings, "start");
  // Without a root node there is nothing to read, and the members keep their defaults.
  if (!protocolNode_) return;
  // Outside the steps below: an exception from here leaves readSettings at once, with the SNMP
  // values untouched.
  readActions();
  const DataNode& node = *protocolNode_;
  // Each step stands alone: a failure ends only its own step.
  try {
    // Values are taken one by one, so if the port cannot be read the new enable flag already holds
    // and only the port stays as it was.
    isEnabled_ = rr::flag(node, QStringLiteral("snmp_enable"));
    port_ = rr::low16(node, QStringLiteral("snmp_port"));
  } catch (const std::exception&) {
    // This step keeps its previous values; the next step is read all the same.
  }
  try {
    // The same applies here: if only the scale is unreadable, a new period of 5 is combined with
    // the earlier scale, for example 300 seconds when that was 0.
    floodLimit_.limit = rr::dword(node, QStringLiteral("incoming_limit"));
    floodLimit_.period = rr::dword(node, QStringLiteral("incoming_time_period"));
    floodLimit_.scale = rr::dword(node, QStringLiteral("incoming_time_scale"));
  } catch (const std::exception&) {
    // This step keeps its previous values; the next step is read all the same.
  }
  // Replaced as a whole, since readIpNetworks handles its own registry failures: a subkey that is
  // gone empties the list, whereas the lists below keep their old entries in that case.
  ipNetworks_ = readIpNetworks(protocolNode_, "the SNMP trap receiver");
  try {
    // The subkey is opened before the list is cleared, so one that cannot be opened leaves the old
    // list in place. A failure while appending comes after the clearing, and the old entries are
    // then gone. The communities follow the same order.
    const std::shared_ptr<DataNode> mibs = rr::child(node, QStringLiteral("mibs"));
    mibs_.clear();
    rr::appendStrings(*mibs, mibs_);
  } catch (const std::exception&) {
    // This step keeps its previous values; the next step is read all the same.
  }
  try {
    const std::shared_ptr<DataNode> communities = rr::child(node, QStringLiteral("communities"));
    communities_.clear();
    rr::appendStrings(*communities, communities_);
  } catch (const std::exception&) {
    // This step keeps its previous values; the next step is read all the same.
  }
  // Must come before readUsers, which starts each record with this value. On failure it returns to
  // the built-in default rather than to the last value read.
  try {
    defaultCommunity_ = rr::text(node, QStringLiteral("default_community")).toStdString();
  } catch (const std::exception&) {
    defaultCommunity_ = kDefaultCommunity;
  }
  try {
    readUsers();
  } catch (const std::exception&) {
    // This step keeps its previous values; the next step is read all the same.
  }
  try {
    readEventLogSettings();
  } catch (const std::exception&) {
    // This step keeps its previous values; the next step is read all the same.
  }
  logDetail(kReadSettings, "end");
}

// Needs the configuration lock and a protocol node, both ensured by readSettings. The names are
// fetched before the old users are cleared, so an unreadable "users" subkey keeps them. A registry
// error inside the loop ends it, leaving the users accepted so far and dropping the rest.
void ConfigurationCorvaneSnmp::readUsers() {
  const std::shared_ptr<DataNode> usersNode = rr::child(*protocolNode_, QStringLiteral("users"));
  const QStringList names = usersNode->getNodeNames();
  users_.clear();
  for (const QString& name : names) {
    const std::shared_ptr<DataNode> userNode = rr::child(*usersNode, name);
    brellix::snmp::SnmpUser user;
    user.community = defaultCommunity_;
    bool hasUserName = false;
    bool hasAuthLevel = false;
    bool hasPrivacyLevel = false;
    for (const QString& value : userNode->getValueNames()) {
      if (value == QLatin1String("username")) {
        // The user name is stored in the community field, replacing the default put there above.
        // An empty name counts as none, and the record is dropped below.
        user.community = rr::text(*userNode, value).toStdString();
        hasUserName = !user.community.empty();
      } else if (value == QLatin1String("engineid")) {
        user.engineId = rr::text(*userNode, value).toStdString();
      } else if (value == QLatin1String("auth_algorithm")) {
        user.authAlgorithm = static_cast<std::int32_t>(rr::dword(*userNode, value));
        // Records that the value is present, whatever its number, so an algorithm of 0 also calls
        // for a password.
        hasAuthLevel = true;
      } else if (value == QLatin1String("auth_password")) {
        std::string password = rr::text(*userNode, value).toStdString();
        // Copied rather than moved, so the local string still holds the password when it is passed
        // to wipeString; the record keeps its own copy.
        user.authPassword = password;
        wipeString(password);
      } else if (value == QLatin1String("crypto_algorithm")) {
        user.privAlgorithm = static_cast<std::int32_t>(rr::dword(*userNode, value));
        hasPrivacyLevel = true;
      } else if (value == QLatin1String("crypto_password")) {
        std::string password = rr::text(*userNode, value).toStdString();
        user.privPassword = password;
        wipeString(password);
      } else {
        (void)userNode->getValue(value);  // read, so that a broken value ends the list here
      }
    }
    // A v3 user needs a name, and a password for each security level it names.
    if (!hasUserName) {
      log(1, "Ignoring SNMP user " + name.toStdString() + ": it has no user name");
      continue;
    }
    // Tested after all values are read, because their order in the registry is not fixed. A user
    // with "auth_algorithm" but no "auth_password" is dropped, while a password without its
    // algorithm is accepted.
    if ((hasAuthLevel && user.authPassword.empty()) ||
        (hasPrivacyLevel && user.privPassword.empty())) {
      log(1,
          "Ignoring SNMP user " + name.toStdString() + ": a security level without its password");
      continue;
    }
    users_.push_back(std::move(user));
  }
}

// A value absent from the key keeps its earlier setting, because only the names found are
// assigned. An error ends the method, and readSettings goes on with what was taken before it.
void ConfigurationCorvaneSnmp::readEventLogSettings() {
  const std::shared_ptr<DataNode> eventLogNode =
      rr::child(*protocolNode_, QStringLiteral("eventlog"));
  for (const QString& name : eventLogNode->getValueNames()) {
    if (name == QLatin1String("eventlog_severity")) {
      eventLog_.eventType = rr::low16(*eventLogNode, name);
    } else if (name == QLatin1String("eventlog_enable")) {
      eventLog_.enabled = rr::flag(*eventLogNode, name);
    } else if (name == QLatin1String("filter_type")) {
      eventLog_.filter.mode = rr::low16(*eventLogNode, name);
    } else {
      (void)eventLogNode->getValue(name);  // read, so that a broken value ends the step here
    }
  }
  // Opened before the clearing, so without a "filters" subkey the old patterns stay, although the
  // severity, switch and mode above are already new. Both pattern lists are cleared together so
  // that neither keeps entries from an earlier read.
  const std::shared_ptr<DataNode> filters = rr::child(*eventLogNode, QStringLiteral("filters"));
  eventLog_.filter.patterns.clear();
  eventLog_.filter.loweredPatterns.clear();
  for (const QString& name : filters->getValueNames()) {
    eventLog_.filter.addPattern(rr::text(*filters, name));
  }
}

// Like the getters below, it returns a copy made under the lock. The lock is recursive, so a
// caller that needs several values from the same read can hold configurationLock() around the
// calls.
bool ConfigurationCorvaneSnmp::isEnabled() const {
  std::scoped_lock lock(configurationLock());
  return isEnabled_;
}

std::uint16_t ConfigurationCorvaneSnmp::getPort() const {
  std::scoped_lock lock(configurationLock());
  return port_;
}

IpNetworkList ConfigurationCorvaneSnmp::getIpNetworks() const {
  std::scoped_lock lock(configurationLock());
  return ipNetworks_;
}

QStringList ConfigurationCorvaneSnmp::getCommunities() const {
  std::scoped_lock lock(configurationLock());
  return communities_;
}

QStringList ConfigurationCorvaneSnmp::getMibs() const {
  std::scoped_lock lock(configurationLock());
  return mibs_;
}

// The copies include the passwords, so each caller holds them for as long as it keeps the list.
std::vector<brellix::snmp::SnmpUser> ConfigurationCorvaneSnmp::getUsers() const {
  std::scoped_lock lock(configurationLock());
  return users_;
}

DatabaseObjectList ConfigurationCorvaneSnmp::getActions() const {
  std::scoped_lock lock(configurationLock());
  return databaseObjects_;
}

EventLogSettings ConfigurationCorvaneSnmp::getEventLogSettings() const {
  std::scoped_lock lock(configurationLock());
  return eventLog_;
}

FloodLimit ConfigurationCorvaneSnmp::getFloodLimit() const {
  std::scoped_lock lock(configurationLock());
  return floodLimit_;
}

std::string ConfigurationCorvaneSnmp::getDefaultCommunity() const {
  std::scoped_lock lock(configurationLock());
  return defaultCommunity_;
}

// All conditions are tested under one lock and so belong to the same read. With reception on and
// the event log enabled, but no network listed and allowAll off, the result is false, as no sender
// could be accepted.
bool ConfigurationCorvaneSnmp::hasWork() const {
  std::scoped_lock lock(configurationLock());
  return isEnabled_ && (ipNetworks_.allowAll || !ipNetworks_.networks.empty()) &&
         (eventLog_.enabled || !databaseObjects_.entries.empty());
}

}  // namespace brellix::corvane::configuration::snmp
