#pragma once

#include <atomic>
#include <cstdint>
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
  // The same for the calling thread, which keeps its snapshot until the settings are replaced:
  // the worker looks at them for every message, and the lock would be most of that look.
  const configuration::syslog::EventLogSettings& threadSnapshot() const;

  mutable std::mutex mutex_;
  // Guarded by mutex_; replaced whole, never changed in place.
  std::shared_ptr<const configuration::syslog::EventLogSettings> settings_;
  // Set under mutex_ with settings_; unique across all objects, so a thread's kept snapshot
  // never passes for another object's.
  std::atomic<std::uint64_t> version_;
};

}  // namespace brellix::corvane::syslog
