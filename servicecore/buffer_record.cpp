#include "servicecore/buffer_record.h"

#include <QString>
#include <cctype>
#include <charconv>
#include <limits>

#include "servicecore/text_utilities.h"

namespace brellix::buffer_record {
namespace {

const std::string* find(const FieldMap& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

// The leading decimal number of the text (white space before it skipped), as a string stream
// reads it; 0 when there is none or it does not fit.
template <typename Number>
Number leadingNumber(const std::string* text) {
  if (text == nullptr) return 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  while (begin != end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  if (begin != end && *begin == '+') ++begin;
  Number value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  return ec == std::errc() ? value : Number{0};
}

}  // namespace

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append("  <").append(name).append(">").append(value);
  out.append("</").append(name).append(">\r\n");
}

void appendTextLine(std::string& out, std::string_view name, std::string_view text) {
  appendLine(out, name, brellix::xmlEscape(text));
}

void appendRaw(std::string& out, std::string_view line) { out.append(line).append("\r\n"); }

std::string text(const FieldMap& fields, const std::string& name) {
  const std::string* value = find(fields, name);
  return value ? brellix::restoreXmlEscapedText(*value) : std::string();
}

std::int64_t int64Field(const FieldMap& fields, const std::string& name) {
  return leadingNumber<std::int64_t>(find(fields, name));
}

std::int32_t int32Field(const FieldMap& fields, const std::string& name) {
  return leadingNumber<std::int32_t>(find(fields, name));
}

std::uint32_t uint32Field(const FieldMap& fields, const std::string& name) {
  return leadingNumber<std::uint32_t>(find(fields, name));
}

ReceiverId receiverField(const FieldMap& fields) {
  const std::string* value = find(fields, "uuid_0");
  return brellix::uuidFromQString(QString::fromStdString(value ? *value : std::string()));
}

std::string receiverText(const ReceiverId& id) { return brellix::uuidToQString(id).toStdString(); }

}  // namespace brellix::buffer_record
