#pragma once

#include <QMap>
#include <QString>
#include <filesystem>
#include <mutex>
#include <string>

namespace brellix::corvane::arp {

// The vendor list to read: "mac_vendor.txt" of the product folder when it holds one, else the
// list installed with the programs (PREFIX/share/corvane, seen from `program` in
// PREFIX/lib/corvane; the running program when empty), else the product folder's, whose absence
// the ARP monitor reports.
std::filesystem::path findVendorList(const std::filesystem::path& productFolder,
                                     std::filesystem::path program = {});

// The vendors of MAC address prefixes, read from the vendor file ("mac_vendor.txt" in the
// product folder) at the first look-up. Each line is a prefix in the form "00-1A-2B", ";", the
// vendor's name and possibly further ";"-separated parts, which are ignored; a line without ";"
// is skipped. A file that cannot be read gives "n/a" and is tried again at the next look-up.
//
// Threads: any thread; loading and look-ups are serialised.
class MacVendorDatabase {
 public:
  static constexpr char kUnknownVendor[] = "n/a";

  MacVendorDatabase() = default;
  MacVendorDatabase(const MacVendorDatabase&) = delete;
  MacVendorDatabase& operator=(const MacVendorDatabase&) = delete;

  void setPath(const QString& path);
  QString path() const;

  bool load();
  // The vendor of the first eight characters of `mac`, in UTF-8; "n/a" when
  // the prefix is not listed or its name is empty.
  std::string vendorOf(const std::string& mac);

 private:
  bool loadLocked();

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  QString path_;
  bool isLoaded_ = false;
  QMap<QString, QString> vendors_;
};

}  // namespace brellix::corvane::arp
