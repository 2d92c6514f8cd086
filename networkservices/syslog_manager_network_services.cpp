#include "networkservices/syslog_manager_network_services.h"

#include <algorithm>
#include <limits>

#include "platform/free_memory.h"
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

SyslogManagerNetworkServices::~SyslogManagerNetworkServices() { flushMessages(); }

bool SyslogManagerNetworkServices::handOverMessage(
    const brellix::syslog::ReceivedSyslogMessage& message) {
  // A message's life in the queue counts from its reception, and its record starts as a copy of
  // the scratch message's: that record is restarted when the second of reception moves on, once
  // a second rather than once a message.
  if (message.timestamp != recordSecond_) {
    if (CompletedItemList* record = scratch_.getRecord()) record->restart();
    recordSecond_ = message.timestamp;
  }
  // The copy shares the scratch message's receiver list.
  auto item = std::make_shared<brellix::syslog::SyslogMessage>(scratch_);
  item->senderIP = message.senderIP;
  item->senderHostname = message.senderHostname;
  item->timestamp = message.timestamp;
  item->severityNumber = message.severityNumber;
  item->severityName = message.severityName;
  item->facilityName = message.facilityName;
  item->messageText = message.messageText;
  held_.push_back(std::move(item));
  if (held_.size() >= kMaxHeldBack) flushMessages();
  return true;
}

void SyslogManagerNetworkServices::flushMessages() {
  if (!held_.empty()) {
    handedSinceRelease_ += held_.size();
    queueManager_->addBatch(held_, false);
    return;
  }
  // Once a burst has gone through the queue, the items this thread allocated for it are free.
  if (handedSinceRelease_ >= QueueManager::kReleaseMemoryAfter &&
      queueManager_->queueSize(ItemKind::SyslogMessage) == 0) {
    handedSinceRelease_ = 0;
    platform::releaseFreedMemory();
  }
}

bool SyslogManagerNetworkServices::hasRoom(std::chrono::milliseconds maxWait) {
  if (!isPaused_) {
    if (!queueManager_->isFull(ItemKind::SyslogMessage)) return true;
    isPaused_ = true;
    const QueueManager::Capacity capacity = queueManager_->capacity(ItemKind::SyslogMessage);
    // A flood pauses and resumes reading again and again: its lines are bounded as traffic's.
    if (isLogLevelEnabled(2)) {
      trace(2, "reading paused",
            "The queue holds " + std::to_string(queueManager_->queueSize(ItemKind::SyslogMessage)) +
                " syslog messages: reading paused until it holds fewer than " +
                std::to_string(std::min(capacity.resumeBelow, capacity.maxItems)));
    }
  }
  if (!queueManager_->waitForRoom(ItemKind::SyslogMessage, maxWait)) return false;
  isPaused_ = false;
  if (isLogLevelEnabled(2)) trace(2, "Reading resumed", "Reading resumed");
  return true;
}

std::size_t SyslogManagerNetworkServices::backlogRoom() {
  if (queueManager_->isFull(ItemKind::SyslogMessage)) return 0;
  const std::size_t bound = queueManager_->capacity(ItemKind::SyslogMessage).maxItems;
  if (bound == 0) return std::numeric_limits<std::size_t>::max();
  const std::size_t taken = queueManager_->queueSize(ItemKind::SyslogMessage) + held_.size();
  return bound > taken ? bound - taken : 0;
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
