#include "networkservices/syslog_logic.h"

#include <QString>

#include "servicecore/logging.h"

namespace brellix::corvane::syslog {
namespace {

constexpr std::uint16_t kNotWritten = 5;

// Versions of settings, never 0 (what a thread that kept none holds).
std::uint64_t nextVersion() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

CorvaneSyslogLogic::CorvaneSyslogLogic()
    : settings_(std::make_shared<const configuration::syslog::EventLogSettings>()),
      version_(nextVersion()) {
  setComponentName("SyslogLogic");
}

CorvaneSyslogLogic::~CorvaneSyslogLogic() = default;

void CorvaneSyslogLogic::onItem(const CompletedItemListBase&) {}

void CorvaneSyslogLogic::setEventLogSettings(
    const configuration::syslog::EventLogSettings& settings) {
  auto replacement = std::make_shared<const configuration::syslog::EventLogSettings>(settings);
  std::scoped_lock lock(mutex_);
  settings_.swap(replacement);
  version_ = nextVersion();
}

std::shared_ptr<const configuration::syslog::EventLogSettings> CorvaneSyslogLogic::snapshot()
    const {
  std::scoped_lock lock(mutex_);
  return settings_;
}

const configuration::syslog::EventLogSettings& CorvaneSyslogLogic::threadSnapshot() const {
  struct Kept {
    std::uint64_t version = 0;
    std::shared_ptr<const configuration::syslog::EventLogSettings> settings;
  };
  thread_local Kept kept;
  if (kept.version != version_.load(std::memory_order_acquire)) {
    std::scoped_lock lock(mutex_);
    kept = {version_.load(std::memory_order_relaxed), settings_};
  }
  return *kept.settings;
}

configuration::syslog::EventLogSettings CorvaneSyslogLogic::getEventLogSettings() const {
  return *snapshot();
}

bool CorvaneSyslogLogic::processEventLog(const brellix::syslog::SyslogMessage& message) {
  const configuration::syslog::EventLogSettings& settings = threadSnapshot();
  std::uint16_t type = 0;
  if (message.severityNumber >= 0 && message.severityNumber <= 7) {
    type = settings.eventTypes[static_cast<std::size_t>(message.severityNumber)];
    if (type == kNotWritten) return true;
  }
  // Built in the thread's own buffer: this runs once per received message.
  thread_local std::string filterText;
  filterText.clear();
  filterText.append(message.senderHostname)
      .append("[")
      .append(message.facilityName)
      .append(".")
      .append(message.severityName)
      .append("]: ")
      .append(message.messageText);
  const bool isMatch = settings.filter.matchesAnyPatternLowering(filterText);
  const bool isPassed = settings.filter.mode == 0   ? !isMatch
                        : settings.filter.mode == 1 ? isMatch
                                                    : true;
  if (!isPassed) {
    // The texts end in a blank of their own; the detail follows after one more.
    logDebug(message.messageText, "processEventLog: syslog message is filtered: ");
    return true;
  }
  const std::string& sender =
      !message.senderHostname.empty() && message.senderHostname != message.senderIP
          ? message.senderHostname
          : message.senderIP;
  logging::Logging& writer = eventLog();
  writer.addUtf8(sender);
  writer.addUtf8(message.facilityName);
  writer.addUtf8(message.severityName);
  writer.addUtf8(message.messageText);
  // Written at once, after a wait for the sender's name, or read back from a buffer file at a
  // later start: the record tells when the message came.
  writer.setTimeGenerated(message.timestamp);
  // Read back from a buffer file, it is the record the log may hold already: stored once.
  if (const auto identity = message.recordIdentity(); identity.isSet()) {
    writer.setRecordIdentity(identity);
  }
  logDebug(message.senderHostname, "eventlog: logging syslog message from: ");
  return writer.report(settings.category, kEventSyslogMessage, logging::toReportType(type), 0);
}

}  // namespace brellix::corvane::syslog
