/*
 * Runs splitPriority on a table of messages and checks the priority it finds through facilityOf,
 * severityOf and the two name look-ups, along with the text that remains. SCOPED_TRACE puts the
 * message into a failure, so the row can be found.
 */
#include "networkservices/syslog_priority.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servicecore/syslog_message.h"

namespace brellix::syslog {
namespace {

TEST(SyslogPriority, SplitsPriorityFacilityAndSeverity) {
  struct Case {
    std::string message;
    std::string facility;
    int severity;
    std::string severityName;
    std::string text;
  };
  // A priority is facility * 8 + severity: <34> is 4 * 8 + 2, so severity 2 (crit). Without a
  // closed bracket pair at the first byte the text stays whole and counts as local7 and debug, as
  // 191 (23 * 8 + 7) does. Letters read as 0, and "12x" as 12.
  const std::vector<Case> cases = {
      {"<34>su: 'su root' failed", "auth/security", 2, "crit", "su: 'su root' failed"},
      {"<13>a\n", "kern/user", 5, "notice", "a\n"},
      {"no priority", "local7", 7, "debug", "no priority"},
      {"<13 no closing bracket", "local7", 7, "debug", "<13 no closing bracket"},
      {" <13>leading blank", "local7", 7, "debug", " <13>leading blank"},
      {"<abc>letters", "kern", 0, "emerg", "letters"},
      {"<>nothing", "kern", 0, "emerg", "nothing"},
      {"< 12x>blank and sign", "kern/user", 4, "warning", "blank and sign"},
      {"<191>x>y", "local7", 7, "debug", "x>y"},
      {"<192>mark", "mark", 0, "emerg", "mark"},
      {"<200>beyond", "unknown", 0, "emerg", "beyond"},
      {"<255>unknown", "unknown", 7, "debug", "unknown"},
      {"<-1>negative", "unknown", 7, "debug", "negative"},
      {"<99999999999999999999>huge", "unknown", 7, "debug", "huge"},
      {"", "local7", 7, "debug", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SplitMessage split = splitPriority(c.message);
    EXPECT_EQ(SyslogMessage::facilityNameOf(facilityOf(split.priority)), c.facility);
    EXPECT_EQ(severityOf(split.priority), c.severity);
    EXPECT_EQ(SyslogMessage::severityNameOf(severityOf(split.priority)), c.severityName);
    EXPECT_EQ(split.text, c.text);
  }
}

}  // namespace
}  // namespace brellix::syslog
