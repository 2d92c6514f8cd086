#include "networkservices/syslog_manager_network_services.h"

#include "servicecore/configuration_syslog.h"
#include "servicecore/logging_file.h"
#include "servicecore/queue_manager.h"

namespace brellix::corvane::syslog {

namespace {

constexpr char kConfigureComponent[] = "brellix::corvane::syslog::configureSyslogDaemon";
constexpr char kReceiverComponent[] = "SyslogDaemon";

}  // namespace

SyslogManagerNetworkServices::SyslogManagerNetworkServices(
    std::shared_ptr<QueueManager> queueManager, Options options)
    : SyslogManager(std::move(options)), queueManager_(std::move(queueManager)) {}

SyslogManagerNetworkServices::~SyslogManagerNetworkServices() = default;

bool SyslogManagerNetworkServices::handOverMessage(
    const brellix::syslog::ReceivedSyslogMessage& message) {
  scratch_.reset();
  scratch_.senderIP = message.senderIP;
  scratch_.senderHostname = message.senderHostname;
  scratch_.timestamp = message.timestamp;
  scratch_.severityNumber = message.severityNumber;
  scratch_.severityName = message.severityName;
  scratch_.facilityName = message.facilityName;
  scratch_.messageText = message.messageText;
  queueManager_->addSyslogMessage(scratch_, false);
  return true;
}

void configureSyslogDaemon(SyslogManagerNetworkServices& manager,
                           const configuration::syslog::ConfigurationCorvaneSyslog& configuration,
                           logging::LoggingFile* textLog) {
  auto log = [textLog](const std::string& text) {
    if (textLog != nullptr) textLog->log(kConfigureComponent, 3, text);
  };

  // The list replaces that of earlier passes: a network dropped from the configuration is
  // refused from now on.
  network::applyAuthorisedNetworks(manager.addressFilter(), configuration.getIpNetworks(),
                                   [&log](std::int32_t, const std::string& text) { log(text); });

  const configuration::syslog::RateLimit rate = configuration.getRateLimit();
  manager.rateWindow().configure(rate.maxMessages, rate.windowLength, rate.windowUnit);
  if (rate.maxMessages == 0 && textLog != nullptr) {
    // A missing "syslog_maxmessages" reads as 0, which is easy to overlook.
    textLog->log(kConfigureComponent, 1,
                 "The message limit (syslog_maxmessages) is 0: every received message is dropped");
  }

  const configuration::syslog::EventLogSettings eventLog = configuration.getEventLogSettings();
  const configuration::DatabaseObjectList actions = configuration.getActions();
  log("Database objects configured: " + std::to_string(actions.entries.size()));
  ReceiverList receivers;
  for (const configuration::ActionEntry& action : actions.entries) receivers.push_back(action.uuid);
  if (eventLog.enabled) {
    log("Event Logging is active, listing filters");
    receivers.push_back(eventLog.receiverId);
    for (const std::string& pattern : eventLog.filter.getFilterList()) log(pattern);
  }
  manager.scratchMessage().setReceivers(std::move(receivers));

  manager.setLog(network::textLogWriter(textLog, kReceiverComponent));
}

}  // namespace brellix::corvane::syslog
