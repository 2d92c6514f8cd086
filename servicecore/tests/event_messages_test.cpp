/*
 * Pins the message tables for two event sources: which ids they hold, the exact wording of chosen
 * texts, and the insertion marks that records rely on. A table maps a language to a map from id to
 * text, and each language is checked on its own, so a text added to one alone is caught. The last
 * test covers the lookup from a source name to its table.
 */
#include "servicecore/event_messages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brellix::logging {
namespace {

namespace el = platform::eventlog;

TEST(EventMessages, BothLanguagesCarryTheSameIdsAndCompiledLineEnds) {
  const auto& table = networkServicesMessageTable();
  // Together with the two contains checks below, a size of 2 rules out a third language.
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
    // Comparing whole sets catches an id that is missing as well as one that was added; a new
    // message therefore needs its id in the list above.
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
  // The "%n" and "%1" marks are stored unexpanded; only the closing line end is made of real
  // control characters.
  EXPECT_EQ(en.at(601),
            "A SNMP trap was received:%n%nVersion: %1%nUsername: %2%nTrap Sender: %3%nTrap ID: "
            "%4%nEngine ID: %5%nSecurity Level: %6%n%nTrap Bindings:%n%7%n\r\n");
}

// Each record the heartbeat monitor writes reads as a sentence: a text in both languages that
// places every insertion string the record carries, and no other.
TEST(EventMessages, TheHeartbeatsRecordsHaveTextsForEveryInsertionString) {
  // Each pair is an event id and the number of insertion strings its record carries.
  const std::vector<std::pair<std::uint32_t, int>> records = {
      {501, 3},   {10401, 4}, {10402, 3}, {10500, 6}, {10501, 5}, {10550, 6},
      {10551, 5}, {11000, 5}, {11001, 5}, {11002, 6}, {11004, 1}, {11005, 0},
      {11009, 0}, {11010, 0}, {11011, 3}, {11012, 4}, {11014, 2}, {11015, 3},
      {11020, 3}, {11021, 3}, {11050, 5}, {11051, 5}, {11052, 6}, {11090, 2}};
  const auto& table = corvaneMessageTable();
  for (auto language : {el::language::kEnglish, el::language::kGerman}) {
    ASSERT_TRUE(table.contains(language)) << language;
    const auto& texts = table.at(language);
    // Category names are looked up in the same map as event texts, under the category number.
    for (std::uint32_t category : {4u, 5u, 12u, 15u}) {
      EXPECT_TRUE(texts.contains(category)) << language << " category " << category;
    }
    for (const auto& [id, strings] : records) {
      SCOPED_TRACE(std::to_string(language) + " event " + std::to_string(id));
      ASSERT_TRUE(texts.contains(id));
      const std::string& text = texts.at(id);
      EXPECT_TRUE(text.ends_with("\r\n"));
      // Runs one past the count to catch a surplus mark: with 3 strings, %1 to %3 must be present
      // and %4 absent. With 0 strings the only check is that %1 is absent.
      for (int n = 1; n <= strings + 1; ++n) {
        const std::string place = "%" + std::to_string(n);
        // "%1" must not be found as the start of "%10".
        bool found = false;
        // Goes on after a rejected hit, because a text may hold "%10" first and a genuine "%1"
        // later.
        for (auto at = text.find(place); at != std::string::npos; at = text.find(place, at + 1)) {
          const std::size_t next = at + place.size();
          // The cast matters because isdigit is undefined for a negative char, which a byte above
          // 127 can be.
          if (next == text.size() || !std::isdigit(static_cast<unsigned char>(text[next]))) {
            found = true;
          }
        }
        EXPECT_EQ(found, n <= strings) << place << " in " << text;
      }
    }
  }
}

TEST(EventMessages, TheProgramsSourcesHaveTheirTables) {
  // Addresses are compared, so the lookup must return the one shared table and not an equal copy.
  EXPECT_EQ(builtInMessageTable(L"Corvane Network Services"), &networkServicesMessageTable());
  EXPECT_EQ(builtInMessageTable(L"corvane network services"), &networkServicesMessageTable());
  EXPECT_EQ(builtInMessageTable(L"Corvane"), &corvaneMessageTable());
  // A source name has to match as a whole: starting with "Corvane" is not enough.
  EXPECT_EQ(builtInMessageTable(L"Corvane Agent"), nullptr);
  EXPECT_EQ(builtInMessageTable(L""), nullptr);
}

}  // namespace
}  // namespace brellix::logging
