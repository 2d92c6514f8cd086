#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "foundation/string_helpers.h"

class CRegistry;

namespace brellix {

// One row of ItemBase::differences: attribute name, this item's value, the other item's value.
using DifferenceRow = std::array<std::string, 3>;

// Base of the items of an ItemCollection. Items are held by value in their collection.
class ItemBase {
 public:
  // Unused by the programs: always empty.
  virtual std::string describe() const { return {}; }
  virtual std::vector<DifferenceRow> differences(const ItemBase& other) const = 0;

 protected:
  ItemBase() = default;
  ItemBase(const ItemBase&) = default;
  ItemBase& operator=(const ItemBase&) = default;
  ~ItemBase() = default;
};

// One installed product, from its uninstall entry.
class ItemSoftware : public ItemBase {
 public:
  std::string name;              // "DisplayName"
  std::string installDirectory;  // "InstallLocation"
  std::string version;           // "DisplayVersion"
  std::string publisher;         // "Publisher"
  std::string helpLink;          // "HelpLink", else "URLInfoAbout"
  bool is64Bit = false;          // read from the 64-bit view
  bool isWindowsInstaller = false;
  DateYmd installDate;  // "InstallDate" as YYYYMMDD; all 0 when it has another form

  // Rows for "Version", "Installation Directory" and "Publisher", in this order, where they
  // differ; none when `other` is not an ItemSoftware.
  std::vector<DifferenceRow> differences(const ItemBase& other) const override;
  // Fills this item's empty installation directory, version, publisher and help link from
  // `other`.
  void mergeFrom(const ItemSoftware& other);
};

template <typename Item>
class ItemCollection {
 public:
  virtual ~ItemCollection() = default;
  virtual bool refresh() { return true; }
  const std::vector<Item>& items() const { return items_; }

 protected:
  std::vector<Item> items_;  // in the order they were added
};

class ItemCollectionSoftwareBase : public ItemCollection<ItemSoftware> {
 public:
  bool refresh() override = 0;
  virtual int findEntry(const std::string& name, bool is64Bit) const = 0;
};

// The software installed on this machine, from the uninstall entries below HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall". The store has one registry view, the
// 64-bit one, so the list is read once and every entry is marked 64-bit. Not safe for concurrent
// use; one thread at a time.
class ItemCollectionSoftware : public ItemCollectionSoftwareBase {
 public:
  ItemCollectionSoftware();
  ~ItemCollectionSoftware() override;

  // Adds new entries and merges known ones; never removes one. Always true: an uninstall key that
  // cannot be read gives no entries, a value that cannot be read an empty field.
  bool refresh() override;
  // Architecture 0 any installation, 1 only a 32-bit one, 2 only a 64-bit one. The first item
  // whose name matches `name` (wildcardMatch against its lower-case form) alone decides.
  bool isInstalled(const std::string& name, int architecture) const;
  // The index of the item with exactly this name and flag; -1 when there is none.
  int findEntry(const std::string& name, bool is64Bit) const override;

 private:
  void readView(bool view64);
  ItemSoftware readEntry(const std::string& keyPath, bool view64);
  const ItemSoftware* findByName(const std::string& name) const;

  std::unique_ptr<CRegistry> registry_;
  bool is64Bit_ = false;
};

}  // namespace brellix
