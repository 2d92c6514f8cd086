#pragma once

#include <memory>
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
  // The settings in force; each record is written with the snapshot taken when it began.
  std::shared_ptr<const configuration::syslog::EventLogSettings> snapshot() const;

  mutable std::mutex mutex_;
  // Guarded by mutex_; replaced whole, never changed in place.
  std::shared_ptr<const configuration::syslog::EventLogSettings> settings_;
};

}  // namespace brellix::corvane::syslog
