/*
 * Feeds hand-built messages to CorvaneSyslogLogic::processEventLog and checks what comes out on
 * two sides: records with event id 500 in the event store, and debug lines on captured standard
 * output. The settings decide by severity and by text filter whether a record is written and with
 * which type. The fixture gives each test its own temporary root and logic object. Tests that
 * attach a text log must keep it alive for as long as the logic may use it.
 */
#include "networkservices/syslog_logic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/paths.h"
#include "servicecore/logging_file.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/temp_dir.h"

namespace brellix::corvane::syslog {
namespace {

// The severity name is derived from the number, so the two agree even for a value such as 9 that
// is outside the severities 0 to 7. Passing "" as host stands for a sender whose name is not
// known.
brellix::syslog::SyslogMessage message(std::int16_t severity, const std::string& text,
                                       const std::string& host = "host1") {
  brellix::syslog::SyslogMessage m;
  m.senderIP = "192.0.2.5";
  m.senderHostname = host;
  m.facilityName = "auth/security";
  m.severityNumber = severity;
  m.severityName = std::string(brellix::syslog::SyslogMessage::severityNameOf(severity));
  m.messageText = text;
  return m;
}

class CorvaneSyslogLogicTest : public ::testing::Test {
 protected:
  // This body runs after root_ is built and the destructor's before root_ is destroyed, so both
  // resets happen while the temporary root exists.
  CorvaneSyslogLogicTest() { paths::resetCorvaneRoot(); }
  ~CorvaneSyslogLogicTest() override { paths::resetCorvaneRoot(); }

  testsupport::TempRoot root_;
  // Declared after root_, so it is destroyed first, while the temporary root is still there.
  CorvaneSyslogLogic logic_;
};

TEST_F(CorvaneSyslogLogicTest, SeverityTypesFiltersAndTheSender) {
  configuration::syslog::EventLogSettings settings;
  settings.enabled = true;
  // Indexed by severity: 3 holds 2 and gives an error, 4 holds 1 and gives a warning, 5 holds 0
  // and gives information, and 7 holds 5, which writes nothing. Severity 9 has no entry and is
  // still written, as information.
  settings.eventTypes = {2, 2, 2, 2, 1, 0, 0, 5};
  // In mode 0 a match keeps the message out. Matching ignores case: "*failed*" stops "Login FAILED
  // for root", although its severity 4 would otherwise give a warning.
  settings.filter.mode = 0;
  settings.filter.setPatterns({"*failed*"});
  logic_.setEventLogSettings(settings);

  struct Case {
    brellix::syslog::SyslogMessage message;
    bool isWritten;
    std::uint16_t storeType;
  };
  namespace type = platform::eventlog::event_type;
  const std::vector<Case> cases = {
      {message(3, "disk error"), true, type::kError},
      {message(7, "debug noise"), false, 0},
      {message(4, "Login FAILED for root"), false, 0},
      {message(9, "out of range"), true, type::kInformation},
      {message(4, "by address", "192.0.2.5"), true, type::kWarning},
      {message(5, "no name", ""), true, type::kInformation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.messageText);
    const std::size_t before = testsupport::readEvents({500}).size();
    // A message that is filtered or switched off by its severity still returns true, so only the
    // record count shows whether it was written.
    EXPECT_TRUE(logic_.processEventLog(c.message));
    const auto records = testsupport::readEvents({500});
    ASSERT_EQ(records.size(), before + (c.isWritten ? 1 : 0));
    if (!c.isWritten) continue;
    const auto& record = records.back();
    EXPECT_EQ(record.eventType, c.storeType);
    EXPECT_EQ(record.category, 1);
    // An empty host name is replaced by the sender's address in the record.
    const std::string sender = c.message.senderHostname == "host1" ? "host1" : "192.0.2.5";
    EXPECT_EQ(record.strings,
              (std::vector<std::string>{sender, "auth/security", c.message.severityName,
                                        c.message.messageText}));
  }

  // Mode 1 turns the filter round, so with no patterns nothing can match. Severity 3 would give an
  // error record if the filter let it through.
  settings.filter.mode = 1;
  settings.filter.setPatterns({});
  logic_.setEventLogSettings(settings);
  const std::size_t before = testsupport::readEvents({500}).size();
  EXPECT_TRUE(logic_.processEventLog(message(3, "kept only when matched")));
  EXPECT_EQ(testsupport::readEvents({500}).size(), before) << "mode 1 without patterns";
}

TEST_F(CorvaneSyslogLogicTest, DebugLinesKeepTheBlankAfterTheirColon) {
  configuration::syslog::EventLogSettings settings;
  settings.enabled = true;
  settings.eventTypes = {2, 2, 2, 2, 2, 4, 4, 4};
  settings.filter.mode = 0;
  settings.filter.setPatterns({"*failed*"});
  logic_.setEventLogSettings(settings);
  logging::LoggingFile textLog;
  textLog.setConsoleOutput(true);
  textLog.setMaximumLevel(5);
  // The logic keeps this pointer and outlives the local textLog, so it has to be cleared before
  // the test returns.
  logic_.setFileLogger(&textLog);

  testing::internal::CaptureStdout();
  EXPECT_TRUE(logic_.processEventLog(message(4, "Login FAILED for root")));
  EXPECT_TRUE(logic_.processEventLog(message(6, "hello")));
  EXPECT_TRUE(logic_.processEventLog(message(6, "no name", "")));
  const std::string out = testing::internal::GetCapturedStdout();
  textLog.setConsoleOutput(false);  // its end banner is not part of the check
  logic_.setFileLogger(nullptr);
  // The blank after the colon is followed by the separating one, hence two before a value and a
  // single one when the name is empty. Unlike the record, the debug line does not fall back to the
  // address.
  for (const char* line : {"[SyslogLogic] processEventLog: syslog message is filtered:  Login "
                           "FAILED for root\n",
                           "[SyslogLogic] eventlog: logging syslog message from:  host1\n",
                           "[SyslogLogic] eventlog: logging syslog message from: \n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
}

// Every record passes the worker's debug line: of 100 records, the first lines of the minute are
// written and the others counted in one line (here when the logic ends), so a flood of records
// does not flood the text log at level 5 either.
TEST_F(CorvaneSyslogLogicTest, DebugLinesOfRecordsAreBoundedAndCounted) {
  configuration::syslog::EventLogSettings settings;
  settings.enabled = true;
  settings.eventTypes = {2, 2, 2, 2, 2, 4, 4, 4};
  logging::LoggingFile textLog;
  textLog.setConsoleOutput(true);
  textLog.setMaximumLevel(5);
  constexpr std::size_t kRecords = 100;
  testing::internal::CaptureStdout();
  {
    // A logic of its own, not the fixture's, so that its destructor writes the count of left out
    // lines while output is still captured. It ends before textLog, which it points to.
    CorvaneSyslogLogic logic;
    logic.setEventLogSettings(settings);
    logic.setFileLogger(&textLog);
    for (std::size_t i = 0; i < kRecords; ++i) {
      EXPECT_TRUE(logic.processEventLog(message(6, "record " + std::to_string(i))));
    }
  }
  const std::string out = testing::internal::GetCapturedStdout();
  textLog.setConsoleOutput(false);
  // Has to be below kRecords, or the unsigned subtraction below would wrap.
  const std::size_t perMinute = CorvaneSyslogLogic::kDebugLinesPerMinute;
  EXPECT_EQ(testsupport::countOf(out, "eventlog: logging syslog message from:  host1\n"), perMinute)
      << out;
  EXPECT_NE(out.find("Left out " + std::to_string(kRecords - perMinute) +
                     " more lines in the last 60 seconds: eventlog: logging syslog message from: "),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace brellix::corvane::syslog
