#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "servicecore/completed_item_list.h"

// Helpers of the XML buffer records that the queue items write and are rebuilt from.
//
// Every text a record carries is escaped (xmlEscape), so no value can end its element early or
// bring characters XML forbids into the file; reading back undoes the escaping exactly, so a
// text survives the round trip byte for byte. Numbers are decimal, receiver ids the 36-character
// UUID text.
namespace brellix::buffer_record {

// One record as the buffer file reader hands it back: field name ("element_n",
// "element_attribute_n") to the text the XML parser decoded.
using FieldMap = std::map<std::string, std::string>;

// Appends "  <name>" + value + "</name>" and CR LF; `value` is written as it is.
void appendLine(std::string& out, std::string_view name, std::string_view value);
// The same with the value escaped.
void appendTextLine(std::string& out, std::string_view name, std::string_view text);
// Appends `line` and CR LF.
void appendRaw(std::string& out, std::string_view line);

// A text field, unescaped; empty when the map has no such field.
std::string text(const FieldMap& fields, const std::string& name);
// Decimal fields; 0 when missing or when the text does not begin with a number in range.
std::int64_t int64Field(const FieldMap& fields, const std::string& name);
std::int32_t int32Field(const FieldMap& fields, const std::string& name);
std::uint32_t uint32Field(const FieldMap& fields, const std::string& name);
// The receiver named by the record's "uuid_0"; throws std::runtime_error("invalid uuid string")
// when it is missing or not a UUID text.
ReceiverId receiverField(const FieldMap& fields);

// The 36-character text of a receiver id.
std::string receiverText(const ReceiverId& id);

// The records of an item for every receiver that has not completed it, in receiver order.
template <typename Item>
std::string recordsOfPendingReceivers(const Item& item) {
  std::string out;
  for (const ReceiverId& receiver : item.getPendingReceivers()) out += item.toXmlRecord(receiver);
  return out;
}

}  // namespace brellix::buffer_record
