/*
 * Decides which ARP findings become event-log records and writes them. applySettings() swaps in
 * the settings, actions and address filter under one lock, and processEventLog() copies what it
 * needs under the same lock, so a slow write does not hold up a configuration change. Each finding
 * passes the exemptions for spoofing first, then the choice of event type, and only then is a
 * record filled and reported.
 */
#include "networkservices/arp_logic.h"

#include <QFile>

#include "servicecore/logging.h"

namespace brellix::corvane::arp {
namespace {

// The configured event type that means "write nothing". It is also the starting value in
// processEventLog(), so a finding of an unhandled type is skipped too.
constexpr std::uint16_t kNotWritten = 5;
constexpr auto kWarning = logging::ReportType::Warning;

}  // namespace

// Opens the vendor file only to learn whether it can be read; the QFile closes it again on return.
// No settings have been applied yet, so the warning carries the default category. A missing file
// does not stop the logic from being built.
CorvaneArpLogic::CorvaneArpLogic(const QString& vendorFile) {
  setComponentName("ArpLogic");
  vendors_.setPath(vendorFile);
  QFile file(vendorFile);
  if (!file.open(QIODevice::ReadOnly)) {
    logging::Logging& writer = eventLog();
    writer.addQString(vendorFile);
    if (!writer.report(settings_.category, kEventVendorFileMissing, kWarning, 0)) {
      logDebug(vendorFile.toStdString(), "Unable to report the missing MAC vendor file:");
    }
  }
}

CorvaneArpLogic::~CorvaneArpLogic() = default;

// Items delivered this way are ignored; findings arrive through processEventLog().
void CorvaneArpLogic::onItem(const CompletedItemListBase&) {}

void CorvaneArpLogic::applySettings(const configuration::arp::EventLogSettings& settings,
                                    const configuration::DatabaseObjectList& actions) {
  // A fresh filter: a network removed from the configuration stops being allowed at once.
  ipaddressfilter::IpAddressFilter filter;
  for (const configuration::IpNetwork& network : settings.ipNetworks.networks) {
    const platform::Status added = filter->addInclude(
        network.address.toStdString(), static_cast<std::int16_t>(network.prefixLength));
    // A network the filter rejects is logged and skipped, and the rest of the list still applies.
    if (!added) logDebug(added.toString(), "applySettings: allowed network left out:");
  }
  // A filter that allowed everything would make processEventLog() drop each spoofing finding that
  // carries an address as authorized.
  filter->disableAllowAll();
  // The filter is complete before the lock is taken, and later changes replace it instead of
  // editing it, so a copy taken by processEventLog() stays consistent.
  std::scoped_lock lock(mutex_);
  settings_ = settings;
  actions_ = actions;
  filter_ = filter;
}

configuration::arp::EventLogSettings CorvaneArpLogic::getEventLogSettings() const {
  std::scoped_lock lock(mutex_);
  return settings_;
}

// Compares the text as given; letter case and separators are not normalised here.
bool CorvaneArpLogic::isMacWhitelisted(const std::string& mac) const {
  std::scoped_lock lock(mutex_);
  return settings_.macWhitelist.contains(QString::fromStdString(mac));
}

// Returns true also when a finding is deliberately not written; false comes only from a failed
// report.
bool CorvaneArpLogic::processEventLog(const brellix::network::capture::ArpUpdate& update) {
  configuration::arp::EventLogSettings settings;
  ipaddressfilter::IpAddressFilter filter;
  {
    // The lock must end with this block: isMacWhitelisted() below takes the same mutex, which is
    // not recursive, and would otherwise deadlock.
    std::scoped_lock lock(mutex_);
    settings = settings_;
    filter = filter_;
  }
  if (update.type == 2) {
    logDebug(update.macAddressSender,
             "processEventLog: Potential spoof attempt detected. Sender MAC");
    logDebug(update.macAddressClaimed,
             "processEventLog: Potential spoof attempt detected. New MAC is");
    logDebug(update.ipAddresses, "processEventLog: Potential spoof attempt detected");
    // One whitelisted address, claimed or sending, is enough to drop the finding.
    if (isMacWhitelisted(update.macAddressClaimed) || isMacWhitelisted(update.macAddressSender)) {
      logDebug(update.macAddressClaimed, "processEventLog: MAC address is authorized: ");
      logDebug(update.macAddressSender, "processEventLog: MAC address is authorized: ");
      return true;
    }
    if (!update.ipAddresses.empty() && filter->isAllowed(update.ipAddresses)) {
      logDebug(update.ipAddresses, "processEventLog: IP address is authorized: ");
      return true;
    }
  }
  std::uint16_t type = kNotWritten;
  // Types 0 and 1 share their settings. A type 1 finding made while learning uses
  // newMacLearningEventType; if that is 5, the method returns true without a record.
  if (update.type == 0 || update.type == 1) {
    type = update.learning ? settings.newMacLearningEventType : settings.newMacEventType;
  } else if (update.type == 2) {
    type = settings.spoofingEventType;
  }
  // Leaves before the writer is touched, so a skipped finding adds no strings to it.
  if (type == kNotWritten) return true;
  logging::Logging& writer = eventLog();
  std::uint32_t eventId = 0;
  auto add = [&writer](const std::string& text) {
    writer.addQString(QString::fromStdString(text));
  };
  // The strings are positional, so their order is part of each event's format. The default branch
  // sees type 2 alone, since other unlisted types have already returned.
  switch (update.type) {
    case 0:
      add(update.macAddressNew);
      add(update.macAddressInterface);
      add(vendors_.vendorOf(update.macAddressNew));
      eventId = kEventNewMac;
      break;
    case 1:
      add(update.ipAddressFirst);
      add(update.macAddressNew);
      add(update.macAddressInterface);
      eventId = kEventNewAssociation;
      break;
    default:
      add(update.macAddressSender);
      add(update.macAddressClaimed);
      add(update.ipAddresses);
      add(update.macAddressPrevious);
      add(update.macAddressTarget);
      eventId = kEventSpoofing;
      break;
  }
  if (!update.packetData.empty() && update.type != 2) {
    writer.setBinaryData(update.packetData.data(),
                         static_cast<std::uint32_t>(update.packetData.size()));
  }
  writer.setTimeGenerated(update.timestamp);  // read back from a buffer file, it is not now
  // And the log may hold it already: stored once.
  if (const auto identity = update.recordIdentity(); identity.isSet()) {
    writer.setRecordIdentity(identity);
  }
  return writer.report(settings.category, eventId, logging::toReportType(type), 0);
}

}  // namespace brellix::corvane::arp
