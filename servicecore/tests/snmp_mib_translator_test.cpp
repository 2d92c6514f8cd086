/*
 * These tests translate OIDs, trap names and enumeration values with SnmpMibClassImpl and compare
 * them with Net-SNMP's own snmptranslate where it has a counterpart, and with fixed texts
 * elsewhere. A translator first loads module files; its three options then decide how much of a
 * path a name shows. selectNode is stateful: the selected... methods answer for the node it found
 * last. Net-SNMP has one module tree per process, so several tests check that translators, load
 * orders and threads do not disturb one another.
 */
#include "servicecore/snmp_mib_translator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "servicecore/net_snmp_library.h"
#include "testsupport/snmp_tools.h"
#include "testsupport/temp_dir.h"

namespace brellix::snmp {
namespace {

using testsupport::snmptranslate;

// The trailing dot belongs to the prefix: removing it leaves a name that starts with the
// enterprise's own label.
constexpr char kEnterprisesPath[] = "iso.org.dod.internet.private.enterprises.";

// snmptranslate -Of without its leading dot.
std::string fullPath(const std::string& oid) { return snmptranslate("-Of", oid).substr(1); }

class SnmpMibTranslatorTest : public ::testing::Test {
 protected:
  // The checks are EXPECT because googletest's ASSERT macros cannot be used in a constructor; a
  // test therefore still runs after a failed load, and lastError in the message gives the cause.
  SnmpMibTranslatorTest() {
    EXPECT_EQ(translator_.loadMibFiles(testsupport::testMibFiles()), 3u) << translator_.lastError();
    EXPECT_EQ(translator_.loadWarnings(), "");
  }

  // As the trap listener and the heartbeat use it.
  void allOptionsOn() {
    // The tests show what each option does: the first hides the path down to enterprises, the
    // second gives whole paths instead of the last label alone, and the third strips an instance
    // from the end.
    translator_.setTranslateOption1(true);
    translator_.setTranslateOption2(true);
    translator_.setTranslateOption3(true);
  }

  // Declared before translator_, so the temporary root is in place when the translator is built
  // and outlives it.
  testsupport::TempRoot root_;
  SnmpMibClassImpl translator_;
};

TEST_F(SnmpMibTranslatorTest, PlainPathsEqualSnmptranslate) {
  // snmptranslate neither hides the enterprises path nor strips instances, so both options must be
  // off for the texts to be equal.
  translator_.setTranslateOption1(false);
  translator_.setTranslateOption3(false);
  for (const std::string oid : {
           "1.3.6.1.2.1.1.3.0",              // scalar instance
           "1.3.6.1.4.1.99999.1.1.0",        // enumerated scalar
           "1.3.6.1.4.1.99999.1.2.1.3.7",    // table column and index
           "1.3.6.1.4.1.99999.1.2.1.2.1.2",  // a second index component
           "1.3.6.1.4.1.99999.2.0.1",        // notification
           "1.3.6.1.4.1.99999.0.5",          // SMIv1 trap
           "1.3.6.1.4.1.99999.9.8",          // not in any module
           "1.3.6.1.6.3.1.1.4.1.0",          // snmpTrapOID.0
           "1.3.6.1.6.3.1.1.5.1",            // coldStart
           "1.3.6.1.4.10.1",                 // near the enterprises prefix, not below it
       }) {
    SCOPED_TRACE(oid);
    EXPECT_EQ(translator_.translateOid(oid), fullPath("." + oid));
    EXPECT_EQ(translator_.translateBindingName(oid), fullPath("." + oid));
  }
}

TEST_F(SnmpMibTranslatorTest, ListenerOptionsHideEnterprisesAndStripInstances) {
  allOptionsOn();
  struct Case {
    std::string oid;
    // snmptranslate's path of this OID is the expected name, less the enterprises prefix.
    std::string sameNameAs;
  };
  // Only some endings are taken as an instance: .0 and .10 go, while .7 stays. The last number of
  // 1.3.6.1.4.1.99999.1.3 is part of the node itself and becomes its label, so there is nothing to
  // strip.
  for (const Case& c : std::vector<Case>{
           {"1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.3"},
           {"1.3.6.1.4.1.99999.1.1.0", "1.3.6.1.4.1.99999.1.1"},
           {"1.3.6.1.4.1.99999.1.2.1.3.7", "1.3.6.1.4.1.99999.1.2.1.3.7"},
           {"1.3.6.1.4.1.99999.1.2.1.3.10", "1.3.6.1.4.1.99999.1.2.1.3"},
           {"1.3.6.1.4.1.99999.1.3", "1.3.6.1.4.1.99999.1.3"},
           {"1.3.6.1.4.10.1", "1.3.6.1.4.10.1"},
       }) {
    SCOPED_TRACE(c.oid);
    std::string expected = fullPath("." + c.sameNameAs);
    // Both prefixes end at a dot, so 1.3.6.1.4.10.1, which begins with the characters 1.3.6.1.4.1
    // but is not below that node, keeps its whole path.
    if (expected.rfind(kEnterprisesPath, 0) == 0 && c.oid.rfind("1.3.6.1.4.1.", 0) == 0) {
      expected.erase(0, std::string(kEnterprisesPath).size());
    }
    EXPECT_EQ(translator_.translateOid(c.oid), expected);
  }
  // The rules themselves where snmptranslate has no counterpart.
  EXPECT_EQ(translator_.translateOid("1.3.6.1.4.1"), "iso.org.dod.internet.private.enterprises")
      << "an OID that is only the hidden prefix keeps its labels";
  EXPECT_EQ(translator_.translateOid("1.3.6.1.4.1.55555.1"), "55555.1")
      << "an unknown enterprise and all after it are numbers";
  // A leading dot is accepted and does not change the name; the .0 at the end is stripped as
  // usual.
  EXPECT_EQ(translator_.translateOid(".1.3.6.1.2.1.1.3.0"),
            "iso.org.dod.internet.mgmt.mib-2.system.sysUpTime");
  // Text that is no OID comes back unchanged instead of raising an error.
  EXPECT_EQ(translator_.translateOid("not.an.oid"), "not.an.oid");
  EXPECT_EQ(translator_.translateOid(""), "");
}

TEST_F(SnmpMibTranslatorTest, TrapNamesUseTheTrapsOwnLabel) {
  allOptionsOn();
  struct Case {
    std::string name;
    std::string expected;
    std::string definedAt;  // where snmptranslate finds the trap's label, empty for none
  };
  // A version 1 trap is given as enterprise, generic number, specific number. With generic 6 the
  // specific number decides: 99999.6.5 is found in the modules as 99999.0.5. With another generic
  // number its fixed name is used, so 99999.3.0 ends in linkUp and 9 gives unknown.
  // translateTrapOid takes the version 2 form, and a 0 before an unknown last number reads as 6 in
  // the result: 99999.0.3 gives testMIB.6.3.
  const std::vector<Case> cases = {
      {translator_.translateTrapOid("1.3.6.1.4.1.99999.2.0.1"),
       "testMIB.testNotifications.testStatusChange", "1.3.6.1.4.1.99999.2.0.1"},
      {translator_.translateV1Trap("1.3.6.1.4.1.99999.6.5"), "testMIB.testLegacyTrap",
       "1.3.6.1.4.1.99999.0.5"},
      {translator_.translateTrapOid("1.3.6.1.6.3.1.1.5.1"),
       "iso.org.dod.internet.snmpV2.snmpModules.snmpMIB.snmpMIBObjects.snmpTraps.coldStart",
       "1.3.6.1.6.3.1.1.5.1"},
      {translator_.translateV1Trap("1.3.6.1.4.1.99999.3.0"), "testMIB.linkUp", ""},
      {translator_.translateV1Trap("1.3.6.1.4.1.99999.9.0"), "testMIB.unknown", ""},
      {translator_.translateV1Trap("1.3.6.1.4.1.99999.6.77"), "testMIB.6.77",
       ""},  // no such trap: the whole text, translated
      {translator_.translateTrapOid("1.3.6.1.4.1.99999.0.3"), "testMIB.6.3", ""},
      {translator_.translateV1Trap("5"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.name, c.expected);
    if (!c.definedAt.empty()) {
      const std::string label = snmptranslate("-Os", "." + c.definedAt);
      // Without a colon in the tool's output rfind returns npos, and npos + 1 wraps to 0, so the
      // whole label is kept; a module name before the label is cut off.
      EXPECT_EQ(c.name.substr(c.name.rfind('.') + 1), label.substr(label.rfind(':') + 1));
    }
  }
}

TEST_F(SnmpMibTranslatorTest, OwnLabelsWithoutFullPaths) {
  translator_.setTranslateOption2(false);
  EXPECT_EQ(translator_.translateBindingName("1.3.6.1.4.1.99999.1.1"), "testStatus");
  // Even with whole paths off, a trap keeps the label of its enterprise in front; only binding
  // names shrink to the last label.
  EXPECT_EQ(translator_.translateV1Trap("1.3.6.1.4.1.99999.6.5"), "testMIB.testLegacyTrap");
  EXPECT_EQ(translator_.translateV1Trap("1.3.6.1.4.1.99999.2.0"), "testMIB.linkDown");
  EXPECT_EQ(translator_.translateBindingName("0.0"), "");
}

TEST_F(SnmpMibTranslatorTest, EnumerationsEqualTheModules) {
  struct Case {
    std::string value;
    std::string oid;
    std::string whole;
    std::string name;
  };
  // The OID may be the object itself, its instance (.0) or a table cell (.4 after the column); the
  // enumeration is that of the object above. A value without a matching entry, or under an unknown
  // enterprise, comes back as it was in both forms.
  for (const Case& c : std::vector<Case>{
           {"2", "1.3.6.1.4.1.99999.1.1.0", "down(2)", "down"},
           {"1", "1.3.6.1.4.1.99999.1.1", "up(1)", "up"},
           {"10", "1.3.6.1.4.1.99999.1.2.1.3.4", "normal(10)", "normal"},
           {"7", "1.3.6.1.4.1.99999.1.1.0", "7", "7"},
           {"5", "1.3.6.1.4.1.99999.1.3.0", "5", "5"},
           {"1", "1.3.6.1.4.1.55555.1.0", "1", "1"},
       }) {
    SCOPED_TRACE(c.oid + " = " + c.value);
    EXPECT_EQ(translator_.resolveEnum(c.value, c.oid, true), c.whole);
    EXPECT_EQ(translator_.resolveEnum(c.value, c.oid, false), c.name);
  }
  for (const std::string oid : {"1.3.6.1.4.1.99999.1.1", "1.3.6.1.4.1.99999.1.2.1.3"}) {
    SCOPED_TRACE(oid);
    // selectedEnumValues answers for the selected node, so the test stops here if the selection
    // fails.
    ASSERT_TRUE(translator_.selectNode(oid));
    const std::string description = snmptranslate("-Td", "." + oid);
    const std::size_t open = description.find("INTEGER {");
    ASSERT_NE(open, std::string::npos) << description;
    const std::size_t start = open + std::string("INTEGER {").size();
    // Everything between the braces of the tool's output is compared as it stands, so the order of
    // the values and the separators must match too.
    EXPECT_EQ(translator_.selectedEnumValues(),
              description.substr(start, description.find('}', start) - start));
  }
}

TEST_F(SnmpMibTranslatorTest, SelectionReportsLabelIndexAndV1Traps) {
  // The index is reported for the table's entry node; the column selected next has none.
  ASSERT_TRUE(translator_.selectNode("1.3.6.1.4.1.99999.1.2.1"));
  EXPECT_EQ(translator_.selectedLabel(), "testEntry");
  EXPECT_EQ(translator_.selectedIndex(), "testIndex");
  // The number after the column is not a node of its own, so it stays behind the label as ".9".
  ASSERT_TRUE(translator_.selectNode("1.3.6.1.4.1.99999.1.2.1.2.9"));
  EXPECT_EQ(translator_.selectedLabel(), "testName.9");
  EXPECT_EQ(translator_.selectedIndex(), "");
  // After the V1TRAP:: prefix come the enterprise and the specific number only, without the
  // generic 6 that translateV1Trap expects between them.
  ASSERT_TRUE(translator_.selectNode("V1TRAP::1.3.6.1.4.1.99999.5"));
  EXPECT_EQ(translator_.selectedLabel(), "testLegacyTrap");
  // A failed selection also clears the earlier one, as the empty label shows, so nothing old can
  // be read by mistake.
  EXPECT_FALSE(translator_.selectNode("V1TRAP::1.3.6.1.4.1.99999.6"));
  EXPECT_EQ(translator_.selectedLabel(), "");
  EXPECT_FALSE(translator_.selectNode("testStatus"));
}

TEST(SnmpMibTranslator, InstanceStrippingAndGenericNames) {
  // An instance is removed only behind a label: "a.3.0" keeps its 0 because a number stands before
  // it, and a lone "0" has no dot to cut at. ".0" becomes empty.
  const std::vector<std::pair<std::string, std::string>> strips = {
      {"sysUpTime.0", "sysUpTime"},
      {"testLevel.10", "testLevel"},
      {"testLevel.11", "testLevel.11"},
      {"a.3.0", "a.3.0"},
      {"sysUpTime", "sysUpTime"},
      {"x.-10", "x"},
      {"0", "0"},
      {".0", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : strips) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SnmpMibClassImpl::stripInstance(text), expected);
  }
  // Here "coldstart" is in lower case, unlike the label coldStart that the modules give for the
  // version 2 trap; text compared with these names must keep them apart.
  const std::vector<std::string> names = {
      "coldstart",       "warmstart",          "linkDown", "linkUp", "authenticationFailure",
      "egpNeighborLoss", "enterpriseSpecific", "unknown"};
  for (int n = 0; n < 8; ++n) EXPECT_EQ(SnmpMibClassImpl::genericTrapName(n), names[n]);
  EXPECT_EQ(SnmpMibClassImpl::genericTrapName(-1), "unknown");
}

TEST(SnmpMibTranslator, ModulesLoadInAnyOrderAndUnload) {
  testsupport::TempRoot root;
  const std::vector<std::string> files = testsupport::testMibFiles();
  SnmpMibClassImpl translator;
  translator.setTranslateOption1(false);
  const std::string missing = root.str() + "/NO-SUCH-MIB.txt";
  EXPECT_FALSE(translator.loadMibFile(missing));
  EXPECT_NE(translator.lastError().find(missing), std::string::npos) << translator.lastError();
  // errno 2 is ENOENT on Linux: the message has to carry the system's reason as well as the path.
  EXPECT_NE(translator.lastError().find("errno 2"), std::string::npos) << translator.lastError();
  // The test module first: it imports from files added after it.
  EXPECT_TRUE(translator.loadMibFile(files[2]));
  EXPECT_TRUE(translator.loadMibFile(files[0]));
  EXPECT_EQ(translator.translateOid("1.3.6.1.4.1.99999.1.1"),
            "iso.org.dod.internet.private.enterprises.testMIB.testObjects.testStatus");
  // The missing file was never added to the list, and loading the test module before its imports
  // counted it once.
  EXPECT_EQ(translator.loadedFiles().size(), 2u);

  translator.unloadAllMibs();
  EXPECT_TRUE(translator.loadedFiles().empty());
  // After unloading, only the top label iso is still known and the rest is numbers, so no names of
  // the removed modules are left in the tree.
  EXPECT_EQ(translator.translateOid("1.3.6.1.4.1.99999.1.1"), "iso.3.6.1.4.1.99999.1.1");
}

// A second module that names the test enterprise's number again: every OID below it must still
// reach the test module's names, in whichever order the modules load.
TEST(SnmpMibTranslator, AModuleNamingTheSameNumberHidesNothing) {
  testsupport::TempRoot root;
  testsupport::TempDir folder("overlap-mib");
  const std::string overlap = folder.str() + "/OVERLAP-TEST-MIB.txt";
  std::ofstream(overlap) << "OVERLAP-TEST-MIB DEFINITIONS ::= BEGIN\n"
                            "IMPORTS enterprises FROM SNMPv2-SMI;\n"
                            "other OBJECT IDENTIFIER ::= { enterprises 99999 }\n"
                            "otherLeaf OBJECT IDENTIFIER ::= { other 7 }\n"
                            "END\n";
  const std::vector<std::string> base = testsupport::testMibFiles();
  // The number both modules name reads as either label, as the load order has it; what lies
  // below it must be found whichever node the walk meets first.
  const auto ownLabel = [&](const std::string& oid) {
    // The expected label comes from a separate process that loads both folders by itself, so it
    // does not depend on the order this translator loaded them in.
    const std::string text = testsupport::runSnmpTool(
        "snmptranslate",
        {"-M", testsupport::testMibFolder() + ":" + folder.str(), "-m", "ALL", "-Os", "." + oid});
    return text.substr(text.rfind(':') + 1);
  };
  for (const bool isOverlapFirst : {true, false}) {
    SCOPED_TRACE(isOverlapFirst ? "overlapping module first" : "overlapping module last");
    std::vector<std::string> files = base;
    files.insert(isOverlapFirst ? files.begin() : files.end(), overlap);
    SnmpMibClassImpl translator;
    translator.setTranslateOption1(false);
    translator.setTranslateOption3(false);
    ASSERT_EQ(translator.loadMibFiles(files), 4u) << translator.lastError();
    for (const std::string oid :
         {"1.3.6.1.4.1.99999.2.0.1", "1.3.6.1.4.1.99999.1.2.1.3.7", "1.3.6.1.4.1.99999.7"}) {
      SCOPED_TRACE(oid);
      const std::string name = translator.translateOid(oid);
      const std::string label = ownLabel(oid);
      // The lengths are unsigned: without this check a name shorter than the label would make the
      // subtraction below wrap round and substr throw.
      ASSERT_GE(name.size(), label.size() + 1);
      // Only the end of the name is compared, since the label in the middle may be testMIB or
      // other, depending on the order.
      EXPECT_EQ(name.substr(name.size() - label.size() - 1), "." + label) << name;
    }
    translator.setTranslateOption1(true);
    const std::string trap = translator.translateTrapOid("1.3.6.1.4.1.99999.2.0.1");
    EXPECT_TRUE(trap == "testMIB.testNotifications.testStatusChange" ||
                trap == "other.testNotifications.testStatusChange")
        << trap;
  }
}

TEST(SnmpMibTranslator, TranslatorsInOneProcessKeepTheirOwnModules) {
  testsupport::TempRoot root;
  const std::vector<std::string> files = testsupport::testMibFiles();
  // No option is set here, so the short names expected below also fix the defaults: whole paths,
  // with the enterprises part hidden.
  SnmpMibClassImpl withTestMib;
  withTestMib.loadMibFiles(files);
  SnmpMibClassImpl withBaseOnly;
  withBaseOnly.loadMibFiles({files[0], files[1]});
  const std::string oid = "1.3.6.1.4.1.99999.1.1";
  // Two threads take turns on the one process-wide tree.
  std::vector<std::string> names(2);
  {
    // Each thread writes its own element of names, so these writes need no lock. The jthreads join
    // at the end of the block, before the results are read. The base-only translator must never
    // see the label testMIB, although the other one keeps putting its modules to use in between.
    std::jthread first([&] {
      for (int i = 0; i < 50; ++i) names[0] = withTestMib.translateOid(oid);
    });
    std::jthread second([&] {
      for (int i = 0; i < 50; ++i) names[1] = withBaseOnly.translateOid(oid);
    });
  }
  EXPECT_EQ(names[0], "testMIB.testObjects.testStatus");
  EXPECT_EQ(names[1], "99999.1.1");
}

TEST(NetSnmpLibrary, KeepsItsFilesBelowTheProductTempFolder) {
  testsupport::TempRoot root;
  testsupport::TempDir home("home");
  // Net-SNMP by default keeps files in a folder below HOME. Pointing HOME to an empty folder makes
  // any such file show up in the last check.
  testsupport::ScopedEnv homeVariable("HOME", home.str());
  NetSnmpLibrary& library = NetSnmpLibrary::instance();
  EXPECT_EQ(library.stateFolder().filename(), "net-snmp");
  EXPECT_EQ(library.stateFolder().parent_path().filename(), "temp");
  SnmpMibClassImpl translator;
  translator.loadMibFiles(testsupport::testMibFiles());
  EXPECT_EQ(translator.translateOid("1.3.6.1.2.1.1.5"),
            "iso.org.dod.internet.mgmt.mib-2.system.sysName");
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "nothing under the user's home";
}

TEST(NetSnmpLibrary, CapturesTheLibrarysMessagesOnItsThread) {
  testsupport::TempRoot root;
  testsupport::TempDir folder("mib");
  const std::string path = folder.str() + "/BROKEN-MIB.txt";
  {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The module imports from a module that does not exist and hangs its node below an unknown
    // parent. Neither keeps the file from opening, so both are matters for loadWarnings and not
    // for the result of loadMibFile.
    std::fputs(
        "BROKEN-MIB DEFINITIONS ::= BEGIN\nIMPORTS x FROM NO-SUCH-MODULE;\n"
        "broken OBJECT IDENTIFIER ::= { nowhere 1 }\nEND\n",
        file);
    // The file is closed before it is loaded, so that its buffered text is on disk by then.
    std::fclose(file);
  }
  SnmpMibClassImpl translator;
  EXPECT_TRUE(translator.loadMibFile(path)) << "a module that opens loads, with warnings";
  EXPECT_NE(translator.loadWarnings().find("NO-SUCH-MODULE"), std::string::npos)
      << translator.loadWarnings();
}

}  // namespace
}  // namespace brellix::snmp
