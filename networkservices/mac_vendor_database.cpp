/*
 * Finds the vendor list and turns it into a map from prefix to name that the look-ups read. The
 * first look-up loads the file under the same lock that guards the map, so loadLocked expects
 * mutex_ to be held already. A direct load() takes that lock itself and reads the file afresh.
 */
#include "networkservices/mac_vendor_database.h"

#include <QFile>
#include <QTextStream>
#include <system_error>

#include "platform/package_data.h"
#include "servicecore/network_services_constants.h"

namespace brellix::corvane::arp {
namespace {

constexpr int kPrefixLength = 8;

}  // namespace

std::filesystem::path findVendorList(const std::filesystem::path& productFolder,
                                     std::filesystem::path program) {
  namespace fs = std::filesystem;
  const fs::path own = productFolder / constants::kMacVendorListFile;
  std::error_code ec;
  if (fs::exists(own, ec)) return own;
  const fs::path installed = platform::findPackageFile(constants::kMacVendorListFile, program);
  if (!installed.empty()) return installed;
  return own;
}

// Only stores the path: names already loaded stay in use until load() reads the new file.
void MacVendorDatabase::setPath(const QString& path) {
  std::scoped_lock lock(mutex_);
  path_ = path;
}

QString MacVendorDatabase::path() const {
  std::scoped_lock lock(mutex_);
  return path_;
}

bool MacVendorDatabase::load() {
  std::scoped_lock lock(mutex_);
  return loadLocked();
}

bool MacVendorDatabase::loadLocked() {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return false;
  // UTF-8, the 8-bit encoding of this platform; any of CR LF, LF and CR ends a line.
  const QString content = QString::fromUtf8(file.readAll());
  // Cleared only once the file is open, so a failed reload keeps the earlier names.
  vendors_.clear();
  int start = 0;
  while (start < content.size()) {
    int end = start;
    while (end < content.size() && content[end] != QLatin1Char('\n') &&
           content[end] != QLatin1Char('\r')) {
      ++end;
    }
    const QString line = content.mid(start, end - start);
    start = end;
    if (start < content.size() && content[start] == QLatin1Char('\r')) ++start;
    if (start < content.size() && content[start] == QLatin1Char('\n')) ++start;
    const int separator = line.indexOf(QLatin1Char(';'));
    if (separator < 0) continue;
    const int nameEnd = line.indexOf(QLatin1Char(';'), separator + 1);
    // In "00-1A-2B;Name;x" the separators are at 8 and 13, so the name has 13 - 8 - 1 = 4
    // characters; without a second separator, -1 takes the rest of the line. A repeated prefix
    // keeps its last name.
    vendors_.insert(line.left(separator),
                    line.mid(separator + 1, nameEnd < 0 ? -1 : nameEnd - separator - 1));
  }
  isLoaded_ = true;
  return true;
}

std::string MacVendorDatabase::vendorOf(const std::string& mac) {
  std::scoped_lock lock(mutex_);
  if (!isLoaded_) loadLocked();
  const QString name = vendors_.value(QString::fromStdString(mac).left(kPrefixLength));
  return name.isEmpty() ? std::string(kUnknownVendor) : name.toStdString();
}

}  // namespace brellix::corvane::arp
