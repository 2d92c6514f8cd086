#include "servicecore/event_messages.h"

#include <gtest/gtest.h>

#include <set>

namespace brellix::logging {
namespace {

namespace el = platform::eventlog;

TEST(EventMessages, BothLanguagesCarryTheSameIdsAndCompiledLineEnds) {
  const auto& table = networkServicesMessageTable();
  ASSERT_EQ(table.size(), 2u);
  const std::set<std::uint32_t> expected = {1,   2,   3,   100, 111, 112, 114, 115,
                                            116, 117, 118, 119, 120, 150, 151, 152,
                                            153, 160, 500, 600, 601, 700, 701, 702};
  for (auto language : {el::language::kEnglish, el::language::kGerman}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(table.contains(language));
    std::set<std::uint32_t> ids;
    for (const auto& [id, text] : table.at(language)) {
      ids.insert(id);
      EXPECT_TRUE(text.ends_with("\r\n")) << id;
    }
    EXPECT_EQ(ids, expected);
  }
}

TEST(EventMessages, TextsAreKeptAsWrittenTyposIncluded) {
  const auto& en = networkServicesMessageTable().at(el::language::kEnglish);
  const auto& de = networkServicesMessageTable().at(el::language::kGerman);
  EXPECT_EQ(en.at(2), "Snmp Trap\r\n");
  EXPECT_EQ(en.at(111), "The %1 %5 daemon could not bind to %1 port %2 due to error %3. %4.\r\n");
  EXPECT_EQ(en.at(500), "syslog@%1[%2.%3]: %4\r\n");
  EXPECT_EQ(de.at(112),
            "Der %1 %2 Daemon hat sich erfolgreich initalisiert und wartet auf %1 Port %3 auf "
            "Anfragen.\r\n");
  EXPECT_NE(de.at(120).find("Hardware und/order Softwarehersteller"), std::string::npos);
  EXPECT_NE(de.at(153).find("wurder wiederhergestellt"), std::string::npos);
  EXPECT_TRUE(
      de.at(702).ends_with("Diess Ereignis wird nicht mehr generiert werden bis ein "
                           "anderer Host diese IP Adresse uebernimmt.\r\n"));
  EXPECT_EQ(en.at(601),
            "A SNMP trap was received:%n%nVersion: %1%nUsername: %2%nTrap Sender: %3%nTrap ID: "
            "%4%nEngine ID: %5%nSecurity Level: %6%n%nTrap Bindings:%n%7%n\r\n");
}

TEST(EventMessages, TheProgramsSourcesHaveTheirTables) {
  EXPECT_EQ(builtInMessageTable(L"Corvane Network Services"), &networkServicesMessageTable());
  EXPECT_EQ(builtInMessageTable(L"corvane network services"), &networkServicesMessageTable());
  EXPECT_EQ(builtInMessageTable(L"Corvane"), &corvaneMessageTable());
  EXPECT_EQ(builtInMessageTable(L"Corvane Agent"), nullptr);
  EXPECT_EQ(builtInMessageTable(L""), nullptr);
}

}  // namespace
}  // namespace brellix::logging
