/*
 * Checks what CorvaneSyslogLogic writes to the event log for a syslog message: the event type, the
 * insertion strings, the time, and whether a record is written at all. Each test fills
 * EventLogSettings, hands them to a logic object, passes messages to processEventLog() and reads
 * the store back through records(). The fixture gives each test its own temporary root, so the
 * counts start at zero. Within a test the records add up, which is why the checks compare running
 * totals and look at the last record for the newest message.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/syslog_logic.h"
#include "platform/eventlog/event_store.h"
#include "servicecore/logging.h"
#include "servicecore/syslog_message.h"
#include "testsupport/event_records.h"
#include "testsupport/temp_dir.h"

namespace brellix::corvane::syslog {
namespace {

namespace el = platform::eventlog;

// Reads the store anew on each call and gives the records with the oldest first; the tests rely on
// that order when they use back() or an index.
std::vector<el::EventRecord> records() { return testsupport::readEvents({500}); }

// The severity name is derived from the number, so the two cannot disagree. The timestamp is left
// alone; the test of arrival times sets it itself.
brellix::syslog::SyslogMessage message(std::int16_t severity, const std::string& text) {
  brellix::syslog::SyslogMessage m;
  m.senderIP = "127.0.0.2";
  m.senderHostname = "host2.example";
  m.severityNumber = severity;
  m.severityName = std::string(brellix::syslog::SyslogMessage::severityNameOf(severity));
  m.facilityName = "daemon";
  m.messageText = text;
  return m;
}

// root_ is created before SetUp() and destroyed after TearDown(), so both resets of the root path
// happen while the temporary folder exists.
class SyslogEventOutput : public ::testing::Test {
 protected:
  void SetUp() override { paths::resetCorvaneRoot(); }
  void TearDown() override { paths::resetCorvaneRoot(); }
  testsupport::TempRoot root_;
};

TEST_F(SyslogEventOutput, MapsEachSeverityToItsConfiguredType) {
  configuration::syslog::EventLogSettings settings;
  settings.enabled = true;
  settings.filter.mode = 2;  // every message passes
  // emerg..debug: Error, Error, Error, Error, Warning, Information, Audit Success, Ignore.
  settings.eventTypes = {2, 2, 2, 2, 1, 0, 4, 5};
  CorvaneSyslogLogic logic;
  logic.setEventLogSettings(settings);

  // Seven entries for eight severities: the loop leaves severity 7 before it would index this
  // list.
  const std::vector<std::uint16_t> expected = {
      el::event_type::kError,       el::event_type::kError,   el::event_type::kError,
      el::event_type::kError,       el::event_type::kWarning, el::event_type::kInformation,
      el::event_type::kAuditSuccess};
  for (std::int16_t severity = 0; severity < 8; ++severity) {
    SCOPED_TRACE("severity " + std::to_string(severity));
    // True does not mean that a record was written. An ignored severity returns it too, and so
    // does a filtered message in the filter test.
    ASSERT_TRUE(logic.processEventLog(message(severity, "text " + std::to_string(severity))));
    auto written = records();
    if (severity == 7) {
      EXPECT_EQ(written.size(), 7u) << "Ignore writes nothing";
      continue;
    }
    ASSERT_EQ(written.size(), static_cast<std::size_t>(severity + 1));
    const el::EventRecord& r = written.back();
    EXPECT_EQ(r.eventId, 500u);
    EXPECT_EQ(r.category, 1);
    EXPECT_EQ(r.eventType, expected[static_cast<std::size_t>(severity)]);
    EXPECT_EQ(r.strings, (std::vector<std::string>{
                             "host2.example", "daemon",
                             std::string(brellix::syslog::SyslogMessage::severityNameOf(severity)),
                             "text " + std::to_string(severity)}));
  }
}

// A message written after a wait for its sender's name, at a stop, or read back from a buffer
// file at a later start is stamped with the time it came, not the time of the write.
TEST_F(SyslogEventOutput, ARecordCarriesTheTimeItsMessageArrived) {
  configuration::syslog::EventLogSettings settings;
  settings.enabled = true;
  settings.filter.mode = 2;
  settings.eventTypes = {0, 0, 0, 0, 0, 0, 0, 0};
  CorvaneSyslogLogic logic;
  logic.setEventLogSettings(settings);
  // Lies in the past, so a record stamped with the time of the write could not match it. The
  // second message adds 60 to tell the two arrival times apart.
  constexpr std::int64_t kArrived = 1'700'000'000;
  brellix::syslog::SyslogMessage single = message(5, "written alone");
  single.timestamp = kArrived;
  ASSERT_TRUE(logic.processEventLog(single));
  brellix::syslog::SyslogMessage batched = message(5, "written in a batch");
  batched.timestamp = kArrived + 60;
  // A batch is a second way to the store and must keep the arrival time as well. The records are
  // read only after the commit.
  ASSERT_TRUE(logic.eventLog().beginBatch());
  ASSERT_TRUE(logic.processEventLog(batched));
  ASSERT_TRUE(logic.eventLog().commitBatch());

  const std::vector<el::EventRecord> written = records();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].timeGenerated, kArrived);
  EXPECT_EQ(written[1].timeGenerated, kArrived + 60);
  EXPECT_GT(written[1].timeWritten, kArrived + 60) << "written now";
}

TEST_F(SyslogEventOutput, AppliesTheIncludeAndExcludeFilters) {
  struct Case {
    std::string name;
    std::uint16_t mode;
    QStringList patterns;
    std::string text;
    bool isWritten;
  };
  // The patterns are compared with the sender part and the text together. For text x at severity 3
  // that is "host2.example[daemon.error]: x", so the brackets must match as plain characters, and
  // "*disk*" needs its leading star to get past the sender.
  const std::vector<Case> cases = {
      {"exclude, match ignores case", 0, {"*failed*"}, "Login FAILED for root", false},
      {"exclude, no match", 0, {"*failed*"}, "login ok", true},
      {"exclude, no patterns", 0, {}, "anything", true},
      {"include, match", 1, {"*disk*", "host2.example[daemon.*"}, "Disk full", true},
      {"include, pattern over the sender part", 1, {"host2.example[daemon.error]: *"}, "x", true},
      {"include, no match", 1, {"*disk*"}, "cpu hot", false},
      {"include, no patterns", 1, {}, "anything", false},
      {"any other mode passes all", 7, {"*"}, "anything", true},
  };
  // Records expected so far. All cases write to the same store, so a filtered message must leave
  // the total as it was; after the last case it is 5.
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configuration::syslog::EventLogSettings settings;
    settings.enabled = true;
    settings.filter.mode = c.mode;
    settings.filter.setPatterns(c.patterns);
    // A new object for each case, so no filter is carried over from the case before.
    CorvaneSyslogLogic logic;
    logic.setEventLogSettings(settings);
    ASSERT_TRUE(logic.processEventLog(message(3, c.text)));
    if (c.isWritten) ++count;
    auto written = records();
    ASSERT_EQ(written.size(), count);
    if (c.isWritten) {
      EXPECT_EQ(written.back().strings[3], c.text);
    }
  }
}

TEST_F(SyslogEventOutput, NamesTheSenderByAddressWithoutAName) {
  configuration::syslog::EventLogSettings settings;
  settings.filter.mode = 2;
  CorvaneSyslogLogic logic;
  logic.setEventLogSettings(settings);
  auto unnamed = message(6, "%1 and %2 stay as sent");
  // Two forms of a missing name are tried: the address repeated as the host name, and then an
  // empty one. Both must give the address as the first string.
  unnamed.senderHostname = unnamed.senderIP;
  ASSERT_TRUE(logic.processEventLog(unnamed));
  unnamed.senderHostname.clear();
  ASSERT_TRUE(logic.processEventLog(unnamed));
  auto written = records();
  ASSERT_EQ(written.size(), 2u);
  for (const el::EventRecord& r : written) {
    EXPECT_EQ(r.strings[0], "127.0.0.2");
    EXPECT_EQ(r.strings[3], "%1 and %2 stay as sent");
  }
}

}  // namespace
}  // namespace brellix::corvane::syslog
