#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

namespace brellix::wizard {

// The agent's packages of one kind (0 filter, 1 flat-file, 2 health, 3 tracking): one subkey per
// package under the kind's key in the machine hive, with the DWORDs "id", "order" and "global".
// Gives the next free id and order of a kind and switches a package's "global" flag. GUI thread.
class PackageRegistry {
 public:
  PackageRegistry() { setType(0); }

  // Kinds 0-3 also set the key and the listing limit; any other kind changes only the kind.
  void setType(std::int32_t kind);
  // Writes "global" (1 or 0) into the package's key; a missing key gets nothing. Empty when
  // written (or nothing to write), else why not.
  QString setGlobal(std::int32_t kind, const QString& packageName, bool flag);
  // The names of at most `listLimit` package subkeys.
  QStringList listPackages() const;
  std::int32_t countPackages() const;
  // The highest "id" (or "order") over every package that has one, plus one; 0 when none has.
  std::int32_t nextFreeId() const;
  std::int32_t nextFreeOrder() const;

  std::int32_t kind() const { return kind_; }
  const QString& keyPath() const { return keyPath_; }
  std::int32_t listLimit() const { return listLimit_; }

 private:
  std::int32_t nextFree(const char* valueName) const;
  // keyPath without its closing backslash, as the registry wrapper takes it.
  std::string key() const;

  std::int32_t kind_ = 0;
  QString keyPath_;
  std::int32_t listLimit_ = 0;
};

// Imports a registry file into the machine hive, synchronously; the file may change only the
// product key and what lies below it. Empty on success, else why nothing was imported.
QString importRegistryFile(const QString& path);

// The filter package "Database Consolidation": imports "resources/cv_database_consolidation.reg"
// of the installation folder, then gives the package the next free id and order (taken before
// the import), the action `targetNumber` and "catchall". Empty on success, else the failure.
QString createDatabaseConsolidationPackage(const QString& installDir, std::int32_t targetNumber);

}  // namespace brellix::wizard
