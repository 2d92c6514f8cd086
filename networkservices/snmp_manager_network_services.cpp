/*
 * Applies one pass of the SNMP settings to the trap receiver, and passes the traps it accepts on
 * to the queue manager. A MIB file or user that has to be left out does not stop the pass. The two
 * halves meet in the trap under construction: the receivers set there go along with the traps
 * queued afterwards. A pass belongs on the manager's own thread between two doEvents calls, so
 * that no message is checked against half-applied settings.
 */
#include "networkservices/snmp_manager_network_services.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/paths.h"
#include "servicecore/configuration_snmp.h"
#include "servicecore/logging.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_event_source.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"

namespace brellix::corvane::snmp {
namespace {

constexpr char kConfigureComponent[] = "brellix::corvane::snmp::configureSnmpDaemon";
constexpr char kReceiverComponent[] = "SnmpDaemon";
constexpr auto kWarning = logging::ReportType::Warning;

}  // namespace

SnmpManagerNetworkServices::SnmpManagerNetworkServices(std::shared_ptr<QueueManager> queueManager,
                                                       Options options)
    : SnmpManager(std::move(options)), queueManager_(std::move(queueManager)) {}

SnmpManagerNetworkServices::~SnmpManagerNetworkServices() = default;

// Once addSnmpTrap returns, the trap counts as taken over, so the base class's path for a lost
// trap is not entered from here.
bool SnmpManagerNetworkServices::handOverTrap(const brellix::snmp::SnmpTrap& trap) {
  queueManager_->addSnmpTrap(trap, false);
  return true;
}

void configureSnmpDaemon(SnmpManagerNetworkServices& manager,
                         const configuration::snmp::ConfigurationCorvaneSnmp& configuration,
                         logging::LoggingFile* textLog, std::uint16_t category) {
  // Takes the null test off the steps below: without a text log each line is dropped, while the
  // events are still reported.
  auto log = [textLog](std::int32_t level, const std::string& text) {
    if (textLog != nullptr) textLog->log(kConfigureComponent, level, text);
  };
  logging::Logging events(eventSourceName(), category);
  // What the log refuses now stays with the process's kept records; a drop is said here.
  if (textLog != nullptr) events.setFailureLog(textLog, kConfigureComponent);

  // Every list replaces that of earlier passes: a network, community or user dropped from the
  // configuration is refused from now on.
  network::applyAuthorisedNetworks(manager.addressFilter(), configuration.getIpNetworks(), log);

  const configuration::snmp::FloodLimit flood = configuration.getFloodLimit();
  manager.floodWindow().configure(flood.limit, flood.period, flood.scale);
  // Zero is applied like any other limit and does not mean unlimited.
  if (flood.limit == 0) {
    log(1, "The trap limit (incoming_limit) is 0: every received trap is dropped");
  }

  std::vector<std::string> mibFiles;
  for (const QString& configured : configuration.getMibs()) {
    const std::string path = configured.toStdString();
    log(3, "Adding MIB file: " + path);
    const std::string nativePath = paths::toNativePath(path);
    // Opened only to find out whether it can be read, and closed again at once; the manager gets
    // the path, not the handle.
    std::FILE* file = std::fopen(nativePath.c_str(), "r");
    if (file == nullptr) {
      // Copied first, because building and writing the log line may change errno before the event
      // needs the number.
      const int error = errno;
      log(2, "Unable to open MIB file " + nativePath + ": " + std::strerror(error));
      events.addString(path.c_str());
      events.addNumber(static_cast<std::uint32_t>(error));
      if (!events.report(category, kEventMibFileNotLoaded, kWarning, 0)) {
        log(1, "Unable to write event 150");
      }
      continue;
    }
    std::fclose(file);
    mibFiles.push_back(nativePath);
  }
  manager.setMibFiles(std::move(mibFiles));
  manager.loadMibFiles();

  std::vector<std::string> communities;
  for (const QString& community : configuration.getCommunities()) {
    communities.push_back(toUtf8String(community));
  }
  log(3, "Authorized communities: " + std::to_string(communities.size()));
  manager.setCommunities(std::move(communities));

  // Users are taken out before any is added, so one whose new settings fail is refused from now on
  // instead of living on with the old ones.
  manager.clearUsers();
  for (const brellix::snmp::SnmpUser& user : configuration.getUsers()) {
    log(3, "Authorized v3 user: " + user.community);
    std::string why;
    if (!manager.addUser(user, why)) {
      if (textLog != nullptr) {
        textLog->log("configureSnmpDaemon: Unable to add user, user settings probably invalid", 2,
                     user.community + " (" + why + ")");
      }
      events.addString(user.community.c_str());
      if (!events.report(category, kEventUserNotConfigured, kWarning, 0)) {
        log(1, "Unable to write event 151");
      }
    }
  }

  const configuration::snmp::EventLogSettings eventLog = configuration.getEventLogSettings();
  const configuration::DatabaseObjectList actions = configuration.getActions();
  log(3, "Database objects configured: " + std::to_string(actions.entries.size()));
  // One entry per action, plus the event log's receiver when enabled: two actions with event
  // logging on give three. With neither, an empty list is set, which still replaces the earlier
  // one.
  ReceiverList receivers;
  for (const configuration::ActionEntry& action : actions.entries) receivers.push_back(action.uuid);
  if (eventLog.enabled) {
    log(3, "Event Logging is active");
    receivers.push_back(eventLog.receiverId);
  }
  manager.trapUnderConstruction().setReceivers(std::move(receivers));

  // Set last, so the MIB loading and the user changes above still ran with the loggers of the pass
  // before.
  manager.translator().setFileLogger(textLog);
  manager.setLog(network::textLogWriter(textLog, kReceiverComponent));
}

}  // namespace brellix::corvane::snmp
