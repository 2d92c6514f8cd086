#include <gtest/gtest.h>

#include <QByteArray>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/syslog_logic.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"
#include "servicecore/thread_event_log.h"
#include "servicecore/xml_log_file_parser.h"
#include "testsupport/buffer_files.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using namespace std::string_literals;
using Message = brellix::syslog::SyslogMessage;
using Worker = ThreadEventLog<Message>;

// Texts that must reach the event log unchanged, also after a stay in a buffer file.
const std::vector<std::string> kTexts = {
    "plain",
    "a<b & \"c\" 'd' >e",
    "literal &amp; stays",
    "</community><message>x</message>",
    "tab\there and\r\nlines",
    "bell\x07 and escape\x1b"s,
    "caf\xc3\xa9",
};

// A test-only producer: what a listener hands the queue.
Message makeMessage(int i, const ReceiverId& output) {
  Message message;
  message.timestamp = 1700000000 + i;
  message.senderIP = "192.0.2.1";
  message.senderHostname = "sender" + std::to_string(i % 7);
  message.facilityName = "local4";
  message.severityNumber = 6;
  message.severityName = "info";
  message.messageText =
      "#" + std::to_string(i) + " " + kTexts[static_cast<std::size_t>(i) % kTexts.size()];
  message.setReceivers({output});
  return message;
}

std::vector<fs::path> backupFiles() {
  std::vector<fs::path> files;
  if (!fs::exists(paths::productTempFolder())) return files;
  for (const auto& entry : fs::directory_iterator(paths::productTempFolder())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("cv_networkservices_backup_", 0) == 0 && name.ends_with(".xml")) {
      files.push_back(entry.path());
    }
  }
  return files;
}

// The message texts of every event 500 written so far.
std::multiset<std::string> writtenTexts() {
  std::multiset<std::string> texts;
  for (const auto& record : testsupport::readEvents({500})) {
    if (record.strings.size() == 4) texts.insert(record.strings[3]);
  }
  return texts;
}

// How many texts were written and the numbers ("#12") of those expected that were not, for a
// failure's message.
std::string writtenAndMissing(const std::multiset<std::string>& expected,
                              const std::multiset<std::string>& written) {
  std::vector<std::string> missing;
  std::set_difference(expected.begin(), expected.end(), written.begin(), written.end(),
                      std::back_inserter(missing));
  std::string text = std::to_string(written.size()) + " of " + std::to_string(expected.size()) +
                     " written; missing:";
  for (const std::string& one : missing) text += " " + one.substr(0, one.find(' '));
  return text;
}

// Waits until every text of `expected` has been written (or as many, a repeat included), with a
// deadline long enough for a busy machine; says how far it got when it was not.
::testing::AssertionResult waitUntilWritten(const std::multiset<std::string>& expected) {
  std::multiset<std::string> written;
  if (testsupport::waitFor(
          [&] {
            written = writtenTexts();
            return written.size() >= expected.size();
          },
          std::chrono::minutes(5))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << writtenAndMissing(expected, written);
}

// Queues `count` numbered messages for `output` and adds their texts to `texts`; `afterEach`,
// when given, runs after each one with its number.
void queueMessages(QueueManager& manager, const ReceiverId& output, int count,
                   std::multiset<std::string>& texts,
                   const std::function<void(int)>& afterEach = {}) {
  for (int i = 0; i < count; ++i) {
    const Message message = makeMessage(i, output);
    texts.insert(message.messageText);
    manager.addSyslogMessage(message, false);
    if (afterEach) afterEach(i);
  }
}

// Queues the messages numbered `first` to `first + count - 1` for `output` in one append, as a
// listener hands over what one read brought, and adds their texts to `texts` in order.
void queueRun(QueueManager& manager, const ReceiverId& output, int first, int count,
              std::vector<std::string>& texts) {
  std::vector<std::shared_ptr<Message>> items;
  for (int i = first; i < first + count; ++i) {
    items.push_back(std::make_shared<Message>(makeMessage(i, output)));
    texts.push_back(items.back()->messageText);
  }
  manager.addBatch(items, false);
}

class EventLogPathTest : public ::testing::Test {
 protected:
  EventLogPathTest() { paths::resetCorvaneRoot(); }
  ~EventLogPathTest() override {
    timing::setTimeDivisor(0);
    paths::resetCorvaneRoot();
  }

  std::shared_ptr<QueueManager> startManager() {
    auto manager = std::make_shared<QueueManager>();
    manager->buffer().setBackupFolder(QString::fromStdString(paths::productTempFolder().string()));
    manager->buffer().setBaseName("cv_networkservices_backup");
    EXPECT_TRUE(manager->buffer().verifyBackupDirectory());
    return manager;
  }

  std::unique_ptr<Worker> startWorker(const std::shared_ptr<QueueManager>& manager,
                                      const ReceiverId& output, Worker::Process process = {},
                                      Worker::BatchHooks batch = {}) {
    auto worker = makeWorker(manager, output, std::move(process), std::move(batch));
    worker->start();
    return worker;
  }

  // A worker not started yet.
  std::unique_ptr<Worker> makeWorker(const std::shared_ptr<QueueManager>& manager,
                                     const ReceiverId& output, Worker::Process process = {},
                                     Worker::BatchHooks batch = {}) {
    configuration::syslog::EventLogSettings settings;
    settings.enabled = true;
    settings.receiverId = output;
    settings.filter.mode = 2;
    logic_.setEventLogSettings(settings);
    if (!process) process = [this](const Message& m) { return logic_.processEventLog(m); };
    return std::make_unique<Worker>(manager, output, std::move(process), nullptr, "worker",
                                    std::move(batch));
  }

  // The listener's batches: one transaction per batch through the logic's writer.
  Worker::BatchHooks batchHooks() { return Worker::batchesOf(logic_.eventLog()); }

  testsupport::TempRoot root_;
  syslog::CorvaneSyslogLogic logic_;
};

TEST_F(EventLogPathTest, TenThousandItemsAllBecomeRecords) {
  // Full-length deadlines: shortened ones send what waits on a busy machine the long way, through
  // the buffer files and their rests.
  timing::setTimeDivisor(1);
  auto manager = startManager();
  const ReceiverId output = newUuid();
  auto worker = startWorker(manager, output);
  constexpr int kCount = 10000;
  std::multiset<std::string> expected;
  queueMessages(*manager, output, kCount, expected);
  ASSERT_TRUE(testsupport::waitFor([] { return testsupport::readEvents({500}).size() >= kCount; },
                                   std::chrono::minutes(5)));
  ASSERT_TRUE(testsupport::waitFor([&] { return manager->isEmpty(); }));
  EXPECT_EQ(writtenTexts(), expected) << "every item once, texts unchanged";
  const auto records = testsupport::readEvents({500});
  EXPECT_EQ(records[1].strings,
            (std::vector<std::string>{"sender1", "local4", "info", "#1 " + kTexts[1]}));
  EXPECT_EQ(records[1].category, 1);
  EXPECT_TRUE(backupFiles().empty());
}

TEST_F(EventLogPathTest, BatchesKeepQueueOrderAndAStopInBetweenLosesOrRepeatsNothing) {
  timing::setTimeDivisor(100);
  auto manager = startManager();
  const ReceiverId output = newUuid();
  auto worker = startWorker(manager, output, {}, batchHooks());
  constexpr int kCount = 10000;
  std::multiset<std::string> expected;
  queueMessages(*manager, output, kCount, expected, [&](int i) {
    if (i == kCount / 2) {
      // Stopped while batches are collected and written; another worker takes over.
      worker.reset();
      worker = startWorker(manager, output, {}, batchHooks());
    }
  });
  ASSERT_TRUE(testsupport::waitFor([] { return testsupport::readEvents({500}).size() >= kCount; },
                                   std::chrono::minutes(5)));
  ASSERT_TRUE(testsupport::waitFor([&] { return manager->isEmpty(); }));
  EXPECT_EQ(writtenTexts(), expected) << "every item once";
  int previous = -1;
  int outOfOrder = 0;
  for (const auto& record : testsupport::readEvents({500})) {
    ASSERT_EQ(record.strings.size(), 4u);
    const int number = std::stoi(record.strings[3].substr(1));  // "#<i> ..."
    if (number <= previous) ++outOfOrder;
    previous = number;
  }
  EXPECT_EQ(outOfOrder, 0) << "records follow the queue's order";
}

// Message texts stored behind batch hooks, in the order the writes run: a batch's texts when its
// write runs, an item written on its own at once.
class TextStore {
 public:
  // `seal` gets the texts of each sealed batch and returns its write (writeOf: the plain one).
  Worker::BatchHooks hooks(std::function<Worker::BatchWrite(std::vector<std::string>)> seal) {
    return {[this] { return isCollecting_ = true; },
            [this, seal = std::move(seal)] {
              isCollecting_ = false;
              return seal(std::exchange(collected_, {}));
            },
            [this] {
              isCollecting_ = false;
              collected_.clear();
            }};
  }
  // `beforeCollecting`, when given, runs before an item goes into a batch, with whether it is the
  // batch's first.
  Worker::Process process(std::function<void(bool)> beforeCollecting = {}) {
    return [this, beforeCollecting = std::move(beforeCollecting)](const Message& message) {
      if (!isCollecting_) {
        add({message.messageText});
        return true;
      }
      if (beforeCollecting) beforeCollecting(collected_.empty());
      collected_.push_back(message.messageText);
      return true;
    };
  }
  Worker::BatchWrite writeOf(std::vector<std::string> texts) {
    return [this, texts = std::move(texts)] {
      add(texts);
      return true;
    };
  }
  std::vector<std::string> stored() {
    std::scoped_lock lock(mutex_);
    return stored_;
  }

 private:
  void add(const std::vector<std::string>& texts) {
    std::scoped_lock lock(mutex_);
    stored_.insert(stored_.end(), texts.begin(), texts.end());
  }

  std::mutex mutex_;
  std::vector<std::string> stored_;  // guarded by mutex_
  // The worker thread's: the batch being collected.
  bool isCollecting_ = false;
  std::vector<std::string> collected_;
};

// The writer takes two more batches while a write is in flight; when that write does not
// commit, the two are left unwritten and the items of all three are written one by one, in
// queue order, each once.
TEST_F(EventLogPathTest, AWriteThatDoesNotCommitHasTheBatchesAfterItWrittenAgainInOrder) {
  timing::setTimeDivisor(100);
  auto manager = startManager();
  const ReceiverId output = newUuid();
  constexpr int kPerBatch = 50;
  std::vector<std::string> queued;
  auto queue = [&](int batch) { queueRun(*manager, output, batch * kPerBatch, kPerBatch, queued); };

  std::mutex mutex;
  std::condition_variable released;
  bool isReleased = false;  // guarded by mutex
  std::atomic<int> sealed{0};
  TextStore store;
  auto hooks = store.hooks([&](std::vector<std::string> texts) -> Worker::BatchWrite {
    if (sealed++ > 0) return store.writeOf(std::move(texts));
    return [&] {
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return isReleased; });
      return false;
    };
  });
  // The next batch arrives while this one is collected.
  auto worker = startWorker(manager, output, store.process([&](bool isFirstOfBatch) {
    if (isFirstOfBatch && sealed < 2) queue(sealed + 1);
  }),
                            hooks);
  queue(0);
  const bool isThirdSealed = testsupport::waitFor([&] { return sealed >= 3; });
  {
    std::scoped_lock lock(mutex);
    isReleased = true;
  }
  released.notify_all();
  EXPECT_TRUE(isThirdSealed) << "two batches handed over behind the one in flight";
  ASSERT_TRUE(testsupport::waitFor([&] { return manager->isEmpty(); }));
  worker.reset();
  EXPECT_EQ(store.stored(), queued);
}

// A write that stores its batch in part (a relay takes one record at a time, up to its first
// refusal): the records it stored are done, and only the others are written again, in order.
TEST_F(EventLogPathTest, ABatchStoredInPartHasOnlyTheRestWrittenAgain) {
  timing::setTimeDivisor(100);
  auto manager = startManager();
  const ReceiverId output = newUuid();
  constexpr int kCount = 40;
  constexpr std::size_t kStored = 15;
  std::vector<std::string> queued;
  std::atomic<int> sealed{0};
  TextStore store;
  auto hooks = store.hooks([&](std::vector<std::string> texts) -> Worker::BatchWrite {
    if (sealed++ > 0) return store.writeOf(std::move(texts));
    texts.resize(std::min(texts.size(), kStored));
    const std::size_t stored = texts.size();
    return [write = store.writeOf(std::move(texts)), stored] {
      (void)write();
      return Worker::Written(false, stored);
    };
  });
  auto worker = startWorker(manager, output, store.process(), hooks);
  queueRun(*manager, output, 0, kCount, queued);
  ASSERT_TRUE(testsupport::waitFor([&] { return manager->isEmpty(); }));
  worker.reset();
  EXPECT_EQ(store.stored(), queued) << "each once, in order";
}

// A steady trickle far below the store's speed is written in batches at least an interval apart,
// not one commit per item or two, and every item once and in order. Fewer items than a full batch
// in all: a full batch goes at once, and a worker that a busy machine held back could find one.
TEST_F(EventLogPathTest, ATrickleIsHandedOverAtMostOncePerInterval) {
  timing::setTimeDivisor(100);
  auto manager = startManager();
  const ReceiverId output = newUuid();
  TextStore store;
  std::vector<std::chrono::steady_clock::time_point> seals;  // the worker thread's
  auto worker = startWorker(manager, output, store.process(),
                            store.hooks([&](std::vector<std::string> texts) {
                              seals.push_back(std::chrono::steady_clock::now());
                              return store.writeOf(std::move(texts));
                            }));
  // Groups of a few.
  constexpr int kGroups = 200;
  constexpr int kPerGroup = 5;
  static_assert(kGroups * kPerGroup < static_cast<int>(Worker::kMaxBatch));
  std::vector<std::string> queued;
  for (int group = 0; group < kGroups; ++group) {
    queueRun(*manager, output, group * kPerGroup, kPerGroup, queued);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return manager->isEmpty(); }));
  worker.reset();
  EXPECT_EQ(store.stored(), queued);
  ASSERT_FALSE(seals.empty());
  for (std::size_t i = 1; i < seals.size(); ++i) {
    EXPECT_GE(seals[i] - seals[i - 1], Worker::kHandOverInterval) << "hand-over " << i;
  }
}

TEST_F(EventLogPathTest, OverdueItemsWaitInTheBufferFileAndComeBackOnce) {
  timing::setTimeDivisor(300);  // 1-second deadlines
  auto manager = startManager();
  const ReceiverId output = newUuid();
  // The output exists but takes nothing yet: its items can only wait for it.
  manager->buffer().enterReceiver(output, 0);
  constexpr int kCount = 300;
  std::multiset<std::string> expected;
  queueMessages(*manager, output, kCount, expected);
  const auto filesOfOutput = [&] {
    return testsupport::bufferFilesOf(paths::productTempFolder(),
                                      uuidToQString(output).toStdString());
  };
  ASSERT_TRUE(testsupport::waitFor([&] {
    const auto files = filesOfOutput();
    return files.size() == 1 &&
           testsupport::countOf(readFile(files.front()), "<message>") == kCount &&
           manager->isEmpty();
  }));
  const fs::path file = filesOfOutput().front();
  auto lint = testsupport::runProgram({"/usr/bin/xmllint", "--noout", file.string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;

  // Each item once, byte for byte, and no record that was not queued.
  struct Collect : DataSubscriber {
    void onRecord(buffer_record::FieldMap fields) override {
      texts.insert(Message::fromXmlRecord(fields, 600).messageText);
    }
    void onRecordQt(QtFieldMap) override {}
    std::multiset<std::string> texts;
  } collect;
  logging::XmlLogFileParser parser;
  parser.setQtMapForm(false);
  parser.subscribe("<networkservices><syslog><message>", &collect);
  ASSERT_TRUE(parser.parse(QByteArray::fromStdString(readFile(file))));
  EXPECT_EQ(collect.texts, expected);
  EXPECT_TRUE(testsupport::readEvents({500}).empty());

  auto worker = startWorker(manager, output);
  ASSERT_TRUE(waitUntilWritten(expected));
  ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }));
  EXPECT_EQ(writtenTexts(), expected);
}

TEST_F(EventLogPathTest, AStalledWorkerLosesAndRepeatsNothing) {
  timing::setTimeDivisor(300);
  auto manager = startManager();
  const ReceiverId output = newUuid();
  std::mutex mutex;
  std::condition_variable changed;
  bool isStalled = true;
  auto worker = startWorker(manager, output, [&](const Message& message) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !isStalled; });
    lock.unlock();
    return logic_.processEventLog(message);
  });
  constexpr int kCount = 200;
  std::multiset<std::string> expected;
  queueMessages(*manager, output, kCount, expected);
  // While the worker hangs on its first item the others pass their deadline.
  ASSERT_TRUE(testsupport::waitFor([&] { return !backupFiles().empty(); }));
  {
    std::scoped_lock lock(mutex);
    isStalled = false;
  }
  changed.notify_all();
  ASSERT_TRUE(waitUntilWritten(expected));
  ASSERT_TRUE(testsupport::waitFor([&] { return manager->isEmpty() && backupFiles().empty(); }));
  EXPECT_EQ(writtenTexts(), expected);
}

TEST_F(EventLogPathTest, ABatchWithARecordThatCannotBeWrittenWritesAllTheOthers) {
  // Full-length deadlines: the bad one must still wait in the queue at the end. A shortened
  // deadline lets a busy machine hand it to a buffer writer that has not written it yet.
  timing::setTimeDivisor(1);
  auto manager = startManager();
  const ReceiverId output = newUuid();
  // Queued before the worker starts, so its first batch holds them all.
  constexpr int kCount = 300;
  std::multiset<std::string> expected;
  std::vector<std::shared_ptr<Message>> items;
  std::string poison;
  for (int i = 0; i < kCount; ++i) {
    items.push_back(std::make_shared<Message>(makeMessage(i, output)));
    if (i == 10) {
      poison = items.back()->messageText;
    } else {
      expected.insert(items.back()->messageText);
    }
  }
  manager->addBatch(items, false);
  std::atomic<int> poisonTries{0};
  auto worker = startWorker(
      manager, output,
      [&](const Message& message) {
        if (message.messageText == poison) {
          ++poisonTries;
          return false;
        }
        return logic_.processEventLog(message);
      },
      batchHooks());
  ASSERT_TRUE(testsupport::waitFor([&] { return writtenTexts().size() >= expected.size(); }));
  ASSERT_TRUE(testsupport::waitFor([&] { return poisonTries >= 2; }))
      << "tried in the batch and again on its own";
  worker.reset();
  EXPECT_EQ(writtenTexts(), expected) << "all the others, each once";
  EXPECT_GE(manager->queueSize(ItemKind::SyslogMessage), 1u) << "the bad one waits";
}

TEST_F(EventLogPathTest, AnAppendWakesTheWorker) {
  auto manager = startManager();
  const ReceiverId output = newUuid();
  auto worker = startWorker(manager, output, {}, batchHooks());
  // An item nobody takes keeps the queue from ever being empty, so the manager's wake-up of an
  // empty queue plays no part: the worker looks at its own pace of once a second, or is woken.
  // Each append follows a write at once, so the worker's own look is about a second away: an
  // unwoken worker takes that long for every one. A busy machine may hold up a woken one too,
  // so the quickest of three counts.
  manager->addSyslogMessage(makeMessage(0, newUuid()), false);
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const auto sent = std::chrono::steady_clock::now();
    manager->addSyslogMessage(makeMessage(i, output), false);
    ASSERT_TRUE(
        testsupport::waitFor([&] { return writtenTexts().size() == static_cast<std::size_t>(i); }));
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent));
  }
  std::string listed;
  for (const auto wait : waits) listed += std::to_string(wait.count()) + " ms ";
  EXPECT_LT(*std::min_element(waits.begin(), waits.end()), std::chrono::milliseconds(500))
      << "none written long before the once-a-second look: " << listed;
}

// A listener's stop hands over what it still held and then has its worker write all that is
// queued; a plain stop (the output was switched off) leaves the queue to the buffer files.
TEST_F(EventLogPathTest, AFinalWriteAtAStopWritesEveryQueuedItem) {
  struct Case {
    const char* name;
    bool isFinalWrite;
    std::size_t written;
  };
  constexpr int kCount = 100;
  for (const Case& c : {Case{"final write", true, kCount}, Case{"plain stop", false, 1}}) {
    SCOPED_TRACE(c.name);
    auto manager = startManager();
    const ReceiverId output = newUuid();
    std::promise<void> entered;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<std::size_t> written{0};
    auto worker = startWorker(manager, output, [&](const Message&) {
      if (written++ == 0) {
        entered.set_value();
        opened.wait();
      }
      return true;
    });
    std::vector<std::string> texts;
    queueRun(*manager, output, 0, 1, texts);
    entered.get_future().wait();
    // Queued while the worker is busy: the stop comes before it looks again.
    queueRun(*manager, output, 1, kCount - 1, texts);
    if (c.isFinalWrite) worker->writeQueuedAtStop();
    worker->requestStop();
    gate.set_value();
    EXPECT_TRUE(worker->stop());
    EXPECT_EQ(written.load(), c.written);
    EXPECT_EQ(manager->getNextBatch<Message>(output, kCount).size(), kCount - c.written)
        << "left queued";
  }
}

// At a stop every queued item is tried once, however few fail; what fails stays queued for the
// buffer files, and the stop ends in time.
TEST_F(EventLogPathTest, AFinalWriteTriesEachItemOnceAndLeavesWhatFailsQueued) {
  for (const int count : {1, 2, 5}) {
    SCOPED_TRACE(count);
    auto manager = startManager();
    const ReceiverId output = newUuid();
    std::atomic<int> tried{0};
    // Stopped before its first look: a look of its own whose writes failed would send the items
    // to the buffer file before the stop, as it should.
    auto worker = makeWorker(manager, output, [&](const Message&) {
      ++tried;
      return false;
    });
    std::vector<std::string> texts;
    queueRun(*manager, output, 0, count, texts);
    worker->writeQueuedAtStop();
    worker->requestStop();
    worker->start();
    EXPECT_TRUE(worker->stop()) << "the final write ends";
    EXPECT_EQ(tried.load(), count) << "each tried once";
    EXPECT_EQ(manager->queueSize(ItemKind::SyslogMessage), static_cast<std::size_t>(count))
        << "left queued";
  }
}

// A store that takes no writes for a moment (a reader's lock) is waited for at a stop: no item
// counts as failed for it, and the order holds.
TEST_F(EventLogPathTest, AFinalWriteWaitsBrieflyForABusyStoreAndKeepsTheOrder) {
  constexpr int kCount = 20;
  auto manager = startManager();
  const ReceiverId output = newUuid();
  std::promise<void> entered;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::mutex mutex;
  std::vector<std::string> stored;  // guarded by mutex
  std::atomic<int> busyLeft{4};
  std::atomic<bool> isBusy{false};
  Worker::BatchHooks hooks;
  hooks.isBusy = [&] { return isBusy.load(); };
  auto worker = startWorker(
      manager, output,
      [&](const Message& message) {
        if (message.messageText.find("#0 ") == 0) {
          entered.set_value();
          opened.wait();
        } else if (busyLeft > 0) {
          --busyLeft;
          isBusy = true;
          return false;
        }
        isBusy = false;
        std::scoped_lock lock(mutex);
        stored.push_back(message.messageText);
        return true;
      },
      hooks);
  std::vector<std::string> texts;
  queueRun(*manager, output, 0, 1, texts);
  entered.get_future().wait();
  queueRun(*manager, output, 1, kCount - 1, texts);
  worker->writeQueuedAtStop();
  worker->requestStop();
  gate.set_value();
  EXPECT_TRUE(worker->stop());
  std::scoped_lock lock(mutex);
  EXPECT_EQ(stored, texts) << "every item, in queue order";
}

TEST_F(EventLogPathTest, ItemsQueuedAtAStopAreWrittenAfterTheNextStart) {
  timing::setTimeDivisor(100);
  std::multiset<std::string> expected;
  {
    auto manager = startManager();
    const ReceiverId output = newUuid();
    manager->buffer().enterReceiver(output, 0);
    queueMessages(*manager, output, 50, expected);
    manager->setFlushAll();
  }
  ASSERT_EQ(backupFiles().size(), 1u) << "the stop wrote them";

  auto manager = startManager();
  auto worker = startWorker(manager, newUuid());  // a new run draws a new output id
  ASSERT_TRUE(testsupport::waitFor([&] { return writtenTexts().size() >= expected.size(); }));
  ASSERT_TRUE(testsupport::waitFor([&] { return backupFiles().empty(); }));
  EXPECT_EQ(writtenTexts(), expected);
}

}  // namespace
}  // namespace brellix::corvane
