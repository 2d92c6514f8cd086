/*
 * Checks how an event source finds its log, passes records on to a sink, reports repeats and
 * shares open log files within the process. The first tests need only a registry or a sink kept in
 * memory; the others write through EventSource into SQLite logs under a temporary root and read
 * them back with EventStore. Two of them watch the process's open files through /proc and compare
 * inodes, not paths, because a path can come to name another file while the old one is still open.
 */
#include "platform/eventlog/event_source.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/registry/registry.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace platform::eventlog {
namespace {

TEST(EventSource, FindsTheLogThatHoldsTheSourceRegistration) {
  testsupport::TempDir dir;
  registry::Registry reg(dir.path());
  EXPECT_EQ(findSourceLog(reg, "Net Source"), "Application") << "no registrations at all";

  // The last path is a log without any source below it; the other two are a log and a source each.
  for (const char* path : {"Application\\Other Source", "Custom\\Net Source", "System"}) {
    auto key =
        reg.createKey(registry::Root::LocalMachine, std::string(kRegistrationKey) + "\\" + path);
    ASSERT_TRUE(key.isOk()) << key.status().toString();
  }
  struct Case {
    const char* source;
    const char* log;
  };
  // The lookup ignores case and matches just the name of a source directly below a log. Whatever
  // is not found, the empty name included, falls back to Application.
  const Case cases[] = {
      {"Net Source", "Custom"},
      {"NET SOURCE", "Custom"},
      {"Other Source", "Application"},
      {"Unregistered", "Application"},
      {"Custom\\Net Source", "Application"},  // not a source name
      {"", "Application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(findSourceLog(reg, c.source), c.log);
  }
}

// A sink that keeps what it is given and refuses the record with id 13.
class RecordingSink : public EventSink {
 public:
  // The number returned is the count after adding, so the first record is 1 and 0 stays free for
  // "nothing stored yet" in appendBatch.
  Result<std::uint64_t> append(const NewEvent& event, bool* /*isRepeat*/) override {
    if (event.eventId == 13) return Status::error(win32::kAccessDenied, "refused");
    records.push_back(
        {event.source, event.computer, event.eventId, event.strings, event.timeGenerated});
    return records.size();
  }
  Result<std::uint64_t> appendBatch(std::span<const NewEvent> events, std::size_t& stored,
                                    std::vector<std::size_t>* /*repeats*/) override {
    ++batches;
    std::uint64_t first = 0;
    // The caller's counter is the loop variable itself, so on a refusal it already holds the
    // number of records kept. With ids 8, 13 and 9 the loop returns at the second with stored at
    // 1, and 9 is never tried.
    for (stored = 0; stored < events.size(); ++stored) {
      auto number = append(events[stored], nullptr);
      if (!number) return number.status();
      if (first == 0) first = *number;
    }
    return first;
  }
  Status publishMessageTable(std::string_view source, const MessageTable& table) override {
    published.emplace_back(source, table);
    return Status::ok();
  }

  // Holds its own copies, so the test can look at them after the event passed in is gone.
  struct Record {
    std::string source, computer;
    std::uint32_t eventId;
    std::vector<std::string> strings;
    std::int64_t time;
  };
  std::vector<Record> records;
  int batches = 0;
  std::vector<std::pair<std::string, MessageTable>> published;
};

TEST(EventSource, WritesIntoTheSinkItsOwnerGives) {
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_FALSE(EventSource::open(sink, kApplicationLog, "")) << "a source needs a name";
  auto source = EventSource::open(sink, kApplicationLog, "Sink Source");
  ASSERT_TRUE(source) << source.status().toString();
  EXPECT_EQ((*source)->logName(), kApplicationLog);

  // Whole seconds, so a record made within the same second is equal and not greater.
  const auto before = std::time(nullptr);
  auto first = (*source)->report(event_type::kWarning, 0, 7, {"one"}, {});
  ASSERT_TRUE(first) << first.status().toString();
  std::vector<EventSource::Report> batch(3);
  batch[0].eventId = 8;
  batch[1].eventId = 13;
  batch[2].eventId = 9;
  for (auto& report : batch) report.strings = {"in a batch"};
  // A value the call cannot leave by chance: it must be overwritten with the count, also when the
  // batch is refused.
  std::size_t stored = 99;
  auto refused = (*source)->reportBatch(batch, &stored);
  EXPECT_EQ(refused.status().code(), win32::kAccessDenied) << refused.status().toString();
  EXPECT_EQ(stored, 1u) << "the caller learns what went in before the refusal";
  EXPECT_EQ(batch[1].strings, std::vector<std::string>{"in a batch"}) << "strings handed back";
  ASSERT_TRUE((*source)->publishMessageTable({{9, {{7, "text"}}}}));

  // The single report went through append and the three others through one appendBatch call.
  // Stored are ids 7 and 8, as 13 was refused and ended the batch.
  EXPECT_EQ(sink->batches, 1);
  ASSERT_EQ(sink->records.size(), 2u);  // the sink's own rule: those before the refusal
  for (const auto& record : sink->records) {
    SCOPED_TRACE(record.eventId);
    EXPECT_EQ(record.source, "Sink Source");
    EXPECT_FALSE(record.computer.empty());
    EXPECT_GE(record.time, before);
  }
  EXPECT_EQ(sink->records[1].eventId, 8u);
  ASSERT_EQ(sink->published.size(), 1u);
  EXPECT_EQ(sink->published[0].first, "Sink Source");
}

// A batch of records that waited, written again in part beside new ones: each report says whether
// the log held it already, and so does a single report.
TEST(EventSource, AReportSaysWhetherTheLogHeldItsRecordAlready) {
  testsupport::TempRoot root;
  auto source = EventSource::open(root.path() / "eventlog", kApplicationLog, "Kept Source");
  ASSERT_TRUE(source) << source.status().toString();
  const std::uint64_t stem = RecordIdentity::randomStem();
  // The range is half open, so (0, 10) gives the sequences 0 to 9. The same stem and sequence give
  // the same identity each time, which is what makes a later report a repeat.
  const auto batchOf = [&](std::uint64_t from, std::uint64_t to) {
    std::vector<EventSource::Report> reports;
    for (std::uint64_t sequence = from; sequence < to; ++sequence) {
      EventSource::Report& report = reports.emplace_back();
      report.strings = {std::to_string(sequence)};
      report.identity = RecordIdentity::of(stem, sequence);
      report.isAnsweredAsStored = true;  // what an earlier write left: set anew by each
    }
    return reports;
  };
  auto first = batchOf(0, 10);
  ASSERT_TRUE((*source)->reportBatch(first));
  for (const auto& report : first) EXPECT_FALSE(report.isAnsweredAsStored) << report.strings[0];
  auto again = batchOf(5, 15);
  ASSERT_TRUE((*source)->reportBatch(again));
  for (const auto& report : again) {
    // The second batch runs from 5 to 14: 5 to 9 are in the log from the first, 10 to 14 are new.
    EXPECT_EQ(report.isAnsweredAsStored, std::stoul(report.strings[0]) < 10) << report.strings[0];
  }
  for (const std::uint64_t sequence : {std::uint64_t{3}, std::uint64_t{30}}) {
    // Starts as the opposite of the expected answer (false for 3, true for 30), so the check
    // passes only if the call sets it.
    bool isRepeat = sequence != 3;
    ASSERT_TRUE((*source)->report(event_type::kInformation, 0, 1, {"single"}, {}, 0,
                                  RecordIdentity::of(stem, sequence), &isRepeat));
    EXPECT_EQ(isRepeat, sequence == 3) << sequence;
  }
}

// The files this process has open, by inode.
std::multiset<ino_t> openInodes() {
  // A multiset, because one file can be open through several descriptors and the count for an
  // inode matters below. Descriptors that cannot be examined are left out.
  std::multiset<ino_t> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0) inodes.insert(st.st_ino);
  }
  return inodes;
}

ino_t inodeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A log replaced (a backup put back) after a writer opened it and before the writer's open was
// done: the writer writes into the file now at the log's path, not into the one it replaced.
TEST(EventSource, WritesIntoALogReplacedWhileTheSourceOpened) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  for (const char* name : {"Replaced", "Replacement"}) {
    ASSERT_TRUE(EventStore::open(dir, name, Access::kReadWrite));
  }
  const std::string replaced = EventStore::logFile(dir, "Replaced").string();
  const std::string replacement = EventStore::logFile(dir, "Replacement").string();
  // Taken before the rename. The inode goes on meaning the old file for as long as somebody has it
  // open, while the path will lead to the new one.
  const ino_t oldInode = inodeOf(replaced);

  // Another writer's transaction keeps the source's open from finishing.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(replaced.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(other, 10000);
  // IMMEDIATE takes the write lock at once, without waiting for a first write.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Counted after the connection above was opened, so a higher count can only come from the
  // source's open.
  const auto openedBefore = openInodes().count(oldInode);
  Result<std::unique_ptr<EventSource>> source = Status::ok();
  // The thread writes into source, which is declared before it and so outlives it; a jthread also
  // joins by itself if a failed check leaves the test early.
  std::jthread opener([&] { source = EventSource::open(dir, "Replaced", "Opener"); });
  ASSERT_TRUE(testsupport::waitFor([&] { return openInodes().count(oldInode) > openedBefore; }));
  // SQLite finds the write-ahead log and the shared memory file by the database's name, so the
  // three have to move together to stay a matching set.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(std::rename((replacement + suffix).c_str(), (replaced + suffix).c_str()), 0);
  }
  // Releasing the lock only after the renames puts the replacement inside the source's open: begun
  // on the old file, finished with the new one at the path.
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(other);
  // The result may be read only once the thread that assigns it has ended.
  opener.join();

  ASSERT_TRUE(source) << source.status().toString();
  auto number = (*source)->report(event_type::kWarning, 0, 7, {"into the new file"}, {});
  ASSERT_TRUE(number) << number.status().toString();
  auto reader = EventStore::open(dir, "Replaced", Access::kReadOnly);
  ASSERT_TRUE(reader) << reader.status().toString();
  auto records = (*reader)->read({});
  ASSERT_TRUE(records) << records.status().toString();
  // The reader goes by the path and so sees the new file; a record written into the replaced file
  // would be missing here.
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().strings, std::vector<std::string>{"into the new file"});
}

// Writers of many logs: the process keeps kMaximumOpenLogs of them open and closes the least
// recently used; a log used again after it was closed is opened again.
TEST(EventSource, AProcessKeepsABoundedNumberOfLogsOpen) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  // The source is gone when the lambda returns, so whatever is still open afterwards is what the
  // process keeps. A failed check inside ends only the lambda, not the test.
  auto write = [&](const std::string& log) {
    auto source = EventSource::open(dir, log, "Writer");
    ASSERT_TRUE(source) << source.status().toString();
    auto number = (*source)->report(event_type::kInformation, 0, 1, {log}, {});
    ASSERT_TRUE(number) << number.status().toString();
  };
  constexpr std::size_t kLogs = kMaximumOpenLogs + 4;
  for (std::size_t i = 0; i < kLogs; ++i) {
    // Written before each numbered log, Busy is never the least recently used one and should stay
    // open throughout.
    write("Busy");
    write("Log" + std::to_string(i));
  }
  const auto inodes = openInodes();
  std::size_t openLogs = 0;
  for (std::size_t i = 0; i < kLogs; ++i) {
    // The comparison adds 0 or 1, so a log open through several descriptors still counts once.
    openLogs += inodes.count(inodeOf(EventStore::logFile(dir, "Log" + std::to_string(i)))) > 0;
  }
  // Busy takes one of the places, so the numbered logs together must stay below the limit.
  EXPECT_LT(openLogs, kMaximumOpenLogs) << "Busy is the most used";
  EXPECT_GT(inodes.count(inodeOf(EventStore::logFile(dir, "Busy"))), 0u);
  EXPECT_EQ(inodes.count(inodeOf(EventStore::logFile(dir, "Log0"))), 0u);
  write("Log0");
  auto reader = EventStore::open(dir, "Log0", Access::kReadOnly);
  ASSERT_TRUE(reader) << reader.status().toString();
  auto newest = (*reader)->newestRecordNumber();
  ASSERT_TRUE(newest) << newest.status().toString();
  // One record from the loop and one from after the reopening: the numbering goes on where the
  // closed log left off.
  EXPECT_EQ(*newest, 2u);
}

}  // namespace
}  // namespace platform::eventlog
