/*
 * Joins the syslog, SNMP and ARP readers over one shared base and keeps them current from a poll
 * thread. When the change counter moves, the thread re-reads every setting in place and then marks
 * the configuration ready, which lets subscribers copy and acknowledge it. The acknowledgement
 * that completes the change record is reported to the event log. The constructor only starts the
 * poll, so the first readSettings is up to the owner.
 */
#include "servicecore/configuration_network_services.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "foundation/data_node.h"
#include "servicecore/logging.h"
#include "servicecore/network_services_event_source.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/registry_reading.h"

namespace brellix::corvane::configuration {
namespace {

namespace rr = registry_reading;

// The protocol readers log through the same base and component, so the full name tells whose start
// and end a line marks.
constexpr const char* kReadSettings =
    "brellix::corvane::configuration::ConfigurationCorvaneNetworkServices::readSettings";

}  // namespace

// The protocol classes inherit the base virtually, so only the base arguments given here take
// effect and those in their own constructors are ignored; this is what makes "Targets" optional.
// rootNode is copied, not moved, because the later initialisers still need it.
ConfigurationCorvaneNetworkServices::ConfigurationCorvaneNetworkServices(
    logging::LoggingFile* fileLogger, std::shared_ptr<DataNode> rootNode)
    : ConfigurationCorvane(rootNode, fileLogger, TargetsPolicy::Optional),
      ConfigurationCorvaneSyslog(rootNode),
      ConfigurationCorvaneSnmp(rootNode),
      ConfigurationCorvaneArp(rootNode),
      eventLog_(std::make_unique<logging::Logging>(eventSourceName())) {
  // Started last, when every member the thread uses has been built.
  poll_ = std::jthread([this](std::stop_token stop) { threadPollConfiguration(stop); });
}

ConfigurationCorvaneNetworkServices::~ConfigurationCorvaneNetworkServices() {
  // The poll waits on a plain condition variable, which the jthread's own stop request does not
  // wake; without this call the join could last a whole poll interval. Joining here ends the
  // thread while all members still exist.
  setStopRequested();
  if (poll_.joinable()) poll_.join();
}

void ConfigurationCorvaneNetworkServices::setStopRequested() {
  {
    // Setting the flag under the mutex keeps it from slipping in between the poll's test and its
    // wait, where the notification would be lost.
    std::scoped_lock lock(pollMutex_);
    isStopRequested_ = true;
  }
  pollWake_.notify_all();
}

// No single lock spans the whole read, so a subscriber may copy a mixture of old and new parts.
// Its acknowledgement is then refused, as the change counts as read only when the poll calls
// setConfigurationReady afterwards.
void ConfigurationCorvaneNetworkServices::readSettings() {
  logDetail(kReadSettings, "start");
  const std::shared_ptr<DataNode>& root = getRootNode();
  if (root) {
    try {
      // A DWORD past the signed range asks for every level, not for a negative one that would
      // leave out even the lines written at every level.
      debugLevel_ = static_cast<std::int32_t>(std::min<std::uint32_t>(
          rr::dword(*root, QStringLiteral("debuglevel_ns")),
          static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
    } catch (const std::exception&) {
      debugLevel_ = kDefaultDebugLevel;
    }
    try {
      isUseUtcTime_ = rr::flag(*root, QStringLiteral("use_utc_time"));
    } catch (const std::exception&) {
      isUseUtcTime_ = false;
    }
  }
  ConfigurationCorvaneSyslog::readSettings();
  ConfigurationCorvaneSnmp::readSettings();
  ConfigurationCorvaneArp::readSettings();
  logDetail(kReadSettings, "end");
}

bool ConfigurationCorvaneNetworkServices::acknowledgeConfiguration(
    const ReceiverId& subscriber, std::optional<std::uint64_t> readAt) {
  if (!ConfigurationCorvane::acknowledgeConfiguration(subscriber, readAt)) return false;
  // Runs after the base has released the subscriber lock. A record without receivers writes no
  // event.
  if (changeRecord().receiverCount() != 0 && changeRecord().isComplete()) {
    eventLog_->report(kEventConfigurationApplied, logging::ReportType::Information, 0);
  }
  return true;
}

void ConfigurationCorvaneNetworkServices::threadPollConfiguration(std::stop_token stop) {
  isPollRunning_ = true;
  for (;;) {
    {
      std::scoped_lock lock(pollMutex_);
      if (isStopRequested_ || stop.stop_requested()) break;
    }
    try {
      if (hasChanged()) {
        readSettings();
        setConfigurationReady(true);
      }
    } catch (const std::exception& e) {
      log(1, std::string("Unable to re-read the configuration: ") + e.what());
      // When readSettings throws, hasChanged has already stored the new counter and this change
      // will not be read again. Raising the flag lets subscribers go on with what was read instead
      // of waiting for the next change.
      setConfigurationReady(true);
    }
    // The mutex is taken only for the tests and the wait, so a stop request is not held up by
    // registry reads. The interval starts after the work, and the predicate sends early wake-ups
    // back to waiting.
    std::unique_lock lock(pollMutex_);
    pollWake_.wait_for(lock, timing::scaled(kPollInterval),
                       [&] { return isStopRequested_ || stop.stop_requested(); });
  }
  isPollRunning_ = false;
}

// The three bases each have a hasWork, so an unqualified call would be ambiguous; these functions
// name the base for the caller.
bool hasSyslogDaemonWork(const ConfigurationCorvaneNetworkServices& configuration) {
  return configuration.syslog::ConfigurationCorvaneSyslog::hasWork();
}

bool hasSnmpDaemonWork(const ConfigurationCorvaneNetworkServices& configuration) {
  return configuration.snmp::ConfigurationCorvaneSnmp::hasWork();
}

bool hasArpDaemonWork(const ConfigurationCorvaneNetworkServices& configuration) {
  return configuration.arp::ConfigurationCorvaneArp::hasWork();
}

}  // namespace brellix::corvane::configuration
