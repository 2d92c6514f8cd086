#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brellix::snmp {

// The parts of an SNMPv3 message the receiver needs before the SNMP library sees it: the
// authoritative engine ID and the user name from the USM security parameters.
struct SnmpV3MessageHeader {
  std::string engineId;  // raw bytes; empty in a discovery request
  std::string userName;  // raw bytes
  bool isAuthenticated = false;
  bool isEncrypted = false;
};

// True when the datagram starts as an SNMPv3 message: a sequence whose first element is the
// version 3.
bool isSnmpV3Message(const std::uint8_t* data, std::size_t size);

// Reads the header of a BER-encoded SNMPv3 message with the user-based security model, up to and
// including the USM parameters (engine ID, boots, time, user name, authentication and privacy
// parameters). Nothing for any other message, for a version other than 3 and for anything
// malformed; every length is checked against the bytes there are.
std::optional<SnmpV3MessageHeader> parseSnmpV3MessageHeader(const std::uint8_t* data,
                                                            std::size_t size);

// "0x" and two upper-case hexadecimal digits per byte.
std::string engineIdText(const std::string& bytes);
// The bytes an engine ID text names: hexadecimal digits of either case, an optional leading
// "0x" or "0X", an even number of digits, 5 to 32 bytes. Nothing for anything else.
std::optional<std::string> engineIdFromText(const std::string& text);

}  // namespace brellix::snmp
