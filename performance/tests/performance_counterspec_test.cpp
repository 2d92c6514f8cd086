/*
 * Checks how a counter text is told apart as an SNMP expression, a custom figure or a Windows
 * path, and what is then derived from it. The first test feeds bare texts to the classifier, the
 * second covers OID extraction, instance filtering and operator symbols, and the third configures
 * whole specs through setSnmpSource or setWindowsPath and reads the results back. The mostly
 * separate spec objects keep one configuration from colouring the next.
 */
#include "performance/performance_counterspec.h"

#include <gtest/gtest.h>

#include "servicecore/snmp_mib_translator.h"
#include "testsupport/snmp_tools.h"

namespace brellix::system::performance {
namespace {

TEST(PerformanceCounterSpec, ClassifiesCounterTexts) {
  struct Case {
    const char* text;
    std::int32_t kind;
  };
  const Case cases[] = {
      {"1.3.6.1.2.1.1.3.0", 1},
      {"1.3.6.1.2.1.2.2.1.10 * 8", 1},
      {"(1.3.6.1.2.1.2.2.1.10.2*8)", 1},
      {"[PhysicalMemory]", 2},
      {"1024", 2},
      {"16.5", 2},
      {"[PhysicalMemory]/1024", 3},  // the bracketed name is no variable
      {"", 3},
      {"\\Processor(_Total)\\% Processor Time", 0},
      {"Memory\\Available Bytes", 0},
      {"2*+*3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PerformanceCounterSpec spec;
    // A text with an OID gives 1, a plain number or a bare bracketed name 2, a Windows path 0, and
    // what fits none of these 3, the empty text included.
    EXPECT_EQ(spec.classify(c.text), c.kind);
  }
}

TEST(PerformanceCounterSpec, ExtractsOidsAndFiltersInstances) {
  // The leading dot is dropped, and the operands 8 and 1000 are not taken for OIDs.
  EXPECT_EQ(PerformanceCounterSpec::extractOids(".1.3.6.1.2.1.2.2.1.10.2*8/1000", true),
            (std::vector<std::string>{"1.3.6.1.2.1.2.2.1.10.2"}));
  // With false, an OID that occurs twice is returned twice.
  EXPECT_EQ(
      PerformanceCounterSpec::extractOids("1.3.6.1.4.1.9.2.1.58.0 + 1.3.6.1.4.1.9.2.1.58.0", false),
      (std::vector<std::string>(2, "1.3.6.1.4.1.9.2.1.58.0")));
  // The trailing dot stays in the result, and the decimal 0.5 is not reported as an OID.
  EXPECT_EQ(PerformanceCounterSpec::extractOids("1.2.*0.5", false),
            (std::vector<std::string>{"1.2."}));

  PerformanceCounterSpec spec;
  spec.addInstancePattern(L"_Total");
  spec.addInstancePattern(L"idle*");
  // Mode 0 excludes the names that match a pattern, mode 1 those that match none. "Idle" matches
  // "idle*", so case is ignored. Mode 7 does not fall back to mode 1: "chrome" stays in.
  spec.setFilterMode(0);
  EXPECT_TRUE(spec.isExcluded(L"_Total"));
  EXPECT_TRUE(spec.isExcluded(L"Idle"));
  EXPECT_FALSE(spec.isExcluded(L"chrome"));
  spec.setFilterMode(1);
  EXPECT_FALSE(spec.isExcluded(L"Idle"));
  EXPECT_TRUE(spec.isExcluded(L"chrome"));
  spec.setFilterMode(7);
  EXPECT_FALSE(spec.isExcluded(L"chrome"));

  EXPECT_EQ(PerformanceCounterSpec::operatorSymbol(0), "");
  EXPECT_EQ(PerformanceCounterSpec::operatorSymbol(1), "/");
  // A code outside the known operators gives an empty text.
  EXPECT_EQ(PerformanceCounterSpec::operatorSymbol(5), "");
}

TEST(PerformanceCounterSpec, SnmpSourceAndWindowsPaths) {
  PerformanceCounterSpec snmp;
  snmp.setSnmpSource("127.0.0.1", "host1", "1.3.6.1.2.1.1.3.0", "", brellix::snmp::SnmpUser(), 2,
                     nullptr);
  EXPECT_TRUE(snmp.isSnmp());
  EXPECT_TRUE(snmp.isConfigured());
  // Without a translator the expression comes back unchanged.
  EXPECT_EQ(snmp.translateOids("1.3.6.1.2.1.1.3.0*8"), "1.3.6.1.2.1.1.3.0*8");
  brellix::snmp::SnmpMibClassImpl translator;
  translator.setTranslateOption1(true);
  translator.setTranslateOption2(true);
  translator.setTranslateOption3(true);
  translator.loadMibFiles(testsupport::testMibFiles());
  PerformanceCounterSpec named;
  named.setSnmpSource("h", "h", "1.3.6.1.2.1.1.3.0*8", "", brellix::snmp::SnmpUser(), 2,
                      &translator);
  // Translation replaces the OID inside the expression and leaves the arithmetic behind it alone.
  std::string text = named.translateOids(".1.3.6.1.2.1.1.3.0*8");
  EXPECT_NE(text.find("sysUpTime"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "*8") << text;

  PerformanceCounterSpec noHost;
  noHost.setSnmpSource("", "h", "1.3.6.1.2.1.1.3.0", "", brellix::snmp::SnmpUser(), 2, nullptr);
  // An empty host leaves the spec unconfigured, even with a valid OID.
  EXPECT_FALSE(noHost.isSnmp());
  EXPECT_FALSE(noHost.isConfigured());
  PerformanceCounterSpec custom;
  custom.setSnmpSource("h", "h", "[PhysicalMemory]", "", brellix::snmp::SnmpUser(), 2, nullptr);
  // Bracketed text makes the spec custom although it came in through setSnmpSource, and the object
  // name keeps its brackets.
  EXPECT_TRUE(custom.isCustom());
  EXPECT_EQ(custom.objectName(), L"[PhysicalMemory]");

  PerformanceCounterSpec path;
  ASSERT_TRUE(path.setWindowsPath("Processor(_Total)\\% Processor Time"));
  EXPECT_EQ(path.objectName(), L"Processor");
  EXPECT_EQ(path.instancePart(), L"_Total");
  EXPECT_EQ(path.instanceText(), L"(_Total)");
  EXPECT_EQ(path.counterName(), L"% Processor Time");
  EXPECT_EQ(path.objectIndex(), 238u);
  EXPECT_EQ(path.counterIndex(), 6u);
  EXPECT_TRUE(path.isWindowsCounter());
  EXPECT_EQ(path.getPathText(), "Processor(_Total)\\% Processor Time");

  PerformanceCounterSpec star;
  // Numeric indices resolve to the same names as the textual path above. The wildcard leaves the
  // instance part empty, while the instance text keeps "(*)".
  ASSERT_TRUE(star.setWindowsPath("238(*)\\6"));
  EXPECT_EQ(star.objectName(), L"Processor");
  EXPECT_EQ(star.counterName(), L"% Processor Time");
  EXPECT_EQ(star.instancePart(), L"");
  EXPECT_EQ(star.instanceText(), L"(*)");

  PerformanceCounterSpec bad;
  // Rejected are a leading backslash, which classify accepts, an unknown counter name and object
  // index 0.
  EXPECT_FALSE(bad.setWindowsPath("\\Processor(_Total)\\% Processor Time"));
  EXPECT_FALSE(bad.setWindowsPath("Processor(_Total)\\No Such Counter"));
  EXPECT_FALSE(bad.setWindowsPath("0\\6"));
}

}  // namespace
}  // namespace brellix::system::performance
