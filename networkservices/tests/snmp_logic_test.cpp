/*
 * Feeds hand-built traps to the event-log output and reads back what it wrote, both from the event
 * store and from its trace file. Each test changes the fixture's settings and passes them to the
 * logic before processing a trap, since the logic is given them through setEventLogSettings().
 * Records pile up in the store within a test, so the checks look at the newest record or at the
 * growth in their number.
 */
#include "networkservices/snmp_logic.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "platform/eventlog/event_store.h"
#include "servicecore/logging_file.h"
#include "servicecore/snmp_trap.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/temp_dir.h"

namespace brellix::corvane::snmp {
namespace {

namespace el = platform::eventlog;

// Versions 1 and 2 differ in the number alone. Version 3 carries the user name in the community
// field and adds the security data, which the output places before the bindings.
brellix::snmp::SnmpTrap trap(int version) {
  brellix::snmp::SnmpTrap t;
  t.version = version;
  t.community = version == 3 ? "alice" : "public";
  t.senderIP = "10.0.0.5";
  t.senderHostname = "router1";
  t.id = "linkDown";
  t.oid = "1.3.6.1.6.3.1.1.5.3";
  t.bindings = {{"1.3.6.1.2.1.1.3.0", "sysUpTime.0", "4711", "TimeTicks"},
                {"1.3.6.1.2.1.2.2.1.1.3", "ifIndex.3", "3", "INTEGER"}};
  if (version == 3) {
    t.security.numSecurityLevel = 2;
    t.security.securityLevel = brellix::snmp::securityLevelName(2);
    t.security.engineID = "0x8000A1B2C3";
  }
  return t;
}

// The constructor body runs once root_ exists and the destructor body while it still does, so both
// resets happen with the temporary root in place. By default a trap is written as a warning
// (eventType 1) and is not filtered (mode 2).
class SnmpEventOutput : public ::testing::Test {
 protected:
  SnmpEventOutput() {
    paths::resetCorvaneRoot();
    settings_.enabled = true;
    settings_.eventType = 1;
    settings_.filter.mode = 2;
  }
  ~SnmpEventOutput() override { paths::resetCorvaneRoot(); }

  testsupport::TempRoot root_;
  configuration::snmp::EventLogSettings settings_;
  CorvaneSnmpLogic logic_;
};

TEST_F(SnmpEventOutput, WritesEvent600Or601WithTheirStringsInOrder) {
  logic_.setEventLogSettings(settings_);
  const std::string bindings =
      "1: sysUpTime.0 (1.3.6.1.2.1.1.3.0) = 4711\r\n2: ifIndex.3 (1.3.6.1.2.1.2.2.1.1.3) = 3\r\n";
  struct Case {
    int version;
    std::uint32_t eventId;
    std::vector<std::string> strings;
  };
  // Versions 1 and 2 share event 600 with five strings; version 3 gets event 601 with seven, the
  // engine ID and the security level coming before the bindings.
  const std::vector<Case> cases = {
      {1, 600, {"1", "public", "router1 (10.0.0.5)", "linkDown (1.3.6.1.6.3.1.1.5.3)", bindings}},
      {2, 600, {"2", "public", "router1 (10.0.0.5)", "linkDown (1.3.6.1.6.3.1.1.5.3)", bindings}},
      {3,
       601,
       {"3", "alice", "router1 (10.0.0.5)", "linkDown (1.3.6.1.6.3.1.1.5.3)", "0x8000A1B2C3",
        "Authentication and Privacy", bindings}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(logic_.processEventLog(trap(c.version)));
    const std::vector<el::EventRecord> written = testsupport::readEvents({c.eventId});
    ASSERT_FALSE(written.empty());
    // The second case finds the first one's record under 600 as well, so the last record is the
    // one to compare.
    EXPECT_EQ(written.back().strings, c.strings);
    EXPECT_EQ(written.back().category, 2);
    EXPECT_EQ(written.back().eventType, el::event_type::kWarning);
  }
  brellix::snmp::SnmpTrap unnamed = trap(2);
  unnamed.senderHostname = unnamed.senderIP;
  EXPECT_EQ(CorvaneSnmpLogic::insertionStrings(unnamed)[2], "10.0.0.5");
}

TEST_F(SnmpEventOutput, AppliesTheIncludeAndExcludeFilters) {
  struct Case {
    std::string name;
    std::uint16_t mode;
    QStringList patterns;
    bool isWritten;
  };
  // Mode 0 excludes, 1 includes and 2 ignores the patterns. Matching disregards case, as
  // "linkdown*" meets "linkDown", and a hit on the id or on a binding's OID, label or value is
  // enough. An include list without patterns lets nothing through.
  const std::vector<Case> cases = {
      {"exclude matching the id", 0, {"linkdown*"}, false},
      {"include matching the id", 1, {"linkdown*"}, true},
      {"include matching a binding value only", 1, {"4711"}, true},
      {"include matching a binding OID only", 1, {"1.3.6.1.2.1.2.2.*"}, true},
      {"include matching nothing", 1, {"coldstart"}, false},
      {"exclude matching a binding label", 0, {"ifindex.*"}, false},
      {"exclude matching nothing", 0, {"coldstart"}, true},
      {"include without patterns", 1, {}, false},
      {"no filtering", 2, {"linkdown*"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave their records in the store, so each case is judged by the difference:
    // one more if written, none if filtered.
    const std::size_t before = testsupport::readEvents({600}).size();
    settings_.filter.mode = c.mode;
    settings_.filter.setPatterns(c.patterns);
    logic_.setEventLogSettings(settings_);
    // A filtered trap also returns true, so the result alone does not tell whether a record was
    // written.
    ASSERT_TRUE(logic_.processEventLog(trap(2)));
    EXPECT_EQ(testsupport::readEvents({600}).size(), before + (c.isWritten ? 1 : 0));
  }
}

TEST_F(SnmpEventOutput, TracesEachTrapWithItsIdAfterTwoBlanks) {
  const std::filesystem::path logBase = root_.path() / "logs" / "snmp";
  {
    // The block ends the log's life before its file is read. logic_ outlives the log, so its
    // pointer is cleared before the block closes.
    logging::LoggingFile log;
    log.setFileOutput(true);
    log.setMaximumLevel(5);
    log.setLogFile(logBase.string());
    log.writer().start();
    logic_.setFileLogger(&log);
    logic_.setEventLogSettings(settings_);
    for (int version : {2, 3}) ASSERT_TRUE(logic_.processEventLog(trap(version)));
    settings_.filter.mode = 0;
    settings_.filter.setPatterns({"linkdown*"});
    logic_.setEventLogSettings(settings_);
    ASSERT_TRUE(logic_.processEventLog(trap(2)));
    logic_.setFileLogger(nullptr);
  }
  const std::string text = testsupport::readFile(logBase.string() + "_1.log");
  for (const char* line :
       {"eventlog: logging trap v1/2c:  linkDown\n", "eventlog: logging trap v3:  linkDown\n",
        "processEventLog: trap is filtered:  linkDown\n"}) {
    // Exactly one of each also shows that the third trap, a filtered v2 one, left no "logging trap
    // v1/2c" line; that would make two.
    EXPECT_EQ(testsupport::countOf(text, line), 1u) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace brellix::corvane::snmp
