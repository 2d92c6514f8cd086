/*
 * Looks up, numbers and flags the package subkeys of one kind in the registry, and builds the
 * consolidation package from a registry file. The chosen kind decides the key path and listing
 * limit that the other methods work on, so it has to be set before they are used. Reads go through
 * CRegistry and checked writes through RegistryWrites. Creating the package takes the free numbers
 * first, then imports the file, then writes the numbers into the key the import made.
 */
#include "configassistant/package_registry.h"

#include <QDir>
#include <algorithm>
#include <limits>
#include <vector>

#include "configassistant/qt_string_helpers.h"
#include "configassistant/registry_writes.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "platform/registry/reg_file.h"

namespace brellix::wizard {
namespace {

struct KindTable {
  const char* keyPath;
  std::int32_t listLimit;
};

// The kind number is the index, so the order of the rows matters: kind 2 gives the HealthPackages
// path and a limit of 96. Each path ends in a backslash, which key() removes and the creation
// function below relies on.
constexpr KindTable kKinds[] = {
    {"SOFTWARE\\brellix\\Corvane\\Packages\\FilterPackages\\", 128},
    {"SOFTWARE\\brellix\\Corvane\\Packages\\FlatFilePackages\\", 64},
    {"SOFTWARE\\brellix\\Corvane\\Packages\\HealthPackages\\", 96},
    {"SOFTWARE\\brellix\\Corvane\\Packages\\TrackingPackages\\", 32},
};

constexpr char kConsolidationPackage[] = "Database Consolidation";
constexpr char kConsolidationFile[] = "resources/cv_database_consolidation.reg";
constexpr char kImportAllowedKey[] = "HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane";

}  // namespace

void PackageRegistry::setType(std::int32_t kind) {
  kind_ = kind;
  // Keeps the kind from indexing outside kKinds. After setType(1) and then setType(7), kind()
  // gives 7 while the path and the limit are still those of row 1.
  if (kind < 0 || kind > 3) return;
  keyPath_ = QString::fromLatin1(kKinds[kind].keyPath);
  listLimit_ = kKinds[kind].listLimit;
}

std::string PackageRegistry::key() const {
  std::string path = qt::toUtf8StdString(keyPath_);
  // The empty test has to come first, as back() on an empty string is undefined.
  if (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

QString PackageRegistry::setGlobal(std::int32_t kind, const QString& packageName, bool flag) {
  // The kind stays selected after the call, so a later listPackages on this object lists that
  // kind.
  setType(kind);
  RegistryWrites writes;
  const std::string packageKey = key() + "\\" + qt::toUtf8StdString(packageName);
  // A package that does not exist has no flag to switch.
  if (!writes.keyExists(packageKey)) return {};
  writes.dword(packageKey, "global", flag ? 1 : 0);
  return writes.failures().join(QStringLiteral("; "));
}

QStringList PackageRegistry::listPackages() const {
  CRegistry registry;
  QStringList names;
  for (const auto& name :
       registry.EnumSubKeys(key().c_str(), static_cast<std::uint32_t>(listLimit_), 0)) {
    names.append(QString::fromStdString(name));
  }
  return names;
}

std::int32_t PackageRegistry::countPackages() const {
  // Counts the listed names, so the listing limit caps the result: 200 filter packages count as
  // 128.
  return static_cast<std::int32_t>(listPackages().size());
}

std::int32_t PackageRegistry::nextFree(const char* valueName) const {
  // Every package counts, however many there are: a package past the listing limit still holds
  // its id, and handing that id out again would give two packages one id.
  CRegistry registry;
  const std::string base = key();
  bool any = false;
  std::uint32_t highest = 0;
  for (const auto& name :
       registry.EnumSubKeys(base.c_str(), std::numeric_limits<std::uint32_t>::max(), 0)) {
    std::uint32_t value = 0;
    // A package without the value is passed over and does not count as 0.
    if (registry.GetDwordValue((base + "\\" + name).c_str(), valueName, value) == 0) continue;
    // The flag tells "no value found" from "highest is 0": a single id 0 gives 1, no id at all
    // gives 0. Gaps are not filled, so ids 0 and 4 give 5.
    if (!any || value > highest) highest = value;
    any = true;
  }
  return any ? static_cast<std::int32_t>(highest + 1) : 0;
}

std::int32_t PackageRegistry::nextFreeId() const { return nextFree("id"); }

std::int32_t PackageRegistry::nextFreeOrder() const { return nextFree("order"); }

QString importRegistryFile(const QString& path) {
  namespace reg = platform::registry;
  auto machine = reg::Hive::openMachine(paths::registryStoreFolder());
  if (!machine) return QString::fromStdString(machine.status().toString());
  reg::ImportOptions options;
  options.allowedKey = kImportAllowedKey;
  const auto summary =
      reg::importRegFile(std::filesystem::path(path.toStdString()), {machine.value(), {}}, options);
  if (!summary) return QString::fromStdString(summary.status().toString());
  return {};
}

QString createDatabaseConsolidationPackage(const QString& installDir, std::int32_t targetNumber) {
  PackageRegistry packages;
  packages.setType(0);
  // Taken after the import, the maximum would also cover any numbers the imported package brings
  // along.
  const std::int32_t id = packages.nextFreeId();
  const std::int32_t order = packages.nextFreeOrder();
  const QString file = QDir(installDir).filePath(QString::fromLatin1(kConsolidationFile));
  if (QString failure = importRegistryFile(file); !failure.isEmpty()) {
    return QStringLiteral("Unable to import %1: %2").arg(file, failure);
  }
  RegistryWrites writes;
  // The table's path still has its closing backslash here, so the name follows directly.
  const std::string packageKey = std::string(kKinds[0].keyPath) + kConsolidationPackage;
  // A successful import only means that the file was applied, not that it held this package.
  if (!writes.keyExists(packageKey)) {
    return QStringLiteral("%1 did not create the package \"%2\"").arg(file, kConsolidationPackage);
  }
  writes.dwords(packageKey, {{"id", static_cast<std::uint32_t>(id)},
                             {"order", static_cast<std::uint32_t>(order)},
                             {"target_0", static_cast<std::uint32_t>(targetNumber)},
                             {"catchall", 1}});
  return writes.failures().join(QStringLiteral("; "));
}

}  // namespace brellix::wizard
