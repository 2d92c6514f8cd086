// The MAC vendor list: the lines of the file format and the list the build makes.
#include "networkservices/mac_vendor_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace brellix::corvane::arp {
namespace {

// Checks how a hardware address is turned into a vendor name and which list file is used for it.
// Most cases write a small list into a temporary folder, hand its path to the database with
// setPath and then ask vendorOf, which reads the file without an explicit load. An address with no
// usable entry gives "n/a", not an error. The last case reads the list the build names instead of
// a made one.
TEST(MacVendorDatabase, LooksUpTheFirstEightCharacters) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "mac_vendor.txt").string();
  // Mixes CRLF, LF and lone CR line ends; binary mode keeps these bytes as written.
  std::ofstream(path, std::ios::binary) << "00-1A-2B;Ayecom Technology Co., Ltd.\r\n"
                                        << "00-1a-2c;lower case prefix\n"
                                        << "00-1A-2D;Name;further;parts\r"
                                        << "00-1A-2E;\r\n"
                                        << "no separator here\n"
                                        << "\n"
                                        << "00-1A-2F; Spaced Vendor \n"
                                        << "00-1A-2B;Replaced by the later line\n"
                                        << "00-1A-30;Last line without an end";
  MacVendorDatabase vendors;
  vendors.setPath(QString::fromStdString(path));
  struct Case {
    const char* mac;
    const char* vendor;
  };
  // The key of 00-1A-2B-3C-4D-5E is 00-1A-2B, which the file holds twice: the later line wins.
  // Only the field after the first semicolon is the name, and its spaces stay.
  for (const Case& c : std::vector<Case>{
           {"00-1A-2B-3C-4D-5E", "Replaced by the later line"},
           {"00-1A-2C-00-00-01", "n/a"},  // the file's lower-case prefix never matches
           {"00-1A-2D-00-00-01", "Name"},
           {"00-1A-2E-00-00-01", "n/a"},  // an empty name
           {"00-1A-2F-00-00-01", " Spaced Vendor "},
           {"00-1A-30-00-00-01", "Last line without an end"},
           {"00-1A-99-00-00-01", "n/a"},
       }) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(vendors.vendorOf(c.mac), c.vendor);
  }
}

TEST(MacVendorDatabase, AMissingFileGivesNotAvailableUntilItAppears) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "mac_vendor.txt").string();
  MacVendorDatabase vendors;
  vendors.setPath(QString::fromStdString(path));
  EXPECT_EQ(vendors.vendorOf("00-1A-2B-3C-4D-5E"), "n/a");
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // next look-up.
  std::ofstream(path) << "00-1A-2B;Found later\n";
  EXPECT_EQ(vendors.vendorOf("00-1A-2B-3C-4D-5E"), "Found later") << "tried again at each look-up";
}

TEST(MacVendorDatabase, TheProductFoldersListComesBeforeTheInstalledOne) {
  testsupport::TempDir dir;
  const std::filesystem::path product = dir.path() / "root" / "corvane";
  const std::filesystem::path program = dir.path() / "usr" / "lib" / "corvane" / "cv_network_svc";
  const std::filesystem::path installed =
      dir.path() / "usr" / "share" / "corvane" / "mac_vendor.txt";
  // With neither file present the answer is still a path, the product folder's, not an empty one.
  EXPECT_EQ(findVendorList(product, program), product / "mac_vendor.txt") << "none anywhere";
  std::filesystem::create_directories(installed.parent_path());
  std::ofstream(installed) << "00-1A-2B;Installed\n";
  EXPECT_EQ(findVendorList(product, program), installed);
  // An ofstream makes no folders, so without this the list would not be written.
  std::filesystem::create_directories(product);
  std::ofstream(product / "mac_vendor.txt") << "00-1A-2B;Own\n";
  EXPECT_EQ(findVendorList(product, program), product / "mac_vendor.txt");
}

TEST(MacVendorDatabase, TheBuiltListNamesKnownVendors) {
  MacVendorDatabase vendors;
  vendors.setPath(QStringLiteral(CORVANE_MAC_VENDOR_FILE));
  // Stops here if the list can't be read; otherwise both look-ups would only show "n/a" and hide
  // the cause.
  ASSERT_TRUE(vendors.load()) << CORVANE_MAC_VENDOR_FILE;
  EXPECT_EQ(vendors.vendorOf("00-00-00-12-34-56"), "XEROX CORPORATION");
  EXPECT_EQ(vendors.vendorOf("08-00-27-00-00-01"), "PCS Systemtechnik GmbH");
}

}  // namespace
}  // namespace brellix::corvane::arp
