#include "servicecore/file_based_xml_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"
#include "testsupport/file_text.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"
#include "testsupport/without_access_override.h"

namespace brellix::corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

class FileBasedXmlBufferTest : public ::testing::Test {
 protected:
  FileBasedXmlBufferTest() {
    timing::setTimeDivisor(100);
    manager_.buffer().setBackupFolder(QString::fromStdString((dir_.path() / "temp").string()));
    manager_.buffer().setBaseName("cv_networkservices_backup");
  }
  ~FileBasedXmlBufferTest() override { timing::setTimeDivisor(0); }

  FileBasedXmlBufferNetworkServices& buffer() { return manager_.buffer(); }
  fs::path fileOf(const ReceiverId& receiver) const {
    return dir_.path() / "temp" /
           ("cv_networkservices_backup_" + uuidToQString(receiver).toStdString() + ".xml");
  }
  bool waitForRecords(const ReceiverId& receiver, const std::string& tag, std::size_t count) {
    return testsupport::waitFor(
        [&] { return testsupport::countOf(readFile(fileOf(receiver)), tag) == count; });
  }
  std::vector<std::string> takeSyslog(const ReceiverId& receiver) {
    std::vector<std::string> texts;
    while (auto item = manager_.getNextSyslogMessage(receiver)) {
      texts.push_back(item->messageText);
      item->getRecord()->markCompleted(receiver);
    }
    return texts;
  }

  testsupport::TempDir dir_;
  QueueManager manager_{false};
};

TEST_F(FileBasedXmlBufferTest, VerifyBackupDirectoryCreatesTheFolder) {
  EXPECT_TRUE(buffer().verifyBackupDirectory());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "temp"));
  EXPECT_TRUE(buffer().verifyBackupDirectory());
  buffer().setBackupFolder("/proc/no/such/place");
  EXPECT_FALSE(buffer().verifyBackupDirectory());
}

TEST_F(FileBasedXmlBufferTest, WritesEachBufferedReceiverItsOwnRecordAndSkipsTheOthers) {
  ASSERT_TRUE(buffer().verifyBackupDirectory());
  const ReceiverId a = newUuid();
  const ReceiverId b = newUuid();
  const ReceiverId notBuffered = newUuid();
  buffer().enterReceiver(a, 0);
  buffer().enterReceiver(b, 0);
  syslog::SyslogMessage item;
  item.messageText = "late";
  item.setReceivers({a, notBuffered, b});

  EXPECT_TRUE(buffer().appendSyslogMessage(item));
  EXPECT_EQ(item.getPendingReceivers(), ReceiverList{notBuffered});
  ASSERT_TRUE(waitForRecords(a, "<message>", 1));
  ASSERT_TRUE(waitForRecords(b, "<message>", 1));
  EXPECT_NE(readFile(fileOf(a)).find(uuidToQString(a).toStdString()), std::string::npos);
  EXPECT_EQ(readFile(fileOf(a)).find(uuidToQString(b).toStdString()), std::string::npos);
  EXPECT_FALSE(fs::exists(fileOf(notBuffered)));
}

TEST_F(FileBasedXmlBufferTest, ATakingReceiverGetsItsRecordsBackAndTheFileGoes) {
  ASSERT_TRUE(buffer().verifyBackupDirectory());
  const ReceiverId a = newUuid();
  buffer().enterReceiver(a, 0);
  for (const char* text : {"first", "<second & last>"}) {
    syslog::SyslogMessage item;
    item.messageText = text;
    item.setReceivers({a});
    ASSERT_TRUE(buffer().appendSyslogMessage(item));
  }
  ASSERT_TRUE(waitForRecords(a, "<message>", 2));

  buffer().readBackupFiles();
  EXPECT_TRUE(fs::exists(fileOf(a))) << "a receiver that takes nothing keeps its file";
  EXPECT_TRUE(takeSyslog(a).empty());

  buffer().enterEventLogOutput(ItemKind::SyslogMessage, a);
  buffer().readBackupFiles();
  EXPECT_FALSE(fs::exists(fileOf(a)));
  EXPECT_EQ(takeSyslog(a), (std::vector<std::string>{"first", "<second & last>"}));
}

TEST_F(FileBasedXmlBufferTest, TheMonitorFeedsAnOutputThatStartsTaking) {
  ASSERT_TRUE(buffer().verifyBackupDirectory());
  const ReceiverId earlier = newUuid();
  const ReceiverId output = newUuid();
  // A file of an earlier run, for a receiver this run does not know.
  std::ofstream(fileOf(earlier), std::ios::binary)
      << "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n<message>\r\n"
         "  <messageText>from before</messageText>\r\n  <uuid>"
      << uuidToQString(earlier).toStdString()
      << "</uuid>\r\n</message>\r\n\r\n</syslog>\r\n</networkservices>\r\n";

  buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
  // The file is renamed before its records are handed on.
  std::vector<std::string> taken;
  ASSERT_TRUE(testsupport::waitFor([&] {
    for (std::string& text : takeSyslog(output)) taken.push_back(std::move(text));
    return !taken.empty();
  }));
  EXPECT_FALSE(fs::exists(fileOf(earlier)));
  EXPECT_EQ(taken, std::vector<std::string>{"from before"});

  buffer().leaveEventLogOutput(output);
  EXPECT_EQ(buffer().receiverState(output), std::optional<std::uint16_t>(0));
}

// A damaged file is kept aside as it was; the whole records before the damage (a batch write
// cut short by a kill) go on, the one cut short does not.
TEST_F(FileBasedXmlBufferTest, ADamagedFileIsMovedAsideAndItsWholeRecordsGoOn) {
  ASSERT_TRUE(buffer().verifyBackupDirectory());
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  for (int i = 0; i < 2000; ++i) deep += "</a>";
  struct Case {
    const char* what;
    std::string damaged;
    std::vector<std::string> goOn;
  };
  const std::vector<Case> cases = {
      {"cut short",
       "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n<message>\r\n"
       "  <messageText>one</messageText>\r\n</message>\r\n<message>\r\n  <messageText>two",
       {"one"}},
      {"nested too deep",
       "<?xml version=\"1.0\" ?>\r\n<networkservices>" + deep + "</networkservices>",
       {}},
  };
  for (const auto& [what, damaged, goOn] : cases) {
    SCOPED_TRACE(what);
    const ReceiverId earlier = newUuid();
    const ReceiverId output = newUuid();
    std::ofstream(fileOf(earlier), std::ios::binary) << damaged;
    buffer().enterReceiver(output, 1);
    buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
    buffer().readBackupFiles();
    EXPECT_EQ(takeSyslog(output), goOn);
    EXPECT_FALSE(fs::exists(fileOf(earlier)));
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "temp")) {
      if (entry.path().string().find(".damaged-") != std::string::npos) {
        aside.push_back(readFile(entry.path()));
        fs::remove(entry.path());
      }
    }
    EXPECT_EQ(aside, std::vector<std::string>{damaged});
    buffer().leaveEventLogOutput(output);
  }
}

TEST_F(FileBasedXmlBufferTest, AnItemThatCannotBeWrittenStaysQueuedForItsReceiver) {
  ASSERT_TRUE(buffer().verifyBackupDirectory());
  // No monitor: it would keep the reduced rights of the thread that starts it.
  buffer().setShuttingDown();
  const fs::path folder = dir_.path() / "temp";
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const ReceiverId a = newUuid();
  buffer().enterReceiver(a, 0);
  syslog::SyslogMessage item;
  item.messageText = "must not vanish";
  item.setReceivers({a});
  manager_.addSyslogMessage(item, false);
  {
    testsupport::WithoutAccessOverride asUser;
    syslog::SyslogMessage direct = item;
    EXPECT_FALSE(buffer().appendSyslogMessage(direct)) << "the folder may not be written";
    EXPECT_EQ(direct.getPendingReceivers(), ReceiverList{a});
    manager_.setFlushAll();
    manager_.runCycle();
  }
  EXPECT_EQ(manager_.queueSize(ItemKind::SyslogMessage), 1u) << "the queue keeps what failed";
  EXPECT_FALSE(fs::exists(fileOf(a)));

  fs::permissions(folder, fs::perms::owner_all);
  manager_.runCycle();
  EXPECT_EQ(manager_.queueSize(ItemKind::SyslogMessage), 0u);
  ASSERT_TRUE(waitForRecords(a, "must not vanish", 1)) << readFile(fileOf(a));
}

TEST_F(FileBasedXmlBufferTest, RecordsThatTheQueueNoLongerTakesStayInTheirFile) {
  ASSERT_TRUE(buffer().verifyBackupDirectory());
  const ReceiverId earlier = newUuid();
  const ReceiverId output = newUuid();
  const std::string content =
      "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n<message>\r\n"
      "  <messageText>from before</messageText>\r\n  <uuid>" +
      uuidToQString(earlier).toStdString() +
      "</uuid>\r\n</message>\r\n\r\n</syslog>\r\n</networkservices>\r\n";
  std::ofstream(fileOf(earlier), std::ios::binary) << content;
  // After its final flush the queue would never move a read-back item to a file again.
  manager_.shutdown();
  buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
  buffer().readBackupFiles();
  EXPECT_EQ(manager_.queueSize(ItemKind::SyslogMessage), 0u);
  ASSERT_TRUE(fs::exists(fileOf(earlier)));
  EXPECT_EQ(testsupport::countOf(readFile(fileOf(earlier)), "from before"), 1u);
}

// The service runs as root in this folder: what it did not make there is never followed, read,
// imported or written through.
TEST_F(FileBasedXmlBufferTest, FilesTheServiceDidNotMakeAreNeitherFollowedNorImported) {
  ASSERT_TRUE(buffer().verifyBackupDirectory());
  const ReceiverId earlier = newUuid();
  const ReceiverId kept = newUuid();
  const ReceiverId output = newUuid();
  auto record = [](const ReceiverId& receiver, const std::string& text) {
    return "<message>\r\n  <messageText>" + text + "</messageText>\r\n  <uuid>" +
           uuidToQString(receiver).toStdString() + "</uuid>\r\n</message>\r\n\r\n";
  };
  auto document = [](const std::string& records) {
    return "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n" + records +
           "</syslog>\r\n</networkservices>\r\n";
  };
  const fs::path victim = dir_.path() / "root-file";
  const std::string victimText = document(record(earlier, "forged"));
  const fs::path file = fileOf(earlier);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::size_t imported;
  };
  const std::vector<Case> cases = {
      {"a link to a root file", [&] { fs::create_symlink(victim, file); }, 0},
      {"a second name of a root file", [&] { fs::create_hard_link(victim, file); }, 0},
      {"a file of another account",
       [&] {
         std::ofstream(file, std::ios::binary) << victimText;
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       0},
      {"a link where the rewrite's new file goes",
       [&] {
         std::ofstream(file, std::ios::binary)
             << document(record(earlier, "taken") + record(kept, "stays"));
         fs::create_symlink(victim, file.string() + ".new");
       },
       1},
  };
  buffer().setShuttingDown();  // no monitor: the passes are this test's
  buffer().enterReceiver(kept, 0);
  buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "a file of another account" && ::geteuid() != 0) continue;
    std::ofstream(victim, std::ios::binary) << victimText;
    ASSERT_NO_FATAL_FAILURE(c.plant());
    buffer().readBackupFiles();
    EXPECT_EQ(takeSyslog(output).size(), c.imported);
    EXPECT_EQ(readFile(victim), victimText) << "root's file is unchanged";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(victim)));
    for (const auto& entry : fs::directory_iterator(dir_.path() / "temp")) fs::remove(entry);
  }
}

}  // namespace
}  // namespace brellix::corvane
