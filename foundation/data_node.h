#pragma once

#include <QString>
#include <QStringList>
#include <boost/shared_ptr.hpp>
#include <memory>

#include "foundation/registry_value_types.h"

namespace brellix {

// A node of hierarchical configuration data: it has a name, named child nodes and named typed
// values. Every failure is reported by exception. Nodes carry no lock; callers serialise their
// own use of one node (copies and children may be used from other threads).
class DataNode {
 public:
  virtual bool hasNode(const QString& name) const = 0;
  virtual bool hasValue(const QString& name) const = 0;
  virtual std::shared_ptr<DataNode> getNode(const QString& name) const = 0;
  virtual std::shared_ptr<DataNode> createNode(const QString& name) = 0;
  virtual DataValue getValue(const QString& name) const = 0;
  virtual QStringList getNodeNames() const = 0;
  virtual QStringList getValueNames() const = 0;
  virtual QString getName() const = 0;
  virtual void deleteValue(const QString& name) = 0;
  virtual void deleteNode(const QString& name) = 0;
  virtual ~DataNode() = default;
  virtual void setValue(const QString& name, const std::shared_ptr<const RegistryDataT>& data) = 0;
  // The same for callers that hold their values in Boost's shared pointer.
  virtual void setValue(const QString& name,
                        const boost::shared_ptr<const RegistryDataT>& data) = 0;
};

}  // namespace brellix
