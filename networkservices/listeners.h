#pragma once

#include "servicecore/daemon_implementation.h"

// The thread routines of the three listeners, started by the supervisor.
namespace brellix::corvane {

namespace syslog {
// The syslog listener: while its event-log output is on, its worker writes the queued syslog
// messages (received ones and those read back from buffer files) as event 500.
void mainServiceRoutineSyslog(const daemon::ListenerContext& context);
}  // namespace syslog

namespace snmp {
// The SNMP trap listener: receives traps and informs on its UDP port and, while its event-log
// output is on, its worker writes the queued traps as events 600 (SNMPv1, SNMPv2c) and 601
// (SNMPv3).
void mainServiceRoutineSnmp(const daemon::ListenerContext& context);
}  // namespace snmp

namespace arp {
// The ARP monitor: captures ARP and IPv4 traffic on the watched interfaces and writes new
// stations, new MAC-to-IP associations and spoofing attempts as events 700 to 702.
void mainServiceRoutineArp(const daemon::ListenerContext& context);
}  // namespace arp

// The three routines, for the supervisor.
daemon::ListenerRoutines listenerRoutines();

}  // namespace brellix::corvane
