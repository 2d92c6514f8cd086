#pragma once

#include <string_view>

#include "foundation/shared_constants.h"

// The network services' additions to the shared constants: event-log key, listener lock names,
// event source, element and record paths of the buffer files, file names and fixed texts.
// Folders and file names keep "%SYSTEMROOT%" unexpanded; each user expands them when it builds a
// path (foundation/paths.h). Constants only.
namespace brellix::constants {

// Registry key below which event sources register.
inline constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog";

// Single-instance locks the listeners hold while their thread runs.
inline constexpr char kSyslogListenerMutex[] = "Global\\corvane_syslog";
inline constexpr char kSnmpListenerMutex[] = "Global\\corvane_snmp";
inline constexpr char kArpListenerMutex[] = "Global\\corvane_arp";

inline constexpr char kEventSourceName[] = "Corvane Network Services";

// Element path of each kind of buffer file, and the record path of the kind (the element path
// plus the record's own tag).
inline constexpr char kTrapBufferPath[] = "<networkservices><snmp>";
inline constexpr char kTrapRecordPath[] = "<networkservices><snmp><trap>";
inline constexpr char kSyslogBufferPath[] = "<networkservices><syslog>";
inline constexpr char kSyslogRecordPath[] = "<networkservices><syslog><message>";
inline constexpr char kArpBufferPath[] = "<networkservices><arp>";
inline constexpr char kArpRecordPath[] = "<networkservices><arp><packet>";

// In the product folder.
inline constexpr char kMacVendorListFile[] = "mac_vendor.txt";
// In the temporary folder.
inline constexpr char kBufferFileBaseName[] = "cv_networkservices_backup";
inline constexpr char kArpMacTempFile[] = "cv_networkservices_arp_mac.tmp";
inline constexpr char kArpStatusTempFile[] = "cv_networkservices_arp_status.tmp";

// Base path of the service's text log: the log folder, "\" and "cv_network_svc".
inline constexpr char kTextLogBasePath[] = "%SYSTEMROOT%\\SYSTEM32\\corvane\\logs\\cv_network_svc";
static_assert(std::string_view(kTextLogBasePath).substr(0, sizeof(kLogFolder) - 1) == kLogFolder &&
              std::string_view(kTextLogBasePath).substr(sizeof(kLogFolder) - 1) ==
                  "\\cv_network_svc");

// First line of every buffer file.
inline constexpr char kXmlDeclarationLine[] = "<?xml version=\"1.0\" ?>";

inline constexpr char kPortBindFailureText[] =
    "The daemon was unable to bind to the specified port. Please make sure the port is not in "
    "use, and that the service has permission to listen on the specified port";

}  // namespace brellix::constants
