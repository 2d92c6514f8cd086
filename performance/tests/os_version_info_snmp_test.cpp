/*
 * Parses SNMP system description strings into product, version, edition, a 64-bit flag and an
 * architecture number, and compares each field with a table.
 */
#include "performance/os_version_info_snmp.h"

#include <gtest/gtest.h>

namespace brellix::osversion {
namespace {

TEST(OsVersionInfoSnmp, ParsesSystemDescriptions) {
  struct Case {
    std::string description, product, second, edition;
    bool is64;
    int architecture;
  };
  // The second word, the host name, appears in no split result. Product names are matched with
  // their case, so "linux host 3.2.0" stays whole as the product. Surrounding quotes are removed
  // only as a pair: with the closing one absent the text is kept unsplit. The ia64 row expects no
  // 64-bit flag, unlike x86_64 and ppc64.
  const Case cases[] = {
      {"Linux web01 2.6.32-431.el6.x86_64 #1 SMP x86_64", "Linux", "2.6.32-431.el6.x86_64", "#1",
       true, 0},
      {"HP-UX hp01 B.11.31 U ia64 unlimited-user license", "HP-UX", "B.11.31", "U ia64", false, 0},
      {"SunOS sol01 5.10 Generic_150400-40 sun4v sparc", "SunOS", "5.10", "Generic_150400-40",
       false, 2},
      {"VMware ESX 4.1.0 build VMware, Inc. x86_64", "VMware ESX 4.1.0 build VMware, Inc. x86_64",
       "", "", true, 3},
      {"linux host 3.2.0", "linux host 3.2.0", "", "", false, 0},
      {"\"Linux q 5.10 #9\"", "Linux", "5.10", "#9", false, 0},
      {"\"Linux q 5.10", "\"Linux q 5.10", "", "", false, 0},
      {"Linux host", "Linux", "", "", false, 0},
      {"AIX   box  7.2   ppc64", "AIX", "7.2", "ppc64", true, 1},
      {"m0n0wall fw 1.3 x y z", "m0n0wall", "1.3", "y z", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    OsVersionInfoSnmp os(c.description);
    EXPECT_EQ(os.getVersion().productName, c.product);
    EXPECT_EQ(os.getVersion().versionText, c.second);
    EXPECT_EQ(os.getVersion().edition, c.edition);
    EXPECT_EQ(os.getPlatform().is64Bit, c.is64);
    EXPECT_EQ(os.getPlatform().architecture, c.architecture);
    EXPECT_TRUE(os.detect());
  }
}

}  // namespace
}  // namespace brellix::osversion
