#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/status.h"

// IPv4 text, byte-order and descriptor helpers shared by the probes and the address filter.
// Stateless; any thread may call them.
namespace brellix::network {

// The address of a dotted IPv4 text as a number, first part in the most significant byte.
// The text must be exactly four decimal parts of one to three digits, each 0 to 255, separated
// by single dots, with nothing around them; anything else gives no value (a part above 255 never
// spills into its neighbour, and "10.1" is not an address).
std::optional<std::uint32_t> ipv4StringToInt(std::string_view text);

// True when the text is a dotted IPv4 address by the rules of ipv4StringToInt. Null is false.
bool isIPv4Address(const char* text);

// The low 16 bits of `value` with their two bytes exchanged.
constexpr std::uint16_t byteSwap16(std::uint32_t value) {
  return static_cast<std::uint16_t>(((value & 0xFFu) << 8) | ((value >> 8) & 0xFFu));
}

// Closes the descriptor in `*fd` and sets it to -1. A null pointer or a negative descriptor gives
// error 6 (invalid handle) and leaves the variable alone. A failing close() also gives an error,
// but the variable is cleared all the same: Linux releases the descriptor even then, and closing
// it again could close an unrelated file that reused the number.
platform::Status closeHandleChecked(int* fd);

}  // namespace brellix::network
