#include "servicecore/file_based_xml_buffer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"
#include "testsupport/buffer_files.h"
#include "testsupport/file_text.h"
#include "testsupport/mount_namespace.h"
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
  // The name a file of an earlier version has.
  fs::path fileOf(const ReceiverId& receiver) const {
    return dir_.path() / "temp" /
           ("cv_networkservices_backup_" + uuidToQString(receiver).toStdString() + ".xml");
  }
  // The buffer files of `receiver`, whatever salt their names carry, and what they hold.
  std::vector<fs::path> filesOf(const ReceiverId& receiver) const {
    return testsupport::bufferFilesOf(dir_.path() / "temp", uuidToQString(receiver).toStdString());
  }
  std::string contentOf(const ReceiverId& receiver) const {
    return testsupport::bufferContentOf(dir_.path() / "temp",
                                        uuidToQString(receiver).toStdString());
  }
  bool waitForRecords(const ReceiverId& receiver, const std::string& tag, std::size_t count) {
    return testsupport::waitFor(
        [&] { return testsupport::countOf(contentOf(receiver), tag) == count; });
  }
  std::vector<std::string> takeSyslog(const ReceiverId& receiver) {
    std::vector<std::string> texts;
    while (auto item = manager_.getNextSyslogMessage(receiver)) {
      texts.push_back(item->messageText);
      item->getRecord()->markCompleted(receiver);
    }
    return texts;
  }

  // A buffer of a second manager on the same folder: what another process would see.
  static std::unique_ptr<QueueManager> otherManager(const fs::path& folder) {
    auto other = std::make_unique<QueueManager>(false);
    other->buffer().setBackupFolder(QString::fromStdString(folder.string()));
    other->buffer().setBaseName("cv_networkservices_backup");
    return other;
  }
  // Writes `count` messages "m<n>" for `receiver` into its buffer file, as a stop leaves them.
  void writeMessages(const ReceiverId& receiver, int count) {
    auto writer = otherManager(dir_.path() / "temp");
    writer->buffer().enterReceiver(receiver, 0);
    for (int i = 0; i < count; ++i) {
      syslog::SyslogMessage item;
      item.messageText = "m" + std::to_string(i);
      item.setReceivers({receiver});
      writer->addSyslogMessage(item, false);
    }
  }
  // Takes what the queue holds for `receiver`, each stored, and lets it leave the queue.
  static std::vector<std::string> storeAll(QueueManager& manager, const ReceiverId& receiver) {
    std::vector<std::string> texts;
    while (auto item = manager.getNextSyslogMessage(receiver)) {
      texts.push_back(item->messageText);
      item->getRecord()->markCompleted(receiver);
    }
    manager.runCycle();
    return texts;
  }

  // Reads back one record of the folder's file in a child that then ends: the note names it as
  // stored.
  void storeOneInAChild(const ReceiverId& output) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto reader = otherManager(dir_.path() / "temp");
      reader->buffer().setShuttingDown();
      reader->buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
      reader->buffer().readBackupFiles();
      const std::size_t stored = storeAll(*reader, output).size();
      reader->buffer().readBackupFiles();  // notes it
      ::_exit(stored == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
  EXPECT_NE(contentOf(a).find(uuidToQString(a).toStdString()), std::string::npos);
  EXPECT_EQ(contentOf(a).find(uuidToQString(b).toStdString()), std::string::npos);
  EXPECT_TRUE(filesOf(notBuffered).empty());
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
  EXPECT_FALSE(filesOf(a).empty()) << "a receiver that takes nothing keeps its file";
  EXPECT_TRUE(takeSyslog(a).empty());

  buffer().enterEventLogOutput(ItemKind::SyslogMessage, a);
  // A look of one record first, the rest once it was stored.
  std::vector<std::string> taken;
  ASSERT_TRUE(testsupport::waitFor([&] {
    buffer().readBackupFiles();
    for (std::string& text : takeSyslog(a)) taken.push_back(std::move(text));
    manager_.runCycle();
    return taken.size() >= 2;
  }));
  EXPECT_EQ(taken, (std::vector<std::string>{"first", "<second & last>"}));
  EXPECT_TRUE(testsupport::waitFor([&] {
    buffer().readBackupFiles();
    return fs::is_empty(dir_.path() / "temp");
  })) << "the file goes once its records are stored";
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
  std::vector<std::string> taken;
  ASSERT_TRUE(testsupport::waitFor([&] {
    for (std::string& text : takeSyslog(output)) taken.push_back(std::move(text));
    return !taken.empty();
  }));
  EXPECT_EQ(taken, std::vector<std::string>{"from before"});
  // The file goes once its record is stored and has left the queue.
  EXPECT_TRUE(testsupport::waitFor([&] {
    manager_.runCycle();
    return !fs::exists(fileOf(earlier));
  }));

  buffer().leaveEventLogOutput(output);
  EXPECT_EQ(buffer().receiverState(output), std::optional<std::uint16_t>(0));
}

// A damaged file gives every whole record, before the damage and after it (the read takes up
// again at the next record); it stays until they are stored, then it is kept aside as it was,
// and only the records the damage is in are counted as unreadable.
TEST_F(FileBasedXmlBufferTest, ADamagedFileIsMovedAsideAndItsWholeRecordsGoOn) {
  ASSERT_TRUE(buffer().verifyBackupDirectory());
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  for (int i = 0; i < 2000; ++i) deep += "</a>";
  struct Case {
    const char* what;
    std::string damaged;
    std::vector<std::string> goOn;
    std::size_t unreadable;
  };
  auto message = [](const std::string& text) {
    return "<message>\r\n  <messageText>" + text + "</messageText>\r\n</message>\r\n\r\n";
  };
  const std::string head = "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n";
  const std::string tail = "</syslog>\r\n</networkservices>\r\n";
  // Bytes no buffer file holds: a control byte, a byte that is not UTF-8, a stray '<', a NUL.
  const std::string bad("\x01\xff<\0", 4);
  const std::vector<Case> cases = {
      {"cut short",
       "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n<message>\r\n"
       "  <messageText>one</messageText>\r\n</message>\r\n<message>\r\n  <messageText>two",
       {"one"},
       1},
      {"nested too deep",
       "<?xml version=\"1.0\" ?>\r\n<networkservices>" + deep + "</networkservices>",
       {},
       0},
      {"bad bytes in a record in the middle",
       head + message("one") + message("two" + bad) + message("three") + tail,
       {"one", "three"},
       1},
      {"bad bytes between records",
       head + message("one") + "</syslog>\r\n" + bad + "\r\n<syslog>\r\n" + message("two") + tail,
       {"one", "two"},
       0},
      {"a record whose end is gone, and a cut-off one",
       head + message("one") + "<message>\r\n  <messageText>two" + message("three") +
           "<message>\r\n  <messageText>four",
       {"one", "three"},
       2},
      {"a damaged head",
       "<?xml version=\"1.0\" ?>\r\n<netw" + bad + "\r\n<syslog>\r\n" + message("one") + tail,
       {"one"},
       0},
  };
  for (const auto& [what, damaged, goOn, unreadable] : cases) {
    SCOPED_TRACE(what);
    const ReceiverId earlier = newUuid();
    const ReceiverId output = newUuid();
    std::ofstream(fileOf(earlier), std::ios::binary) << damaged;
    buffer().enterReceiver(output, 1);
    buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
    const std::size_t unreadableBefore = buffer().unreadableRecords();
    buffer().readBackupFiles();
    if (!goOn.empty()) {
      EXPECT_TRUE(fs::exists(fileOf(earlier))) << "in place until its whole records are stored";
    }
    EXPECT_EQ(takeSyslog(output), goOn);
    EXPECT_TRUE(testsupport::waitFor([&] {
      manager_.runCycle();
      buffer().readBackupFiles();
      return !fs::exists(fileOf(earlier));
    }));
    EXPECT_EQ(buffer().unreadableRecords() - unreadableBefore, unreadable);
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

// A buffer file belongs to the process that writes or reads it back (its lock): another one on
// the same folder leaves it alone while that lives, and takes it once it has ended.
TEST_F(FileBasedXmlBufferTest, AFileAnotherProcessHoldsIsLeftToIt) {
  ASSERT_TRUE(buffer().verifyBackupDirectory());
  const ReceiverId live = newUuid();
  buffer().enterReceiver(live, 0);
  syslog::SyslogMessage item;
  item.messageText = "written by the first";
  item.setReceivers({live});
  ASSERT_TRUE(buffer().appendSyslogMessage(item));
  ASSERT_TRUE(waitForRecords(live, "<message>", 1));

  auto other = otherManager(dir_.path() / "temp");
  other->buffer().setShuttingDown();  // no monitor: the test makes its passes
  const ReceiverId otherOutput = newUuid();
  other->buffer().enterEventLogOutput(ItemKind::SyslogMessage, otherOutput);
  other->buffer().readBackupFiles();
  EXPECT_TRUE(storeAll(*other, otherOutput).empty()) << "the live file's writer holds it";

  // The first one reads a file of an ended process back; the second leaves that one too.
  const ReceiverId earlier = newUuid();
  writeMessages(earlier, 3);
  const ReceiverId output = newUuid();
  buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
  buffer().readBackupFiles();
  other->buffer().readBackupFiles();
  EXPECT_TRUE(storeAll(*other, otherOutput).empty()) << "a file read back is its reader's";
  std::size_t stored = 0;
  ASSERT_TRUE(testsupport::waitFor([&] {
    stored += storeAll(manager_, output).size();
    buffer().readBackupFiles();
    return stored == 3;
  })) << stored;
  other->buffer().readBackupFiles();
  EXPECT_TRUE(storeAll(*other, otherOutput).empty()) << "a file read back is its reader's";

  // The first one ends: the second takes what it left.
  buffer().leaveEventLogOutput(output);
  manager_.shutdown();
  std::vector<std::string> taken;
  ASSERT_TRUE(testsupport::waitFor([&] {
    other->buffer().readBackupFiles();
    for (std::string& text : storeAll(*other, otherOutput)) taken.push_back(std::move(text));
    return !taken.empty();
  }));
  EXPECT_EQ(taken, std::vector<std::string>{"written by the first"});
}

// Records read back wait in the queue only as far as it has room for them, never past half of
// its resume mark, and one record until one of them is stored; the rest stay on disk.
TEST_F(FileBasedXmlBufferTest, ReadingBackTakesOnlyTheRoomTheQueueHas) {
  // Full-length deadlines: the counts below hold only while no item read back is overdue, and
  // on a busy machine the passes take longer than a shortened deadline.
  timing::setTimeDivisor(1);
  ASSERT_TRUE(buffer().verifyBackupDirectory());
  buffer().setShuttingDown();  // no monitor: the test makes every pass
  const ReceiverId earlier = newUuid();
  writeMessages(earlier, 6000);
  const ReceiverId output = newUuid();
  struct Case {
    const char* what;
    QueueManager::Capacity capacity;
    std::size_t most;
  };
  const std::vector<Case> cases = {
      {"a large queue, nothing stored yet", {100'000, 75'000}, QueueManager::kReadBackLook},
      {"a small queue", {800, 600}, 300},
  };
  buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.setCapacity(ItemKind::SyslogMessage, c.capacity);
    for (int pass = 0; pass < 3; ++pass) buffer().readBackupFiles();
    EXPECT_EQ(manager_.queueSize(ItemKind::SyslogMessage), c.most);
    stored += storeAll(manager_, output).size();
  }
  // Once some were stored the window opens, still within the room the queue has.
  manager_.setCapacity(ItemKind::SyslogMessage, {100'000, 75'000});
  for (int pass = 0; pass < 6; ++pass) buffer().readBackupFiles();
  EXPECT_EQ(manager_.queueSize(ItemKind::SyslogMessage), QueueManager::kReadBackWindow);
  while (stored < 6000) {
    const std::size_t taken = storeAll(manager_, output).size();
    ASSERT_GT(taken, 0u) << stored;
    stored += taken;
    buffer().readBackupFiles();
  }
  EXPECT_TRUE(testsupport::waitFor([&] {
    buffer().readBackupFiles();
    return filesOf(earlier).empty();
  }));
}

// The records stored from a file read back are noted beside it as they go: a process that dies
// (here a child that ends without any clean-up) repeats at the next start only what it had
// handed on and not seen stored, and nothing it saw stored; also on a file system that keeps
// whole seconds of a file's times, which tell a note nothing.
TEST_F(FileBasedXmlBufferTest, ACrashRepeatsNoneOfTheRecordsNotedAsStored) {
  if (testsupport::runInMountNamespace()) return;
  std::string error;
  const auto mounted =
      testsupport::ScopedMount::coarse(dir_.path() / "coarse.img", dir_.path() / "temp", 64, error);
  ASSERT_NE(mounted, nullptr) << error;
  // Full-length deadlines: an item overdue before it is stored is read again later, which
  // would change the order checked below.
  timing::setTimeDivisor(1);
  ASSERT_TRUE(buffer().verifyBackupDirectory());
  const ReceiverId earlier = newUuid();
  writeMessages(earlier, 3000);
  const ReceiverId output = newUuid();
  // The child says how many it stored and how many it had handed on when it ended.
  const fs::path counts = dir_.path() / "counts";
  const pid_t child = ::fork();
  if (child == 0) {
    auto reader = otherManager(dir_.path() / "temp");
    reader->buffer().setShuttingDown();  // no monitor: this thread makes every pass
    reader->buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
    reader->buffer().readBackupFiles();  // a look: one record
    std::size_t stored = storeAll(*reader, output).size();
    reader->buffer().readBackupFiles();  // notes it, and hands on a chunk
    stored += storeAll(*reader, output).size();
    reader->buffer().readBackupFiles();  // notes them, and hands on the next chunk
    std::ofstream(counts) << stored << ' ' << reader->queueSize(ItemKind::SyslogMessage);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::size_t stored = 0;
  std::size_t cut = 0;
  std::ifstream(counts) >> stored >> cut;
  ASSERT_GT(stored, QueueManager::kReadBackLook);
  ASSERT_GT(cut, 0u);

  buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
  std::vector<std::string> texts;
  ASSERT_TRUE(testsupport::waitFor([&] {
    buffer().readBackupFiles();
    for (std::string& text : storeAll(manager_, output)) texts.push_back(std::move(text));
    return filesOf(earlier).empty();
  }));
  // Those cut off by the crash go again in their place, the log knowing them by identity.
  ASSERT_EQ(texts.size(), 3000u - stored);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(texts[i], "m" + std::to_string(stored + i)) << i;
  }
}

// A note is tied to its file's key, not to where the file lies: a copy of the file put back in
// place (a new inode, new times, as a restore makes it) keeps what the note says was stored,
// while another file put under its name is handed on whole, and the text log says why, what
// became of the records the note said were waiting, and where the moved file's own note's are.
TEST_F(FileBasedXmlBufferTest, ANoteFollowsItsFileAndNotesNothingOfAnother) {
  const testsupport::TempRoot root;
  paths::resetCorvaneRoot();
  auto textLog = std::make_unique<logging::LoggingFile>();
  textLog->setFileOutput(true);
  textLog->setMaximumLevel(2);
  textLog->setLogFile("%SYSTEMROOT%\\SYSTEM32\\corvane\\logs\\buffer");
  const std::string logFile = textLog->currentFile();
  const ReceiverId output = newUuid();
  const auto storeOneAndEnd = [&] { storeOneInAChild(output); };
  const auto takenFile = [&] {
    std::vector<fs::path> taken;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "temp")) {
      if (entry.path().extension() == ".xml") taken.push_back(entry.path());
    }
    EXPECT_EQ(taken.size(), 1u);
    return taken.empty() ? fs::path() : taken[0];
  };
  const auto readAll = [&](const fs::path& file, std::size_t count) {
    auto reader = otherManager(dir_.path() / "temp");
    reader->setFileLogger(textLog.get());
    reader->buffer().setShuttingDown();
    reader->buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
    std::vector<std::string> texts;
    EXPECT_TRUE(testsupport::waitFor([&] {
      reader->buffer().readBackupFiles();
      for (std::string& text : storeAll(*reader, output)) texts.push_back(std::move(text));
      return texts.size() >= count && !fs::exists(file);
    })) << texts.size();
    return texts;
  };

  writeMessages(newUuid(), 10);
  ASSERT_NO_FATAL_FAILURE(storeOneAndEnd());
  const fs::path file = takenFile();
  ASSERT_TRUE(fs::exists(file.string() + ".progress"));
  fs::copy_file(file, file.string() + ".copy");
  fs::rename(file.string() + ".copy", file);
  EXPECT_EQ(readAll(file, 9).size(), 9u) << "the copy is the file the note notes";

  writeMessages(newUuid(), 10);
  ASSERT_NO_FATAL_FAILURE(storeOneAndEnd());
  const fs::path other = takenFile();
  writeMessages(newUuid(), 10);
  for (const auto& entry : fs::directory_iterator(dir_.path() / "temp")) {
    if (entry.path().extension() == ".xml" && entry.path() != other) {
      fs::rename(entry.path(), other);  // another file under the noted one's name
    }
  }
  EXPECT_EQ(readAll(other, 10).size(), 10u);
  textLog.reset();
  paths::resetCorvaneRoot();
  const std::string text = readFile(logFile);
  // The note beside it is the noted file's, whose 9 records not stored went with it; the moved
  // file's own note names the file that holds its records now.
  EXPECT_NE(text.find("cannot be used (it is another file's: no record of " + other.string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("of whose records it said 9 were waiting: no backup file holds them"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("of whose records it said 10 were waiting: that file's records are in " +
                      other.string()),
            std::string::npos)
      << text;
}

// A file split at its frames into pieces under fresh salts, its note (one record stored) beside
// the first: the pieces are joined and read as the one file they are, so each record not stored
// goes on once, the stored one does not go again, and none is counted lost.
TEST_F(FileBasedXmlBufferTest, PiecesOfAFileAreReadAsOneFileWithWhatItsNoteNamesStored) {
  for (const std::size_t pieces : {2u, 3u}) {
    SCOPED_TRACE(pieces);
    fs::remove_all(dir_.path() / "temp");
    const ReceiverId output = newUuid();
    writeMessages(newUuid(), 12);
    ASSERT_NO_FATAL_FAILURE(storeOneInAChild(output));
    fs::path file;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "temp")) {
      if (entry.path().extension() == ".xml") file = entry.path();
    }
    ASSERT_FALSE(file.empty());
    const std::string bytes = readFile(file.string());
    // Cut before frames 4 and 8: each piece holds whole records only.
    std::vector<std::size_t> cuts{0};
    for (std::size_t at = bytes.find("<?r "), frame = 0; at != std::string::npos;
         at = bytes.find("<?r ", at + 1), ++frame) {
      if (frame % 4 == 0 && frame > 0 && cuts.size() < pieces) cuts.push_back(at);
    }
    ASSERT_EQ(cuts.size(), pieces);
    cuts.push_back(bytes.size());
    const std::string unsalted = buffer_record::unsaltedName(file.string());
    for (std::size_t p = 0; p < pieces; ++p) {
      const std::string name =
          p == 0 ? file.string() : buffer_record::saltedName(unsalted, 0x5a17 + p);
      std::ofstream(name, std::ios::binary | std::ios::trunc)
          << bytes.substr(cuts[p], cuts[p + 1] - cuts[p]);
    }
    auto reader = otherManager(dir_.path() / "temp");
    reader->buffer().setShuttingDown();
    reader->buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
    std::multiset<std::string> texts;
    EXPECT_TRUE(testsupport::waitFor([&] {
      reader->buffer().readBackupFiles();
      for (std::string& text : storeAll(*reader, output)) texts.insert(std::move(text));
      return texts.size() >= 11 && reader->buffer().filesLeft().count == 0;
    })) << texts.size();
    EXPECT_EQ(texts.size(), 11u);
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
    EXPECT_EQ(texts.count("m0"), 0u) << "stored before the split";
    EXPECT_EQ(reader->buffer().unreadableRecords(), 0u);
  }
}

// A file whose records are all stored but which cannot be removed (a folder the service may
// not change) is said once; the passes that fail again are counted and said once it goes.
TEST_F(FileBasedXmlBufferTest, AFileThatCannotBeRemovedIsSaidOnceAndItsRepeatsCounted) {
  const testsupport::TempRoot root;
  paths::resetCorvaneRoot();
  auto textLog = std::make_unique<logging::LoggingFile>();
  textLog->setFileOutput(true);
  textLog->setMaximumLevel(1);
  textLog->setLogFile("%SYSTEMROOT%\\SYSTEM32\\corvane\\logs\\buffer");
  const std::string logFile = textLog->currentFile();
  const ReceiverId earlier = newUuid();
  writeMessages(earlier, 3);
  const ReceiverId output = newUuid();
  const fs::path folder = dir_.path() / "temp";
  auto reader = otherManager(folder);
  reader->setFileLogger(textLog.get());
  reader->buffer().setShuttingDown();
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  {
    testsupport::WithoutAccessOverride asUser;
    reader->buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
    std::size_t stored = 0;
    ASSERT_TRUE(testsupport::waitFor([&] {
      reader->buffer().readBackupFiles();
      stored += storeAll(*reader, output).size();
      return stored >= 3;
    }));
    for (int pass = 0; pass < 5; ++pass) reader->buffer().readBackupFiles();
  }
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_TRUE(testsupport::waitFor([&] {
    reader->buffer().readBackupFiles();
    return filesOf(earlier).empty();
  }));
  reader.reset();
  textLog.reset();
  paths::resetCorvaneRoot();
  const std::string text = readFile(logFile);
  EXPECT_EQ(testsupport::countOf(text, "Unable to remove backup file"), 1u) << text;
  EXPECT_NE(text.find("times before it passed"), std::string::npos) << text;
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
  EXPECT_TRUE(filesOf(a).empty());

  fs::permissions(folder, fs::perms::owner_all);
  manager_.runCycle();
  EXPECT_EQ(manager_.queueSize(ItemKind::SyslogMessage), 0u);
  ASSERT_TRUE(waitForRecords(a, "must not vanish", 1)) << contentOf(a);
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
