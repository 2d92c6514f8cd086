#include "servicecore/network_services_constants.h"

#include <gtest/gtest.h>

#include <vector>

namespace brellix::corvane::constants {
namespace {

TEST(NetworkServicesConstants, RecordPathIsTheElementPathPlusTheRecordTag) {
  struct Case {
    const QString& bufferPath;
    const std::string& recordPath;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {kTrapBufferPath, kTrapRecordPath, "<trap>"},
      {kSyslogBufferPath, kSyslogRecordPath, "<message>"},
      {kArpBufferPath, kArpRecordPath, "<packet>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recordPath);
    EXPECT_EQ(c.bufferPath.toStdString() + c.tag, c.recordPath);
  }
}

TEST(NetworkServicesConstants, NamesUsedByOtherComponents) {
  EXPECT_EQ(kEventSourceName, "Corvane Network Services");
  EXPECT_EQ(kSyslogListenerMutex, "Global\\corvane_syslog");
  EXPECT_EQ(kTextLogBasePath, "%SYSTEMROOT%\\SYSTEM32\\corvane\\logs\\cv_network_svc");
  EXPECT_EQ(kEventLogKey, u"SYSTEM\\CurrentControlSet\\Services\\Eventlog");
}

}  // namespace
}  // namespace brellix::corvane::constants
