/*
 * Pins the spelling of shared text constants, so that changing one alone fails here: each record
 * path against its buffer path plus tag, and the event source, mutex, log path and registry key by
 * their text.
 */
#include "servicecore/network_services_constants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brellix::constants {
namespace {

TEST(NetworkServicesConstants, RecordPathIsTheElementPathPlusTheRecordTag) {
  struct Case {
    std::string bufferPath;
    std::string recordPath;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {kTrapBufferPath, kTrapRecordPath, "<trap>"},
      {kSyslogBufferPath, kSyslogRecordPath, "<message>"},
      {kArpBufferPath, kArpRecordPath, "<packet>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recordPath);
    EXPECT_EQ(c.bufferPath + c.tag, c.recordPath);
  }
}

TEST(NetworkServicesConstants, NamesUsedByOtherComponents) {
  EXPECT_STREQ(kEventSourceName, "Corvane Network Services");
  EXPECT_STREQ(kSyslogListenerMutex, "Global\\corvane_syslog");
  // Only the last path part is spelled out: the folder may change as long as both constants
  // follow.
  EXPECT_EQ(std::string(kLogFolder) + "\\cv_network_svc", kTextLogBasePath);
  EXPECT_STREQ(kEventLogKey, L"SYSTEM\\CurrentControlSet\\Services\\Eventlog");
}

}  // namespace
}  // namespace brellix::constants
