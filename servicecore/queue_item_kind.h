#pragma once

#include <cstdint>

namespace brellix::corvane {

// The three kinds of queue items of the network services, numbered as the listeners number them.
enum class ItemKind : std::uint8_t { SnmpTrap = 0, SyslogMessage = 1, ArpUpdate = 2 };

}  // namespace brellix::corvane
