/*
 * Follows configuration changes by comparing a registry counter with the last value seen, and
 * keeps two running numbers: changes seen and changes read. hasChanged raises the first and hands
 * the subscribers to the change record; setConfigurationReady(true) brings the second level with
 * it once the settings are re-read. While the two differ, readThrough gives nothing and
 * acknowledgeConfiguration refuses. Registry failures end here as defaults or log lines, except
 * when the action list is required.
 */
#include "servicecore/configuration_corvane.h"

#include <algorithm>
#include <exception>

#include "foundation/data_node.h"
#include "servicecore/logging_file.h"
#include "servicecore/registry_reading.h"
#include "servicecore/text_utilities.h"

namespace brellix::corvane::configuration {
namespace {

namespace rr = registry_reading;
constexpr std::string_view kComponent = "ConfigurationCorvane";

}  // namespace

ConfigurationCorvane::ConfigurationCorvane(std::shared_ptr<DataNode> rootNode,
                                           logging::LoggingFile* fileLogger,
                                           TargetsPolicy targetsPolicy)
    : rootNode_(std::move(rootNode)), fileLogger_(fileLogger) {
  // The baseline is taken before any setting is read, so a counter that moves during the first
  // read still shows up as a change at the next poll.
  lastChangeCounter_ = readChangeCounter();
  if (!rootNode_) {
    actions_ = std::make_shared<Actions>();
    return;
  }
  try {
    actions_ = std::make_shared<Actions>(rootNode_);
  } catch (const std::exception& e) {
    if (targetsPolicy == TargetsPolicy::Required) throw;
    log(1, std::string("Unable to open the configured actions (Targets): ") + e.what());
    actions_ = std::make_shared<Actions>();
  }
}

ConfigurationCorvane::~ConfigurationCorvane() = default;

void ConfigurationCorvane::log(std::int32_t level, const std::string& text) const {
  // The atomic pointer is loaded once into a local, so a setFileLogger(nullptr) on another thread
  // cannot fall between the test and the call.
  if (logging::LoggingFile* fileLogger = fileLogger_) fileLogger->log(kComponent, level, text);
}

void ConfigurationCorvane::logDetail(std::string_view text, std::string_view detail) const {
  if (logging::LoggingFile* fileLogger = fileLogger_) {
    fileLogger->logDetail(kComponent, 3, text, detail);
  }
}

void ConfigurationCorvane::readActions() { actions_->readActions(); }

std::int32_t ConfigurationCorvane::readChangeCounter() const {
  if (!rootNode_) return 0;
  try {
    // The cast may turn a large DWORD negative (0xFFFFFFFF becomes -1), which does no harm because
    // hasChanged only tests for equality. As a failed read gives 0, a counter of 5 that becomes
    // unreadable counts as one change, and its return to 5 as another.
    return static_cast<std::int32_t>(
        rr::dword(*rr::child(*rootNode_, QStringLiteral("Notify")), QStringLiteral("trigger")));
  } catch (const std::exception&) {
    return 0;  // no counter yet, or not a number
  }
}

bool ConfigurationCorvane::hasChanged() {
  const std::int32_t counter = readChangeCounter();
  // A counter that went down (a restored registry) is a change too.
  if (counter == lastChangeCounter_) return false;
  log(2, "Configuration has changed");
  isConfigurationReady_ = false;
  {
    // Counting the change and naming its receivers happen under one lock, so no acknowledgement
    // for the previous change can land in the new record. From here readThrough gives nothing
    // until the re-read is done. A counter that went from 4 to 7 between two polls is one change,
    // not three.
    std::scoped_lock lock(subscriberMutex_);
    ++changesSeen_;
    changeRecord_.setReceivers(subscribers_);
  }
  // Stored last: if naming the receivers throws, the old value stays and the next poll finds the
  // change again.
  lastChangeCounter_ = counter;
  return true;
}

ReceiverId ConfigurationCorvane::createSubscriber() {
  const ReceiverId subscriber = newUuid();
  addSubscriber(subscriber);
  return subscriber;
}

// The new id becomes a receiver at the next change hasChanged finds, not of one already recorded.
// Duplicates are not filtered, so an id added twice needs two removals.
void ConfigurationCorvane::addSubscriber(const ReceiverId& subscriber) {
  std::scoped_lock lock(subscriberMutex_);
  subscribers_.push_back(subscriber);
}

void ConfigurationCorvane::removeSubscriber(const ReceiverId& subscriber) {
  std::scoped_lock lock(subscriberMutex_);
  auto it = std::find(subscribers_.begin(), subscribers_.end(), subscriber);
  if (it != subscribers_.end()) subscribers_.erase(it);
}

std::vector<ReceiverId> ConfigurationCorvane::getSubscribers() const {
  std::scoped_lock lock(subscriberMutex_);
  return subscribers_;
}

// Takes no lock, because acknowledgeConfiguration calls it while holding the subscriber mutex,
// which is not recursive. With 3 changes seen and 2 read it gives nothing; with 3 and 3 it gives
// 3.
std::optional<std::uint64_t> ConfigurationCorvane::readThrough() const {
  const std::uint64_t seen = changesSeen_;
  const std::uint64_t read = changesRead_;
  if (seen != read) return std::nullopt;
  return read;
}

void ConfigurationCorvane::setConfigurationReady(bool isReady) {
  if (isReady) {
    std::scoped_lock lock(subscriberMutex_);
    // Done before the flag is set, so whoever sees the flag up no longer finds this change unread.
    // Call it only after the re-read, on the thread that calls hasChanged; otherwise a change
    // could be marked as read without its settings having been read.
    changesRead_.store(changesSeen_);
  }
  isConfigurationReady_ = isReady;
}

bool ConfigurationCorvane::acknowledgeConfiguration(const ReceiverId& subscriber,
                                                    std::optional<std::uint64_t> readAt) {
  std::scoped_lock lock(subscriberMutex_);
  // The empty note is tested on its own because two empty optionals compare equal, and an
  // acknowledgement made during a re-read would pass. A note of 2 fails once a third change is
  // seen, both before its re-read (nothing against 2) and after it (3 against 2).
  if (!readAt || readThrough() != readAt) return false;
  changeRecord_.markCompleted(subscriber);
  return true;
}

IpNetworkList ConfigurationCorvane::readIpNetworks(const std::shared_ptr<DataNode>& parent,
                                                   std::string_view receiver) const {
  IpNetworkList result;
  if (!parent) return result;
  // The inner handlers skip a single value, while this outer one ends the list when the subkey or
  // its names cannot be read. The networks gathered up to then are kept.
  try {
    const std::shared_ptr<DataNode> node = rr::child(*parent, QStringLiteral("ipnetworks"));
    for (const QString& name : node->getValueNames()) {
      QString entry;
      try {
        entry = rr::text(*node, name);
      } catch (const std::exception& e) {
        log(1, "Ignoring the authorised network value " + name.toStdString() + " of " +
                   std::string(receiver) + ": " + e.what());
        continue;
      }
      IpNetwork network;
      if (!parseIpNetwork(entry, network)) {
        log(1, "Ignoring the malformed authorised network \"" + entry.toStdString() + "\" (value " +
                   name.toStdString() + " of " + std::string(receiver) + ")");
        continue;
      }
      result.networks.push_back(std::move(network));
    }
  } catch (const std::exception& e) {
    log(3, "No authorised networks for " + std::string(receiver) + ": " + e.what());
  }
  // Read apart from the list, so the switch still counts when the subkey cannot be opened.
  try {
    result.allowAll = rr::dword(*parent, QStringLiteral("allow_all_ip_networks")) != 0;
  } catch (const std::exception&) {
    // Without the switch every sender must be listed.
    result.allowAll = false;
  }
  return result;
}

}  // namespace brellix::corvane::configuration
