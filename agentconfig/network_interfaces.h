#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The local machine's network adapters with their IPv4 addresses, hardware address, interface
// index, DHCP flag and current bandwidth, plus the two address formatters that go with them.
//
// An adapter's name and description are both its interface name ("eth0"): that is what the
// capture library opens and what the "Network Interface" counters are named after. An adapter
// counts as using DHCP when its first IPv4 address has a lease time. Loopback interfaces are
// not listed.
//
// An object is used by one thread; create one per listing.
namespace brellix::network {

struct NetworkConnection {
  std::uint32_t status = 0;  // 2 connected, 7 cable unplugged, 0 switched off
  std::string deviceName;
};

struct NetworkAdapter {
  std::string adapterName;
  std::string description;
  std::string address;                        // first IPv4 address, "0.0.0.0" when there is none
  std::vector<std::string> furtherAddresses;  // only for adapters without DHCP
  int bandwidth = 0;                          // kbit/s; 0 when unknown
  std::string macAddress;                     // "00-0C-29-AB-01-FF"; empty when shorter
  int index = 0;
  bool dhcpEnabled = false;
  bool connected = true;
};

class NetworkInterfacesBase {
 public:
  virtual ~NetworkInterfacesBase() = default;
  virtual std::vector<NetworkAdapter> getInterfaces(bool withConnections) = 0;
  std::string getErrorText() const { return errorText_; }

 protected:
  std::string errorText_;
};

class NetworkInterfaces : public NetworkInterfacesBase {
 public:
  NetworkInterfaces();

  // The adapters in index order; an empty list (reason in the error text) when they cannot be
  // read. With connection information an adapter whose link is not up counts as not connected
  // and gets no bandwidth. Never throws.
  std::vector<NetworkAdapter> getInterfaces(bool withConnections) override;

  const std::string& getBandwidthCounterPath() const { return bandwidthCounterPath_; }
  const std::vector<NetworkConnection>& getConnections() const { return connections_; }

 private:
  static std::string bandwidthCounterPath();
  void readConnections();
  bool isConnected(const std::string& description) const;
  int getBandwidth(const std::string& description);

  std::string bandwidthCounterPath_;
  std::vector<NetworkConnection> connections_;
};

// Six bytes as upper-case hexadecimal pairs joined by "-".
std::string macAddressToString(const std::uint8_t* bytes);
// Four address bytes, in the order stored (network order), as dotted decimal text.
std::string ipv4ToString(const std::uint8_t* bytes);
// A name in the form the "Network Interface" counters use: "(" -> "[", ")" -> "]", "/" and
// "#" -> "_".
std::string toPdhInstanceName(const std::string& name);

}  // namespace brellix::network
