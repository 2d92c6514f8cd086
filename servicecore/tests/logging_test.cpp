#include "servicecore/logging.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include "foundation/exceptions.h"
#include "foundation/paths.h"
#include "platform/eventlog/event_source.h"
#include "platform/eventlog/event_store.h"
#include "servicecore/kept_records.h"
#include "testsupport/child_process.h"
#include "testsupport/log_holder.h"
#include "testsupport/said_lines.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::logging {
namespace {

namespace el = platform::eventlog;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::resetCorvaneRoot(); }
  void TearDown() override {
    // What a test kept (and dropped) is the process's: it must not count in the next test.
    (void)Logging::finishKept();
    paths::resetCorvaneRoot();
  }

  std::vector<el::EventRecord> records(const el::ReadFilter& filter = {}) {
    auto store =
        el::EventStore::open(root_.path() / "eventlog", el::kApplicationLog, el::Access::kReadOnly);
    if (!store && store.status().code() == platform::win32::kFileNotFound) return {};
    EXPECT_TRUE(store.isOk()) << store.status().toString();
    if (!store) return {};
    auto read = (*store)->read(filter);
    EXPECT_TRUE(read.isOk()) << read.status().toString();
    return read.isOk() ? *read : std::vector<el::EventRecord>();
  }

  // A clock the test moves by hand.
  std::shared_ptr<std::atomic<std::int64_t>> manualClock(Logging& log, std::int64_t start) {
    auto clock = std::make_shared<std::atomic<std::int64_t>>(start);
    log.setClock([clock] { return clock->load(); });
    return clock;
  }

  // A first record makes the log; then another process holds its write lock until the result
  // goes (null when it could not take it).
  std::unique_ptr<testsupport::ChildProcess> holdTheLog() {
    {
      Logging first(L"Corvane Network Services");
      EXPECT_TRUE(first.report(1, ReportType::Information, 0));
    }
    return testsupport::holdLogWriteLock(root_.path() / "eventlog" / "Application.evtlog",
                                         root_.path() / "held");
  }

  testsupport::TempRoot root_;
};

TEST_F(LoggingTest, WritesStringsCategoryTypeAndRawData) {
  Logging log(L"Corvane Network Services");
  log.addString("Syslog");
  log.addQString(
      QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                        "e"));
  log.addNumber(4294967295u);
  log.addErrorText(5);
  const std::uint8_t data[] = {0x00, 0x01, 0xfe, 0xff};
  log.setBinaryData(data, sizeof(data));
  ASSERT_TRUE(log.report(2, 160, ReportType::Error, 0));

  auto written = records();
  ASSERT_EQ(written.size(), 1u);
  const auto& r = written[0];
  EXPECT_EQ(r.source, "Corvane Network Services");
  EXPECT_EQ(r.eventId, 160u);
  EXPECT_EQ(r.category, 2);
  EXPECT_EQ(r.eventType, el::event_type::kError);
  ASSERT_EQ(r.strings.size(), 4u);
  EXPECT_EQ(r.strings[0], "Syslog");
  EXPECT_EQ(r.strings[1],
            "Gr\xc3\xbc\xc3\x9f"
            "e");
  EXPECT_EQ(r.strings[2], "4294967295");
  EXPECT_EQ(r.strings[3], errorCodeToString(5));
  EXPECT_EQ(r.data, std::vector<std::uint8_t>(data, data + sizeof(data)));

  // The report consumed the record: the next one starts empty, at position 1, without data.
  ASSERT_TRUE(log.report(100, ReportType::Information, 0));
  written = records();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].strings, std::vector<std::string>{""});
  EXPECT_TRUE(written[1].data.empty());
  EXPECT_EQ(written[1].category, 0);
}

TEST_F(LoggingTest, DefaultCategoryAndTypeTable) {
  Logging log(L"Corvane", 12);
  struct Case {
    std::uint16_t type;
    std::uint16_t expected;
  };
  const Case cases[] = {{0, el::event_type::kInformation},  {1, el::event_type::kWarning},
                        {2, el::event_type::kError},        {3, el::event_type::kAuditFailure},
                        {4, el::event_type::kAuditSuccess}, {5, el::event_type::kWarning},
                        {65535, el::event_type::kWarning}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(log.toEventType(toReportType(c.type)), c.expected);
    EXPECT_EQ(log.toEventType(static_cast<ReportType>(c.type)), c.expected)
        << "cast past the names";
    ASSERT_TRUE(log.report(11000, toReportType(c.type), 0));
    auto last = records().back();
    EXPECT_EQ(last.eventType, c.expected);
    EXPECT_EQ(last.category, 12);
  }
}

TEST_F(LoggingTest, InsertionStringPositions) {
  Logging log(L"Corvane", 12);
  struct Case {
    const char* name;
    std::function<void()> build;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"no string gives one empty string", [] {}, {""}},
      {"explicit 1 and 3 leave 2 empty",
       [&] {
         log.setString(1, "a");
         log.setString(3, std::string("c"));
       },
       {"a", "", "c"}},
      {"append after explicit 5 goes to 6",
       [&] {
         log.setWString(5, L"five");
         log.addString("six");
       },
       {"", "", "", "", "five", "six"}},
      {"explicit index replaces",
       [&] {
         log.addString("old");
         log.setString(1, "new");
       },
       {"new"}},
      {"-1 appends, out-of-range indexes are ignored",
       [&] {
         log.setString(-1, "first");
         log.setString(0, "zero");
         log.setString(33, "too far");
         log.setString(-2, "negative");
         log.setString(-1, "second");
       },
       {"first", "second"}},
      {"33 appends keep 32",
       [&] {
         for (int i = 1; i <= 33; ++i) log.addNumber(static_cast<std::uint32_t>(i));
       },
       [] {
         std::vector<std::string> v;
         for (int i = 1; i <= 32; ++i) v.push_back(std::to_string(i));
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.build();
    ASSERT_TRUE(log.report(1, ReportType::Information, 0));
    EXPECT_EQ(records().back().strings, c.expected);
  }
}

TEST_F(LoggingTest, RepeatWindowWithInjectedClock) {
  Logging log(L"Corvane Network Services");
  auto clock = manualClock(log, 1'000'000);
  auto report = [&](std::uint32_t id, std::vector<const char*> strings, std::int32_t window) {
    for (const char* s : strings) log.addString(s);
    return log.report(3, id, ReportType::Warning, window);
  };
  struct Step {
    const char* name;
    std::int64_t time;
    std::uint32_t id;
    std::vector<const char*> strings;
    std::int32_t window;
    bool isWrittenExpected;
  };
  const Step steps[] = {
      {"first record opens the window", 1'000'000, 700, {"aa", "bb"}, 10, true},
      {"same id and strings within 10 s", 1'000'005, 700, {"aa", "bb"}, 10, false},
      {"other strings", 1'000'005, 700, {"aa", "cc"}, 10, true},
      {"other id, same strings", 1'000'006, 701, {"aa", "bb"}, 10, true},
      {"without suppression always written", 1'000'007, 700, {"aa", "bb"}, 0, true},
      {"negative window is no window", 1'000'007, 700, {"aa", "bb"}, -5, true},
      {"last second of the window", 1'000'009, 700, {"aa", "bb"}, 10, false},
      {"exactly at the window's end", 1'000'010, 700, {"aa", "bb"}, 10, true},
      {"a new window started there", 1'000'019, 700, {"aa", "bb"}, 10, false},
      {"dropped repeats did not extend it", 1'000'020, 700, {"aa", "bb"}, 10, true},
  };
  std::size_t expectedCount = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock->store(step.time);
    EXPECT_TRUE(report(step.id, step.strings, step.window));
    if (step.isWrittenExpected) ++expectedCount;
    EXPECT_EQ(records().size(), expectedCount);
  }
}

TEST_F(LoggingTest, FailedWriteOpensNoWindowAndExpiredWindowsAreForgotten) {
  Logging log(L"Corvane Network Services");
  auto clock = manualClock(log, 5000);
  // A file where the store directory belongs makes every open fail, also for root.
  const auto storeDir = root_.path() / "eventlog";
  { std::ofstream(storeDir) << "not a directory"; }
  log.addString("x");
  EXPECT_FALSE(log.report(160, ReportType::Error, 60));
  EXPECT_EQ(log.repeatEntries(), 0u);

  std::filesystem::remove(storeDir);
  log.addString("x");
  EXPECT_TRUE(log.report(160, ReportType::Error, 60));
  EXPECT_EQ(records().size(), 1u) << "the failed write must not suppress the retry";

  for (std::uint32_t id = 1; id <= 50; ++id) {
    log.addNumber(id);
    ASSERT_TRUE(log.report(id, ReportType::Information, 30));
  }
  EXPECT_EQ(log.repeatEntries(), 51u);
  clock->store(5030);  // the 30-second windows end; the 60-second one is still open
  log.addString("later");
  ASSERT_TRUE(log.report(999, ReportType::Information, 0));
  EXPECT_EQ(log.repeatEntries(), 1u);
  clock->store(5060);
  ASSERT_TRUE(log.report(999, ReportType::Information, 0));
  EXPECT_EQ(log.repeatEntries(), 0u);
}

// A record a failing store did not take (its folder is a file: every open fails) is not kept,
// as its caller decides, but the process counts it among its lost records and says so at its end.
// The service manager's relay as a writer sees it when the manager ends after a record went in
// and before it answered: the records go into the log one at a time, and the write numbered
// `lostAnswerAt` over the sink's life is stored but answered with a broken connection.
class AnswerLosingRelay : public el::EventSink {
 public:
  AnswerLosingRelay(std::shared_ptr<el::EventStore> store, int lostAnswerAt)
      : store_(std::move(store)), lostAnswerAt_(lostAnswerAt) {}

  platform::Result<std::uint64_t> append(const el::NewEvent& event, bool* isRepeat) override {
    std::size_t stored = 0;
    std::vector<std::size_t> repeats;
    auto number = appendBatch(std::span(&event, 1), stored, &repeats);
    if (isRepeat != nullptr) *isRepeat = !repeats.empty();
    return number;
  }
  platform::Result<std::uint64_t> appendBatch(std::span<const el::NewEvent> events,
                                              std::size_t& stored,
                                              std::vector<std::size_t>* repeats) override {
    if (repeats != nullptr) repeats->clear();
    std::uint64_t first = 0;
    for (stored = 0; stored < events.size(); ++stored) {
      bool isRepeat = false;
      auto number = store_->append(events[stored], &isRepeat);
      if (!number) return number.status();
      if (isRepeat && repeats != nullptr) repeats->push_back(stored);
      if (++writes_ == lostAnswerAt_) {
        return platform::Status::error(platform::win32::kBrokenPipe,
                                       "the connection to the service manager failed");
      }
      if (stored == 0) first = *number;
    }
    return first;
  }
  platform::Status publishMessageTable(std::string_view source,
                                       const el::MessageTable& table) override {
    return store_->publishMessageTable(source, table);
  }
  bool canLoseAnswers() const override { return true; }

 private:
  std::shared_ptr<el::EventStore> store_;
  int lostAnswerAt_;
  int writes_ = 0;
};

// The record whose relayed answer was lost may be in the log: the writer keeps it with the
// identity it was written with, also where its caller writes again what was not written (as a
// listener's event-log worker does, which would give it another), so it is stored once.
TEST_F(LoggingTest, ARecordWhoseRelayedAnswerWasLostIsStoredOnce) {
  constexpr int kRecords = 5;
  for (const bool isBatch : {true, false}) {
    const std::string prefix = isBatch ? "batch " : "single ";
    SCOPED_TRACE(prefix);
    auto store = el::openSharedLog(root_.path() / "eventlog", el::kApplicationLog);
    ASSERT_TRUE(store) << store.status().toString();
    auto relay = std::make_shared<AnswerLosingRelay>(*store, 3);
    Logging log(L"Corvane Network Services");
    log.setKeepsUnwritten(false);
    log.setSourceOpener([relay](const std::filesystem::path&, const std::string& logName,
                                const std::string& source) {
      return el::EventSource::open(relay, logName, source);
    });
    auto reportRecord = [&](int i) {
      log.addString((prefix + std::to_string(i)).c_str());
      return log.report(160, ReportType::Information, 0);
    };
    std::vector<int> unwritten;
    if (isBatch) {
      ASSERT_TRUE(log.beginBatch());
      for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(reportRecord(i));
      auto sealed = log.sealBatch();
      std::size_t stored = 0;
      EXPECT_FALSE(log.writeBatch(sealed, &stored));
      EXPECT_EQ(stored, 3u) << "the record in doubt is kept";
      for (int i = static_cast<int>(stored); i < kRecords; ++i) unwritten.push_back(i);
    } else {
      for (int i = 0; i < kRecords; ++i) {
        if (!reportRecord(i)) unwritten.push_back(i);
      }
      EXPECT_TRUE(unwritten.empty()) << "the record in doubt is kept";
    }
    for (int i : unwritten) EXPECT_TRUE(reportRecord(i)) << i;
    EXPECT_TRUE(testsupport::waitFor([&] { return log.writeKept(); }));
    std::map<std::string, int> stored;
    for (const el::EventRecord& record : records()) ++stored[record.strings.at(0)];
    for (int i = 0; i < kRecords; ++i) {
      EXPECT_EQ(stored[prefix + std::to_string(i)], 1) << prefix << i;
    }
  }
}

TEST_F(LoggingTest, ARecordAFailingStoreDidNotTakeIsCountedAsLost) {
  testsupport::SaidLines said;
  {
    Logging log(L"Corvane Network Services");
    log.setFailureLog(said.sink());
    { std::ofstream(root_.path() / "eventlog") << "not a directory"; }
    log.addString("failed");
    EXPECT_FALSE(log.report(160, ReportType::Error, 0));
    EXPECT_EQ(log.keptRecords(), 0u);
    EXPECT_EQ(log.droppedRecords(), 1u);
  }
  EXPECT_EQ(Logging::finishKept(said.sink()), 1u);
  EXPECT_NE(said.text().find("1 event records of \"Corvane Network Services\" were not written"),
            std::string::npos)
      << said.text();
}

TEST_F(LoggingTest, LastStatusKeepsWhyTheLastRecordOrBatchWasNotWritten) {
  struct Case {
    const char* name;
    bool isBatch;
  };
  for (const Case& c : {Case{"single record", false}, Case{"batch", true}}) {
    SCOPED_TRACE(c.name);
    Logging log(L"Corvane Network Services");
    auto write = [&] {
      if (!c.isBatch) {
        log.addString("x");
        return log.report(160, ReportType::Error, 0);
      }
      EXPECT_TRUE(log.beginBatch());
      log.addString("x");
      EXPECT_TRUE(log.report(160, ReportType::Error, 0));
      return log.commitBatch();
    };
    EXPECT_TRUE(log.lastStatus().isOk()) << "nothing has failed yet";
    const auto storeDir = root_.path() / "eventlog";
    std::filesystem::remove_all(storeDir);
    { std::ofstream(storeDir) << "not a directory"; }
    EXPECT_FALSE(write());
    const platform::Status failure = log.lastStatus();
    EXPECT_FALSE(failure.isOk());
    EXPECT_NE(failure.message().find(storeDir.string()), std::string::npos) << failure.toString();

    std::filesystem::remove(storeDir);
    EXPECT_TRUE(write());
    EXPECT_EQ(log.lastStatus().toString(), failure.toString()) << "a success does not clear it";
  }
}

TEST_F(LoggingTest, ABatchSuppressesRepeatsAsSingleRecordsWouldAndAFailedOneRemembersNone) {
  Logging log(L"Corvane Network Services");
  auto clock = manualClock(log, 1'000'000);
  auto report = [&](std::uint32_t id, const char* text, std::int32_t window) {
    log.addString(text);
    return log.report(3, id, ReportType::Warning, window);
  };
  ASSERT_TRUE(log.beginBatch());
  EXPECT_TRUE(report(700, "aa", 10));
  EXPECT_TRUE(report(700, "aa", 10));  // a repeat within the batch
  clock->store(1'000'010);
  EXPECT_TRUE(report(700, "aa", 10));  // its window has ended
  EXPECT_TRUE(report(701, "aa", 0));
  // Another thread's record is written at once, outside the batch.
  std::thread([&] {
    EXPECT_FALSE(log.beginBatch());
    log.addString("other thread");
    EXPECT_TRUE(log.report(3, 702, ReportType::Warning, 0));
  }).join();
  EXPECT_EQ(records().size(), 1u) << "nothing of the batch before its commit";
  ASSERT_TRUE(log.commitBatch());
  auto written = records();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0].eventId, 702u);
  EXPECT_EQ(written[1].eventId, 700u);
  EXPECT_EQ(written[2].eventId, 700u);
  EXPECT_EQ(written[3].eventId, 701u);
  EXPECT_TRUE(report(700, "aa", 10)) << "dropped: the batch opened the window";
  EXPECT_EQ(records().size(), 4u);

  // A batch that cannot be written opens no window and is gone.
  const auto storeDir = root_.path() / "eventlog";
  std::filesystem::rename(storeDir, root_.path() / "moved");
  { std::ofstream(storeDir) << "not a directory"; }
  ASSERT_TRUE(log.beginBatch());
  EXPECT_TRUE(report(800, "bb", 60));
  EXPECT_FALSE(log.commitBatch());
  EXPECT_FALSE(log.commitBatch()) << "no batch is open any more";
  std::filesystem::remove(storeDir);
  std::filesystem::rename(root_.path() / "moved", storeDir);
  EXPECT_TRUE(report(800, "bb", 60));
  EXPECT_EQ(records().size(), 5u) << "the failed batch did not suppress the retry";
}

TEST_F(LoggingTest, ASealedBatchIsWrittenByAnotherThreadAndSuppressesRepeatsUntilDropped) {
  Logging log(L"Corvane Network Services");
  auto clock = manualClock(log, 1'000'000);
  auto report = [&](std::uint32_t id, const char* text, std::int32_t window) {
    log.addString(text);
    return log.report(3, id, ReportType::Warning, window);
  };
  ASSERT_TRUE(log.beginBatch());
  EXPECT_TRUE(report(700, "aa", 10));
  Logging::SealedBatch first = log.sealBatch();
  EXPECT_EQ(first.size(), 1u);
  // The next batch is collected while the first waits for its write.
  ASSERT_TRUE(log.beginBatch()) << "sealing closed the batch";
  EXPECT_TRUE(report(700, "aa", 10));  // a repeat of the sealed batch's record
  EXPECT_TRUE(report(701, "bb", 10));
  Logging::SealedBatch second = log.sealBatch();
  EXPECT_EQ(second.size(), 1u);
  EXPECT_TRUE(records().empty()) << "nothing before the writes";
  std::thread([&] {
    EXPECT_TRUE(log.writeBatch(first));
    EXPECT_TRUE(log.writeBatch(second));
  }).join();
  auto written = records();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].eventId, 700u);
  EXPECT_EQ(written[1].eventId, 701u);
  EXPECT_TRUE(report(701, "bb", 10)) << "dropped: the written batch opened the window";
  EXPECT_EQ(records().size(), 2u);

  // A sealed batch dropped unwritten opens no window.
  ASSERT_TRUE(log.beginBatch());
  EXPECT_TRUE(report(800, "cc", 60));
  { Logging::SealedBatch dropped = log.sealBatch(); }
  EXPECT_TRUE(report(800, "cc", 60));
  EXPECT_EQ(records().size(), 3u) << "the dropped batch did not suppress it";
  Logging::SealedBatch none = log.sealBatch();
  EXPECT_EQ(none.size(), 0u) << "no batch was open";
  EXPECT_TRUE(log.writeBatch(none));
}

// A writer whose store write, once held, waits in the store until the test lets it go.
class HeldLogging : public Logging {
 public:
  using Logging::Logging;

  bool openSource() override {
    std::unique_lock lock(mutex_);
    isWriting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !isHeld_; });
    lock.unlock();
    return Logging::openSource();
  }

  void hold() {
    std::scoped_lock lock(mutex_);
    isHeld_ = true;
    isWriting_ = false;
  }
  bool waitUntilWriting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return isWriting_; });
  }
  void release() {
    {
      std::scoped_lock lock(mutex_);
      isHeld_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool isHeld_ = false;
  bool isWriting_ = false;
};

TEST_F(LoggingTest, TheNextBatchIsCollectedWhileOneIsBeingWritten) {
  HeldLogging log(L"Corvane Network Services");
  manualClock(log, 1'000'000);
  auto report = [&](std::uint32_t id, const char* text, std::int32_t window) {
    log.addString(text);
    return log.report(3, id, ReportType::Warning, window);
  };
  ASSERT_TRUE(log.beginBatch());
  EXPECT_TRUE(report(700, "aa", 10));
  Logging::SealedBatch first = log.sealBatch();
  log.hold();
  auto firstWrite = std::async(std::launch::async, [&] { return log.writeBatch(first); });
  ASSERT_TRUE(log.waitUntilWriting());

  // The worker's side, while the first batch sits in the store.
  auto collect = std::async(std::launch::async, [&] {
    Logging::SealedBatch batch;
    if (!log.beginBatch()) return batch;
    report(700, "aa", 10);  // a repeat of the record being written
    report(701, "bb", 0);
    return log.sealBatch();
  });
  const bool isCollectedMeanwhile =
      collect.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // A single report of another thread is held back as a repeat of the record being written too.
  auto single = std::async(std::launch::async, [&] { return report(700, "aa", 10); });
  const bool isSingleDropped =
      single.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  log.release();
  EXPECT_TRUE(isCollectedMeanwhile) << "collecting waited for the write";
  EXPECT_TRUE(isSingleDropped) << "the repeat waited for the write";
  ASSERT_TRUE(firstWrite.get());
  EXPECT_TRUE(single.get());
  Logging::SealedBatch second = collect.get();
  EXPECT_EQ(second.size(), 1u);
  ASSERT_TRUE(log.writeBatch(second));

  auto written = records();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].eventId, 700u);
  EXPECT_EQ(written[1].eventId, 701u);
}

TEST_F(LoggingTest, UnreportedRecordDoesNotLockOtherThreads) {
  Logging log(L"Corvane Network Services");
  // A thread starts a record and leaves by an exception before it reports.
  std::thread([&] {
    try {
      log.addString("abandoned");
      throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
      // The record stays unreported on purpose.
    }
  }).join();

  auto other = std::async(std::launch::async, [&] {
    log.addString("other");
    return log.report(100, ReportType::Information, 0);
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the writer stayed locked";
  EXPECT_TRUE(other.get());
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].strings, std::vector<std::string>{"other"});

  // In one thread, discardRecord drops what an interrupted record left behind.
  log.addString("stale");
  log.discardRecord();
  log.addString("fresh");
  ASSERT_TRUE(log.report(101, ReportType::Information, 0));
  EXPECT_EQ(records().back().strings, std::vector<std::string>{"fresh"});
}

// A thread's records, and the reports of written batches, keep their memory for later records;
// what one record held must never show in another.
TEST_F(LoggingTest, RecordsThatReuseMemoryCarryOnlyTheirOwnTexts) {
  const std::string longText(100, 'x');
  {
    Logging gone(L"Corvane Network Services");
    gone.addString(longText.c_str());
    gone.addString("left open when its writer went");
  }
  Logging a(L"Corvane Network Services");
  Logging b(L"Corvane Network Services");
  a.addString("a1");
  b.addString(longText.c_str());
  b.addString("b2");
  a.addString("a2");
  ASSERT_TRUE(b.report(601, ReportType::Information, 0));
  b.setString(3, "b3");
  ASSERT_TRUE(a.report(600, ReportType::Information, 0));
  ASSERT_TRUE(b.report(602, ReportType::Information, 0));

  const std::uint8_t data[] = {1, 2, 3};
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(a.beginBatch());
    a.addString(longText.c_str());
    a.addString("second");
    a.addString("third");
    a.setBinaryData(data, sizeof(data));
    ASSERT_TRUE(a.report(700, ReportType::Information, 0));
    a.addString("only");
    ASSERT_TRUE(a.report(701, ReportType::Information, 0));
    ASSERT_TRUE(a.report(702, ReportType::Information, 0));
    ASSERT_TRUE(a.commitBatch());
  }

  const auto written = records();
  struct Expected {
    std::uint32_t eventId;
    std::vector<std::string> strings;
    std::vector<std::uint8_t> data;
  };
  std::vector<Expected> expected = {
      {601, {longText, "b2"}, {}}, {600, {"a1", "a2"}, {}}, {602, {"", "", "b3"}, {}}};
  for (int round = 0; round < 2; ++round) {
    expected.push_back({700, {longText, "second", "third"}, {1, 2, 3}});
    expected.push_back({701, {"only"}, {}});
    expected.push_back({702, {""}, {}});
  }
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(written[i].eventId, expected[i].eventId);
    EXPECT_EQ(written[i].strings, expected[i].strings);
    EXPECT_EQ(written[i].data, expected[i].data);
  }
}

TEST_F(LoggingTest, RecordsOfConcurrentThreadsStayWhole) {
  Logging log(L"Corvane Network Services");
  constexpr int kThreads = 4;
  constexpr int kRecords = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kRecords; ++i) {
          const std::string tag = std::to_string(t);
          log.addString(tag.c_str());
          log.addNumber(static_cast<std::uint32_t>(i));
          log.setBinaryData(tag.data(), static_cast<std::uint32_t>(tag.size()));
          log.addString(tag.c_str());
          EXPECT_TRUE(log.report(static_cast<std::uint32_t>(500 + t), ReportType::Information, 0));
        }
      });
    }
  }
  auto written = records();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const auto& r : written) {
    const std::string tag = std::to_string(r.eventId - 500);
    ASSERT_EQ(r.strings.size(), 3u);
    EXPECT_EQ(r.strings[0], tag);
    EXPECT_EQ(r.strings[2], tag);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), tag);
  }
}

TEST_F(LoggingTest, FirstWritePublishesTheCarriedMessageTable) {
  Logging log(L"Corvane Network Services");
  ASSERT_TRUE(log.report(1, 115, ReportType::Warning, 0));
  auto store =
      el::EventStore::open(root_.path() / "eventlog", el::kApplicationLog, el::Access::kReadOnly);
  ASSERT_TRUE(store.isOk()) << store.status().toString();
  auto text = (*store)->findMessage("Corvane Network Services", 115, el::language::kGerman);
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(*text, "Der Network Services Dienst hat erfolgreich gestoppt.\r\n");

  // A source without a table of this program publishes nothing.
  Logging agent(L"Corvane Agent", 12);
  ASSERT_TRUE(agent.report(11000, ReportType::Error, 0));
  EXPECT_FALSE(*(*store)->hasMessageTable("Corvane Agent"));
}

// A second process holds the log's write lock, as a reader or another writer may for a moment:
// the record waits in the writer, and goes in, in order, once the lock is let go, by the writer's
// own retry and before the next record.
TEST_F(LoggingTest, ARecordTheStoreIsBusyForIsKeptAndWrittenInOrderOnceItLetsGo) {
  Logging log(L"Corvane Network Services");
  testsupport::SaidLines said;
  log.setFailureLog(said.sink());
  auto write = [&](const std::string& text) {
    log.addUtf8(text);
    return log.report(160, ReportType::Error, 0);
  };
  ASSERT_TRUE(write("before"));
  const auto held = root_.path() / "held";
  auto holder =
      testsupport::holdLogWriteLock(root_.path() / "eventlog" / "Application.evtlog", held);
  ASSERT_TRUE(holder) << "the log's write lock could not be taken";

  EXPECT_TRUE(write("while held")) << "kept, not lost: " << log.lastStatus().toString();
  EXPECT_EQ(log.lastStatus().code(), platform::win32::kBusy) << log.lastStatus().toString();
  EXPECT_EQ(log.keptRecords(), 1u);
  holder.reset();  // the lock goes with the process
  // The retry stores the record before it lets go of it: wait for both, or "after" would still
  // queue behind it.
  ASSERT_TRUE(testsupport::waitFor([&] { return records().size() == 2 && log.keptRecords() == 0; }))
      << "the writer's retry writes it: " << records().size() << " in the log, "
      << log.keptRecords() << " kept";
  ASSERT_TRUE(write("after"));
  std::vector<std::string> texts;
  for (const el::EventRecord& record : records()) texts.push_back(record.strings.at(0));
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "while held", "after"}));
  EXPECT_EQ(log.droppedRecords(), 0u);
  // The retry says the recovery after it stored the record.
  testsupport::waitFor([&] { return said.lines().size() >= 2; });
  const auto lines = said.lines();
  ASSERT_EQ(lines.size(), 2u) << "the failure and the recovery, once each";
  EXPECT_NE(lines[1].find("again"), std::string::npos) << lines[1];
}

// Past its bound the process's kept records take no more: report says so (false), the drops are
// counted and said once, then the count; and a writer whose caller keeps its items keeps nothing.
TEST_F(LoggingTest, KeptRecordsAreBoundedAndWhatIsDroppedIsCounted) {
  Logging kept(L"Corvane Network Services");
  Logging notKept(L"Corvane Network Services");
  notKept.setKeepsUnwritten(false);
  testsupport::SaidLines said;
  kept.setFailureLog(said.sink());
  const auto storeDir = root_.path() / "eventlog";
  ASSERT_TRUE(kept.report(1, ReportType::Information, 0));
  auto holder =
      testsupport::holdLogWriteLock(storeDir / "Application.evtlog", root_.path() / "held");
  ASSERT_TRUE(holder) << "the log's write lock could not be taken";
  EXPECT_FALSE(notKept.report(2, ReportType::Information, 0));
  EXPECT_EQ(kept.keptRecords(), 0u) << "the writer that keeps its items kept nothing";
  (void)kept.report(3, ReportType::Information, 0);  // the store refuses; the bound is what counts
  ASSERT_EQ(kept.keptRecords(), 1u);
  for (std::size_t i = 1; i < KeptRecords::kMaxRecords; ++i) {
    ASSERT_TRUE(kept.report(3, ReportType::Information, 0)) << i;
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(kept.report(3, ReportType::Information, 0)) << "dropped, and said so";
  }
  EXPECT_EQ(kept.keptRecords(), KeptRecords::kMaxRecords);
  EXPECT_EQ(kept.droppedRecords(), 5u);
  holder.reset();
  ASSERT_TRUE(testsupport::waitFor([&] { return kept.writeKept(); }));
  EXPECT_EQ(records().size(), 1 + KeptRecords::kMaxRecords);
  auto dropsSaid = [&] {
    std::size_t count = 0;
    for (const std::string& line : said.lines()) {
      if (line.find("further records are dropped") != std::string::npos) ++count;
      if (line.find("5 event records were dropped") != std::string::npos) ++count;
    }
    return count;
  };
  EXPECT_TRUE(testsupport::waitFor([&] { return dropsSaid() == 2; }))
      << "once at the first drop, then the count";
}

// A writer made for one record goes at once; what the log refused stays with the process and is
// written once the log takes records, and what is left at the process's end waits in a file that
// the next run writes first.
TEST_F(LoggingTest, ARecordOfAWriterThatWentIsWrittenLaterOrByTheNextRun) {
  auto holder = holdTheLog();
  ASSERT_TRUE(holder) << "the log's write lock could not be taken";
  {
    Logging once(L"Corvane Network Services");
    once.addUtf8("while held");
    ASSERT_TRUE(once.report(115, ReportType::Warning, 0)) << "kept by the process";
  }
  EXPECT_EQ(records().size(), 1u);
  // The process ends while the log is held: the record goes to a file.
  EXPECT_EQ(Logging::finishKept(), 0u);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (entry.path().extension() == ".kept") ++files;
  }
  EXPECT_EQ(files, 1u);
  holder.reset();
  EXPECT_EQ(records().size(), 1u);
  // The next run's first writer of the source writes it before its own.
  KeptRecords next(brellix::paths::eventLogStoreFolder(), "Application",
                   "Corvane Network Services");
  ASSERT_TRUE(testsupport::waitFor([&] { return next.writeWaiting() && !next.hasWaiting(); }));
  auto written = records();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].eventId, 115u);
  EXPECT_EQ(written[1].strings.at(0), "while held");
}

// The disk refuses the journal of kept records (a file-size limit of a few bytes): the record is
// still kept and written once the log takes it, but the report does not call it safe.
TEST_F(LoggingTest, AKeptRecordIsSafeOnlyOnceItsJournalIsOnDisk) {
  auto holder = holdTheLog();
  ASSERT_TRUE(holder) << "the log's write lock could not be taken";
  testsupport::SaidLines failures;
  {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = before;
    tiny.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    Logging once(L"Corvane Network Services");
    once.setFailureLog(failures.sink());
    once.addUtf8("journal refused");
    const bool isSafe = once.report(115, ReportType::Warning, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(isSafe) << "the record is in memory only";
  }
  // The journal it could not begin is not left behind, to be found empty at every start.
  std::vector<std::string> journals;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (entry.path().filename().string().find(".kept") != std::string::npos) {
      journals.push_back(entry.path().string());
    }
  }
  EXPECT_TRUE(journals.empty()) << ::testing::PrintToString(journals);
  EXPECT_NE(failures.text().find("they wait in memory"), std::string::npos) << failures.text();
  holder.reset();
  ASSERT_TRUE(testsupport::waitFor([&] { return records().size() == 2; }))
      << records().size() << " records";
  EXPECT_EQ(records()[1].strings.at(0), "journal refused");
}

}  // namespace
}  // namespace brellix::logging
