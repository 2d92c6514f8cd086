/*
 * Drives the XML log parser through its three ways in: a whole document, direct element callbacks,
 * and pieces fed between reads. A subscriber registered under an element path collects the
 * finished records, which the tests compare with the expected field maps. Subscription and the
 * choice of map form come before parsing. Damaged, cut and too deeply nested input is covered
 * along with well-formed input.
 */
#include "servicecore/xml_log_file_parser.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <string>
#include <vector>

namespace brellix::logging {
namespace {

// Keeps the two delivery forms apart, so a test can tell which one the parser used as well as what
// it contained.
class Records : public DataSubscriber {
 public:
  void onRecord(buffer_record::FieldMap fields) override { maps.push_back(std::move(fields)); }
  void onRecordQt(QtFieldMap fields) override { qtMaps.push_back(std::move(fields)); }
  std::vector<buffer_record::FieldMap> maps;
  std::vector<QtFieldMap> qtMaps;
};

bool parse(XmlLogFileParser& parser, const std::string& document, QString* error = nullptr) {
  return parser.parse(QByteArray::fromStdString(document), error);
}

// The first trap has a repeated element, an empty attribute and an empty element; the second has
// entities inside its text. Only the second contains an oid element, which later tests rely on
// when they search for "<oid>" to damage or cut the document there.
const std::string kTwoTraps =
    "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<snmp>\r\n"
    "<trap>\r\n  <id>first</id>\r\n  <bindings>2</bindings>\r\n"
    "  <binding nodeLabelNumeric=\"1.3.6.1\" nodeLabelText=\"a\" strValueType=\"Integer\">7"
    "</binding>\r\n"
    "  <binding nodeLabelNumeric=\"1.3.6.2\" nodeLabelText=\"b\" strValueType=\"\"></binding>\r\n"
    "</trap>\r\n\r\n"
    "<trap>\r\n  <oid>second &amp; &lt;last&gt;</oid>\r\n</trap>\r\n\r\n"
    "</snmp>\r\n</networkservices>\r\n";

TEST(XmlLogFileParser, NamesFieldsByElementAttributeAndOccurrence) {
  XmlLogFileParser parser;
  parser.setQtMapForm(false);
  Records records;
  parser.subscribe("<networkservices><snmp><trap>", &records);
  ASSERT_TRUE(parse(parser, kTwoTraps));
  ASSERT_EQ(records.maps.size(), 2u);
  // An element's text is stored as name_occurrence and an attribute as
  // element_attribute_occurrence, counted from 0 for each element name. The second binding
  // therefore gives binding_nodeLabelText_1 = "b". An empty attribute is still a field, with an
  // empty value. The path under object_identifier is written just as in the subscription.
  const buffer_record::FieldMap expected = {
      {"object_identifier", "<networkservices><snmp><trap>"},
      {"id_0", "first"},
      {"bindings_0", "2"},
      {"binding_nodeLabelNumeric_0", "1.3.6.1"},
      {"binding_nodeLabelText_0", "a"},
      {"binding_strValueType_0", "Integer"},
      {"binding_0", "7"},
      {"binding_nodeLabelNumeric_1", "1.3.6.2"},
      {"binding_nodeLabelText_1", "b"},
      {"binding_strValueType_1", ""},
  };
  EXPECT_EQ(records.maps[0], expected) << "an empty element gives no text field";
  const buffer_record::FieldMap second = {{"object_identifier", "<networkservices><snmp><trap>"},
                                          {"oid_0", "second & <last>"}};
  EXPECT_EQ(records.maps[1], second) << "the second record holds none of the first's fields";
}

TEST(XmlLogFileParser, DeliversQtMapsByDefault) {
  XmlLogFileParser parser;
  Records records;
  parser.subscribe("<networkservices><snmp><trap>", &records);
  ASSERT_TRUE(parse(parser, kTwoTraps));
  ASSERT_EQ(records.qtMaps.size(), 2u);
  EXPECT_TRUE(records.maps.empty());
  EXPECT_EQ(records.qtMaps[1].value("oid_0"), "second & <last>");
}

TEST(XmlLogFileParser, IgnoresRecordsWithoutASubscriber) {
  XmlLogFileParser parser;
  parser.setQtMapForm(false);
  Records records;
  parser.subscribe("<networkservices><syslog><message>", &records);
  // A path nobody subscribed to is not an error: the parse succeeds and the records are simply not
  // delivered.
  ASSERT_TRUE(parse(parser, kTwoTraps));
  EXPECT_TRUE(records.maps.empty());
}

TEST(XmlLogFileParser, JoinsTextThatArrivesInPieces) {
  XmlLogFileParser parser;
  parser.setQtMapForm(false);
  Records records;
  parser.subscribe("<a><r>", &records);
  parser.startDocument();
  parser.startElement("a", {});
  parser.startElement("r", {});
  parser.startElement("t", {});
  // Text may be reported in several calls for one element, for instance around an entity. The
  // pieces are joined in order with their spaces kept: "one ", "&" and " two" become "one & two".
  parser.characters("one ");
  parser.characters("&");
  parser.characters(" two");
  parser.endElement("t");
  parser.endElement("r");
  parser.endElement("a");
  parser.endDocument();
  ASSERT_EQ(records.maps.size(), 1u);
  EXPECT_EQ(records.maps[0].at("t_0"), "one & two");
}

TEST(XmlLogFileParser, ReportsDamageAfterDeliveringTheRecordsBeforeIt) {
  XmlLogFileParser parser;
  parser.setQtMapForm(false);
  Records records;
  parser.subscribe("<networkservices><snmp><trap>", &records);
  std::string damaged = kTwoTraps;
  // Replaces the five characters of "<oid>" with a tag whose attribute has no value. The first
  // trap is already closed by then, so exactly one record is expected.
  damaged.replace(damaged.find("<oid>"), 5, "<oid x=>");
  QString error;
  EXPECT_FALSE(parse(parser, damaged, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(records.maps.size(), 1u);
}

TEST(XmlLogFileParser, RefusesNestingBeyondItsDepthLimit) {
  // 32 levels parse; 33 are damage, named as such, and found without reading the rest.
  for (const auto& [levels, isAccepted] :
       {std::pair{32, true}, std::pair{33, false}, std::pair{100000, false}}) {
    SCOPED_TRACE(levels);
    std::string document;
    // The outermost element counts as level 1, so 32 opening tags are the deepest document
    // accepted.
    for (int i = 0; i < levels; ++i) document += "<e>";
    for (int i = 0; i < levels; ++i) document += "</e>";
    XmlLogFileParser parser;
    QString error;
    EXPECT_EQ(parse(parser, document, &error), isAccepted) << error.toStdString();
    if (!isAccepted) {
      EXPECT_TRUE(error.contains("nested deeper than 32 levels")) << error.toStdString();
    }
  }
}

// A document fed in pieces of any size gives the same records as one read whole, as many at a
// time as asked for; the end of the pieces says whether the document was whole.
TEST(XmlLogFileParser, ReadsADocumentFedInPieces) {
  using Step = XmlLogFileParser::Step;
  // The tag is 5 characters long, so adding 8 keeps "<oid>sec" and ends the document in the middle
  // of the second record's text.
  std::string cut = kTwoTraps.substr(0, kTwoTraps.find("<oid>") + 8);
  struct Case {
    const char* what;
    std::string document;
    std::size_t pieceSize;
    std::size_t records;
    Step last;
  };
  // One-byte pieces split tags and entities such as "&amp;" at each possible place. In the last
  // case both traps are closed, so two records arrive although the missing end tags still make the
  // document damaged.
  const std::vector<Case> cases = {
      {"whole, one byte at a time", kTwoTraps, 1, 2, Step::End},
      {"whole, in pieces of 7", kTwoTraps, 7, 2, Step::End},
      {"whole, in one piece", kTwoTraps, kTwoTraps.size(), 2, Step::End},
      {"cut inside the second record", cut, 5, 1, Step::Damaged},
      {"no closing tag of the document", kTwoTraps.substr(0, kTwoTraps.find("</snmp>")), 64, 2,
       Step::Damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XmlLogFileParser parser;
    parser.setQtMapForm(false);
    Records records;
    parser.subscribe("<networkservices><snmp><trap>", &records);
    parser.begin();
    std::size_t fed = 0;
    Step step = Step::NeedData;
    QString error;
    // The bound turns a parser that never reaches an end into a failed check instead of a test
    // that hangs.
    for (int guard = 0; guard < 100000; ++guard) {
      step = parser.read(1, &error);
      if (step == Step::Records) {
        EXPECT_LE(records.maps.size(), c.records) << "one record at a time";
        // Reads again without feeding, because data already handed over may hold further records;
        // new input is given only when the parser asks for it.
        continue;
      }
      if (step != Step::NeedData) break;
      // substr shortens the last piece to what remains, and fed grows by the piece's real size, so
      // it never passes the end of the document.
      const std::string piece = c.document.substr(fed, c.pieceSize);
      fed += piece.size();
      // fed already includes this piece, so the flag is true together with the final bytes. That
      // is what lets the parser tell a cut document from one whose next piece has yet to come.
      parser.feed(QByteArray::fromStdString(piece), fed >= c.document.size());
    }
    EXPECT_EQ(step, c.last) << error.toStdString();
    EXPECT_EQ(records.maps.size(), c.records);
    if (c.records == 2) {
      EXPECT_EQ(records.maps[1].at("oid_0"), "second & <last>");
    }
  }
}

}  // namespace
}  // namespace brellix::logging
