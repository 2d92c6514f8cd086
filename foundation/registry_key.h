#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "foundation/data_node.h"
#include "foundation/registry_store.h"

namespace brellix {

// A node of the registry model: an open key of the machine-wide registry store (HKLM). Children
// are subkeys, values are registry values. Every failure raises
// windows_specific::ExceptionWin32Wrapper with the Win32 code, except where a method says
// otherwise.
//
// A node is opened for reading; the first operation that changes something reopens its key for
// writing (shared by the node's copies). So a caller without the right to write the store reads
// the whole tree, and gets code 5 only when it tries to change it.
//
// The root node ("HKLM") shares one key per store (getHklmRoot). Nodes are not cached: every
// getNode opens the key again. Nodes carry no lock of their own; callers serialise their use.
class RegistryKey : public DataNode {
 public:
  // The shared open key of a node: copies of a node hold the same one.
  class KeyHolder;

  // The root node "HKLM".
  RegistryKey();
  RegistryKey(std::shared_ptr<KeyHolder> key, QString path);
  ~RegistryKey() override;

  // True when the child key can be opened; any failure gives false.
  bool hasNode(const QString& name) const override;
  // True when the value can be read; any failure gives false.
  bool hasValue(const QString& name) const override;
  // Context "RegOpenKeyExW" on failure.
  std::shared_ptr<DataNode> getNode(const QString& name) const override;
  // exceptions::ExceptionIllegalState "Key: <name> already exists" when the child exists;
  // context "RegCreateKey" on failure.
  std::shared_ptr<DataNode> createNode(const QString& name) override;
  // StringData for REG_SZ, REG_EXPAND_SZ (expanded) and REG_MULTI_SZ (texts joined by ";"),
  // LongData for REG_DWORD, BinaryData for REG_BINARY; context "RegQueryValueEx" on failure (code
  // 2 for a missing value). Other types throw as RegistryValueType::fromType does.
  DataValue getValue(const QString& name) const override;
  // Names in enumeration order; the exception has no context. A name longer than 254 characters
  // raises code 234, as the enumeration buffer is 255 characters with its zero.
  QStringList getNodeNames() const override;
  QStringList getValueNames() const override;
  // "HKLM", then a backslash and the name of each child on the way.
  QString getName() const override;
  // Context "RegDeleteValue".
  void deleteValue(const QString& name) override;
  // Deletes a child without subkeys (code 5 for one with subkeys); context "RegDeleteKey".
  void deleteNode(const QString& name) override;
  // Stores the value's registry byte form under its type; context "RegSetValueEx".
  void setValue(const QString& name, const std::shared_ptr<const RegistryDataT>& data) override;
  void setValue(const QString& name, const boost::shared_ptr<const RegistryDataT>& data) override;

  // The key holder of the root "HKLM" of the current store, made on first use.
  static std::shared_ptr<KeyHolder> getHklmRoot();

 private:
  std::shared_ptr<DataNode> childNode(const RegistryHandle& key, const QString& name) const;
  void store(const QString& name, const RegistryDataT* data);

  std::shared_ptr<KeyHolder> key_;
  QString path_;
};

}  // namespace brellix
