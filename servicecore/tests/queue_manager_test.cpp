#include "servicecore/queue_manager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/text_utilities.h"
#include "testsupport/buffer_files.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::countOf;
using testsupport::readFile;

syslog::SyslogMessage message(const std::string& text, ReceiverList receivers) {
  syslog::SyslogMessage item;
  item.messageText = text;
  item.setReceivers(std::move(receivers));
  return item;
}

class QueueManagerTest : public ::testing::Test {
 protected:
  QueueManagerTest() { paths::resetCorvaneRoot(); }
  ~QueueManagerTest() override {
    timing::setTimeDivisor(0);
    paths::resetCorvaneRoot();
  }

  // A manager whose cycles the test runs, with its buffer in the root's temp folder.
  std::unique_ptr<QueueManager> makeManager(bool isThreadStarted = false) {
    auto manager = std::make_unique<QueueManager>(isThreadStarted);
    manager->buffer().setBackupFolder(QString::fromStdString(folder().string()));
    manager->buffer().setBaseName("cv_networkservices_backup");
    EXPECT_TRUE(manager->buffer().verifyBackupDirectory());
    return manager;
  }
  fs::path folder() const { return paths::productTempFolder(); }
  // The receiver's buffer files (their names carry their salts), and what they hold.
  std::vector<fs::path> filesOf(const ReceiverId& receiver) const {
    return testsupport::bufferFilesOf(folder(), uuidToQString(receiver).toStdString());
  }
  std::string contentOf(const ReceiverId& receiver) const {
    return testsupport::bufferContentOf(folder(), uuidToQString(receiver).toStdString());
  }
  // The receiver's one buffer file.
  fs::path fileOf(const ReceiverId& receiver) const {
    const std::vector<fs::path> files = filesOf(receiver);
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : files.front();
  }

  testsupport::TempRoot root_;
};

TEST_F(QueueManagerTest, GetNextHandsOutThePendingItemsInOrder) {
  auto manager = makeManager();
  const ReceiverId a = newUuid();
  const ReceiverId b = newUuid();
  manager->addSyslogMessage(message("one", {a}), false);
  manager->addSyslogMessage(message("two", {b}), false);
  manager->addSyslogMessage(message("three", {a, b}), false);

  std::vector<std::string> seen;
  while (auto item = manager->getNextSyslogMessage(a)) {
    seen.push_back(item->messageText);
    item->getRecord()->markCompleted(a);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(manager->getNextSyslogMessage(a), nullptr) << "all completed by a";

  auto forB = manager->getNextSyslogMessage(b);
  ASSERT_NE(forB, nullptr);
  EXPECT_EQ(forB->messageText, "two");
  EXPECT_EQ(manager->getNextSyslogMessage(b)->messageText, "two")
      << "the position is the item itself until it is completed";
  EXPECT_EQ(manager->getNextSnmpTrap(a), nullptr);
  EXPECT_EQ(manager->getNextArpUpdate(a), nullptr);
}

TEST_F(QueueManagerTest, ItemsTakenOneAtATimeLeaveTheQueueWithoutTheManagersPass) {
  auto manager = makeManager();
  const ReceiverId a = newUuid();
  for (int i = 0; i < 50; ++i) manager->addSyslogMessage(message(std::to_string(i), {a}), false);
  for (int i = 0; i < 50; ++i) {
    auto items = manager->getNextBatch<syslog::SyslogMessage>(a, 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front()->messageText, std::to_string(i));
    items.front()->getRecord()->markCompleted(a);
    items.clear();
    // The last completed item stays as the receiver's position; the one before is gone.
    EXPECT_EQ(manager->queueSize(ItemKind::SyslogMessage), static_cast<std::size_t>(50 - i))
        << "after item " << i;
  }
}

TEST_F(QueueManagerTest, AQueueIsFullFromItsBoundUntilItHasDrainedBelowItsResumeMark) {
  {
    auto manager = makeManager();
    EXPECT_EQ(manager->capacity(ItemKind::SyslogMessage).maxItems, 100'000u);
    EXPECT_EQ(manager->capacity(ItemKind::SyslogMessage).resumeBelow, 75'000u);
    EXPECT_EQ(manager->capacity(ItemKind::ArpUpdate).maxItems, 20'000u);
    EXPECT_EQ(manager->capacity(ItemKind::ArpUpdate).resumeBelow, 20'000u);
    EXPECT_EQ(manager->capacity(ItemKind::SnmpTrap).maxItems, 0u) << "traps have no bound";
  }
  struct Case {
    const char* name;
    QueueManager::Capacity capacity;
    std::vector<bool> isFullWhileFilling;   // after each of four appends
    std::vector<bool> isFullWhileDraining;  // after each of the four is taken and completed
  };
  const std::vector<Case> cases = {
      {"room again below a lower mark",
       {4, 2},
       {false, false, false, true},
       {true, true, false, false}},
      {"room again below the bound",
       {4, 4},
       {false, false, false, true},
       {false, false, false, false}},
      {"a resume mark above the bound counts as the bound",
       {4, 9},
       {false, false, false, true},
       {false, false, false, false}},
      {"no bound", {0, 0}, {false, false, false, false}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = makeManager();
    manager->setCapacity(ItemKind::SyslogMessage, c.capacity);
    const ReceiverId output = newUuid();
    for (int i = 0; i < 4; ++i) {
      manager->addSyslogMessage(message(std::to_string(i), {output}), false);
      EXPECT_EQ(manager->isFull(ItemKind::SyslogMessage), c.isFullWhileFilling[i]) << i;
    }
    EXPECT_FALSE(manager->isFull(ItemKind::SnmpTrap)) << "each kind has its own";
    const bool isFull = manager->isFull(ItemKind::SyslogMessage);
    if (isFull) {
      EXPECT_FALSE(manager->waitForRoom(ItemKind::SyslogMessage, std::chrono::milliseconds(1)))
          << "nothing drains it meanwhile";
    }
    auto room = std::async(std::launch::async, [&] {
      return manager->waitForRoom(ItemKind::SyslogMessage, std::chrono::minutes(1));
    });
    for (int i = 0; i < 4; ++i) {
      auto taken = manager->getNextBatch<syslog::SyslogMessage>(output, 1);
      ASSERT_EQ(taken.size(), 1u);
      taken.front()->getRecord()->markCompleted(output);
      taken.clear();
      manager->runCycle();  // erases the receiver's last item too
      EXPECT_EQ(manager->queueSize(ItemKind::SyslogMessage), static_cast<std::size_t>(3 - i));
      EXPECT_EQ(manager->isFull(ItemKind::SyslogMessage), c.isFullWhileDraining[i]) << i;
    }
    EXPECT_TRUE(room.get()) << "a waiting receiver learns of the room";
  }
}

TEST_F(QueueManagerTest, ACycleErasesCompleteItemsButNotLeasedOnes) {
  auto manager = makeManager();
  const ReceiverId a = newUuid();
  manager->addSyslogMessage(syslog::SyslogMessage(), false);  // no receivers
  manager->addSyslogMessage(message("done", {a}), false);
  manager->addSyslogMessage(message("leased", {a}), false);
  manager->addSyslogMessage(message("waiting", {a}), false);
  ASSERT_EQ(manager->queueSize(ItemKind::SyslogMessage), 4u);

  manager->getNextSyslogMessage(a)->getRecord()->markCompleted(a);
  auto leased = manager->getNextSyslogMessage(a);
  ASSERT_EQ(leased->messageText, "leased");
  leased->getRecord()->markCompleted(a);

  manager->runCycle();
  EXPECT_EQ(manager->queueSize(ItemKind::SyslogMessage), 2u)
      << "the item without receivers and the completed one are gone";
  EXPECT_EQ(leased->messageText, "leased") << "a leased item stays valid";
  leased.reset();
  manager->runCycle();
  EXPECT_EQ(manager->queueSize(ItemKind::SyslogMessage), 1u);
  EXPECT_EQ(manager->getNextSyslogMessage(a)->messageText, "waiting");
}

TEST_F(QueueManagerTest, QueuedCopiesGetTheQueueDeadlines) {
  timing::setTimeDivisor(1);
  auto manager = makeManager();
  const ReceiverId a = newUuid();
  manager->addSyslogMessage(message("new", {a}), false);
  manager->addSyslogMessage(message("read back", {a}), true);
  auto first = manager->getNextSyslogMessage(a);
  EXPECT_EQ(first->getRecord()->deadline(), first->getRecord()->created() + 300);
  first->getRecord()->markCompleted(a);
  auto second = manager->getNextSyslogMessage(a);
  EXPECT_EQ(second->getRecord()->deadline(), second->getRecord()->created() + 600);
}

TEST_F(QueueManagerTest, OverdueItemsGoToTheBufferAtMost250PerPass) {
  auto manager = makeManager();
  const ReceiverId buffered = newUuid();
  const ReceiverId unbuffered = newUuid();
  manager->buffer().enterReceiver(buffered, 0);
  for (int i = 0; i < 600; ++i) {
    manager->addSyslogMessage(message("m" + std::to_string(i), {buffered, unbuffered}), false);
  }
  manager->setFlushAll();
  manager->runCycle();
  EXPECT_EQ(manager->queueSize(ItemKind::SyslogMessage), 350u);
  manager->runCycle();
  EXPECT_EQ(manager->queueSize(ItemKind::SyslogMessage), 100u);
  manager->runCycle();
  EXPECT_EQ(manager->queueSize(ItemKind::SyslogMessage), 0u);

  manager->shutdown();
  const std::string file = contentOf(buffered);
  EXPECT_EQ(countOf(file, "<message>"), 600u);
  EXPECT_EQ(countOf(file, uuidToQString(buffered).toStdString()), 600u);
  EXPECT_EQ(countOf(file, uuidToQString(unbuffered).toStdString()), 0u)
      << "each file holds its own receiver's records only";
  EXPECT_TRUE(filesOf(unbuffered).empty());
}

// At the most detailed level a pass over a large queue still writes a few lines, not one an item.
TEST_F(QueueManagerTest, APassWritesItsCountsNotALineAnItem) {
  auto log = std::make_unique<logging::LoggingFile>();
  log->setFileOutput(true);
  log->setMaximumLevel(5);
  log->setLogFile("%SYSTEMROOT%\\SYSTEM32\\corvane\\logs\\queue");
  const std::string file = log->currentFile();
  auto manager = makeManager();
  manager->setFileLogger(log.get());
  const ReceiverId buffered = newUuid();
  manager->buffer().enterReceiver(buffered, 0);
  constexpr int kItems = 3000;
  for (int i = 0; i < kItems; ++i) {
    manager->addSyslogMessage(message("m" + std::to_string(i), {buffered}), false);
  }
  // A third is stored, a third is in a worker's hands, the rest are overdue for the buffer.
  std::vector<std::shared_ptr<syslog::SyslogMessage>> held;
  for (int i = 0; i < 2 * kItems / 3; ++i) {
    auto item = manager->getNextSyslogMessage(buffered);
    if (i % 2 == 0) {
      item->getRecord()->markCompleted(buffered);
    } else {
      held.push_back(std::move(item));
    }
  }
  manager->setFlushAll();
  manager->runCycle();
  held.clear();
  manager->shutdown();
  manager.reset();
  log.reset();  // writes what it holds
  const std::string text = readFile(file);
  EXPECT_LT(countOf(text, "[QueueManager]"), 20u) << text.substr(0, 3000);
  EXPECT_NE(text.find("1000 SYSLOG items in use by a worker"), std::string::npos) << text;
  EXPECT_NE(text.find("250 SYSLOG items appended"), std::string::npos) << text;
}

TEST_F(QueueManagerTest, ALargeQueueIsReportedOncePerEpisode) {
  auto manager = makeManager();
  const ReceiverId slow = newUuid();
  auto fill = [&] {
    for (int i = 0; i < 50001; ++i) manager->addSyslogMessage(message("x", {slow}), false);
  };
  fill();
  manager->runCycle();
  manager->runCycle();
  auto events = testsupport::readEvents({160});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"Syslog", "50001"}));
  EXPECT_EQ(events[0].eventType, platform::eventlog::event_type::kError);
  EXPECT_EQ(events[0].source, "Corvane Network Services");

  while (auto item = manager->getNextSyslogMessage(slow)) item->getRecord()->markCompleted(slow);
  manager->runCycle();
  ASSERT_EQ(manager->queueSize(ItemKind::SyslogMessage), 0u);
  fill();
  manager->runCycle();
  EXPECT_EQ(testsupport::readEvents({160}).size(), 2u) << "a new episode";
}

TEST_F(QueueManagerTest, ItemsQueuedAtShutdownComeBackAfterARestart) {
  const ReceiverId before = newUuid();
  {
    auto manager = makeManager();
    manager->buffer().enterReceiver(before, 0);
    for (int i = 0; i < 20; ++i) {
      manager->addSyslogMessage(message("kept " + std::to_string(i), {before}), false);
    }
    snmp::SnmpTrap trap;
    trap.id = "coldStart";
    trap.setReceivers({before});
    manager->addSnmpTrap(trap, false);
  }
  ASSERT_EQ(filesOf(before).size(), 1u);
  const fs::path written = fileOf(before);
  auto lint = testsupport::runProgram({"/usr/bin/xmllint", "--noout", written.string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;

  auto manager = makeManager();
  const ReceiverId output = newUuid();
  manager->buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
  std::vector<std::string> texts;
  // A look of one record first, the rest once it was stored.
  ASSERT_TRUE(testsupport::waitFor([&] {
    manager->buffer().readBackupFiles();
    while (auto item = manager->getNextSyslogMessage(output)) {
      texts.push_back(item->messageText);
      item->getRecord()->markCompleted(output);
    }
    manager->runCycle();
    return texts.size() >= 20;
  }));
  ASSERT_EQ(texts.size(), 20u);
  EXPECT_EQ(texts.front(), "kept 0");
  EXPECT_EQ(texts.back(), "kept 19");
  manager->runCycle();  // erases what is complete
  // Once the messages are stored, their file keeps only the trap, which waits for an SNMP output.
  auto inFiles = [&](const std::string& tag) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path().extension() == ".xml") count += countOf(readFile(entry.path()), tag);
    }
    return count;
  };
  ASSERT_TRUE(testsupport::waitFor([&] { return inFiles("<message>") == 0; }));
  EXPECT_EQ(inFiles("<trap>"), 1u);
  // In a new file, whose name carries its new salt: the first one, named with its own, is gone.
  ASSERT_EQ(filesOf(before).size(), 1u);
  EXPECT_NE(fileOf(before), written);
  EXPECT_FALSE(fs::exists(written));
  EXPECT_NE(fileOf(before).filename().string().find("-k"), std::string::npos) << fileOf(before);

  const ReceiverId snmpOutput = newUuid();
  manager->buffer().enterEventLogOutput(ItemKind::SnmpTrap, snmpOutput);
  // The file is free to be read again once the monitor has settled it.
  std::shared_ptr<snmp::SnmpTrap> trap;
  ASSERT_TRUE(testsupport::waitFor([&] {
    manager->buffer().readBackupFiles();
    trap = manager->getNextSnmpTrap(snmpOutput);
    return trap != nullptr;
  }));
  EXPECT_EQ(trap->id, "coldStart");
  trap->getRecord()->markCompleted(snmpOutput);
  trap.reset();
  manager->runCycle();
  EXPECT_TRUE(testsupport::waitFor([&] { return inFiles("<trap>") == 0; }));
}

// Records read back are on disk until each is stored: a process that ends before (a kill, here
// a manager that goes with the items still queued) leaves them for the next start, and once
// every one is completed the file goes.
TEST_F(QueueManagerTest, RecordsReadBackStayOnDiskUntilEachIsStored) {
  const ReceiverId before = newUuid();
  {
    auto manager = makeManager();
    manager->buffer().enterReceiver(before, 0);
    for (int i = 0; i < 20; ++i) {
      manager->addSyslogMessage(message("kept " + std::to_string(i), {before}), false);
    }
  }
  auto onDisk = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path().extension() == ".xml") count += countOf(readFile(entry.path()), "kept ");
    }
    return count;
  };
  ASSERT_EQ(onDisk(), 20u);
  const ReceiverId output = newUuid();
  for (const bool isStored : {false, true}) {
    SCOPED_TRACE(isStored ? "stored" : "gone before it was stored");
    auto manager = makeManager();
    manager->buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
    manager->buffer().readBackupFiles();
    ASSERT_EQ(manager->queueSize(ItemKind::SyslogMessage), QueueManager::kReadBackLook);
    EXPECT_EQ(onDisk(), 20u) << "handed on, not stored";
    if (!isStored) {
      manager->buffer().setShuttingDown();
      continue;  // the items go with the manager, the file stays
    }
    std::size_t taken = 0;
    ASSERT_TRUE(testsupport::waitFor([&] {
      while (auto item = manager->getNextSyslogMessage(output)) {
        item->getRecord()->markCompleted(output);
        ++taken;
      }
      manager->runCycle();  // erases what is complete
      if (taken < 20) manager->buffer().readBackupFiles();
      return taken >= 20;
    }));
    EXPECT_EQ(taken, 20u);
    EXPECT_EQ(manager->queueSize(ItemKind::SyslogMessage), 0u);
    ASSERT_TRUE(testsupport::waitFor([&] { return onDisk() == 0; })) << onDisk();
  }
}

// A file settles as soon as its last record is stored, without waiting for the manager's pass
// that erases the last item a receiver took: until it settles, a kill reads back a record that
// is in the log already.
TEST_F(QueueManagerTest, AFileSettlesAsSoonAsItsLastRecordIsStored) {
  const ReceiverId before = newUuid();
  {
    auto manager = makeManager();
    manager->buffer().enterReceiver(before, 0);
    for (int i = 0; i < 3; ++i) {
      manager->addSyslogMessage(message("kept " + std::to_string(i), {before}), false);
    }
  }
  // The file and its progress note.
  const fs::path file = fileOf(before);
  const fs::path note = file.string() + ".progress";
  auto filesOfReceiver = [&] {
    return static_cast<std::size_t>(fs::exists(file)) + static_cast<std::size_t>(fs::exists(note));
  };
  ASSERT_TRUE(fs::exists(file));
  {
    auto manager = makeManager();
    const ReceiverId output = newUuid();
    manager->buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
    std::size_t taken = 0;
    // No cycle of the manager runs: stored records are let go by their receiver only.
    EXPECT_TRUE(testsupport::waitFor([&] {
      manager->buffer().readBackupFiles();
      while (auto item = manager->getNextSyslogMessage(output)) {
        item->getRecord()->markCompleted(output);
        ++taken;
      }
      return filesOfReceiver() == 0;
    })) << taken
        << " taken, the file or its note is still there";
    EXPECT_EQ(taken, 3u);
    // The last item is still queued for the receiver's position; the file went before it.
    manager->buffer().setShuttingDown();
  }
  // What the next start finds: nothing to read back again.
  auto manager = makeManager();
  const ReceiverId output = newUuid();
  manager->buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
  manager->buffer().readBackupFiles();
  EXPECT_EQ(manager->queueSize(ItemKind::SyslogMessage), 0u);
  EXPECT_EQ(filesOfReceiver(), 0u);
}

// A receiver that takes only what was read back (its log's last room is kept for it) passes
// over the items that never were in a file, and takes them at its next look all the same.
TEST_F(QueueManagerTest, ALookAtWhatWasReadBackLeavesTheOtherItemsForTheNext) {
  const ReceiverId before = newUuid();
  {
    auto manager = makeManager();
    manager->buffer().enterReceiver(before, 0);
    manager->addSyslogMessage(message("kept", {before}), false);
  }
  auto manager = makeManager();
  const ReceiverId output = newUuid();
  manager->buffer().enterEventLogOutput(ItemKind::SyslogMessage, output);
  for (int i = 0; i < 5; ++i) {
    manager->addSyslogMessage(message("new " + std::to_string(i), {output}), false);
  }
  manager->buffer().readBackupFiles();
  ASSERT_EQ(manager->queueSize(ItemKind::SyslogMessage), 6u);
  const auto textsOf = [&](bool isReadBackOnly) {
    std::vector<std::string> texts;
    for (const auto& item :
         manager->getNextBatch<syslog::SyslogMessage>(output, 100, isReadBackOnly)) {
      texts.push_back(item->messageText);
      item->getRecord()->markCompleted(output);
    }
    return texts;
  };
  EXPECT_EQ(textsOf(true), std::vector<std::string>{"kept"});
  EXPECT_EQ(textsOf(true), std::vector<std::string>{});
  EXPECT_EQ(textsOf(false),
            (std::vector<std::string>{"new 0", "new 1", "new 2", "new 3", "new 4"}));
}

TEST_F(QueueManagerTest, SubscribersAreWokenInEveryCycleWhileItemsWait) {
  timing::setTimeDivisor(100);
  auto manager = makeManager(true);
  std::atomic<int> wakes{0};
  const auto id = newUuid();
  manager->addSignalSubscriber(id, [&] { ++wakes; });
  manager->addSyslogMessage(message("x", {newUuid()}), false);
  ASSERT_TRUE(testsupport::waitFor([&] { return wakes >= 3; }));
  manager->removeSignalSubscriber(id);
  const int after = wakes;
  // Nothing calls a removed subscriber; another cycle proves it.
  std::atomic<int> other{0};
  manager->addSignalSubscriber(newUuid(), [&] { ++other; });
  ASSERT_TRUE(testsupport::waitFor([&] { return other >= 2; }));
  EXPECT_EQ(wakes, after);
}

// A worker whose listener did not end in time may still hold items at the shutdown: what it
// lets go within the lease wait goes in the final pass, and what it still holds then is counted,
// never passed over. Nothing is leased or spilled once the shutdown has begun.
TEST_F(QueueManagerTest, TheShutdownCountsWhatAWorkerStillHolds) {
  timing::setTimeDivisor(4);  // a lease wait of half a second
  for (const bool isLetGo : {true, false}) {
    SCOPED_TRACE(isLetGo ? "let go during the wait" : "held past the wait");
    auto manager = makeManager();
    const ReceiverId output = newUuid();
    manager->buffer().enterReceiver(output, 0);
    for (int i = 0; i < 30; ++i) {
      manager->addSyslogMessage(message("m" + std::to_string(i), {output}), false);
    }
    auto held = manager->getNextBatch<syslog::SyslogMessage>(output, 10);
    ASSERT_EQ(held.size(), 10u);
    auto worker = std::async(std::launch::async, [&] {
      if (isLetGo) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held.clear();
      }
    });
    const QueueManager::ShutdownOutcome outcome = manager->shutdown();
    worker.get();
    EXPECT_EQ(outcome.lost, 0u);
    EXPECT_EQ(outcome.inHand, isLetGo ? 0u : 10u);
    EXPECT_EQ(outcome.buffered, isLetGo ? 30u : 20u);
    EXPECT_EQ(outcome.recordsLeft, outcome.buffered);
    EXPECT_TRUE(manager->getNextBatch<syslog::SyslogMessage>(output, 10).empty());
    EXPECT_EQ(manager->spill<syslog::SyslogMessage>(output), 0u);
    held.clear();
    manager.reset();
    fs::remove_all(folder());
    fs::create_directories(folder());
  }
}

// A spill that is under way when the shutdown begins stops there: every item is then in a
// buffer file or counted, and no record goes to a writer that nothing finishes.
TEST_F(QueueManagerTest, ASpillUnderWayAtTheShutdownLeavesTheRestToTheFinalPass) {
  constexpr std::size_t kItems = 20000;
  auto manager = makeManager();
  const ReceiverId output = newUuid();
  manager->buffer().enterReceiver(output, 0);
  for (std::size_t i = 0; i < kItems; ++i) {
    manager->addSyslogMessage(message("m" + std::to_string(i), {output}), false);
  }
  auto spill =
      std::async(std::launch::async, [&] { return manager->spill<syslog::SyslogMessage>(output); });
  ASSERT_TRUE(testsupport::waitFor([&] { return !filesOf(output).empty(); }));
  const QueueManager::ShutdownOutcome outcome = manager->shutdown();
  const std::size_t spilled = spill.get();
  EXPECT_LT(spilled, kItems) << "the spill went on past the shutdown's start";
  EXPECT_EQ(outcome.inHand, 0u);
  EXPECT_EQ(outcome.lost, 0u);
  EXPECT_EQ(outcome.buffered + spilled, kItems);
  EXPECT_EQ(outcome.recordsLeft, kItems);
  EXPECT_EQ(countOf(contentOf(output), "<message>"), kItems);
}

}  // namespace
}  // namespace brellix::corvane
