/*
 * Checks the XML schema parser on small documents and on mutated copies of a schema file.
 * Documents are written to a temporary directory through the fixture; a parser is then constructed
 * on the path, and load has to succeed before tables, columns, indexes, views or grants are read.
 * The cases fix how odd input is read, where nesting is refused and what a failed load reports.
 */
#include "database/xml_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "testsupport/temp_dir.h"

namespace brellix::sql::parser {
namespace {

class XmlParserTest : public ::testing::Test {
 protected:
  // There is one file name per fixture, so a second call replaces the first document. Load a
  // parser before writing the next one.
  std::string write(const std::string& content) {
    const auto path = (dir_.path() / "schema.xml").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a parser opens it.
    std::ofstream(path) << content;
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(XmlParserTest, LoadFailsForMissingEmptyAndBrokenFiles) {
  // The second text closes db while table is still open, so it is not well-formed XML.
  for (const std::string& content : {std::string(), std::string("<db><table name='x'></db>")}) {
    XmlParser parser(write(content));
    EXPECT_FALSE(parser.load()) << content;
    EXPECT_FALSE(parser.loadError().empty());
  }
  XmlParser missing((dir_.path() / "none.xml").string());
  EXPECT_FALSE(missing.load());
}

TEST_F(XmlParserTest, RefusesNestingBeyondItsDepthLimitBeforeBuildingTheDocument) {
  // 30,000 levels overflowed the stack of the DOM builder; 32 are plenty for a schema.
  for (const auto& [levels, isAccepted] :
       {std::pair{32, true}, std::pair{33, false}, std::pair{30000, false}}) {
    SCOPED_TRACE(levels);
    std::string content;
    // Only opening tags are written first, so the depth equals the number of levels.
    for (int i = 0; i < levels; ++i) content += "<e>";
    for (int i = 0; i < levels; ++i) content += "</e>";
    const std::string path = write(content);
    XmlParser parser(path);
    EXPECT_EQ(parser.load(), isAccepted) << parser.loadError();
    if (!isAccepted) {
      // Each <e> is three characters long, so the 33rd ends at column 99. The 30,000-level file
      // gives the same position, which shows that reading stops at the first element too deep.
      EXPECT_EQ(parser.loadError(), path + ":1:" + std::to_string(33 * 3) +
                                        ": elements are nested deeper than 32 levels");
    }
  }
}

TEST_F(XmlParserTest, ReadsTablesColumnsAndForeignKeys) {
  XmlParser parser(write(R"(<db>
    <table name="A">
      <column name="ID" type="int" key="primary" autoincrement="true" null="false"/>
      <column name="Name" type="varchar" length="abc" null="FALSE"/>
      <column name="Big" type="bigint" length="-1"/>
      <column name="Ref" type="int"><fkey_table>B</fkey_table><c>ID</c><n>FK_A_B</n></column>
      <column name="Half" type="int"><fkey_table>B</fkey_table><c>ID</c></column>
      <column name="NoColumn" type="int"><fkey_table>B</fkey_table></column>
      <column name="Late" type="int"><x/><fkey_table>B</fkey_table><c>ID</c></column>
      <column name="Odd" type="money"/>
    </table>
    <nothing/>
    <table name=""/>
    <other name="B"><column name="ID" type="int"/></other>
    <table name="A"><column name="Dup" type="int"/></table>
  </db>)"));
  ASSERT_TRUE(parser.load()) << parser.loadError();
  // Elements without a name or with an empty one are left out, while <other name="B"> counts
  // because of its name attribute. Duplicates are kept in document order.
  EXPECT_EQ(parser.listTables(), (std::vector<std::string>{"A", "B", "A"}));
  const auto columns = parser.readColumns("A");
  // All eight come from the first table named A; the column Dup of the second one is not merged
  // in.
  ASSERT_EQ(columns.size(), 8u);
  EXPECT_TRUE(columns[0].primaryKey);
  EXPECT_TRUE(columns[0].autoIncrement);
  EXPECT_FALSE(columns[0].nullable);
  EXPECT_FALSE(columns[0].addColumn);
  EXPECT_EQ(columns[1].length, 0) << "a length that is no number reads as 0";
  EXPECT_TRUE(columns[1].nullable) << "only lower-case false makes NOT NULL";
  EXPECT_EQ(columns[2].length, -1);
  EXPECT_TRUE(columns[3].hasForeignKey);
  EXPECT_EQ(columns[3].foreignTable, "B");
  EXPECT_EQ(columns[3].foreignColumn, "ID");
  EXPECT_EQ(columns[3].foreignKeyName, "FK_A_B");
  // A foreign key needs the table and the column; its name is optional.
  EXPECT_TRUE(columns[4].hasForeignKey);
  EXPECT_EQ(columns[4].foreignKeyName, "");
  EXPECT_FALSE(columns[5].hasForeignKey);
  EXPECT_FALSE(columns[6].hasForeignKey) << "fkey_table must be the first child";
  // An unknown type does not drop the column. The SQL builder refuses it later, when it writes the
  // table.
  EXPECT_EQ(columns[7].type, ColumnType::Undefined);
  EXPECT_TRUE(parser.readColumns("missing").empty());
}

TEST_F(XmlParserTest, ReadsIndexesAndViews) {
  XmlParser parser(write(R"(<db><table name="T">
      <column name="a" type="int"/>
      <index name="i1" unique="TRUE" type="CLUSTERED" fillfactor="80">
        <c name="a" order="descending"/><c name="b"/></index>
      <index name="i2" type="clustered" action="drop"/>
      <group><index name="i3" type="UNIQUE"/></group>
      <view name="v"><column name="a"/><skip/><column name="b"/>
        <permissions user="u"><p>SELECT</p></permissions></view>
    </table></db>)"));
  ASSERT_TRUE(parser.load());
  const auto indexes = parser.readIndexes("T");
  // The index inside <group> is found too, so indexes need not be direct children of the table.
  ASSERT_EQ(indexes.size(), 3u);
  // The unique attribute is accepted in upper case, unlike the index type.
  EXPECT_TRUE(indexes[0].unique);
  EXPECT_EQ(indexes[0].type, 1);
  EXPECT_EQ(indexes[0].fillFactor, 80);
  ASSERT_EQ(indexes[0].columns.size(), 2u);
  EXPECT_TRUE(indexes[0].columns[0].descending);
  EXPECT_FALSE(indexes[0].columns[1].descending);
  EXPECT_EQ(indexes[1].type, 0) << "the index type is case-sensitive";
  EXPECT_TRUE(indexes[1].drop) << "the action is not";
  EXPECT_EQ(indexes[2].type, 2);
  const auto views = parser.readViews("T");
  ASSERT_EQ(views.size(), 1u);
  // The unknown element between the two columns is passed over and does not end the list.
  EXPECT_EQ(views[0].columns, (std::vector<std::string>{"a", "b"}));
  const auto grants = parser.readViewPermissions("T", "v");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].userPermissions.at("u"), std::vector<std::string>{"SELECT"});
}

TEST_F(XmlParserTest, TablePermissionsAddSequenceGrantsForInsert) {
  XmlParser parser(write(R"(<db><table name="T">
      <column name="ID" type="int" autoincrement="true"/>
      <column name="Note" type="text"><permissions user="web"><p>UPDATE</p></permissions></column>
      <column name="Key" type="int" autoincrement="true"/>
      <permissions user="svc"><p>SELECT</p><p>INSERT</p></permissions>
      <permissions user="web"><p>Insert</p></permissions>
    </table></db>)"));
  ASSERT_TRUE(parser.load());
  const auto grants = parser.readTablePermissions("T");
  // One grant for the column Note, one for each of the two table-level elements, and one added for
  // the sequence, in that order.
  ASSERT_EQ(grants.size(), 4u);
  EXPECT_EQ(grants[0].columns, "Note");
  EXPECT_EQ(grants[1].userPermissions.at("svc"), (std::vector<std::string>{"SELECT", "INSERT"}));
  EXPECT_EQ(grants[3].objectKind, kGrantOnSequence);
  EXPECT_EQ(grants[3].columns, "Key") << "the later auto-increment column wins";
  // INSERT on the table becomes UPDATE on the sequence, because inserting a row there has to draw
  // a number from it.
  EXPECT_EQ(grants[3].userPermissions.at("svc"), std::vector<std::string>{"UPDATE"});
}

TEST_F(XmlParserTest, MutatedSchemaFilesLoadOrFailWithAnErrorNamingTheFile) {
  // Binary mode keeps the bytes as they are in the file.
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/database/tests/data/schema.xml",
                   std::ios::binary);
  const std::string original{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that cannot be opened reads as empty, and the loop would then test nothing but empty
  // documents.
  ASSERT_FALSE(original.empty());
  // Byte flips, cuts and repeated runs (which nest elements deeply), from a fixed seed.
  std::mt19937 random(13);
  // Returns 0 to n - 1. n must not be 0, since n - 1 would wrap round to the largest value.
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  for (int i = 0; i < 1000; ++i) {
    std::string mutant = original;
    // One to four edits. A cut at position 0 empties the text, and the size check then stops
    // before below(0) is called.
    for (std::size_t edits = 1 + below(4); edits > 0 && !mutant.empty(); --edits) {
      const std::size_t at = below(mutant.size());
      switch (below(4)) {
        case 0:
          mutant[at] = static_cast<char>(below(256));
          break;
        case 1:
          mutant.erase(at, 1 + below(64));
          break;
        case 2: {
          const std::string run = mutant.substr(at, 1 + below(16));
          std::string repeated;
          // At most 16 characters repeated 5000 times, so one edit adds up to 80,000 bytes.
          for (std::size_t n = 1 + below(5000); n > 0; --n) repeated += run;
          mutant.insert(at, repeated);
          break;
        }
        default:
          mutant.resize(at);
          break;
      }
    }
    const std::string path = write(mutant);
    XmlParser parser(path);
    if (parser.load()) {
      // The values do not matter here; reading a damaged but loadable schema just has to finish.
      for (const auto& table : parser.listTables()) (void)parser.readColumns(table);
    } else {
      // The message must begin with the path. The mutant's number is printed so that the failing
      // input can be found again.
      ASSERT_EQ(parser.loadError().find(path), 0u) << "mutant " << i << ": " << parser.loadError();
    }
  }
}

}  // namespace
}  // namespace brellix::sql::parser
