// Received syslog messages that the event-log output does not take in time: through the
// receiver, the queue and the output's buffer file back to records equal to those the output
// writes at once. Runs inside a network namespace whose hosts file names one sender with markup.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QString>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/syslog_logic.h"
#include "networkservices/syslog_manager_network_services.h"
#include "networkservices/tests/loopback_socket.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"
#include "servicecore/thread_event_log.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/net_namespace.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::syslog {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::chrono_literals;
using Record = std::tuple<std::string, std::string, std::string, std::string>;

// 127.0.0.2 has a name that no resolver answer may carry; 127.0.0.3 an ordinary one.
const char* const kHosts =
    "127.0.0.1 localhost\n"
    "127.0.0.2 evil<b>&amp;\"name'\n"
    "127.0.0.3 good-name.example\n";

const std::vector<std::string> kTexts = {
    "plain text",
    "markup <b>bold</b> & \"quotes\" 'too' &amp; stays",
    "</messageText></message><message>injected",
    "control \x01\x07\x1b bytes, tab\there",
    "invalid UTF-8 \xff\xfe\xc3 and caf\xc3\xa9",
    "%1 and %2 are no insertion strings",
};

using Sender = testsupport::LoopbackSocket;

fs::path bufferFileOf(const ReceiverId& receiver) {
  return paths::productTempFolder() /
         ("cv_networkservices_backup_" + toUtf8String(uuidToQString(receiver)) + ".xml");
}

// The insertion strings of the records written so far.
std::multiset<Record> writtenRecords() {
  std::multiset<Record> records;
  for (const auto& r : testsupport::readEvents({500})) {
    if (r.strings.size() == 4)
      records.emplace(r.strings[0], r.strings[1], r.strings[2], r.strings[3]);
  }
  return records;
}

// What the event log keeps of a text: the writer stores insertion strings as UTF-8.
std::string asStored(const std::string& text) { return QString::fromStdString(text).toStdString(); }

TEST(SyslogBufferRoad, OverdueMessagesComeBackFromTheBufferFileUnchanged) {
  if (!testsupport::isNamespaceChild()) {
    if (auto why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
    testsupport::NetNamespace ns;
    ns.useOwnHostsFile(kHosts);
    auto child = ns.runSelf("SyslogBufferRoad.OverdueMessagesComeBackFromTheBufferFileUnchanged");
    EXPECT_EQ(child.exitCode, 0) << child.output;
    return;
  }

  testsupport::TempRoot root;
  paths::resetCorvaneRoot();
  timing::setTimeDivisor(300);  // items are overdue after one second

  auto queue = std::make_shared<QueueManager>();
  queue->buffer().setBackupFolder(QString::fromStdString(paths::productTempFolder().string()));
  queue->buffer().setBaseName("cv_networkservices_backup");
  ASSERT_TRUE(queue->buffer().verifyBackupDirectory());
  const ReceiverId output = newUuid();
  // The output exists but takes nothing yet: its overdue items wait in its file.
  queue->buffer().enterReceiver(output, 0);

  SyslogManagerNetworkServices manager(queue);
  manager.rateWindow().configure(1000, 1, 2);
  manager.scratchMessage().setReceivers({output});
  ASSERT_EQ(manager.setUdpListener(0, true), 0) << manager.udpLastError();

  Sender hostile(SOCK_DGRAM, "127.0.0.2");
  Sender named(SOCK_DGRAM, "127.0.0.3");
  std::multiset<Record> expected;
  for (const std::string& text : kTexts) {
    hostile.sendTo(manager.udpBoundPort(), "<13>" + text);
    named.sendTo(manager.udpBoundPort(), "<30>" + text);
    expected.emplace("127.0.0.2", "kern/user", "notice", asStored(text));
    expected.emplace("good-name.example", "daemon", "info", asStored(text));
  }
  const std::size_t count = expected.size();
  ASSERT_TRUE(testsupport::waitFor([&] {
    manager.doEvents(10ms);
    return queue->queueSize(ItemKind::SyslogMessage) == count;
  }));

  const fs::path file = bufferFileOf(output);
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return fs::exists(file) &&
               testsupport::countOf(testsupport::readFile(file), "<message>") == count;
      },
      60s))
      << (fs::exists(file) ? testsupport::readFile(file) : "no buffer file");
  const std::string xml = testsupport::readFile(file);
  EXPECT_EQ(testsupport::countOf(xml, "<message>"), count) << "each message once";
  EXPECT_EQ(xml.find("evil"), std::string::npos) << "the hostile name is not taken";
  auto lint = testsupport::runProgram({"/usr/bin/xmllint", "--noout", file.string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output << "\n" << xml;
  EXPECT_TRUE(writtenRecords().empty());

  // The output starts taking: the monitor hands the records back to it.
  CorvaneSyslogLogic logic;
  configuration::syslog::EventLogSettings settings;
  settings.enabled = true;
  settings.receiverId = output;
  settings.filter.mode = 2;
  logic.setEventLogSettings(settings);
  ThreadEventLog<brellix::syslog::SyslogMessage> worker(
      queue, output,
      [&](const brellix::syslog::SyslogMessage& m) { return logic.processEventLog(m); }, nullptr,
      "worker");
  worker.start();
  ASSERT_TRUE(testsupport::waitFor([&] { return writtenRecords().size() >= count; }, 120s))
      << writtenRecords().size() << " of " << count;
  EXPECT_EQ(writtenRecords(), expected);
  EXPECT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }, 60s));
  worker.stop();
  queue->shutdown();
  timing::setTimeDivisor(0);
  paths::resetCorvaneRoot();
}

}  // namespace
}  // namespace brellix::corvane::syslog
