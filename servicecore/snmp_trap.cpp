/*
 * Converts a queued trap to a buffer record and back, and lists its bindings as plain text.
 * toXmlRecord writes the record for one receiver, and fromXmlRecord reads the same values from a
 * field map whose keys carry a numeric suffix, so a field added or renamed in one has to change in
 * the other as well. The name of the security level is not written: it follows from the number
 * when the trap is rebuilt.
 */
#include "servicecore/snmp_trap.h"

#include "servicecore/text_utilities.h"

namespace brellix::snmp {

std::string securityLevelName(std::int32_t level) {
  switch (level) {
    case 0:
      return "No security";
    case 1:
      return "Authentication only";
    case 2:
      return "Authentication and Privacy";
    default:
      return "Unsupport security level";
  }
}

SnmpTrap SnmpTrap::fromXmlRecord(const buffer_record::FieldMap& fields,
                                 std::uint32_t timeoutSeconds) {
  namespace record = buffer_record;
  SnmpTrap trap;
  trap.timestamp = record::int64Field(fields, "timestamp_0");
  trap.version = record::int32Field(fields, "version_0");
  trap.community = record::text(fields, "community_0");
  trap.senderIP = record::text(fields, "senderIP_0");
  trap.senderHostname = record::text(fields, "senderHostname_0");
  trap.security.numSecurityLevel = record::int32Field(fields, "numSecurityLevel_0");
  trap.security.securityLevel = securityLevelName(trap.security.numSecurityLevel);
  trap.security.engineID = record::text(fields, "engineID_0");
  trap.id = record::text(fields, "id_0");
  trap.oid = record::text(fields, "oid_0");
  // Single fields have the suffix 0, while the suffix of a binding's keys is its position: a count
  // of 2 reads "binding_0" and then "binding_1".
  const std::uint32_t count = record::uint32Field(fields, "bindings_0");
  // With a count of 3 and two bindings in the record, i = 2 finds neither the numeric label nor
  // the value, and the loop ends before push_back, leaving two bindings. A binding that has just
  // one of these two keys is still kept, its other texts read as they come.
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    SnmpTrapBinding binding;
    binding.nodeLabelNumeric = record::text(fields, "binding_nodeLabelNumeric_" + n);
    binding.nodeLabelText = record::text(fields, "binding_nodeLabelText_" + n);
    binding.strValueType = record::text(fields, "binding_strValueType_" + n);
    binding.value = record::text(fields, "binding_" + n);
    // A count that does not match the record ends at the bindings the record holds.
    if (!fields.count("binding_nodeLabelNumeric_" + n) && !fields.count("binding_" + n)) break;
    trap.bindings.push_back(std::move(binding));
  }
  trap.resetRecord(timeoutSeconds, {record::receiverField(fields)});
  return trap;
}

std::string SnmpTrap::toXmlRecord(const ReceiverId& receiver) const {
  namespace record = buffer_record;
  using brellix::xmlEscape;
  std::string out;
  // An estimate that saves reallocations, not a limit: ten bindings reserve 512 + 1280 = 1792
  // bytes, and longer texts let the string grow.
  out.reserve(512 + bindings.size() * 128);
  record::appendRaw(out, "<trap>");
  record::appendLine(out, "timestamp", std::to_string(timestamp));
  record::appendLine(out, "version", std::to_string(version));
  record::appendTextLine(out, "community", community);
  record::appendTextLine(out, "senderIP", senderIP);
  record::appendTextLine(out, "senderHostname", senderHostname);
  record::appendLine(out, "numSecurityLevel", std::to_string(security.numSecurityLevel));
  record::appendTextLine(out, "engineID", security.engineID);
  record::appendTextLine(out, "id", id);
  record::appendTextLine(out, "oid", oid);
  record::appendLine(out, "uuid", record::receiverText(receiver));
  record::appendLine(out, "bindings", std::to_string(bindings.size()));
  for (const SnmpTrapBinding& binding : bindings) {
    // The three attribute names reappear in the keys that fromXmlRecord looks up, such as
    // "binding_nodeLabelNumeric_0". All four texts are escaped because they stand inside markup.
    out.append("  <binding nodeLabelNumeric=\"").append(xmlEscape(binding.nodeLabelNumeric));
    out.append("\" nodeLabelText=\"").append(xmlEscape(binding.nodeLabelText));
    out.append("\" strValueType=\"").append(xmlEscape(binding.strValueType));
    out.append("\">").append(xmlEscape(binding.value)).append("</binding>\r\n");
  }
  record::appendRaw(out, "</trap>");
  return out;
}

void SnmpTrap::clear() {
  version = 0;
  timestamp = 0;
  community.clear();
  senderIP.clear();
  senderHostname.clear();
  id.clear();
  oid.clear();
  // A fresh object sets the level number to 0 and leaves the level name empty, not "No security".
  security = SnmpSecurityInfo();
  bindings.clear();
  if (CompletedItemList* record = getRecord()) record->restart();
}

std::string SnmpTrap::getBindingsText() const {
  std::string text;
  std::size_t number = 0;
  for (const SnmpTrapBinding& binding : bindings) {
    // Incremented before use, so the first line starts with "1: ".
    text += std::to_string(++number);
    text += ": ";
    text += binding.nodeLabelText;
    text += " (";
    text += binding.nodeLabelNumeric;
    text += ") = ";
    text += binding.value;
    text += "\r\n";
  }
  return text;
}

std::string SnmpTrap::toXml() const { return buffer_record::recordsOfPendingReceivers(*this); }

}  // namespace brellix::snmp
