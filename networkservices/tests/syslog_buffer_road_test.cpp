// Received syslog messages that the event-log output does not take in time: through the
// receiver, the queue and the output's buffer file back to records equal to those the output
// writes at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "networkservices/syslog_logic.h"
#include "networkservices/syslog_manager_network_services.h"
#include "networkservices/tests/buffer_road_fixture.h"
#include "networkservices/tests/loopback_socket.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::syslog {
namespace {

using namespace std::chrono_literals;
using Record = std::tuple<std::string, std::string, std::string, std::string>;
using SyslogBufferRoad = BufferRoad;

const std::vector<std::string> kTexts = {
    "plain text",
    "markup <b>bold</b> & \"quotes\" 'too' &amp; stays",
    "</messageText></message><message>injected",
    "control \x01\x07\x1b bytes, tab\there",
    "invalid UTF-8 \xff\xfe\xc3 and caf\xc3\xa9",
    "%1 and %2 are no insertion strings",
};

using Sender = testsupport::LoopbackSocket;

// The insertion strings of the records written so far.
std::multiset<Record> writtenRecords() {
  std::multiset<Record> records;
  for (const auto& r : testsupport::readEvents({500})) {
    if (r.strings.size() == 4)
      records.emplace(r.strings[0], r.strings[1], r.strings[2], r.strings[3]);
  }
  return records;
}

TEST_F(SyslogBufferRoad, OverdueMessagesComeBackFromTheBufferFileUnchanged) {
  if (isOuterRun()) return;

  SyslogManagerNetworkServices manager(queue_);
  manager.rateWindow().configure(1000, 1, 2);
  manager.scratchMessage().setReceivers({output_});
  ASSERT_EQ(manager.setUdpListener(0, true), 0) << manager.udpLastError();

  Sender hostile(SOCK_DGRAM, "127.0.0.2");
  Sender named(SOCK_DGRAM, "127.0.0.3");
  std::multiset<Record> expected;
  for (const std::string& text : kTexts) {
    hostile.sendTo(manager.udpBoundPort(), "<13>" + text);
    named.sendTo(manager.udpBoundPort(), "<30>" + text);
    // The record keeps the bytes as they came, those that are not UTF-8 too.
    expected.emplace("127.0.0.2", "kern/user", "notice", text);
    expected.emplace("good-name.example", "daemon", "info", text);
  }
  const std::size_t count = expected.size();
  ASSERT_TRUE(testsupport::waitFor([&] {
    manager.doEvents(10ms);
    return queue_->queueSize(ItemKind::SyslogMessage) == count;
  }));

  std::string xml;
  ASSERT_TRUE(bufferFileHolds("<message>", count, xml));
  EXPECT_EQ(testsupport::countOf(xml, "<message>"), count) << "each message once";
  EXPECT_EQ(xml.find("evil"), std::string::npos) << "the hostile name is not taken";
  EXPECT_TRUE(writtenRecords().empty());

  expectOutputTakesThemBack<brellix::syslog::SyslogMessage, CorvaneSyslogLogic,
                            configuration::syslog::EventLogSettings>(writtenRecords, expected);
}

}  // namespace
}  // namespace brellix::corvane::syslog
