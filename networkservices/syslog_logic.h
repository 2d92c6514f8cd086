#pragma once

#include <mutex>

#include "servicecore/configuration_syslog.h"
#include "servicecore/network_services_logic.h"
#include "servicecore/syslog_message.h"

namespace brellix::corvane::syslog {

// Turns queued syslog messages into event 500 records: the event type of the message's severity
// (severities set to 5 are not written), the event-log filter, then the record with the
// sender, facility, severity and text.
//
// Threads: the listener replaces the settings while its event-log worker writes records; both
// go through the settings lock.
class CorvaneSyslogLogic : public CVNetworkServicesLogic {
 public:
  static constexpr std::uint32_t kEventSyslogMessage = 500;

  CorvaneSyslogLogic();
  ~CorvaneSyslogLogic() override;

  void onItem(const CompletedItemListBase& item) override;

  void setEventLogSettings(const configuration::syslog::EventLogSettings& settings);
  configuration::syslog::EventLogSettings getEventLogSettings() const;

  // Filters one message and writes its record; false when the record could not be written.
  bool processEventLog(const brellix::syslog::SyslogMessage& message);

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  configuration::syslog::EventLogSettings settings_;
};

}  // namespace brellix::corvane::syslog
