#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

// The machine's network interfaces as the kernel lists them (rtnetlink), the raw material of
// the adapter list and of the broadcast test of the name cache. Safe to call from any thread.
namespace brellix::network {

struct AdapterAddress {
  std::uint32_t address = 0;    // network byte order
  std::uint32_t broadcast = 0;  // network byte order; 0 when the link has none
  int prefixLength = 0;
  bool isPermanent = true;  // false for an address with a lease time (handed out by DHCP)
};

struct AdapterRecord {
  std::string name;
  std::uint32_t index = 0;
  std::vector<std::uint8_t> hardwareAddress;
  std::vector<AdapterAddress> addresses;  // IPv4 only, in the kernel's order
  bool isLoopback = false;
  bool isUp = false;        // switched on
  bool hasCarrier = false;  // the link is connected
};

// Every interface, ordered by index. Fails only when the kernel cannot be asked.
platform::Result<std::vector<AdapterRecord>> readAdapterTable();

}  // namespace brellix::network
