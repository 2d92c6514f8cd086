/*
 * Reads the syslog receiver's settings from its configuration node and hands them out as copies. A
 * pass of readSettings writes straight into the member structures, value by value, and the getters
 * and hasWork read the same members under the same lock, so they see the state before or after a
 * pass and not one in between. Because values are stored as they are read, a pass that stops early
 * leaves new settings beside old ones, and the order of the reads decides which are which.
 */
#include "servicecore/configuration_syslog.h"

#include <exception>

#include "foundation/data_node.h"
#include "servicecore/registry_reading.h"
#include "servicecore/text_utilities.h"

namespace brellix::corvane::configuration::syslog {
namespace {

namespace rr = registry_reading;

constexpr const char* kReadSettings =
    "brellix::corvane::configuration::syslog::ConfigurationCorvaneSyslog::readSettings";

// The position is the syslog severity number and also the index into eventTypes, so the order must
// stay as it is: syslog_level_err stands at 3 and fills eventTypes[3].
const std::array<QString, 8> kSeverityValues = {
    QStringLiteral("syslog_level_emerg"),   QStringLiteral("syslog_level_alert"),
    QStringLiteral("syslog_level_crit"),    QStringLiteral("syslog_level_err"),
    QStringLiteral("syslog_level_warning"), QStringLiteral("syslog_level_notice"),
    QStringLiteral("syslog_level_info"),    QStringLiteral("syslog_level_debug")};

}  // namespace

// Text that matches nothing, an empty one included, counts as Information and not as Ignore:
// "ignore" in lower case gives 0, so those messages are still written.
std::uint16_t eventTypeFromName(const QString& name) {
  if (name == QLatin1String("Information")) return 0;
  if (name == QLatin1String("Warning")) return 1;
  if (name == QLatin1String("Error")) return 2;
  if (name == QLatin1String("Audit Failure")) return 3;
  if (name == QLatin1String("Audit Success")) return 4;
  if (name == QLatin1String("Ignore")) return 5;
  return 0;
}

// The stored length has no unit of its own, so it must be read together with windowUnit: a length
// of 2 gives 120 with unit 0, 7200 with unit 1 and 2 with unit 7.
std::uint32_t RateLimit::windowSeconds() const {
  switch (windowUnit) {
    case 0:
      return windowLength * 60;
    case 1:
      return windowLength * 3600;
    default:
      return windowLength;
  }
}

// The node is chosen once, here. Later passes of readSettings use the same node and do not look
// for the syslog key again.
ConfigurationCorvaneSyslog::ConfigurationCorvaneSyslog(const std::shared_ptr<DataNode>& rootNode)
    : ConfigurationCorvane(rootNode),
      protocolNode_(rr::childOrSelf(rootNode, QStringLiteral("syslog"))) {
  // A pass sets the fields of eventLog_ one by one and leaves this one alone, so the id stays the
  // same when the settings are read again.
  eventLog_.receiverId = newUuid();
}

ConfigurationCorvaneSyslog::~ConfigurationCorvaneSyslog() = default;

// If port_tcp cannot be read, for example, both UDP settings and isTcpEnabled are already new,
// while tcpPort, the rate limit, the networks and the event-log settings keep what they had.
void ConfigurationCorvaneSyslog::readSettings() {
  std::scoped_lock lock(configurationLock());
  logDetail(kReadSettings, "start");
  if (!protocolNode_) return;
  // This runs before the try block, so an exception from it goes to the caller and none of the
  // values below are read.
  readActions();
  std::string reading;  // what the pass reads now, for the line that says where it stopped
  // The argument is evaluated before the read it belongs to, so when that read throws, the text
  // already names the value at fault. The string is declared outside the try block because the
  // handler needs it.
  const auto value = [&reading](const char* name) {
    reading = std::string("the value \"") + name + "\"";
    return QString::fromLatin1(name);
  };
  try {
    const DataNode& node = *protocolNode_;
    listeners_.isUdpEnabled = rr::flag(node, value("daemon_udp"));
    listeners_.udpPort = rr::low16(node, value("port_udp"));
    listeners_.isTcpEnabled = rr::flag(node, value("daemon_tcp"));
    listeners_.tcpPort = rr::low16(node, value("port_tcp"));
    rateLimit_.maxMessages = rr::dword(node, value("syslog_maxmessages"));
    rateLimit_.windowLength = rr::dword(node, value("syslog_maxtime"));
    rateLimit_.windowUnit = rr::dword(node, value("syslog_maxtime_interval"));
    reading = "the authorised networks";
    // The member is assigned only after the whole list has been returned; an exception leaves the
    // previous networks in place.
    ipNetworks_ = readIpNetworks(protocolNode_, "the syslog daemon");
    reading = "the event-log values";
    readEventLogSettings();
  } catch (const std::exception& error) {
    // The first missing value ends the pass; what was read before it stays.
    log(1, "Syslog settings: reading stopped at " + reading + " of the syslog key (" +
               error.what() + "); the settings after it keep their previous values");
  }
  logDetail(kReadSettings, "end");
}

// Expects the caller to hold the configuration lock and to have checked protocolNode_. It walks
// the names that exist, so unlike in readSettings an absent value is no error: its field just
// keeps what it held.
void ConfigurationCorvaneSyslog::readEventLogSettings() {
  const DataNode& node = *protocolNode_;
  for (const QString& name : node.getValueNames()) {
    if (name == QLatin1String("evt_enable")) {
      eventLog_.enabled = rr::flag(node, name);
    } else if (name == QLatin1String("evt_type")) {
      eventLog_.filter.mode = rr::low16(node, name);
    } else if (name == QLatin1String("evt_filter")) {
      // Qt's split keeps empty parts: "a||b" hands over three patterns, the middle one empty.
      eventLog_.filter.setPatterns(rr::text(node, name).split(QLatin1Char('|')));
    } else {
      bool isSeverity = false;
      for (std::size_t i = 0; i < kSeverityValues.size(); ++i) {
        if (name == kSeverityValues[i]) {
          // With syslog_level_warning set to "Error", i is 4 and eventTypes[4] becomes 2.
          eventLog_.eventTypes[i] = eventTypeFromName(rr::text(node, name));
          isSeverity = true;
        }
      }
      // Other values are read as well, so that one that cannot be read ends the loop.
      if (!isSeverity) (void)node.getValue(name);
    }
  }
  eventLog_.category = 1;
}

// The copy is made while the lock is held, so the caller may use it freely during a later pass.
// Two getter calls in a row can still return settings from two different passes.
IpNetworkList ConfigurationCorvaneSyslog::getIpNetworks() const {
  std::scoped_lock lock(configurationLock());
  return ipNetworks_;
}

EventLogSettings ConfigurationCorvaneSyslog::getEventLogSettings() const {
  std::scoped_lock lock(configurationLock());
  return eventLog_;
}

DatabaseObjectList ConfigurationCorvaneSyslog::getActions() const {
  std::scoped_lock lock(configurationLock());
  return databaseObjects_;
}

ListenerSettings ConfigurationCorvaneSyslog::getListenerSettings() const {
  std::scoped_lock lock(configurationLock());
  return listeners_;
}

RateLimit ConfigurationCorvaneSyslog::getRateLimit() const {
  std::scoped_lock lock(configurationLock());
  return rateLimit_;
}

// All three conditions are tested under one lock, so the answer comes from one state of the
// settings. UDP on and the event log enabled still give false while allowAll is off and the
// network list is empty; with allowAll on, the list may be empty.
bool ConfigurationCorvaneSyslog::hasWork() const {
  std::scoped_lock lock(configurationLock());
  return (listeners_.isUdpEnabled || listeners_.isTcpEnabled) &&
         (ipNetworks_.allowAll || !ipNetworks_.networks.empty()) &&
         (eventLog_.enabled || !databaseObjects_.entries.empty());
}

}  // namespace brellix::corvane::configuration::syslog
