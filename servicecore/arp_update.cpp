/*
 * Builds the ARP monitor's findings and converts them to and from the <packet> records of a
 * receiver's buffer file. Writing and reading are two halves of one format: a field added to one
 * must be added to the other, or its value is lost on the way through the file. A record carries
 * one receiver, so an update rebuilt from it is pending for that receiver alone, however many the
 * original had.
 */
#include "servicecore/arp_update.h"

namespace brellix::network::capture {

// In the initializer the parameter hides the member of the same name, so the argument's string is
// moved into the member. In the body that name still means the parameter, by then moved from.
ArpUpdate::ArpUpdate(std::string macAddressInterface, std::int64_t time,
                     const ReceiverList& receivers)
    : timestamp(time), macAddressInterface(std::move(macAddressInterface)) {
  resetRecord(kDefaultTimeoutSeconds, receivers);
}

ArpUpdate ArpUpdate::fromXmlRecord(const buffer_record::FieldMap& fields,
                                   std::uint32_t timeoutSeconds) {
  namespace record = buffer_record;
  ArpUpdate update;
  // The keys read here end in "_0", while toXmlRecord writes the bare names.
  update.timestamp = record::int64Field(fields, "timestamp_0");
  update.type = static_cast<std::int32_t>(record::uint32Field(fields, "type_0"));
  update.macAddressInterface = record::text(fields, "macAddressInterface_0");
  update.macAddressNew = record::text(fields, "macAddressNew_0");
  update.ipAddresses = record::text(fields, "ipAddresses_0");
  update.ipAddressFirst = record::text(fields, "ipAddressFirst_0");
  // Any number but 0 counts as true; toXmlRecord writes just 1 or 0.
  update.learning = record::uint32Field(fields, "learning_0") != 0;
  update.macAddressSender = record::text(fields, "macAddressSender_0");
  update.macAddressTarget = record::text(fields, "macAddressTarget_0");
  update.macAddressClaimed = record::text(fields, "macAddressClaimed_0");
  update.macAddressPrevious = record::text(fields, "macAddressPrevious_0");
  // The time-out is not part of the record, so the caller supplies it anew.
  update.resetRecord(timeoutSeconds, {record::receiverField(fields)});
  return update;
}

std::string ArpUpdate::toXmlRecord(const ReceiverId& receiver) const {
  namespace record = buffer_record;
  std::string out;
  // Only a starting size that saves reallocations; a longer record still grows the string.
  out.reserve(320);
  record::appendRaw(out, "<packet>");
  record::appendLine(out, "timestamp", std::to_string(timestamp));
  record::appendLine(out, "type", std::to_string(type));
  record::appendTextLine(out, "macAddressInterface", macAddressInterface);
  record::appendTextLine(out, "macAddressNew", macAddressNew);
  record::appendTextLine(out, "ipAddresses", ipAddresses);
  record::appendTextLine(out, "ipAddressFirst", ipAddressFirst);
  // After the fields every reader knows, so that older readers skip them.
  record::appendLine(out, "learning", learning ? "1" : "0");
  record::appendTextLine(out, "macAddressSender", macAddressSender);
  record::appendTextLine(out, "macAddressTarget", macAddressTarget);
  record::appendTextLine(out, "macAddressClaimed", macAddressClaimed);
  record::appendTextLine(out, "macAddressPrevious", macAddressPrevious);
  // The one line that differs between the records of the same update.
  record::appendLine(out, "uuid", record::receiverText(receiver));
  record::appendRaw(out, "</packet>");
  return out;
}

std::string ArpUpdate::toXml() const { return buffer_record::recordsOfPendingReceivers(*this); }

}  // namespace brellix::network::capture
