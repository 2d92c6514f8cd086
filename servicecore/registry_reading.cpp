/*
 * Reads values and subkeys of registry nodes, turning a value of the wrong kind or a null child
 * into an exception, so that callers get a usable result or a throw.
 */
#include "servicecore/registry_reading.h"

#include <boost/variant/get.hpp>

namespace brellix::corvane::configuration::registry_reading {

std::uint32_t dword(const DataNode& node, const QString& name) {
  const DataValue value = node.getValue(name);
  // The pointer form of boost::get returns null on a mismatch, which lets the error name the
  // value.
  const LongData* number = boost::get<LongData>(&value);
  if (number == nullptr) throw TypeError(name);
  return number->getUnsignedValue();
}

QString text(const DataNode& node, const QString& name) {
  const DataValue value = node.getValue(name);
  const StringData* string = boost::get<StringData>(&value);
  if (string == nullptr) throw TypeError(name);
  return string->getText();
}

std::shared_ptr<DataNode> child(const DataNode& node, const QString& name) {
  std::shared_ptr<DataNode> result = node.getNode(name);
  if (!result) throw std::runtime_error("registry key " + name.toStdString() + " is missing");
  return result;
}

std::shared_ptr<DataNode> childOrSelf(const std::shared_ptr<DataNode>& node, const QString& name) {
  if (!node) return nullptr;
  try {
    return child(*node, name);
  } catch (const std::exception&) {
    // Falls back on any standard exception, so a lookup that throws one is treated like a missing
    // key.
    return node;
  }
}

void appendStrings(const DataNode& node, QStringList& out) {
  for (const QString& name : node.getValueNames()) out.append(text(node, name));
}

}  // namespace brellix::corvane::configuration::registry_reading
