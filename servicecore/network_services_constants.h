#pragma once

#include <QString>
#include <string>

// Fixed names of the network services. Folders and file names keep "%SYSTEMROOT%" unexpanded;
// each user expands them when it builds a path. Every source file that includes this header has
// its own copy of each constant; the copies are equal.
namespace brellix::corvane::constants {

// Registry key below which event sources register (UTF-16).
const std::u16string kEventLogKey = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog";

// Single-instance locks the listeners hold while their thread runs.
const QString kSyslogListenerMutex = QStringLiteral("Global\\corvane_syslog");
const QString kSnmpListenerMutex = QStringLiteral("Global\\corvane_snmp");
const QString kArpListenerMutex = QStringLiteral("Global\\corvane_arp");

const QString kEventSourceName = QStringLiteral("Corvane Network Services");

// Element paths of the buffer files, and the record path of each kind (the element path plus the
// record's own tag).
const QString kTrapBufferPath = QStringLiteral("<networkservices><snmp>");
const std::string kTrapRecordPath = "<networkservices><snmp><trap>";
const QString kSyslogBufferPath = QStringLiteral("<networkservices><syslog>");
const std::string kSyslogRecordPath = "<networkservices><syslog><message>";
const QString kArpBufferPath = QStringLiteral("<networkservices><arp>");
const std::string kArpRecordPath = "<networkservices><arp><packet>";

// In the product folder.
const QString kMacVendorListFile = QStringLiteral("mac_vendor.txt");
// In the temporary folder.
const QString kBufferFileBaseName = QStringLiteral("cv_networkservices_backup");
const QString kArpMacTempFile = QStringLiteral("cv_networkservices_arp_mac.tmp");
const QString kArpStatusTempFile = QStringLiteral("cv_networkservices_arp_status.tmp");

// Base path of the service's text log: the log folder, "\" and the program's log name.
const QString kTextLogBasePath =
    QStringLiteral("%SYSTEMROOT%\\SYSTEM32\\corvane\\logs") + QStringLiteral("\\cv_network_svc");

// First line of every buffer file.
const QString kXmlDeclarationLine = QStringLiteral("<?xml version=\"1.0\" ?>");

const std::string kPortBindFailureText =
    "The daemon was unable to bind to the specified port. Please make sure the port is not in "
    "use, and that the service has permission to listen on the specified port";

}  // namespace brellix::corvane::constants
