#pragma once

#include <memory>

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

// The syslog receiver of the network services: hands each accepted message to the queue
// manager as a copy of its scratch message, which the configuration step addresses to the
// listener's receivers (the event-log output and the configured actions).
//
// Threads: as SyslogManager, the component's thread only.
class SyslogManagerNetworkServices : public brellix::syslog::SyslogManager {
 public:
  explicit SyslogManagerNetworkServices(std::shared_ptr<QueueManager> queueManager,
                                        Options options = {});
  ~SyslogManagerNetworkServices() override;

  brellix::syslog::SyslogMessage& scratchMessage() { return scratch_; }

 protected:
  bool handOverMessage(const brellix::syslog::ReceivedSyslogMessage& message) override;

 private:
  const std::shared_ptr<QueueManager> queueManager_;
  brellix::syslog::SyslogMessage scratch_;
};

// Applies the syslog settings to the receiver: the authorised networks (replacing those of
// earlier passes), the message window, the receivers of every message handed over from now on,
// and the text log (null writes none).
void configureSyslogDaemon(SyslogManagerNetworkServices& manager,
                           const configuration::syslog::ConfigurationCorvaneSyslog& configuration,
                           logging::LoggingFile* textLog);

}  // namespace brellix::corvane::syslog
