/*
 * Builds the adapter list from the adapter table and adds link state and bandwidth. When
 * connections are wanted, one read of the table records the link states and a second read supplies
 * the adapters; the two are matched by interface name. Bandwidth comes from a performance counter
 * whose path is worked out once, in the constructor. A failure puts its reason in the error text,
 * and the caller gets an empty list, a bandwidth of 0 or adapters that count as connected.
 */
#include "agentconfig/network_interfaces.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "agentconfig/adapter_table.h"
#include "platform/performance/performance.h"

namespace brellix::network {
namespace {

namespace perf = platform::performance;

constexpr std::uint32_t kNetworkInterfaceObjectIndex = 510;
constexpr std::uint32_t kCurrentBandwidthCounterIndex = 520;
constexpr std::size_t kPerfNameBufferSize = 128;
constexpr std::uint32_t kConnectionConnected = 2;
constexpr std::uint32_t kConnectionMediaDisconnected = 7;
constexpr std::uint32_t kConnectionDisconnected = 0;

std::string addressText(std::uint32_t networkOrder) {
  std::uint8_t bytes[4];
  // Copying the bytes keeps their order in memory, so the text comes out right whatever the byte
  // order of the host.
  std::memcpy(bytes, &networkOrder, sizeof bytes);
  return ipv4ToString(bytes);
}

// The status as the signed decimal number a Win32 caller would print.
std::string signedStatus(std::uint32_t status) {
  // A status with the top bit set prints as negative: 0x80000000 becomes -2147483648.
  return std::to_string(static_cast<std::int32_t>(status));
}

}  // namespace

NetworkInterfaces::NetworkInterfaces() : bandwidthCounterPath_(bandwidthCounterPath()) {}

std::string NetworkInterfaces::bandwidthCounterPath() {
  std::string path = "\\Network Interface(*)\\Current Bandwidth";
  auto object = perf::lookupNameByIndex("", kNetworkInterfaceObjectIndex);
  auto counter = perf::lookupNameByIndex("", kCurrentBandwidthCounterIndex);
  // The looked-up names replace the English ones only as a pair. If either is missing or has 128
  // characters or more, the whole default path stays.
  if (object && counter && object->size() < kPerfNameBufferSize &&
      counter->size() < kPerfNameBufferSize) {
    path = "\\" + *object + "(*)\\" + *counter;
  }
  return path;
}

std::vector<NetworkAdapter> NetworkInterfaces::getInterfaces(bool withConnections) {
  // Has to come before the loop, because isConnected looks only at what this call stored.
  if (withConnections) readConnections();
  auto table = readAdapterTable();
  if (!table) {
    errorText_ = table.status().message();
    return {};
  }
  std::vector<NetworkAdapter> adapters;
  for (const auto& record : *table) {
    if (record.isLoopback) continue;
    NetworkAdapter adapter;
    adapter.adapterName = record.name;
    adapter.description = record.name;
    adapter.index = static_cast<int>(record.index);
    adapter.address = "0.0.0.0";
    if (!record.addresses.empty()) {
      adapter.address = addressText(record.addresses.front().address);
      adapter.dhcpEnabled = !record.addresses.front().isPermanent;
    }
    if (!adapter.dhcpEnabled) {
      // Starts at 1 because the first address is already in its own field; with one address or
      // none the loop does nothing.
      for (std::size_t i = 1; i < record.addresses.size(); ++i) {
        adapter.furtherAddresses.push_back(addressText(record.addresses[i].address));
      }
    }
    // The formatter reads six bytes without knowing the length, so shorter addresses must not
    // reach it. Of a longer one, only the first six bytes are shown.
    if (record.hardwareAddress.size() > 5) {
      adapter.macAddress = macAddressToString(record.hardwareAddress.data());
    }
    if (withConnections) adapter.connected = isConnected(adapter.description);
    // Without connection information the flag keeps its default of true, so the bandwidth is then
    // read for every adapter listed.
    if (adapter.connected) adapter.bandwidth = getBandwidth(adapter.description);
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

void NetworkInterfaces::readConnections() {
  // Cleared before the read, so a failure leaves an empty list and not the states of an earlier
  // call.
  connections_.clear();
  auto table = readAdapterTable();
  if (!table) {
    // Without connection information every adapter counts as connected.
    errorText_ = table.status().message();
    return;
  }
  for (const auto& record : *table) {
    if (record.isLoopback) continue;
    // An interface that is down gets 0 even if it has a carrier; the carrier only decides between
    // 2 and 7 for one that is up.
    std::uint32_t status = !record.isUp        ? kConnectionDisconnected
                           : record.hasCarrier ? kConnectionConnected
                                               : kConnectionMediaDisconnected;
    connections_.push_back({status, record.name});
  }
}

bool NetworkInterfaces::isConnected(const std::string& description) const {
  for (const auto& connection : connections_) {
    if (connection.deviceName == description) return connection.status == kConnectionConnected;
  }
  // An adapter that is not in the list counts as connected, for instance one that appeared between
  // the two table reads.
  return true;
}

int NetworkInterfaces::getBandwidth(const std::string& description) {
  perf::Query query;
  auto counter = query.addCounter(bandwidthCounterPath_);
  if (!counter) {
    errorText_ = "Unable to add counter due to error " + signedStatus(counter.status().code());
    return 0;
  }
  if (auto status = query.collect(); !status) {
    errorText_ = "Unable to obtain query data due to error " + signedStatus(status.code());
    return 0;
  }
  // The default path has a wildcard instance, so one sample brings the values of all interfaces
  // and the loop below picks the wanted one by name.
  auto items = query.formattedArray(*counter, perf::kFormatLarge | perf::kFormatNoScale);
  if (!items) {
    errorText_ = "Unable to obtain query data due to error " + signedStatus(items.status().code());
    return 0;
  }
  const std::string instance = toPdhInstanceName(description);
  for (const auto& item : *items) {
    if (::strcasecmp(item.instance.c_str(), instance.c_str()) == 0) {
      // Bits per second become kbit/s: 1000000000 gives 1000000.
      return static_cast<int>(static_cast<std::int32_t>(item.value.largeValue / 1000));
    }
  }
  // No matching instance means bandwidth unknown; unlike the failures above, this sets no error
  // text.
  return 0;
}

std::string macAddressToString(const std::uint8_t* bytes) {
  // Six pairs, five dashes and the closing null make exactly 18 characters.
  char text[18];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return text;
}

std::string ipv4ToString(const std::uint8_t* bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

std::string toPdhInstanceName(const std::string& name) { return perf::toInstanceName(name); }

}  // namespace brellix::network
