#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "networkservices/syslog_manager.h"
#include "servicecore/syslog_message.h"

namespace brellix::logging {
class LoggingFile;
}

namespace brellix::corvane {
class QueueManager;
namespace configuration::syslog {
class ConfigurationCorvaneSyslog;
}
}  // namespace brellix::corvane

namespace brellix::corvane::syslog {

// The syslog receiver of the network services: hands the accepted messages to the queue
// manager as copies of its scratch message, which the configuration step addresses to the
// listener's receivers (the event-log output and the configured actions); the messages of one
// round of events go to the queue together. While the queue manager finds the syslog queue full
// (QueueManager::kSyslogCapacity), reading pauses until it has room again, so memory stays
// bounded whatever the senders do.
//
// Threads: as SyslogManager, the component's thread only.
class SyslogManagerNetworkServices : public brellix::syslog::SyslogManager {
 public:
  // Messages collected before they go to the queue even within one round of events.
  static constexpr std::size_t kMaxHeldBack = 1024;

  explicit SyslogManagerNetworkServices(std::shared_ptr<QueueManager> queueManager,
                                        Options options = {});
  ~SyslogManagerNetworkServices() override;

  brellix::syslog::SyslogMessage& scratchMessage() { return scratch_; }

 protected:
  bool handOverMessage(const brellix::syslog::ReceivedSyslogMessage& message) override;
  void flushMessages() override;
  bool hasRoom(std::chrono::milliseconds maxWait) override;
  std::size_t backlogRoom() override;

 private:
  const std::shared_ptr<QueueManager> queueManager_;
  brellix::syslog::SyslogMessage scratch_;
  // The reception second the scratch message's record was last restarted for.
  std::int64_t recordSecond_ = 0;
  std::vector<std::shared_ptr<brellix::syslog::SyslogMessage>> held_;
  bool isPaused_ = false;
  std::size_t handedSinceRelease_ = 0;
};

// Applies the syslog settings to the receiver: the authorised networks (replacing those of
// earlier passes), the message window, the receivers of every message handed over from now on,
// and the text log (null writes none).
void configureSyslogDaemon(SyslogManagerNetworkServices& manager,
                           const configuration::syslog::ConfigurationCorvaneSyslog& configuration,
                           logging::LoggingFile* textLog);

}  // namespace brellix::corvane::syslog
