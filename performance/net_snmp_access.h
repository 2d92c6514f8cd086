#pragma once

#include <mutex>

// Process-wide access to net-snmp's global state (library initialisation, the USM user table,
// session open and close). net-snmp as Debian builds it is not thread-safe: every caller that
// touches that state holds this lock.
namespace brellix::system::performance {

std::recursive_mutex& netSnmpMutex();
// Initialises the library once (no configuration or persistent files are read or written);
// call with netSnmpMutex held.
void ensureNetSnmpInitialised();

}  // namespace brellix::system::performance
