#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servicecore/completed_item_list.h"
#include "servicecore/configuration_actions.h"
#include "servicecore/network_services_settings.h"

namespace brellix {
class DataNode;
namespace logging {
class LoggingFile;
}
}  // namespace brellix

namespace brellix::corvane::configuration {

// The base of the agent configuration model: the product key ("Software\brellix\Corvane"), the
// configured actions under its "Targets" subkey, the change counter "Notify\trigger", the
// configuration subscribers with the record of which of them have taken up the latest change,
// and the configuration lock under which the protocol readers read and the getters copy.
//
// The change protocol: the change poll sees the counter change (hasChanged), which clears the
// ready flag and makes every subscriber a receiver of the change record; once the settings are
// re-read the flag is set again. Each subscriber finds its id missing from the record's
// completed list, notes which change the settings were read through at (readThrough), copies
// its settings under the configuration lock, applies them and acknowledges with that note: a
// pass that began while the settings were re-read, or before a later change, acknowledges
// nothing, so the subscriber applies the change again once it is read.
//
// Without a root node (the product key is missing) the model reads nothing: the counter reads
// 0, the action list stays empty and readIpNetworks finds no network.
//
// Threads: every operation may be called from any thread. Lock order: the subscriber lock
// before the change record's lock; the configuration lock belongs to the readers and getters.
class ConfigurationCorvane {
 public:
  enum class TargetsPolicy {
    // The construction fails with the registry error when "Targets" cannot be opened.
    Required,
    // A missing "Targets" is logged and the action list stays empty.
    Optional,
  };

  static constexpr std::uint32_t kChangeRecordLifetimeSeconds = 3600;
  static constexpr std::int32_t kDefaultDebugLevel = 3;

  explicit ConfigurationCorvane(std::shared_ptr<DataNode> rootNode,
                                logging::LoggingFile* fileLogger = nullptr,
                                TargetsPolicy targetsPolicy = TargetsPolicy::Required);
  virtual ~ConfigurationCorvane();
  ConfigurationCorvane(const ConfigurationCorvane&) = delete;
  ConfigurationCorvane& operator=(const ConfigurationCorvane&) = delete;

  // The change the settings were last read through at; nothing while the poll re-reads them.
  // A subscriber takes it before it copies the settings.
  std::optional<std::uint64_t> readThrough() const;
  // Marks the current change as taken up by the subscriber, when its pass began with the
  // settings read through at `readAt` and nothing changed since; false when it did not.
  virtual bool acknowledgeConfiguration(const ReceiverId& subscriber,
                                        std::optional<std::uint64_t> readAt);

  std::int32_t getDebugLevel() const { return debugLevel_; }

  // The value "trigger" under "Notify" when it is a number, else 0.
  std::int32_t readChangeCounter() const;
  // True when the counter differs from the last one seen (a rise, or a fall after a restore);
  // then the ready flag is cleared and the current subscribers become the change's receivers.
  bool hasChanged();

  // A new random subscriber id, registered.
  ReceiverId createSubscriber();
  void addSubscriber(const ReceiverId& subscriber);
  // Removes the first equal id; the change record keeps it as a receiver.
  void removeSubscriber(const ReceiverId& subscriber);
  std::vector<ReceiverId> getSubscribers() const;

  CompletedItemList& changeRecord() { return changeRecord_; }
  bool isConfigurationReady() const { return isConfigurationReady_; }
  // Ready: the settings are read through at the latest change.
  void setConfigurationReady(bool isReady);

  logging::LoggingFile* getFileLogger() const { return fileLogger_; }
  void setFileLogger(logging::LoggingFile* fileLogger) { fileLogger_ = fileLogger; }

  // Held by the protocol readers while they read and by the getters while they copy; a
  // listener holds it to read values that have no getter.
  std::recursive_mutex& configurationLock() const { return configurationMutex_; }

  // Needs the configuration lock.
  const Actions& getActionList() const { return *actions_; }

  const std::shared_ptr<DataNode>& getRootNode() const { return rootNode_; }

  // Debug lines under the component "ConfigurationCorvane"; nothing without a file logger.
  void log(std::int32_t level, const std::string& text) const;
  // Level 3: text + ": " + detail.
  void logDetail(std::string_view text, std::string_view detail) const;

  // The networks under the subkey "ipnetworks" of `parent` (each value a strict "address" or
  // "address/prefix" with a prefix of 1 to 32; anything else is logged and skipped) and the
  // value "allow_all_ip_networks" of `parent`, which is off unless it is a number other than 0.
  // `receiver` ("the ARP monitor") names whose they are in the lines logged.
  IpNetworkList readIpNetworks(const std::shared_ptr<DataNode>& parent,
                               std::string_view receiver) const;

 protected:
  // Has the action list re-read; needs the configuration lock.
  void readActions();

  std::atomic<std::int32_t> debugLevel_{kDefaultDebugLevel};

 private:
  const std::shared_ptr<DataNode> rootNode_;
  std::shared_ptr<Actions> actions_;
  std::atomic<logging::LoggingFile*> fileLogger_;

  // Guards subscribers_; taken before the change record's lock.
  mutable std::mutex subscriberMutex_;
  std::vector<ReceiverId> subscribers_;

  CompletedItemList changeRecord_{kChangeRecordLifetimeSeconds};
  // The poll thread's only.
  std::int32_t lastChangeCounter_ = 0;
  std::atomic<bool> isConfigurationReady_{false};
  // Changes seen, and the one the settings were last read through at (the first read: 0).
  // Guarded by the subscriber lock for writing, so that an acknowledgement and a change do not
  // interleave.
  std::atomic<std::uint64_t> changesSeen_{0};
  std::atomic<std::uint64_t> changesRead_{0};

  mutable std::recursive_mutex configurationMutex_;
};

}  // namespace brellix::corvane::configuration
