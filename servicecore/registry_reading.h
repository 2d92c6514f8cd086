#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "foundation/data_node.h"

// How the configuration readers of the network services read the registry node model: every
// failure (a missing key or value, a value of the wrong kind) throws, and each reader decides
// how far a failure reaches.
namespace brellix::corvane::configuration::registry_reading {

// A value of another kind than the reader expects.
class TypeError : public std::runtime_error {
 public:
  explicit TypeError(const QString& name)
      : std::runtime_error("registry value " + name.toStdString() + " has the wrong type") {}
};

// The whole REG_DWORD.
std::uint32_t dword(const DataNode& node, const QString& name);
inline std::uint16_t low16(const DataNode& node, const QString& name) {
  return static_cast<std::uint16_t>(dword(node, name) & 0xFFFF);
}
inline bool flag(const DataNode& node, const QString& name) { return dword(node, name) != 0; }
// A string value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ).
QString text(const DataNode& node, const QString& name);
std::shared_ptr<DataNode> child(const DataNode& node, const QString& name);
// The child when it can be opened, else the node itself; null for a null node.
std::shared_ptr<DataNode> childOrSelf(const std::shared_ptr<DataNode>& node, const QString& name);
// The string data of every value of a key, in the registry's order; throws at the first value
// that is not a string, after appending the ones before it to `out`.
void appendStrings(const DataNode& node, QStringList& out);

}  // namespace brellix::corvane::configuration::registry_reading
