/*
 * Turns configuration into what a receiver works with: a pair of logging functions bound to one
 * component name, and an address filter filled from a list of networks. Both are plain functions
 * that keep no state of their own.
 */
#include "networkservices/receiver_settings.h"

#include "agentconfig/ip_address_filter.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_settings.h"

namespace brellix::network {

ReceiverLog textLogWriter(logging::LoggingFile* textLog, std::string component) {
  if (textLog == nullptr) return {};
  // Both functions hold the bare pointer, so the log must outlive every copy of the result.
  return {[textLog](std::int32_t level) { return textLog->isLevelEnabled(level); },
          [textLog, component = std::move(component)](std::int32_t level, const std::string& text) {
            textLog->log(component, level, text);
          }};
}

void applyAuthorisedNetworks(ipaddressfilter::IpAddressFilterImpl& filter,
                             const corvane::configuration::IpNetworkList& networks,
                             const std::function<void(std::int32_t, const std::string&)>& log) {
  // Emptied first so that networks dropped from the configuration do not stay authorised.
  filter.clear();
  for (const corvane::configuration::IpNetwork& network : networks.networks) {
    log(3, "Authorizing networks");
    const std::string address = network.address.toStdString();
    log(3, address + ": " + std::to_string(network.prefixLength));
    if (auto status = filter.addInclude(address, static_cast<std::int16_t>(network.prefixLength));
        !status) {
      // A refused entry does not end the loop; the networks after it are still added.
      log(1, status.toString());
    }
  }
  if (networks.allowAll) {
    filter.allowAll();
  } else {
    filter.disableAllowAll();
  }
}

}  // namespace brellix::network
