/*
 * Builds and queries a list of installed software from the registry's uninstall entries. A refresh
 * enumerates the subkeys, turns each into an item, and either appends it or merges it into the
 * item that already has the same name and bitness. Queries look only at the list in memory, so
 * they find nothing until a refresh has run. The constructor fixes which registry view later
 * refreshes read.
 */
#include "foundation/installed_software.h"

#include "foundation/os_version_info.h"
#include "foundation/registry.h"
#include "foundation/registry_store.h"

namespace brellix {
namespace {

constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::uint32_t kMaxEntries = 1024;
constexpr std::uint32_t kTextBufferSize = 512;

void fillIfEmpty(std::string& field, const std::string& from) {
  if (field.empty()) field = from;
}

}  // namespace

std::vector<DifferenceRow> ItemSoftware::differences(const ItemBase& other) const {
  std::vector<DifferenceRow> rows;
  const auto* software = dynamic_cast<const ItemSoftware*>(&other);
  if (software == nullptr) return rows;
  if (version != software->version) rows.push_back({"Version", version, software->version});
  if (installDirectory != software->installDirectory) {
    rows.push_back({"Installation Directory", installDirectory, software->installDirectory});
  }
  if (publisher != software->publisher) {
    rows.push_back({"Publisher", publisher, software->publisher});
  }
  return rows;
}

// A field that already has text is never overwritten: version "1.0" here stays when `other` has
// "2.0", on a later refresh too. The install date and the two flags also keep the values of the
// entry that was added first.
void ItemSoftware::mergeFrom(const ItemSoftware& other) {
  fillIfEmpty(installDirectory, other.installDirectory);
  fillIfEmpty(version, other.version);
  fillIfEmpty(publisher, other.publisher);
  fillIfEmpty(helpLink, other.helpLink);
}

ItemCollectionSoftware::ItemCollectionSoftware()
    : registry_(std::make_unique<CRegistry>()),
      is64Bit_(osversion::OsVersionInfo().getPlatform().is64Bit) {}

ItemCollectionSoftware::~ItemCollectionSoftware() = default;

bool ItemCollectionSoftware::refresh() {
  // One view only: reading the default and the 64-bit view would list every entry twice.
  readView(is64Bit_);
  return true;
}

void ItemCollectionSoftware::readView(bool view64) {
  const std::uint32_t extraAccess = view64 ? registry_access::kView64 : 0;
  for (const std::string& subkey :
       registry_->EnumSubKeys(kUninstallKey, kMaxEntries, extraAccess)) {
    ItemSoftware item = readEntry(std::string(kUninstallKey) + "\\" + subkey, view64);
    // The name is half of the key findEntry matches on, so without this test all nameless entries
    // would merge into one item.
    if (item.name.empty()) continue;
    int index = findEntry(item.name, item.is64Bit);
    if (index < 0) {
      items_.push_back(std::move(item));
    } else {
      items_[static_cast<std::size_t>(index)].mergeFrom(item);
    }
  }
}

ItemSoftware ItemCollectionSoftware::readEntry(const std::string& keyPath, bool view64) {
  const std::uint32_t extraAccess = view64 ? registry_access::kView64 : 0;
  auto text = [&](const char* name) {
    char buffer[kTextBufferSize];
    registry_->GetStringValue(keyPath.c_str(), name, buffer, sizeof buffer, extraAccess);
    return std::string(buffer);
  };
  ItemSoftware item;
  item.is64Bit = view64;
  item.name = text("DisplayName");
  item.installDirectory = text("InstallLocation");
  item.version = text("DisplayVersion");
  item.publisher = text("Publisher");
  // Read apart from text() because the result of the call, which text() discards, decides here:
  // only a failed read falls back to "URLInfoAbout".
  char buffer[kTextBufferSize];
  if (registry_->GetStringValue(keyPath.c_str(), "HelpLink", buffer, sizeof buffer, extraAccess)) {
    item.helpLink = buffer;
  } else {
    item.helpLink = text("URLInfoAbout");
  }
  std::uint32_t windowsInstaller = 0;
  registry_->GetDwordValue(keyPath.c_str(), "WindowsInstaller", windowsInstaller);
  item.isWindowsInstaller = windowsInstaller != 0;
  parseDateYmd(text("InstallDate"), item.installDate);
  return item;
}

// The comparison is case-sensitive, so "App" and "app" stay two items.
int ItemCollectionSoftware::findEntry(const std::string& name, bool is64Bit) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].name == name && items_[i].is64Bit == is64Bit) return static_cast<int>(i);
  }
  return -1;
}

// The pointer refers to an element of items_. A refresh that appends can reallocate the vector, so
// use the result before the next one.
const ItemSoftware* ItemCollectionSoftware::findByName(const std::string& name) const {
  const std::string pattern = toLowerCopy(name);
  for (const ItemSoftware& item : items_) {
    if (wildcardMatch(item.name, pattern)) return &item;
  }
  return nullptr;
}

bool ItemCollectionSoftware::isInstalled(const std::string& name, int architecture) const {
  const ItemSoftware* item = findByName(name);
  if (item == nullptr) return false;
  if (architecture == 0) return true;
  // A code other than 0, 1 and 2 gives false: 3 takes the second branch, where 3 == 1 fails.
  return architecture == 2 ? item->is64Bit : (architecture == 1 && !item->is64Bit);
}

}  // namespace brellix
