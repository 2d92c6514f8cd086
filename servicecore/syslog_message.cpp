/*
 * Maps syslog severity and facility numbers to names, and converts a queued message to a buffer
 * record and back. The record holds the names as text, so a rebuilt message takes them from there
 * and does not consult the tables again. toXmlRecord and fromXmlRecord have to agree on the field
 * names, and reset empties a message for its next use.
 */
#include "servicecore/syslog_message.h"

#include <array>

namespace brellix::syslog {

// A queued message and the control block of its shared_ptr (16 bytes) share one 256-byte block
// of the allocator; the backlog's memory grows with this size.
static_assert(sizeof(SyslogMessage) <= 240);

namespace {

// The position is the severity number, so the order matters: 3 gives "error".
constexpr std::array<std::string_view, 8> kSeverityNames = {"emerg",   "alert",  "crit", "error",
                                                            "warning", "notice", "info", "debug"};

constexpr std::array<std::string_view, 25> kFacilityNames = {
    "kern",   "kern/user", "mail",   "daemon",   "auth/security", "syslog", "lpr",
    "news",   "uucp",      "cron",   "authpriv", "ftp",           "ntp",    "audit",
    "alert",  "clock",     "local0", "local1",   "local2",        "local3", "local4",
    "local5", "local6",    "local7", "mark"};

}  // namespace

// A number outside 0 to 7 gives an empty view. The other views point to string literals, so they
// stay valid for the whole run of the program.
std::string_view SyslogMessage::severityNameOf(int severity) {
  if (severity < 0 || severity >= static_cast<int>(kSeverityNames.size())) return {};
  return kSeverityNames[static_cast<std::size_t>(severity)];
}

std::string_view SyslogMessage::facilityNameOf(int facility) {
  // Keeps the low five bits, which makes the index 0 to 31 even for a negative argument, so just
  // the upper bound needs a check. For example, 33 becomes 1, "kern/user"; 24 is "mark"; 25 to 31
  // are "unknown".
  const int index = facility & 31;
  if (index >= static_cast<int>(kFacilityNames.size())) return "unknown";
  return kFacilityNames[static_cast<std::size_t>(index)];
}

SyslogMessage SyslogMessage::fromXmlRecord(const buffer_record::FieldMap& fields,
                                           std::uint32_t timeoutSeconds) {
  namespace record = buffer_record;
  SyslogMessage message;
  message.timestamp = record::int64Field(fields, "timestamp_0");
  message.senderIP = record::text(fields, "senderIP_0");
  message.senderHostname = record::text(fields, "senderHostname_0");
  message.facilityName = record::text(fields, "facility_0");
  message.severityNumber = static_cast<std::int16_t>(record::uint32Field(fields, "severity_num_0"));
  message.severityName = record::text(fields, "severity_str_0");
  message.messageText = record::text(fields, "messageText_0");
  message.resetRecord(timeoutSeconds, {record::receiverField(fields)});
  return message;
}

void SyslogMessage::reset() {
  timestamp = 0;
  facilityName.clear();
  severityName.clear();
  messageText.clear();
  senderIP.clear();
  senderHostname.clear();
  severityNumber = 0;
  // A message without a completion record has nothing to restart, hence the null check.
  if (CompletedItemList* record = getRecord()) record->restart();
}

std::string SyslogMessage::toXmlRecord(const ReceiverId& receiver) const {
  namespace record = buffer_record;
  std::string out;
  // The message text is the part without a fixed size; 256 bytes are the allowance for the tags
  // and the other fields.
  out.reserve(256 + messageText.size());
  record::appendRaw(out, "<message>");
  record::appendLine(out, "timestamp", std::to_string(timestamp));
  record::appendTextLine(out, "senderIP", senderIP);
  record::appendTextLine(out, "senderHostname", senderHostname);
  record::appendTextLine(out, "facility", facilityName);
  record::appendLine(out, "severity_num", std::to_string(severityNumber));
  record::appendTextLine(out, "severity_str", severityName);
  record::appendTextLine(out, "messageText", messageText);
  record::appendLine(out, "uuid", record::receiverText(receiver));
  record::appendRaw(out, "</message>");
  return out;
}

std::string SyslogMessage::toXml() const { return buffer_record::recordsOfPendingReceivers(*this); }

}  // namespace brellix::syslog
