#pragma once

#include <mutex>
#include <string>

#include "agentconfig/ip_address_filter.h"
#include "networkservices/mac_vendor_database.h"
#include "servicecore/arp_update.h"
#include "servicecore/configuration_arp.h"
#include "servicecore/network_services_logic.h"

namespace brellix::corvane::arp {

// Turns the ARP monitor's findings into events: 700 for a new station (with the vendor of its
// MAC prefix), 701 for a new MAC-to-IP association, 702 for a spoofing attempt, each with the
// event type its settings give (5: none) and the captured frame as raw data for 700 and 701.
// A spoofing attempt whose sender or claimed MAC is whitelisted, or whose address lies in an
// allowed network, is not written. Still-present findings write nothing.
//
// Built once per run of the ARP listener; at that point it checks the vendor file and writes
// event 120 when it cannot be read.
//
// Threads: the listener applies settings while the event-log worker writes records; both go
// through the settings lock.
class CorvaneArpLogic : public CVNetworkServicesLogic {
 public:
  static constexpr std::uint32_t kEventNewMac = 700;
  static constexpr std::uint32_t kEventNewAssociation = 701;
  static constexpr std::uint32_t kEventSpoofing = 702;
  static constexpr std::uint32_t kEventVendorFileMissing = 120;

  // `vendorFile` is the vendor list the logic reads.
  explicit CorvaneArpLogic(const QString& vendorFile);
  ~CorvaneArpLogic() override;

  void onItem(const CompletedItemListBase& item) override;

  // Replaces the settings, the whitelist and the allowed networks.
  void applySettings(const configuration::arp::EventLogSettings& settings,
                     const configuration::DatabaseObjectList& actions);
  configuration::arp::EventLogSettings getEventLogSettings() const;
  bool isMacWhitelisted(const std::string& mac) const;

  // Writes the event of one finding; false when a record could not be written.
  bool processEventLog(const brellix::network::capture::ArpUpdate& update);

  MacVendorDatabase& vendors() { return vendors_; }

 private:
  MacVendorDatabase vendors_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  configuration::arp::EventLogSettings settings_;
  configuration::DatabaseObjectList actions_;
  ipaddressfilter::IpAddressFilter filter_;
};

}  // namespace brellix::corvane::arp
