// Received traps that the event-log output does not take in time: through the receiver, the
// queue and the output's buffer file back to records equal to those the output writes at once.
// Runs inside a network namespace whose hosts file names one sender with markup.
#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/snmp_logic.h"
#include "networkservices/snmp_manager_network_services.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"
#include "servicecore/thread_event_log.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/net_namespace.h"
#include "testsupport/run_program.h"
#include "testsupport/snmp_tools.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::snmp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Record = std::vector<std::string>;

// 127.0.0.2 has a name that no resolver answer may carry; 127.0.0.3 an ordinary one.
const char* const kHosts =
    "127.0.0.1 localhost\n"
    "127.0.0.2 evil<b>&amp;\"name'\n"
    "127.0.0.3 good-name.example\n";

// A community and values with markup, quotes and bytes XML cannot carry.
const char* const kHostileCommunity = "c<o>&amp;\"m'm</community></trap>";

// Keeps a copy of every trap it hands over.
class RecordingManager : public SnmpManagerNetworkServices {
 public:
  using SnmpManagerNetworkServices::SnmpManagerNetworkServices;
  std::vector<brellix::snmp::SnmpTrap> handedOver;

 protected:
  bool handOverTrap(const brellix::snmp::SnmpTrap& trap) override {
    handedOver.push_back(trap);
    return SnmpManagerNetworkServices::handOverTrap(trap);
  }
};

std::multiset<Record> writtenRecords() {
  std::multiset<Record> records;
  for (const auto& r : testsupport::readEvents({600, 601})) records.insert(r.strings);
  return records;
}

// What the event log keeps of a text: the writer stores insertion strings as UTF-8.
Record asStored(const Record& strings) {
  Record stored;
  for (const std::string& s : strings) stored.push_back(QString::fromStdString(s).toStdString());
  return stored;
}

TEST(SnmpBufferRoad, OverdueTrapsComeBackFromTheBufferFileUnchanged) {
  if (!testsupport::isNamespaceChild()) {
    if (auto why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
    testsupport::NetNamespace ns;
    ns.useOwnHostsFile(kHosts);
    auto child = ns.runSelf("SnmpBufferRoad.OverdueTrapsComeBackFromTheBufferFileUnchanged");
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
  queue->buffer().enterReceiver(output, 0);

  RecordingManager manager(queue);
  manager.setTranslateOptions(true, true, true);
  manager.setMibFiles(testsupport::testMibFiles());
  manager.loadMibFiles();
  manager.floodWindow().configure(1000, 60, 2);
  manager.setCommunities({kHostileCommunity});
  brellix::snmp::SnmpUser user;
  user.community = "alice";
  user.engineId = "*";
  user.authPassword = "authpass1";
  user.privPassword = "privpass1";
  std::string why;
  ASSERT_TRUE(manager.addUser(user, why)) << why;
  manager.trapUnderConstruction().setReceivers({output});
  ASSERT_EQ(manager.setActive(0, true), 0);
  const std::string target = "127.0.0.1:" + std::to_string(manager.boundPort());

  const std::vector<std::string> bindings = {
      ".1.3.6.1.4.1.99999.1.2.1.2.4", "s", "</binding></trap><trap>injected & \"quoted\"",
      ".1.3.6.1.4.1.99999.9.2.0",     "x", "00 01 1B FF 3C",
      ".1.3.6.1.4.1.99999.1.1.0",     "i", "3"};
  std::vector<std::vector<std::string>> sends;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    std::vector<std::string> v2 = {std::string("--clientaddr=") + source,
                                   "-v",
                                   "2c",
                                   "-c",
                                   kHostileCommunity,
                                   target,
                                   "",
                                   ".1.3.6.1.4.1.99999.2.0.1"};
    v2.insert(v2.end(), bindings.begin(), bindings.end());
    sends.push_back(v2);
    std::vector<std::string> v3 = {std::string("--clientaddr=") + source,
                                   "-v",
                                   "3",
                                   "-u",
                                   "alice",
                                   "-l",
                                   "authPriv",
                                   "-a",
                                   "SHA",
                                   "-A",
                                   "authpass1",
                                   "-x",
                                   "AES",
                                   "-X",
                                   "privpass1",
                                   "-e",
                                   "0x8000A1B2C3D4E5F601",
                                   target,
                                   "",
                                   ".1.3.6.1.4.1.99999.0.5"};
    v3.insert(v3.end(), bindings.begin(), bindings.end());
    sends.push_back(v3);
  }
  for (const auto& args : sends) {
    std::atomic<bool> isDone{false};
    testsupport::ProgramResult result;
    std::thread peer([&] {
      result = testsupport::runSnmpToolResult("snmptrap", args);
      isDone = true;
    });
    while (!isDone) manager.doEvents(20ms);
    peer.join();
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  ASSERT_TRUE(testsupport::waitFor([&] {
    manager.doEvents(10ms);
    return manager.handedOver.size() == sends.size();
  }));
  std::multiset<Record> expected;
  for (const auto& trap : manager.handedOver) {
    expected.insert(asStored(CorvaneSnmpLogic::insertionStrings(trap)));
  }
  EXPECT_EQ(manager.handedOver[0].senderHostname, "127.0.0.2") << "the hostile name is not taken";
  EXPECT_EQ(manager.handedOver[2].senderHostname, "good-name.example");

  const std::size_t count = sends.size();
  const fs::path file = paths::productTempFolder() / ("cv_networkservices_backup_" +
                                                      toUtf8String(uuidToQString(output)) + ".xml");
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return fs::exists(file) &&
               testsupport::countOf(testsupport::readFile(file), "<trap>") == count;
      },
      60s))
      << (fs::exists(file) ? testsupport::readFile(file) : "no buffer file");
  const std::string xml = testsupport::readFile(file);
  auto lint = testsupport::runProgram({"/usr/bin/xmllint", "--noout", file.string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output << "\n" << xml;
  EXPECT_TRUE(writtenRecords().empty());

  CorvaneSnmpLogic logic;
  configuration::snmp::EventLogSettings settings;
  settings.enabled = true;
  settings.receiverId = output;
  settings.filter.mode = 2;
  logic.setEventLogSettings(settings);
  ThreadEventLog<brellix::snmp::SnmpTrap> worker(
      queue, output, [&](const brellix::snmp::SnmpTrap& t) { return logic.processEventLog(t); },
      nullptr, "worker");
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
}  // namespace brellix::corvane::snmp
