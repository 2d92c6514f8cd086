/*
 * Checks that syslog messages, SNMP traps and ARP updates survive being written as XML buffer
 * records and read back. A round trip fills an item, sets its receivers, calls toXml, has readBack
 * parse the text into field maps, and rebuilds the item with fromXmlRecord to compare the fields.
 * Records are written per pending receiver, so the receivers must be set before toXml. Other tests
 * build field maps by hand to show what missing or odd fields give, or check name tables and what
 * a reset keeps.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <string>
#include <vector>

#include "servicecore/arp_update.h"
#include "servicecore/snmp_trap.h"
#include "servicecore/syslog_message.h"
#include "servicecore/text_utilities.h"
#include "servicecore/xml_log_file_parser.h"

namespace brellix {
namespace {

using namespace std::string_literals;

// Collects the records of one kind as the buffer's reader hands them back.
class Records : public DataSubscriber {
 public:
  // Maps are kept in the order the parser delivers them, so maps[0] is the first record of the
  // document.
  void onRecord(buffer_record::FieldMap fields) override { maps.push_back(std::move(fields)); }
  // Left empty because readBack switches the parser's Qt map form off and collects through
  // onRecord alone.
  void onRecordQt(QtFieldMap) override {}
  std::vector<buffer_record::FieldMap> maps;
};

// Wraps record texts in a buffer document under `elementPath` and parses them back.
std::vector<buffer_record::FieldMap> readBack(const std::string& records, const std::string& outer,
                                              const std::string& recordPath) {
  // The two elements opened here must match the start of recordPath: with outer "syslog", the path
  // has to name networkservices, then syslog, then the record's own tag.
  const std::string document = "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<" + outer +
                               ">\r\n" + records + "\r\n</" + outer + ">\r\n</networkservices>\r\n";
  // Declared before the parser and so destroyed after it, which keeps the pointer given to
  // subscribe valid for as long as the parser lives.
  Records records_;
  logging::XmlLogFileParser parser;
  parser.setQtMapForm(false);
  parser.subscribe(QString::fromStdString(recordPath), &records_);
  QString error;
  // An ASSERT cannot be used in a function that returns a value. After a failed parse the maps
  // collected so far still go back, so callers assert the count before they index.
  EXPECT_TRUE(parser.parse(QByteArray::fromStdString(document), &error))
      << error.toStdString() << "\n"
      << document;
  return records_.maps;
}

// Texts that must survive a buffer file unchanged.
const std::vector<std::string> kHostileTexts = {
    "plain",
    "a<b & \"c\" 'd' >e",
    "literal &amp; stays &amp;",
    "</community><message>injected</message>",
    "]]> <![CDATA[ x ]]>",
    "ctl\x01\x02\x1f\x7f tab\tcr\rlf\nend"s,
    "\xff\xfe invalid \xc3( utf-8",
    "nul\0inside"s,
    "  leading and trailing blanks  ",
    "caf\xc3\xa9 \xef\x9c\x80 private",
    "",
};

// The texts cover markup, a CDATA end, control bytes, invalid UTF-8, outer blanks and the empty
// string. The one with a NUL needs its s suffix: with it the string has 10 bytes, without it the
// text would end after "nul".
TEST(SyslogMessageRecord, RoundTripsEveryTextByteForByte) {
  const ReceiverId receiver = newUuid();
  for (const std::string& text : kHostileTexts) {
    SCOPED_TRACE(testing::PrintToString(text));
    syslog::SyslogMessage message;
    message.timestamp = 1700000000;
    message.senderIP = "192.0.2.7";
    message.senderHostname = text;
    // The fixed prefixes keep the facility and severity names different from each other and from
    // the plain text fields, so a mix-up shows even when the text is empty.
    message.facilityName = "local4" + text;
    message.severityNumber = 6;
    message.severityName = "info" + text;
    message.messageText = text;
    message.setReceivers({receiver});

    const auto maps = readBack(message.toXml(), "syslog", "<networkservices><syslog><message>");
    // One of the texts carries a message element of its own. Written unescaped, it could break the
    // document or count as a second record.
    ASSERT_EQ(maps.size(), 1u) << "no record may be injected";
    const syslog::SyslogMessage back = syslog::SyslogMessage::fromXmlRecord(maps[0], 600);
    EXPECT_EQ(back.messageText, message.messageText);
    EXPECT_EQ(back.senderHostname, message.senderHostname);
    EXPECT_EQ(back.facilityName, message.facilityName);
    EXPECT_EQ(back.severityName, message.severityName);
    EXPECT_EQ(back.senderIP, message.senderIP);
    EXPECT_EQ(back.severityNumber, 6);
    EXPECT_EQ(back.timestamp, 1700000000);
    EXPECT_EQ(back.getPendingReceivers(), ReceiverList{receiver});
    // The timeout is not part of the record's XML; it is the 600 handed to fromXmlRecord.
    EXPECT_EQ(back.getTimeout(), 600u);
  }
}

// Each pending receiver gets a complete record of its own, in the order the receivers were set.
// With a, b and c set and b completed, toXml gives the record for a followed by the one for c, and
// each reads back with just its own receiver pending.
TEST(SyslogMessageRecord, OneRecordPerPendingReceiver) {
  const ReceiverId a = newUuid();
  const ReceiverId b = newUuid();
  const ReceiverId c = newUuid();
  syslog::SyslogMessage message;
  message.messageText = "two pending";
  message.setReceivers({a, b, c});
  message.getRecord()->markCompleted(b);

  const std::string xml = message.toXml();
  EXPECT_EQ(xml, message.toXmlRecord(a) + message.toXmlRecord(c));
  const auto maps = readBack(xml, "syslog", "<networkservices><syslog><message>");
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(syslog::SyslogMessage::fromXmlRecord(maps[0], 600).getPendingReceivers(),
            ReceiverList{a});
  EXPECT_EQ(syslog::SyslogMessage::fromXmlRecord(maps[1], 600).getPendingReceivers(),
            ReceiverList{c});

  // Without receivers nothing is pending, so the result is empty text and not a record that lacks
  // its uuid.
  syslog::SyslogMessage noRecord;
  EXPECT_EQ(noRecord.toXml(), "");
}

// Fixes element names, field order, indent and CRLF line ends. Some element names differ from the
// members they hold: facilityName is written as facility, severityName as severity_str. The
// receiver comes from the argument alone, as none was set on the message.
TEST(SyslogMessageRecord, LinesAsTheBufferFilesHoldThem) {
  const ReceiverId receiver = uuidFromQString("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  syslog::SyslogMessage message;
  message.timestamp = 12;
  message.senderIP = "10.0.0.1";
  message.senderHostname = "host";
  message.facilityName = "kern";
  message.severityNumber = 3;
  message.severityName = "error";
  message.messageText = "disk <full>";
  EXPECT_EQ(message.toXmlRecord(receiver),
            "<message>\r\n"
            "  <timestamp>12</timestamp>\r\n"
            "  <senderIP>10.0.0.1</senderIP>\r\n"
            "  <senderHostname>host</senderHostname>\r\n"
            "  <facility>kern</facility>\r\n"
            "  <severity_num>3</severity_num>\r\n"
            "  <severity_str>error</severity_str>\r\n"
            "  <messageText>disk &lt;full&gt;</messageText>\r\n"
            "  <uuid>0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9</uuid>\r\n"
            "</message>\r\n");
}

TEST(SyslogMessageRecord, MissingFieldsReadAsEmptyAndABadReceiverIsRefused) {
  // Keys are the record's element names with an index suffix, so severity_str is looked up as
  // severity_str_0.
  buffer_record::FieldMap fields = {{"uuid_0", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
                                    {"severity_str_0", "notice"}};
  const auto message = syslog::SyslogMessage::fromXmlRecord(fields, 600);
  EXPECT_EQ(message.severityNumber, 0);
  EXPECT_EQ(message.severityName, "notice");
  EXPECT_EQ(message.messageText, "");
  EXPECT_EQ(message.timestamp, 0);

  // Missing texts and numbers get defaults, but a receiver that does not parse throws, so code
  // that reads records has to expect the exception.
  fields["uuid_0"] = "not a receiver";
  EXPECT_THROW(syslog::SyslogMessage::fromXmlRecord(fields, 600), std::runtime_error);
}

TEST(SyslogMessageNames, SeverityAndFacilityTables) {
  EXPECT_EQ(syslog::SyslogMessage::severityNameOf(0), "emerg");
  EXPECT_EQ(syslog::SyslogMessage::severityNameOf(3), "error");
  EXPECT_EQ(syslog::SyslogMessage::severityNameOf(7), "debug");
  // Out of range, the two tables differ: severity 8 gives an empty name, while facility 25 gives
  // "unknown".
  EXPECT_EQ(syslog::SyslogMessage::severityNameOf(8), "");
  EXPECT_EQ(syslog::SyslogMessage::facilityNameOf(0), "kern");
  EXPECT_EQ(syslog::SyslogMessage::facilityNameOf(4), "auth/security");
  EXPECT_EQ(syslog::SyslogMessage::facilityNameOf(23), "local7");
  EXPECT_EQ(syslog::SyslogMessage::facilityNameOf(24), "mark");
  EXPECT_EQ(syslog::SyslogMessage::facilityNameOf(25), "unknown");
  // A syslog priority is facility times 8 plus severity. The highest, 191, is 23 * 8 + 7, so
  // shifting out the three severity bits leaves 23.
  EXPECT_EQ(syslog::SyslogMessage::facilityNameOf(191 >> 3), "local7");
}

TEST(SyslogMessage, ResetKeepsTheReceiversAndRestartsTheRecord) {
  const ReceiverId a = newUuid();
  syslog::SyslogMessage message;
  message.messageText = "x";
  message.severityNumber = 5;
  message.setReceivers({a});
  // Completing the only receiver leaves nothing pending. Finding it pending after reset therefore
  // proves that the record was started anew from the remembered receivers.
  message.getRecord()->markCompleted(a);
  message.reset();
  EXPECT_EQ(message.messageText, "");
  EXPECT_EQ(message.severityNumber, 0);
  EXPECT_EQ(message.getPendingReceivers(), ReceiverList{a});
}

TEST(SnmpTrapRecord, RoundTripsFieldsAndBindings) {
  const ReceiverId receiver = newUuid();
  for (const std::string& text : kHostileTexts) {
    SCOPED_TRACE(testing::PrintToString(text));
    snmp::SnmpTrap trap;
    trap.timestamp = 1700000001;
    trap.version = 3;
    trap.community = text;
    trap.senderIP = "192.0.2.9";
    trap.senderHostname = "router" + text;
    trap.id = "linkDown" + text;
    trap.oid = "1.3.6.1.6.3.1.1.5.3";
    trap.security.numSecurityLevel = 2;
    trap.security.engineID = "0x80001F88" + text;
    // Between them the two bindings put the text into the label, the value and the type. The empty
    // value in the second must stay in its place, so that values do not slide from one binding to
    // another.
    trap.bindings = {{"1.3.6.1.2.1.2.2.1.1", "ifIndex" + text, text, "Integer"},
                     {"1.3.6.1.2.1.2.2.1.2", "ifDescr", "", text}};
    trap.setReceivers({receiver});

    const auto maps = readBack(trap.toXml(), "snmp", "<networkservices><snmp><trap>");
    ASSERT_EQ(maps.size(), 1u);
    // The parser adds this entry itself: it holds the path of the record and, unlike the fields,
    // has no index suffix.
    EXPECT_EQ(maps[0].at("object_identifier"), "<networkservices><snmp><trap>");
    const snmp::SnmpTrap back = snmp::SnmpTrap::fromXmlRecord(maps[0], 600);
    EXPECT_EQ(back.timestamp, trap.timestamp);
    EXPECT_EQ(back.version, 3);
    EXPECT_EQ(back.community, trap.community);
    EXPECT_EQ(back.senderHostname, trap.senderHostname);
    EXPECT_EQ(back.id, trap.id);
    EXPECT_EQ(back.oid, trap.oid);
    EXPECT_EQ(back.security.numSecurityLevel, 2);
    // The test never sets this name; it follows from level number 2.
    EXPECT_EQ(back.security.securityLevel, "Authentication and Privacy");
    EXPECT_EQ(back.security.engineID, trap.security.engineID);
    ASSERT_EQ(back.bindings.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(back.bindings[i].nodeLabelNumeric, trap.bindings[i].nodeLabelNumeric);
      EXPECT_EQ(back.bindings[i].nodeLabelText, trap.bindings[i].nodeLabelText);
      EXPECT_EQ(back.bindings[i].value, trap.bindings[i].value);
      EXPECT_EQ(back.bindings[i].strValueType, trap.bindings[i].strValueType);
    }
    EXPECT_EQ(back.getPendingReceivers(), ReceiverList{receiver});
  }
}

// The stated count is only an upper limit. Here it claims 4000000000 bindings, more than a signed
// 32-bit number holds, while the map has fields for index 0 alone, so reading must end after one
// binding and must not reserve room by the count.
TEST(SnmpTrapRecord, ABindingCountBeyondTheRecordStopsAtItsBindings) {
  buffer_record::FieldMap fields = {{"uuid_0", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
                                    {"bindings_0", "4000000000"},
                                    {"binding_nodeLabelNumeric_0", "1.3.6"},
                                    {"binding_0", "v"}};
  const auto trap = snmp::SnmpTrap::fromXmlRecord(fields, 600);
  ASSERT_EQ(trap.bindings.size(), 1u);
  EXPECT_EQ(trap.bindings[0].value, "v");
}

TEST(SnmpTrapRecord, ClearKeepsTheReceiversAndBindingsReadAsLines) {
  const ReceiverId a = newUuid();
  snmp::SnmpTrap trap;
  trap.version = 2;
  trap.community = "public";
  trap.security.engineID = "0x80";
  trap.bindings = {{"1.3.6.1.2.1.1.3.0", "sysUpTime.0", "4711", "TimeTicks"},
                   {"1.3.6.1.4.1.99999.1.1.0", "testStatus.0", "down(2)", "INTEGER"}};
  // Lines are numbered from 1 and show the text label, the numeric label in brackets and the
  // value; the value type is left out. No bindings give empty text, as checked after clear.
  EXPECT_EQ(trap.getBindingsText(),
            "1: sysUpTime.0 (1.3.6.1.2.1.1.3.0) = 4711\r\n"
            "2: testStatus.0 (1.3.6.1.4.1.99999.1.1.0) = down(2)\r\n");
  trap.setReceivers({a});
  trap.getRecord()->markCompleted(a);
  trap.clear();
  EXPECT_EQ(trap.version, 0);
  EXPECT_EQ(trap.community, "");
  EXPECT_EQ(trap.security.engineID, "");
  EXPECT_TRUE(trap.bindings.empty());
  EXPECT_EQ(trap.getBindingsText(), "");
  EXPECT_EQ(trap.getPendingReceivers(), ReceiverList{a}) << "pending again for its receivers";
}

TEST(SnmpTrapNames, SecurityLevels) {
  EXPECT_EQ(snmp::securityLevelName(0), "No security");
  EXPECT_EQ(snmp::securityLevelName(1), "Authentication only");
  EXPECT_EQ(snmp::securityLevelName(2), "Authentication and Privacy");
  // Levels 0 to 2 have names; 3 gets the fallback text, which is compared letter for letter.
  EXPECT_EQ(snmp::securityLevelName(3), "Unsupport security level");
}

TEST(ArpUpdateRecord, ARecordWithoutTheLaterFieldsReadsAsNotLearning) {
  const ReceiverId receiver = newUuid();
  // Only the type and the receiver are present. The absent learning flag has to read as false and
  // the absent address as empty, without an exception.
  const auto back = network::capture::ArpUpdate::fromXmlRecord(
      {{"type_0", "1"}, {"uuid_0", buffer_record::receiverText(receiver)}}, 600);
  EXPECT_EQ(back.type, 1);
  EXPECT_FALSE(back.learning);
  EXPECT_TRUE(back.macAddressSender.empty());
}

TEST(ArpUpdateRecord, RoundTripsItsFields) {
  const ReceiverId receiver = newUuid();
  for (const std::string& text : kHostileTexts) {
    SCOPED_TRACE(testing::PrintToString(text));
    network::capture::ArpUpdate update;
    // A negative time would come back wrong if it were read as unsigned.
    update.timestamp = -5;
    update.type = 2;
    update.macAddressInterface = "00-11-22-33-44-55";
    update.macAddressNew = "66-77-88-99-AA-BB" + text;
    update.ipAddresses = "10.0.0.1,10.0.0.2" + text;
    update.ipAddressFirst = text;
    update.learning = true;
    // The endings 01 to 04 tell the four addresses apart, so swapping two of them in writing or
    // reading fails the test.
    update.macAddressSender = "AA-AA-AA-AA-AA-01" + text;
    update.macAddressTarget = "AA-AA-AA-AA-AA-02" + text;
    update.macAddressClaimed = "AA-AA-AA-AA-AA-03" + text;
    update.macAddressPrevious = "AA-AA-AA-AA-AA-04" + text;
    // Filled so that the empty packetData after reading shows the bytes were left out, not that
    // there were none.
    update.packetData = {1, 2, 3};
    update.setReceivers({receiver});
    const auto maps = readBack(update.toXml(), "arp", "<networkservices><arp><packet>");
    ASSERT_EQ(maps.size(), 1u);
    const auto back = network::capture::ArpUpdate::fromXmlRecord(maps[0], 600);
    EXPECT_EQ(back.timestamp, -5) << "the whole signed time comes back";
    EXPECT_EQ(back.type, 2);
    EXPECT_EQ(back.macAddressInterface, update.macAddressInterface);
    EXPECT_EQ(back.macAddressNew, update.macAddressNew);
    EXPECT_EQ(back.ipAddresses, update.ipAddresses);
    EXPECT_EQ(back.ipAddressFirst, update.ipAddressFirst);
    EXPECT_TRUE(back.learning);
    EXPECT_EQ(back.macAddressSender, update.macAddressSender);
    EXPECT_EQ(back.macAddressTarget, update.macAddressTarget);
    EXPECT_EQ(back.macAddressClaimed, update.macAddressClaimed);
    EXPECT_EQ(back.macAddressPrevious, update.macAddressPrevious);
    EXPECT_TRUE(back.packetData.empty()) << "the frame stays out of the buffer file";
    EXPECT_EQ(back.getPendingReceivers(), ReceiverList{receiver});
  }
}

}  // namespace
}  // namespace brellix
