/*
 * Writes uninstall entries into a registry store under a temporary root and checks what
 * ItemCollectionSoftware makes of them: which entries become items, how entries of one name merge,
 * and how names are looked up. Each test fills the store through entry() first and then calls
 * refresh(), since the list starts empty and the lookups are checked against what refresh() has
 * read.
 */
#include "foundation/installed_software.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/paths.h"
#include "foundation/registry_store.h"
#include "platform/registry/encoding.h"
#include "testsupport/temp_dir.h"

namespace brellix {
namespace {

namespace store = platform::registry;

constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

class InstalledSoftware : public ::testing::Test {
 protected:
  // The root_ member is built before SetUp() and destroyed after TearDown(), so both resets run
  // while the temporary root exists.
  void SetUp() override { paths::resetCorvaneRoot(); }
  void TearDown() override { paths::resetCorvaneRoot(); }

  // One uninstall entry with text values, plus optional numbers.
  void entry(const std::string& subkey, const std::map<std::string, std::string>& texts,
             const std::map<std::string, std::uint32_t>& numbers = {}) {
    auto key = registryStore()->createKey(store::Root::LocalMachine,
                                          std::string(kUninstall) + "\\" + subkey);
    // A failed ASSERT in this helper leaves only entry(); the calling test runs on and fails later
    // at its own checks.
    ASSERT_TRUE(key) << key.status().toString();
    for (const auto& [name, text] : texts) {
      ASSERT_TRUE(key->setValue(name, store::kTypeSz, store::encodeString(text)));
    }
    for (const auto& [name, number] : numbers) {
      ASSERT_TRUE(key->setValue(name, store::kTypeDword, store::encodeDword(number)));
    }
  }

  testsupport::TempRoot root_;
};

TEST_F(InstalledSoftware, ReadsUninstallEntriesOnceAsSixtyFourBit) {
  entry("{A}",
        {{"DisplayName", "MySQL Connector/ODBC 5.1"},
         {"DisplayVersion", "5.1.13"},
         {"Publisher", "Oracle"},
         {"InstallLocation", "/opt/mysql"},
         {"URLInfoAbout", "http://example.net/about"},
         {"InstallDate", "20140321"}},
        {{"WindowsInstaller", 1}});
  // With both links present HelpLink wins, while {A} has only URLInfoAbout and falls back to it.
  // The date has seven characters, one short of YYYYMMDD, so the item's year stays 0.
  entry("{B}", {{"DisplayName", "Tool"},
                {"HelpLink", "http://example.net/help"},
                {"URLInfoAbout", "http://example.net/about"},
                {"InstallDate", "2014032"}});
  entry("{C}", {{"DisplayName", "Tool"}, {"DisplayVersion", "2.0"}, {"Publisher", "Second"}});
  entry("{D}", {{"Publisher", "No name"}});
  entry("{E}", {{"DisplayName", "Big"}, {"DisplayVersion", std::string(600, 'v')}});

  ItemCollectionSoftware list;
  EXPECT_TRUE(list.items().empty());
  ASSERT_TRUE(list.refresh());
  // Five entries give three items: {B} and {C} share the name "Tool" and merge into one, and {D}
  // has no DisplayName and is left out. This is an ASSERT because the lines below index the list.
  ASSERT_EQ(list.items().size(), 3u);

  const ItemSoftware& mysql = list.items()[0];
  EXPECT_EQ(mysql.name, "MySQL Connector/ODBC 5.1");
  EXPECT_EQ(mysql.version, "5.1.13");
  EXPECT_EQ(mysql.publisher, "Oracle");
  EXPECT_EQ(mysql.installDirectory, "/opt/mysql");
  EXPECT_EQ(mysql.helpLink, "http://example.net/about");
  EXPECT_TRUE(mysql.isWindowsInstaller);
  EXPECT_TRUE(mysql.is64Bit);
  EXPECT_EQ(mysql.installDate.year, 2014);
  EXPECT_EQ(mysql.installDate.month, 3);
  EXPECT_EQ(mysql.installDate.day, 21);

  // The second entry of the same name fills only what the first left empty.
  const ItemSoftware& tool = list.items()[1];
  EXPECT_EQ(tool.name, "Tool");
  EXPECT_EQ(tool.helpLink, "http://example.net/help");
  EXPECT_EQ(tool.version, "2.0");
  EXPECT_EQ(tool.publisher, "Second");
  EXPECT_EQ(tool.installDate.year, 0);
  EXPECT_FALSE(tool.isWindowsInstaller);
  EXPECT_EQ(list.items()[2].version, "") << "a text that does not fit 512 bytes reads as empty";

  // The result is an index into items(), or -1. The name must match in case and the flag must
  // equal the item's is64Bit, which is stricter than the matching of isInstalled().
  EXPECT_EQ(list.findEntry("Tool", true), 1);
  EXPECT_EQ(list.findEntry("Tool", false), -1);
  EXPECT_EQ(list.findEntry("tool", true), -1);

  // A later refresh merges and never duplicates or removes.
  ASSERT_TRUE(list.refresh());
  EXPECT_EQ(list.items().size(), 3u);
}

TEST_F(InstalledSoftware, IsInstalledMatchesNamesByWildcardAndArchitecture) {
  entry("x", {{"DisplayName", "MySQL Connector/ODBC 5.1"}});
  entry("y", {{"DisplayName", "Other 5.1.2"}});
  ItemCollectionSoftware list;
  list.refresh();
  struct Case {
    const char* name;
    int architecture;
    bool installed;
  };
  // The entries count as 64-bit, so architectures 0 and 2 accept them and 1 does not. A name has
  // to cover the whole display name: "Other 5.1" misses "Other 5.1.2", and "Other 5.1*" finds it.
  // Letter case makes no difference.
  const std::vector<Case> cases = {
      {"MySQL Connector/ODBC 5.1", 0, true},
      {"mysql connector/odbc 5.1", 2, true},
      {"MySQL Connector/ODBC 5.1", 1, false},
      {"MySQL Connector/ODBC 5", 0, false},
      {"MySQL Connector/ODBC*", 2, true},
      {"Other 5.1", 0, false},
      {"Other 5.1*", 0, true},
      {"Missing", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(c.architecture));
    EXPECT_EQ(list.isInstalled(c.name, c.architecture), c.installed);
  }

  ItemSoftware a;
  a.version = "1";
  a.publisher = "p";
  ItemSoftware b;
  b.version = "2";
  b.publisher = "p";
  b.installDirectory = "/x";
  // A row holds the label, this item's value and the other's. The equal publisher gives no row,
  // while an empty directory against "/x" does.
  EXPECT_EQ(a.differences(b), (std::vector<DifferenceRow>{{"Version", "1", "2"},
                                                          {"Installation Directory", "", "/x"}}));
  EXPECT_EQ(a.describe(), "");
}

TEST_F(InstalledSoftware, MissingUninstallKeyGivesEmptyList) {
  ItemCollectionSoftware list;
  // A missing key counts as a successful read of nothing, not as a failure, so callers cannot use
  // the result to tell the two apart.
  EXPECT_TRUE(list.refresh());
  EXPECT_TRUE(list.items().empty());
  // Even the pattern that matches any name needs at least one item to match.
  EXPECT_FALSE(list.isInstalled("*", 0));
}

}  // namespace
}  // namespace brellix
