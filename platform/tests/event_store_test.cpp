#include "platform/eventlog/event_store.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include "platform/eventlog/event_source.h"
#include "platform/eventlog/log_watcher.h"
#include "platform/eventlog/write_buffer_vfs.h"
#include "platform/group_id.h"
#include "platform/registry/encoding.h"
#include "platform/registry/registry.h"
#include "platform/sqlite_statement.h"
#include "platform/tests/earlier_identity_mix.h"
#include "testsupport/as_other_user.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

extern char** environ;

namespace platform::eventlog {
namespace {

constexpr const char* kChildEnv = "CORVANE_EVENTSTORE_CHILD_DIR";
constexpr const char* kBatchChildEnv = "CORVANE_EVENTSTORE_BATCH_CHILD_DIR";

std::unique_ptr<EventStore> openStore(const std::filesystem::path& dir,
                                      Access access = Access::kReadWrite) {
  auto store = EventStore::open(dir, kApplicationLog, access);
  EXPECT_TRUE(store.isOk()) << store.status().toString();
  return store.isOk() ? std::move(store).value() : nullptr;
}

// A checkpoint of `mode` on `db` (a connection with a busy timeout), tried again until a deadline
// while another connection's checkpoint runs: SQLite refuses a second one at once, with
// SQLITE_BUSY and without calling the busy handler, which waits only for readers and writers.
// The store's own checkpointer may run one after any commit. `onRefused` is called at each
// refusal.
int checkpointWithin(sqlite3* db, int mode, const std::function<void()>& onRefused = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const int rc = sqlite3_wal_checkpoint_v2(db, "main", mode, nullptr, nullptr);
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
    if (onRefused) onRefused();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Tries `attempt` (returning a Result) again while it fails with error 170. A writer waits
// kLockWait for a lock another writer holds, and on a busy machine a writer can hold it longer
// (a schema made, a commit synced); the store then stores nothing and its caller writes again
// later, as the writers of these tests do.
template <typename Attempt>
auto retryWhileBusy(Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    auto result = attempt();
    if (result.isOk() || result.status().code() != win32::kBusy ||
        std::chrono::steady_clock::now() >= deadline) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NewEvent event(std::string source, std::uint32_t id, std::uint16_t type, std::int64_t time,
               std::vector<std::string> strings = {}) {
  NewEvent e;
  e.timeGenerated = time;
  e.source = std::move(source);
  e.computer = "host1";
  e.eventId = id;
  e.eventType = type;
  e.strings = std::move(strings);
  return e;
}

std::vector<std::uint64_t> numbers(const std::vector<EventRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.recordNumber);
  return out;
}

TEST(EventStore, RecordRoundTripsEveryField) {
  testsupport::TempRoot root;
  auto store = openStore(root.path() / "eventlog");
  ASSERT_TRUE(store);

  std::vector<std::string> strings;
  for (int i = 1; i <= 32; ++i) strings.push_back("s" + std::to_string(i));
  strings[3] = std::string("nul\0inside", 10);
  strings[4] = "";
  strings[5] = "Umlaut \xc3\xa4 and %1 kept";
  std::vector<std::uint8_t> data(20 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);

  NewEvent e = event("My Source", 0xC00001F4u, event_type::kAuditFailure, 1700000000, strings);
  e.category = 65535;
  e.data = data;
  auto first = store->append(e);
  ASSERT_TRUE(first.isOk()) << first.status().toString();
  auto second = store->append(event("Other", 1, event_type::kInformation, 1700000001));
  ASSERT_TRUE(second.isOk()) << second.status().toString();
  EXPECT_EQ(*second, *first + 1);

  // A separate read-only connection sees what the writer committed.
  auto reader = openStore(root.path() / "eventlog", Access::kReadOnly);
  ASSERT_TRUE(reader);
  auto records = reader->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  ASSERT_EQ(records->size(), 2u);
  const EventRecord& r = records->front();
  EXPECT_EQ(r.recordNumber, *first);
  EXPECT_EQ(r.timeGenerated, 1700000000);
  EXPECT_GT(r.timeWritten, 1700000000);
  EXPECT_EQ(r.source, "My Source");
  EXPECT_EQ(r.computer, "host1");
  EXPECT_EQ(r.eventId, 0xC00001F4u);
  EXPECT_EQ(r.eventType, event_type::kAuditFailure);
  EXPECT_EQ(r.category, 65535);
  EXPECT_EQ(r.strings, strings);
  EXPECT_EQ(r.data, data);
  EXPECT_TRUE(records->back().strings.empty());
  EXPECT_TRUE(records->back().data.empty());
}

TEST(EventStore, RejectsBadRecordsAndNames) {
  testsupport::TempRoot root;
  auto store = openStore(root.path());
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    NewEvent event;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"33 strings", event("S", 1, event_type::kError, 1, std::vector<std::string>(33, "x"))});
  cases.push_back({"type 3", event("S", 1, 3, 1)});
  cases.push_back({"type 0", event("S", 1, 0, 1)});
  cases.push_back({"no source", event("", 1, event_type::kError, 1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = store->append(c.event);
    ASSERT_FALSE(result.isOk());
    EXPECT_EQ(result.status().code(), win32::kInvalidParameter) << result.status().toString();
  }
  auto none = store->read({});
  ASSERT_TRUE(none.isOk());
  EXPECT_TRUE(none->empty());

  for (const char* name : {"", "..", "a/b"}) {
    SCOPED_TRACE(name);
    auto bad = EventStore::open(root.path(), name, Access::kReadWrite);
    ASSERT_FALSE(bad.isOk());
    EXPECT_EQ(bad.status().code(), win32::kInvalidName);
  }
  auto missing = EventStore::open(root.path(), "Security", Access::kReadOnly);
  ASSERT_FALSE(missing.isOk());
  EXPECT_EQ(missing.status().code(), win32::kFileNotFound) << missing.status().toString();
}

TEST(EventStore, ABatchIsWrittenWholeOrNotAtAll) {
  testsupport::TempRoot root;
  auto store = openStore(root.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->append(event("Before", 1, event_type::kWarning, 1)).isOk());

  std::vector<NewEvent> batch;
  for (std::uint32_t i = 0; i < 3; ++i) {
    batch.push_back(
        event("Batch", 100 + i, event_type::kInformation, 5, {"s" + std::to_string(i)}));
  }
  batch[1].strings = std::vector<std::string>(33, "x");
  auto refused = store->appendBatch(batch);
  ASSERT_FALSE(refused.isOk());
  EXPECT_EQ(refused.status().code(), win32::kInvalidParameter);
  EXPECT_NE(refused.status().message().find("record 2 of a batch of 3"), std::string::npos)
      << refused.status().toString();
  EXPECT_EQ(store->read({})->size(), 1u) << "none of the batch";

  batch[1].strings = {"s1"};
  auto first = store->appendBatch(batch);
  ASSERT_TRUE(first.isOk()) << first.status().toString();
  EXPECT_EQ(*first, 2u);
  auto records = store->read({});
  ASSERT_TRUE(records.isOk());
  ASSERT_EQ(records->size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    const EventRecord& r = (*records)[i + 1];
    EXPECT_EQ(r.recordNumber, *first + i);
    EXPECT_EQ(r.eventId, 100 + i);
    EXPECT_EQ(r.strings, (std::vector<std::string>{"s" + std::to_string(i)}));
  }
  auto empty = store->appendBatch({});
  ASSERT_TRUE(empty.isOk());
  EXPECT_EQ(*empty, 0u);

  // Larger batches, stored several records to a statement and the rest one by one, keep their
  // order, contents and consecutive numbers.
  for (std::uint32_t size : {16u, 37u}) {
    SCOPED_TRACE(size);
    std::vector<NewEvent> more;
    std::vector<std::vector<std::uint8_t>> data(size);
    for (std::uint32_t i = 0; i < size; ++i) {
      more.push_back(event("More", 200 + i, event_type::kWarning, 1000 + i,
                           {"m" + std::to_string(i), std::string(i, 'x')}));
      data[i].assign(i % 3, static_cast<std::uint8_t>(i));
      more.back().data = data[i];
    }
    const auto newest = store->newestRecordNumber();
    ASSERT_TRUE(newest.isOk()) << newest.status().toString();
    auto start = store->appendBatch(more);
    ASSERT_TRUE(start.isOk()) << start.status().toString();
    EXPECT_EQ(*start, *newest + 1);
    ReadFilter after;
    after.afterRecord = *newest;
    auto written = store->read(after);
    ASSERT_TRUE(written.isOk()) << written.status().toString();
    ASSERT_EQ(written->size(), size);
    for (std::uint32_t i = 0; i < size; ++i) {
      const EventRecord& r = (*written)[i];
      EXPECT_EQ(r.recordNumber, *start + i);
      EXPECT_EQ(r.eventId, 200 + i);
      EXPECT_EQ(r.timeGenerated, 1000 + i);
      EXPECT_EQ(r.strings,
                (std::vector<std::string>{"m" + std::to_string(i), std::string(i, 'x')}));
      EXPECT_EQ(r.data, data[i]);
    }
  }
}

TEST(EventStore, FiltersBySourceIdTypeTimeAndPosition) {
  testsupport::TempRoot root;
  auto store = openStore(root.path());
  ASSERT_TRUE(store);
  // Records 1..6.
  const NewEvent events[] = {
      event("Alpha", 100, event_type::kInformation, 1000),
      event("beta", 100, event_type::kError, 2000),
      event("ALPHA", 200, event_type::kWarning, 3000),
      event("Gamma", 300, event_type::kError, 4000),
      event("alpha", 100, event_type::kError, 5000),
      event("Beta", 400, event_type::kAuditSuccess, 6000),
  };
  for (const auto& e : events) ASSERT_TRUE(store->append(e).isOk());

  struct Case {
    const char* name;
    std::function<void(ReadFilter&)> set;
    std::vector<std::uint64_t> expected;
  };
  std::vector<Case> cases = {
      {"all", [](ReadFilter&) {}, {1, 2, 3, 4, 5, 6}},
      {"source ignores case", [](ReadFilter& f) { f.sources = {"alpha"}; }, {1, 3, 5}},
      {"two sources",
       [](ReadFilter& f) {
         f.sources = {"Beta", "gamma"};
       },
       {2, 4, 6}},
      {"ids",
       [](ReadFilter& f) {
         f.eventIds = {100, 400};
       },
       {1, 2, 5, 6}},
      {"types", [](ReadFilter& f) { f.eventTypes = {event_type::kError}; }, {2, 4, 5}},
      {"since", [](ReadFilter& f) { f.since = 4000; }, {4, 5, 6}},
      {"until", [](ReadFilter& f) { f.until = 2000; }, {1, 2}},
      {"window", [](ReadFilter& f) { f.since = 2000, f.until = 5000; }, {2, 3, 4, 5}},
      {"after record", [](ReadFilter& f) { f.afterRecord = 4; }, {5, 6}},
      {"one record", [](ReadFilter& f) { f.record = 3; }, {3}},
      {"newest two", [](ReadFilter& f) { f.newestOnly = 2; }, {5, 6}},
      {"combined",
       [](ReadFilter& f) {
         f.sources = {"alpha"};
         f.eventTypes = {event_type::kError};
       },
       {5}},
      {"newest of filter",
       [](ReadFilter& f) {
         f.eventIds = {100};
         f.newestOnly = 2;
       },
       {2, 5}},
      {"nothing", [](ReadFilter& f) { f.sources = {"Delta"}; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadFilter filter;
    c.set(filter);
    auto records = store->read(filter);
    ASSERT_TRUE(records.isOk()) << records.status().toString();
    EXPECT_EQ(numbers(*records), c.expected);
  }
  auto newest = store->newestRecordNumber();
  ASSERT_TRUE(newest.isOk());
  EXPECT_EQ(*newest, 6u);
}

// Batches of many blocks and single records mixed: every filter finds exactly what a plain
// look at each record finds, also where a wanted range starts or ends inside a block.
TEST(EventStore, ReadsFindTheSameRecordsAcrossBlocksAsOneByOne) {
  testsupport::TempRoot root;
  auto store = openStore(root.path());
  ASSERT_TRUE(store);
  std::vector<NewEvent> written;
  std::uint64_t next = 1;
  for (std::size_t size : {1u, 1500u, 1u, 1u, 4000u, 7u, 2500u}) {
    std::vector<NewEvent> batch;
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t n = written.size() + batch.size();
      const std::uint16_t types[] = {event_type::kInformation, event_type::kWarning,
                                     event_type::kError};
      batch.push_back(event(n % 5 == 0 ? "Sender" : "sender-" + std::to_string(n % 3),
                            static_cast<std::uint32_t>(n % 7), types[n % 3],
                            static_cast<std::int64_t>(n / 10), {std::to_string(n), "text"}));
    }
    auto first = size == 1 ? store->append(batch[0]) : store->appendBatch(batch);
    ASSERT_TRUE(first.isOk()) << first.status().toString();
    ASSERT_EQ(*first, next);
    next += size;
    for (auto& e : batch) written.push_back(std::move(e));
  }

  const std::uint64_t newest = written.size();
  struct Case {
    const char* name;
    std::function<void(ReadFilter&)> set;
  };
  const Case cases[] = {
      {"all", [](ReadFilter&) {}},
      {"after a record inside a block", [](ReadFilter& f) { f.afterRecord = 1234; }},
      {"one record inside a block", [](ReadFilter& f) { f.record = 3210; }},
      {"the last record", [&](ReadFilter& f) { f.record = newest; }},
      {"past the newest", [&](ReadFilter& f) { f.afterRecord = newest; }},
      {"source and id",
       [](ReadFilter& f) {
         f.sources = {"SENDER"};
         f.eventIds = {3};
       }},
      {"types and times",
       [](ReadFilter& f) {
         f.eventTypes = {event_type::kError};
         f.since = 150;
         f.until = 420;
       }},
      {"newest of an id",
       [](ReadFilter& f) {
         f.eventIds = {6};
         f.newestOnly = 700;
       }},
      {"newest after a record",
       [](ReadFilter& f) {
         f.afterRecord = 7990;
         f.newestOnly = 50;
       }},
      {"newest of a type, few",
       [](ReadFilter& f) {
         f.eventTypes = {event_type::kWarning};
         f.newestOnly = 3;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadFilter f;
    c.set(f);
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < written.size(); ++i) {
      const NewEvent& e = written[i];
      const std::uint64_t number = i + 1;
      auto in = [](const auto& list, auto value) {
        return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
      };
      if (number > f.afterRecord && (!f.record || number == *f.record) &&
          (f.sources.empty() || (e.source == "Sender")) && in(f.eventIds, e.eventId) &&
          in(f.eventTypes, e.eventType) && (!f.since || e.timeGenerated >= *f.since) &&
          (!f.until || e.timeGenerated <= *f.until)) {
        expected.push_back(number);
      }
    }
    if (f.newestOnly && expected.size() > *f.newestOnly) {
      expected.erase(expected.begin(), expected.end() - static_cast<std::ptrdiff_t>(*f.newestOnly));
    }
    auto records = store->read(f);
    ASSERT_TRUE(records.isOk()) << records.status().toString();
    ASSERT_EQ(numbers(*records), expected);
    for (const auto& r : *records) {
      ASSERT_EQ(r.strings, (std::vector<std::string>{std::to_string(r.recordNumber - 1), "text"}));
      ASSERT_EQ(r.source, written[r.recordNumber - 1].source);
    }
  }
}

testsupport::ProgramResult runSql(const std::filesystem::path& file, const std::string& sql) {
  return testsupport::runProgram({"/usr/bin/sqlite3", file.string(), sql});
}

// A log of the layout with a row per record: readers refuse it with a clear error until a
// writer has moved its records into blocks, numbers, times and texts unchanged; new records go
// on from the highest number it ever gave (6 and 7 were removed), whatever the gaps.
TEST(EventStore, AWriterBringsALogOfTheFormerLayoutUpToDate) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  std::filesystem::create_directories(dir);
  const auto file = EventStore::logFile(dir, kApplicationLog);
  const auto made = runSql(file, R"sql(
CREATE TABLE records(record_number INTEGER PRIMARY KEY AUTOINCREMENT,
  time_generated INTEGER NOT NULL, time_written INTEGER NOT NULL, source TEXT NOT NULL,
  computer TEXT NOT NULL, event_id INTEGER NOT NULL, event_type INTEGER NOT NULL,
  category INTEGER NOT NULL, strings BLOB NOT NULL, data BLOB NOT NULL);
CREATE TABLE messages(source TEXT NOT NULL COLLATE NOCASE, language INTEGER NOT NULL,
  message_id INTEGER NOT NULL, text TEXT NOT NULL,
  PRIMARY KEY(source, language, message_id)) WITHOUT ROWID;
INSERT INTO messages VALUES('Old', 1033, 10, 'Old text %1');
INSERT INTO records VALUES
  (1, 100, 500, 'Old', 'host1', 10, 4, 1, x'0100000061020000006263', x''),
  (2, 101, 500, 'Old', 'host2', 11, 2, 0, x'', x'00ff'),
  (4, 102, 500, 'Other', 'host1', 12, 1, 3, x'03000000782079', x''),
  (5, 103, 600, 'Old', 'host1', 10, 4, 1, x'00000000', x''),
  (6, 104, 600, 'Old', 'host1', 10, 4, 1, x'', x''),
  (7, 105, 600, 'Old', 'host1', 10, 4, 1, x'', x'');
DELETE FROM records WHERE record_number >= 6;
PRAGMA user_version = 1;
)sql");
  ASSERT_EQ(made.exitCode, 0) << made.output;

  auto early = EventStore::open(dir, kApplicationLog, Access::kReadOnly);
  ASSERT_FALSE(early.isOk());
  EXPECT_EQ(early.status().code(), win32::kEventlogFileCorrupt);
  EXPECT_NE(early.status().message().find("older version"), std::string::npos)
      << early.status().toString();

  auto store = openStore(dir);
  ASSERT_TRUE(store);
  auto records = store->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  ASSERT_EQ(numbers(*records), (std::vector<std::uint64_t>{1, 2, 4, 5}));
  const EventRecord& first = (*records)[0];
  EXPECT_EQ(first.timeGenerated, 100);
  EXPECT_EQ(first.timeWritten, 500);
  EXPECT_EQ(first.computer, "host1");
  EXPECT_EQ(first.eventType, 4);
  EXPECT_EQ(first.category, 1);
  EXPECT_EQ(first.strings, (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ((*records)[1].data, (std::vector<std::uint8_t>{0x00, 0xff}));
  EXPECT_EQ((*records)[2].source, "Other");
  EXPECT_EQ((*records)[2].strings, (std::vector<std::string>{"x y"}));
  EXPECT_EQ((*records)[3].timeWritten, 600);
  EXPECT_EQ((*records)[3].strings, (std::vector<std::string>{""}));
  auto text = store->findMessage("Old", 10, language::kEnglish);
  ASSERT_TRUE(text.isOk());
  EXPECT_EQ(text->value_or(""), "Old text %1");

  auto next = store->append(event("Old", 10, event_type::kInformation, 106));
  ASSERT_TRUE(next.isOk()) << next.status().toString();
  EXPECT_EQ(*next, 8u);
  EXPECT_TRUE(openStore(dir, Access::kReadOnly)) << "readers take the brought-up log";
}

// Damaged blocks are reported as a damaged log, never read past their end.
TEST(EventStore, ADamagedBlockIsReportedAndNotReadPastItsEnd) {
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case cases[] = {
      {"cut inside the header", "UPDATE record_blocks SET records = substr(records, 1, 20)"},
      {"cut inside the texts", "UPDATE record_blocks SET records = substr(records, 1, 40)"},
      {"a length past the end",
       "UPDATE record_blocks SET records = substr(records, 1, 16) || x'ffffff7f' || "
       "substr(records, 21)"},
      {"fewer records than counted", "UPDATE record_blocks SET record_count = record_count + 1"},
      {"a string longer than its field",
       "UPDATE record_blocks SET records = substr(records, 1, 32 + 6 + 5) || x'ff' || "
       "substr(records, 32 + 6 + 5 + 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    const auto dir = root.path() / "eventlog";
    {
      auto store = openStore(dir);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->append(event("Source", 1, event_type::kError, 1, {"first"})).isOk());
    }
    const auto damaged = runSql(EventStore::logFile(dir, kApplicationLog), c.damage);
    ASSERT_EQ(damaged.exitCode, 0) << damaged.output;
    auto store = openStore(dir, Access::kReadOnly);
    ASSERT_TRUE(store);
    auto records = store->read({});
    ASSERT_FALSE(records.isOk());
    EXPECT_EQ(records.status().code(), win32::kEventlogFileCorrupt) << records.status().toString();
  }
}

NewEvent identified(std::string text, std::uint64_t sequence, std::uint64_t stem = 7) {
  NewEvent e = event("Syslog", 500, event_type::kInformation, 100, {std::move(text)});
  e.identity = RecordIdentity::of(stem, sequence);
  return e;
}

std::vector<std::string> firstStrings(const std::vector<EventRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.strings.empty() ? "" : r.strings[0]);
  return out;
}

// A record written again after a kill or a lost answer carries the identity it got when it was
// first kept, and the log stores it once, whichever connection writes it, alone or in a batch;
// records without one are stored each time.
TEST(EventStore, ARecordWithAnIdentityIsStoredOnceHoweverOftenItIsWritten) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  const std::vector<NewEvent> first = {identified("a", 1), identified("b", 2)};
  auto a = store->appendBatch(first);
  ASSERT_TRUE(a.isOk()) << a.status().toString();

  // The batch again with one new record: only that one is stored, and the answer names a's copy.
  const std::vector<NewEvent> again = {identified("a", 1), identified("b", 2), identified("c", 3)};
  auto repeated = store->appendBatch(again);
  ASSERT_TRUE(repeated.isOk()) << repeated.status().toString();
  EXPECT_EQ(*repeated, *a);
  // Another connection, as a second process or the next start writes.
  auto other = openStore(dir);
  ASSERT_TRUE(other);
  auto b = other->append(identified("b", 2));
  ASSERT_TRUE(b.isOk()) << b.status().toString();
  EXPECT_EQ(*b, *a + 1);
  // The same identity twice in one batch, and records without identities.
  const std::vector<NewEvent> mixed = {identified("d", 4), identified("d", 4),
                                       event("Syslog", 500, 4, 100, {"plain"}),
                                       event("Syslog", 500, 4, 100, {"plain"})};
  ASSERT_TRUE(other->appendBatch(mixed).isOk());
  // The same sequence under another stem is another record.
  ASSERT_TRUE(store->append(identified("e", 1, 8)).isOk());

  auto records = store->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  EXPECT_EQ(firstStrings(*records),
            (std::vector<std::string>{"a", "b", "c", "d", "plain", "plain", "e"}));
  EXPECT_EQ(records->back().recordNumber - records->front().recordNumber + 1, records->size());
  EXPECT_EQ(store->repeatsAnswered(), 2u);
  EXPECT_EQ(other->repeatsAnswered(), 2u);
}

// The log keeps each account's identities apart: the same identity written for another account
// is another record, written again for the same account it is answered as stored.
TEST(EventStore, IdentitiesAreKeptApartByAccount) {
  testsupport::TempRoot root;
  auto store = openStore(root.path() / "eventlog");
  ASSERT_TRUE(store);
  const auto forAccount = [](std::string text, std::uint32_t account) {
    NewEvent e = identified(std::move(text), 5);
    e.account = account;
    return e;
  };
  for (const std::uint32_t account : {65534u, 0u, 1000u, 4294967295u}) {
    SCOPED_TRACE(account);
    bool isRepeat = true;
    ASSERT_TRUE(store->append(forAccount(std::to_string(account), account), &isRepeat));
    EXPECT_FALSE(isRepeat);
    auto again = store->append(forAccount("again", account), &isRepeat);
    ASSERT_TRUE(again) << again.status().toString();
    EXPECT_TRUE(isRepeat);
  }
  auto records = store->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  EXPECT_EQ(firstStrings(*records), (std::vector<std::string>{"65534", "0", "1000", "4294967295"}));
}

// A batch whose identities come again and again, in runs and out of order, across stems and
// accounts, beside records without one: each identity is stored once, every other write of it
// is answered as stored at its position, and a record written again later finds its copy.
TEST(EventStore, EveryRepeatOfABatchIsAnsweredAtItsPosition) {
  testsupport::TempRoot root;
  auto store = openStore(root.path() / "eventlog");
  ASSERT_TRUE(store);
  // Already stored: 100..199 of stem 7 one at a time, 300..399 in one batch.
  for (std::uint64_t sequence = 100; sequence < 200; ++sequence) {
    ASSERT_TRUE(store->append(identified("stored " + std::to_string(sequence), sequence)));
  }
  std::vector<NewEvent> earlier;
  for (std::uint64_t sequence = 300; sequence < 400; ++sequence) {
    earlier.push_back(identified("stored " + std::to_string(sequence), sequence));
  }
  ASSERT_TRUE(store->appendBatch(earlier));
  // Each of them one row in the log, however they were written.
  EXPECT_EQ(runSql(EventStore::logFile(root.path() / "eventlog", kApplicationLog),
                   "SELECT count(*) FROM identity_runs")
                .output,
            "2\n");

  std::vector<NewEvent> batch;
  std::vector<std::size_t> expected;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::vector<std::string> stored;
  const auto add = [&](std::uint64_t stem, std::uint64_t sequence, std::uint32_t account) {
    NewEvent e = identified(
        std::to_string(stem) + ":" + std::to_string(sequence) + "@" + std::to_string(account),
        sequence, stem);
    e.account = account;
    const bool isHeld =
        stem == 7 && account == 0 &&
        ((sequence >= 100 && sequence < 200) || (sequence >= 300 && sequence < 400));
    if (isHeld || !seen.insert({stem * 10 + account, sequence}).second) {
      expected.push_back(batch.size());
    } else {
      stored.push_back(e.strings[0]);
    }
    batch.push_back(std::move(e));
  };
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t sequence = 0; sequence < 500; ++sequence) add(7, sequence, 0);
    for (std::uint64_t sequence = 500; sequence-- > 250;) add(8, sequence, 0);
    for (std::uint64_t sequence = 0; sequence < 300; sequence += 3) add(7, sequence, 1);
    batch.push_back(event("Syslog", 500, 4, 100, {"plain"}));
    stored.push_back("plain");
  }
  std::vector<std::size_t> repeats;
  auto first = store->appendBatch(batch, &repeats);
  ASSERT_TRUE(first) << first.status().toString();
  EXPECT_EQ(repeats, expected);

  auto records = store->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  std::vector<std::string> texts = firstStrings(*records);
  texts.erase(texts.begin(), texts.begin() + 200);
  EXPECT_EQ(texts, stored);
  // Written again one by one, each is found where the batch stored it.
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{1}, std::size_t{777}, batch.size() - 2}) {
    bool isRepeat = false;
    auto again = store->append(batch[at], &isRepeat);
    ASSERT_TRUE(again) << again.status().toString();
    EXPECT_TRUE(isRepeat) << at;
    ReadFilter only;
    only.record = *again;
    auto found = store->read(only);
    ASSERT_TRUE(found.isOk());
    ASSERT_EQ(found->size(), 1u) << at;
    EXPECT_EQ(found->front().strings, batch[at].strings) << at;
  }
}

// A log of version 4 kept another account's identity mixed with a mask of the account: a writer of
// this version brings the log up to date, and the records kept before are still answered as
// stored, each for its own account only.
TEST(EventStore, IdentitiesALogOfTheEarlierLayoutKeptAreStillFound) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  const RecordIdentity t = RecordIdentity::of(7, 5);
  // The identity of account 65534 as version 4 kept it.
  const std::string mixed = earlier::mixed(t, 65534).text();
  {
    auto store = openStore(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->append(event("Old", 1, 4, 1, {"root's"})));
    ASSERT_TRUE(store->append(event("Old", 1, 4, 1, {"nobody's"})));
  }
  const auto file = EventStore::logFile(dir, kApplicationLog);
  const auto older =
      runSql(file,
             "DROP TABLE identity_runs; CREATE TABLE record_identities(identity BLOB NOT NULL"
             " PRIMARY KEY, record INTEGER NOT NULL) WITHOUT ROWID; CREATE INDEX"
             " record_identities_by_record ON record_identities(record); INSERT INTO"
             " record_identities VALUES(x'" +
                 t.text() + "', 1), (x'" + mixed +
                 "', 2); PRAGMA user_version = 4; PRAGMA journal_mode = DELETE;");
  ASSERT_EQ(older.exitCode, 0) << older.output;
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  struct Case {
    const char* text;
    std::uint32_t account;
    std::uint64_t heldAs;  // 0: stored now
  };
  const Case cases[] = {
      {"root's again", 0, 1}, {"nobody's again", 65534, 2}, {"another's", 1000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NewEvent e = identified(c.text, t.sequence(), t.stem());
    e.account = c.account;
    bool isRepeat = false;
    auto number = store->append(e, &isRepeat);
    ASSERT_TRUE(number) << number.status().toString();
    EXPECT_EQ(isRepeat, c.heldAs != 0);
    if (c.heldAs != 0) {
      EXPECT_EQ(*number, c.heldAs);
    }
  }
  auto records = store->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  EXPECT_EQ(firstStrings(*records), (std::vector<std::string>{"root's", "nobody's", "another's"}));
  EXPECT_EQ(runSql(file, "PRAGMA user_version").output, "5\n");
  // They go with their records.
  ASSERT_TRUE(store->clear());
  EXPECT_EQ(runSql(file, "SELECT count(*) FROM record_identities").output, "0\n");
}

// The identities go with their records, so what the log keeps of them is bounded by its size:
// a full log forgets those of the records it removes, a clear all of them.
TEST(EventStore, ALogForgetsIdentitiesWithTheirRecords) {
  constexpr std::uint64_t kMaximum = 256 * 1024;
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  store->setMaximumSize(kMaximum);
  const std::string text(300, 'x');
  std::uint64_t sequence = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<NewEvent> batch;
    for (int i = 0; i < 16; ++i) batch.push_back(identified(text, ++sequence));
    ASSERT_TRUE(store->appendBatch(batch).isOk());
    ASSERT_LE(std::filesystem::file_size(store->path()), kMaximum) << "after round " << round;
  }
  auto records = store->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  ASSERT_GT(records->front().recordNumber, 1u) << "nothing was removed";
  const auto file = EventStore::logFile(dir, kApplicationLog);
  const auto kept = runSql(file,
                           "SELECT sum(last_sequence - first_sequence + 1), min(first_record) FROM"
                           " identity_runs");
  EXPECT_EQ(kept.output, std::to_string(records->size()) + "|" +
                             std::to_string(records->front().recordNumber) + "\n");
  // The first record's identity went with it: written again, it is stored again.
  auto oldest = store->append(identified(text, 1));
  ASSERT_TRUE(oldest.isOk());
  EXPECT_GT(*oldest, records->back().recordNumber);

  ASSERT_TRUE(store->clear().isOk());
  EXPECT_EQ(runSql(file, "SELECT count(*) FROM identity_runs").output, "0\n");
}

TEST(EventStore, RecordIdentitiesReadBack) {
  const RecordIdentity identity = RecordIdentity::of(0x0123456789abcdefULL, 42);
  EXPECT_EQ(identity.text(), "0123456789abcdef000000000000002a");
  EXPECT_EQ(RecordIdentity::fromText(identity.text()), identity);
  EXPECT_EQ(identity.stem(), 0x0123456789abcdefULL);
  EXPECT_EQ(identity.sequence(), 42u);
  for (const char* bad : {"", "0123456789abcdef000000000000002", "0123456789abcdef000000000000002A",
                          "0123456789abcdef00000000000000 a", "00000000000000000000000000000000"}) {
    EXPECT_FALSE(RecordIdentity::fromText(bad)) << bad;
  }
  EXPECT_FALSE(RecordIdentity().isSet());
  EXPECT_NE(RecordIdentity::randomStem(), RecordIdentity::randomStem());
}

// A log of the layout before identities is read as it is, and its next writer adds them.
TEST(EventStore, ALogWithoutIdentitiesIsReadAndItsWriterAddsThem) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  {
    auto store = openStore(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->append(event("Old", 1, 4, 1, {"old"})).isOk());
  }
  const auto file = EventStore::logFile(dir, kApplicationLog);
  const auto older = runSql(file,
                            "DROP TABLE identity_runs; PRAGMA user_version = 3;"
                            " PRAGMA journal_mode = DELETE;");
  ASSERT_EQ(older.exitCode, 0) << older.output;
  {
    auto reader = openStore(dir, Access::kReadOnly);
    ASSERT_TRUE(reader);
    auto records = reader->read({});
    ASSERT_TRUE(records.isOk()) << records.status().toString();
    EXPECT_EQ(firstStrings(*records), (std::vector<std::string>{"old"}));
  }
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->append(identified("new", 1)).isOk());
  ASSERT_TRUE(store->append(identified("new", 1)).isOk());
  auto records = store->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  EXPECT_EQ(firstStrings(*records), (std::vector<std::string>{"old", "new"}));
}

TEST(EventStore, AFullLogDropsItsOldestRecordsAndKeepsWithinItsMaximum) {
  constexpr std::uint64_t kMaximum = 256 * 1024;
  testsupport::TempRoot root;
  auto store = openStore(root.path() / "eventlog");
  ASSERT_TRUE(store);
  store->setMaximumSize(kMaximum);
  const std::string text(300, 'x');
  // About 2 MB in all, single records and batches mixed, as the services write them.
  std::uint64_t newest = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<NewEvent> batch;
    for (int i = 0; i < 16; ++i) batch.push_back(event("Syslog", 500, 4, round, {text}));
    auto first = store->appendBatch(batch);
    ASSERT_TRUE(first.isOk()) << first.status().toString();
    auto single = store->append(event("Syslog", 501, 2, round, {text}));
    ASSERT_TRUE(single.isOk()) << single.status().toString();
    newest = *single;
    ASSERT_LE(std::filesystem::file_size(store->path()), kMaximum) << "after round " << round;
  }
  auto records = store->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  ASSERT_FALSE(records->empty());
  EXPECT_EQ(records->back().recordNumber, newest);
  EXPECT_GT(records->front().recordNumber, 1u) << "nothing was removed";
  // What is left is the newest records without gaps.
  EXPECT_EQ(records->back().recordNumber - records->front().recordNumber + 1, records->size());
  // The checkpoints bound it: the limit and one of these small transactions.
  EXPECT_LE(std::filesystem::file_size(store->path().string() + "-wal"),
            (EventStore::kWalLimitPages + 64) * (4096 + 24));

  ASSERT_TRUE(store->clear().isOk());
  records = store->read({});
  ASSERT_TRUE(records.isOk());
  EXPECT_TRUE(records->empty());
  auto after = store->append(event("Syslog", 502, 4, 1));
  ASSERT_TRUE(after.isOk());
  EXPECT_EQ(*after, newest + 1) << "record numbers go on after a clear";
}

// A listing read in batches takes its range in turns from either end, and says what the log
// dropped or a clear removed before a batch got there, once and before the records after it;
// records written meanwhile outside the range are not read.
TEST(EventStore, AListingReadInBatchesSaysWhatWentBeforeItGotThere) {
  constexpr std::uint64_t kMaximum = 256 * 1024;
  testsupport::TempRoot root;
  auto store = openStore(root.path() / "eventlog");
  ASSERT_TRUE(store);
  store->setMaximumSize(kMaximum);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store->append(event("Syslog", 500, 4, i)).isOk());
  auto range = store->recordNumbers();
  ASSERT_TRUE(range.isOk()) << range.status().toString();
  EXPECT_EQ(range->oldest, 1u);
  EXPECT_EQ(range->newest, 40u);
  ReadFilter even;
  even.eventIds = {500};
  ReadCursor forward{ReadOrder::kOldestFirst, 0, 40};
  ReadCursor backward{ReadOrder::kNewestFirst, 0, 40};
  auto first = store->readBatch(even, forward, 4);
  ASSERT_TRUE(first.isOk()) << first.status().toString();
  EXPECT_EQ(numbers(first->records), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(first->removed, 0u);
  auto last = store->readBatch(even, backward, 3);
  ASSERT_TRUE(last.isOk()) << last.status().toString();
  EXPECT_EQ(numbers(last->records), (std::vector<std::uint64_t>{40, 39, 38}));

  // Many times what the log holds: every record of both ranges goes.
  const std::string text(300, 'x');
  for (int round = 0; round < 400; ++round) {
    std::vector<NewEvent> batch(16, event("Syslog", 500, 4, round, {text}));
    ASSERT_TRUE(store->appendBatch(batch).isOk());
  }
  auto gone = store->readBatch(even, forward, 4);
  ASSERT_TRUE(gone.isOk()) << gone.status().toString();
  EXPECT_TRUE(gone->records.empty()) << "records after the range are not read";
  EXPECT_EQ(gone->removedFirst, 5u);
  EXPECT_EQ(gone->removed, 36u);
  EXPECT_TRUE(forward.isDone());
  gone = store->readBatch(even, backward, 3);
  ASSERT_TRUE(gone.isOk()) << gone.status().toString();
  EXPECT_TRUE(gone->records.empty());
  EXPECT_EQ(gone->removedFirst, 1u);
  EXPECT_EQ(gone->removed, 37u);
  EXPECT_TRUE(backward.isDone());

  // A follower's range past a clear: the records the clear took are said, then the new ones.
  range = store->recordNumbers();
  ASSERT_TRUE(range.isOk());
  ASSERT_TRUE(store->clear().isOk());
  auto written = store->append(event("Syslog", 500, 4, 1));
  ASSERT_TRUE(written.isOk());
  ReadCursor follower{ReadOrder::kOldestFirst, range->newest - 5, *written};
  auto cleared = store->readBatch(even, follower, 4);
  ASSERT_TRUE(cleared.isOk()) << cleared.status().toString();
  EXPECT_EQ(cleared->removedFirst, range->newest - 4);
  EXPECT_EQ(cleared->removed, 5u);
  EXPECT_EQ(numbers(cleared->records), std::vector<std::uint64_t>{*written});
  EXPECT_TRUE(follower.isDone());
}

// At the smallest maximum a write larger than the log holds, beside no message table or one
// that takes most of the maximum, keeps every record it reports stored until a later write: the
// writer reads them back at once, and a reader that follows the log sees each one.
TEST(EventStore, AWriteNeverRemovesTheRecordsItStores) {
  struct Case {
    const char* name;
    std::size_t tableBytes;
    std::size_t batch;
    int writes;
  };
  const Case cases[] = {
      {"full batches of the event-log worker", 0, 1024, 3},
      {"single records beside 60 KiB of message texts", 60 << 10, 1, 40},
      {"batches beside 60 KiB of message texts", 60 << 10, 100, 5},
  };
  const std::string text(600, 'r');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    const auto dir = root.path() / "eventlog";
    auto store = openStore(dir);
    ASSERT_TRUE(store);
    store->setMaximumSize(kMinimumLogSize);
    if (c.tableBytes > 0) {
      MessageTable table;
      for (std::uint32_t id = 1; id <= c.tableBytes / 1000; ++id) {
        table[language::kEnglish][id] = std::string(1000, 'm');
      }
      ASSERT_TRUE(store->publishMessageTable("Syslog", table).isOk());
    }
    auto follower = openStore(dir, Access::kReadOnly);
    ASSERT_TRUE(follower);
    for (int write = 0; write < c.writes; ++write) {
      SCOPED_TRACE(write);
      std::vector<NewEvent> batch(c.batch, event("Syslog", 500, 4, write, {text}));
      auto first = store->appendBatch(batch);
      ASSERT_TRUE(first.isOk()) << first.status().toString();
      std::vector<std::uint64_t> expected(c.batch);
      std::iota(expected.begin(), expected.end(), *first);
      ReadFilter written;
      written.afterRecord = *first - 1;
      for (const auto* reader : {store.get(), follower.get()}) {
        auto records = reader->read(written);
        ASSERT_TRUE(records.isOk()) << records.status().toString();
        EXPECT_EQ(numbers(*records), expected);
      }
    }
  }
}

TEST(EventStore, TheMaximumSizeIsReadFromTheLogsRegistryKey) {
  testsupport::TempRoot root;
  registry::Registry registry(root.path() / "registry");
  struct Case {
    const char* name;
    std::optional<std::uint32_t> maxSize;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, kDefaultMaximumLogSize},
      {"set", 1024 * 1024, 1024 * 1024},
      {"below the minimum", 1000, kMinimumLogSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = registry.createKey(registry::Root::LocalMachine,
                                  std::string(kRegistrationKey) + "\\Application");
    ASSERT_TRUE(key.isOk()) << key.status().toString();
    if (c.maxSize) {
      ASSERT_TRUE(
          key->setValue(kMaximumSizeValue, registry::kTypeDword, registry::encodeDword(*c.maxSize))
              .isOk());
    }
    EXPECT_EQ(configuredMaximumSize(root.path() / "eventlog", kApplicationLog), c.expected);
  }
}

TEST(EventStore, MessageTablesFallBackAndRepublishReplaces) {
  testsupport::TempRoot root;
  auto store = openStore(root.path());
  ASSERT_TRUE(store);
  MessageTable table = {
      {language::kEnglish, {{1, "Syslog"}, {160, "Caching %1 (%2 items)"}, {161, "only en"}}},
      {language::kGerman, {{1, "Syslog"}, {160, "Viele %1 Objekte (%2 Objekte)"}}},
      {1036, {{162, "seulement fr"}}},
  };
  ASSERT_TRUE(store->publishMessageTable("Net Source", table).isOk());

  struct Case {
    std::uint32_t id;
    std::uint16_t language;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {
      {160, language::kEnglish, "Caching %1 (%2 items)"},
      {160, language::kGerman, "Viele %1 Objekte (%2 Objekte)"},
      {161, language::kGerman, "only en"},       // German missing: English
      {162, language::kGerman, "seulement fr"},  // only language there is
      {163, language::kEnglish, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto text = store->findMessage("net source", c.id, c.language);
    ASSERT_TRUE(text.isOk()) << text.status().toString();
    EXPECT_EQ(*text, c.expected);
  }
  EXPECT_TRUE(*store->hasMessageTable("NET SOURCE"));
  EXPECT_FALSE(*store->hasMessageTable("Other"));

  // A new version of the program drops and changes messages.
  MessageTable next = {{language::kEnglish, {{160, "New text %1"}}}};
  ASSERT_TRUE(store->publishMessageTable("Net Source", next).isOk());
  EXPECT_EQ(*store->findMessage("Net Source", 160, language::kGerman), "New text %1");
  EXPECT_EQ(*store->findMessage("Net Source", 161, language::kEnglish), std::nullopt);
  // Publishing the same table again is harmless.
  ASSERT_TRUE(store->publishMessageTable("Net Source", next).isOk());
  EXPECT_EQ(*store->findMessage("Net Source", 160, language::kEnglish), "New text %1");
}

TEST(EventStore, FormatMessageFillsInsertsOnce) {
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back("v" + std::to_string(i));
  struct Case {
    std::string text;
    std::vector<std::string> strings;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"The %1 %2 daemon", {"UDP", "Syslog"}, "The UDP Syslog daemon"},
      {"%1 and %1", {"x"}, "x and x"},
      {"%10|%1|%9", ten, "v10|v1|v9"},
      {"%100", ten, "v100"},  // two digits at most, then a plain "0"
      {"line%nbreak%n%n%1", {"end"}, "line\nbreak\n\nend"},
      {"100%% sure, %%1 stays", {"x"}, "100% sure, %1 stays"},
      {"missing %3 and %2", {"a", "b"}, "missing %3 and b"},
      {"strings are not expanded: %1", {"%2 %n %%"}, "strings are not expanded: %2 %n %%"},
      {"trailing %", {}, "trailing %"},
      {"%0 %x %! kept", {}, "%0 %x %! kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatMessage(c.text, c.strings), c.expected);
  }
}

// A service publishes the message tables of its own sources: a text that names a string again
// and again costs the reader no more than the text and its strings together (or the least bound).
TEST(EventStore, AMessageGrowsNoLargerThanItsTextAndStrings) {
  const std::string big(100000, 'x');
  std::string repeats;
  for (int i = 0; i < 100000; ++i) repeats += "%1";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> strings;
    std::size_t bound;
  };
  const std::vector<Case> cases = {
      {"each string once", "%1 and %2", {big, big}, 0},
      {"a short string again and again", repeats, {"abc"}, repeats.size() + 3},
      {"a long string again and again", repeats, {big}, repeats.size() + big.size()},
      {"a string a few times, within the least bound",
       "%1%1%1",
       {std::string(30000, 'y')},
       kMinMessageBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = formatMessage(c.text, c.strings);
    if (c.bound == 0) {
      EXPECT_EQ(message, big + " and " + big);
      continue;
    }
    const std::string note = " [... the message is cut here at " + std::to_string(c.bound) +
                             " bytes, the size of its text and insertion strings: its text " +
                             "repeats them]";
    ASSERT_EQ(message.size(), c.bound + note.size());
    EXPECT_TRUE(message.ends_with(note));
  }
  // A string cut at the bound is cut between two characters.
  std::string umlauts = "a";
  for (int i = 0; i < 40000; ++i) umlauts += "\xc3\xa4";
  const std::string cut = formatMessage("%1%1", {umlauts});
  EXPECT_TRUE(cut.starts_with(umlauts + "a\xc3\xa4 [... the message is cut here at " +
                              std::to_string(umlauts.size() + 4)))
      << cut.substr(umlauts.size());
}

// Run as root the permission bits do not stop us, so the open is tried by a child that has
// given up root.
TEST(EventStore, OpeningASourceFailsCleanlyWhenTheStoreIsNotWritable) {
  testsupport::TempRoot root;
  auto dir = root.path() / "eventlog";
  {
    auto store = openStore(dir);
    ASSERT_TRUE(store);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    auto source = EventSource::open(dir, kApplicationLog, "Test Source");
    ::_exit(source.isOk() ? 0 : static_cast<int>(source.status().code() & 0x7f));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(win32::kAccessDenied));

  // A file in the place of the store directory fails too, also for root.
  auto blocked = root.path() / "blocked";
  { std::ofstream(blocked) << "x"; }
  auto source = EventSource::open(blocked / "eventlog", kApplicationLog, "Test Source");
  ASSERT_FALSE(source.isOk());
  EXPECT_NE(source.status().message().find("blocked"), std::string::npos)
      << source.status().toString();
  ::chmod(dir.c_str(), 0755);
}

// The log readers' group: "adm" where the system has it, else root's group.
gid_t readersGid() {
  const struct group* adm = ::getgrnam("adm");
  return adm != nullptr ? adm->gr_gid : 0;
}

TEST(EventStore, LogsAreReadableByRootAndTheReadersGroupOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners and users needs root";
  testsupport::TempRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const auto dir = root.path() / "eventlog";
  const auto file = EventStore::logFile(dir, kApplicationLog);

  // A store made before logs were restricted is brought to the modes by the next writer.
  {
    auto store = openStore(dir);
    ASSERT_TRUE(store);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);

  auto writer = openStore(dir);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append(event("Src", 1, event_type::kInformation, 100, {"secret"})));
  const std::vector<std::pair<std::filesystem::path, mode_t>> expected = {
      {dir, 0750}, {file, 0640}, {file.string() + "-wal", 0640}, {file.string() + "-shm", 0640}};
  for (const auto& [path, mode] : expected) {
    SCOPED_TRACE(path.string());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, readersGid());
  }

  const auto readAll = [&]() -> std::string {
    auto reader = EventStore::open(dir, kApplicationLog, Access::kReadOnly);
    if (!reader) return reader.status().toString();
    auto records = reader.value()->read({});
    return records ? std::to_string(records->size()) + " records" : records.status().toString();
  };
  for (const bool isWriterOpen : {true, false}) {
    SCOPED_TRACE(isWriterOpen ? "writer open" : "writer closed");
    if (!isWriterOpen) writer.reset();
    const std::string outsider = testsupport::runAsNobody(readAll);
    EXPECT_NE(outsider.find(": access denied: event logs are readable by root and the group"),
              std::string::npos)
        << outsider;
    EXPECT_NE(outsider.find("(code 5)"), std::string::npos) << outsider;
    EXPECT_EQ(testsupport::runAsUser(testsupport::kNobodyUid, testsupport::kNogroupGid,
                                     {readersGid()}, readAll),
              "1 records");
  }
}

TEST(EventStore, AStoreFolderOthersControlIsRefusedUnchanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
  testsupport::TempRoot root;
  const auto store = root.path() / "store";
  const auto elsewhere = root.path() / "elsewhere";
  struct Planted {
    const char* name;
    std::filesystem::path dir;      // the store folder asked for
    std::filesystem::path planted;  // the folder that must stay as planted
    std::filesystem::path link;     // made a link to `elsewhere`, when given
    uid_t owner;
    mode_t mode;
  };
  const std::vector<Planted> cases = {
      {"link for the folder", store / "eventlog", elsewhere, store / "eventlog", 0, 0755},
      {"link for its parent", store / "parent" / "eventlog", elsewhere / "eventlog",
       store / "parent", 0, 0755},
      {"another user's folder",
       store / "eventlog",
       store / "eventlog",
       {},
       testsupport::kNobodyUid,
       0750},
      {"a folder open to all", store / "eventlog", store / "eventlog", {}, 0, 0777},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store);
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directories(store);
    std::filesystem::create_directories(c.planted);
    if (!c.link.empty()) std::filesystem::create_directory_symlink(elsewhere, c.link);
    ASSERT_EQ(::chown(c.planted.c_str(), c.owner, c.owner == 0 ? 0 : testsupport::kNogroupGid), 0);
    ASSERT_EQ(::chmod(c.planted.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(c.planted.c_str(), &before), 0);

    auto opened = EventStore::open(c.dir, kApplicationLog, Access::kReadWrite);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.status().code(), win32::kAccessDenied) << opened.status().toString();
    EXPECT_NE(opened.status().message().find("it is not used"), std::string::npos)
        << opened.status().toString();
    struct stat after {};
    ASSERT_EQ(::stat(c.planted.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_TRUE(std::filesystem::is_empty(c.planted)) << "a log was made in it";
  }
}

TEST(EventStore, SeveralThreadsAndProcessesWriteWithoutLoss) {
  testsupport::TempRoot root;
  auto dir = root.path() / "eventlog";
  constexpr int kThreads = 4;
  constexpr int kProcesses = 3;
  constexpr int kPerWriter = 100;

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    testsupport::ScopedEnv env(kChildEnv, dir.string());
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=EventStoreChild.WritesRecords";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&dir, t] {
      auto source = retryWhileBusy(
          [&] { return EventSource::open(dir, kApplicationLog, "Thread " + std::to_string(t)); });
      ASSERT_TRUE(source.isOk()) << source.status().toString();
      for (int i = 0; i < kPerWriter; ++i) {
        auto n = retryWhileBusy([&] {
          return (*source)->report(event_type::kInformation, 0, static_cast<std::uint32_t>(i),
                                   {"a", "b"}, {});
        });
        ASSERT_TRUE(n.isOk()) << n.status().toString();
      }
    });
  }
  threads.clear();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  auto store = openStore(dir, Access::kReadOnly);
  ASSERT_TRUE(store);
  auto records = store->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  ASSERT_EQ(records->size(), static_cast<std::size_t>((kThreads + kProcesses) * kPerWriter));
  std::map<std::string, std::vector<std::uint32_t>> bySource;
  for (std::size_t i = 0; i < records->size(); ++i) {
    EXPECT_EQ((*records)[i].recordNumber, i + 1);
    bySource[(*records)[i].source].push_back((*records)[i].eventId);
  }
  EXPECT_EQ(bySource.size(), static_cast<std::size_t>(kThreads + kProcesses));
  for (const auto& [source, ids] : bySource) {
    SCOPED_TRACE(source);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kPerWriter));
    for (int i = 0; i < kPerWriter; ++i) EXPECT_EQ(ids[i], static_cast<std::uint32_t>(i));
  }
}

// The writer half of the test above, run in a child process.
TEST(EventStoreChild, WritesRecords) {
  const char* dir = std::getenv(kChildEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  auto source = retryWhileBusy([&] {
    return EventSource::open(dir, kApplicationLog, "Process " + std::to_string(::getpid()));
  });
  ASSERT_TRUE(source.isOk()) << source.status().toString();
  for (int i = 0; i < 100; ++i) {
    auto n = retryWhileBusy([&] {
      return (*source)->report(event_type::kWarning, 1, static_cast<std::uint32_t>(i), {"p"}, {});
    });
    ASSERT_TRUE(n.isOk()) << n.status().toString();
  }
}

// Batches of records large enough to fill the write-ahead log quickly; record i carries its
// number and a text made from it, so a reader can check each one.
constexpr std::size_t kBigBatch = 100;
std::string bigText(std::uint64_t i) { return std::string(2000, static_cast<char>('a' + i % 26)); }

std::vector<NewEvent> bigBatch(std::uint64_t first) {
  std::vector<NewEvent> batch;
  for (std::uint64_t i = first; i < first + kBigBatch; ++i) {
    batch.push_back(
        event("Batch", 1, event_type::kInformation, 1700000000, {std::to_string(i), bigText(i)}));
  }
  return batch;
}

// Every record of the store as bigBatch wrote it, numbered from 1 without gaps.
void expectWholeBigRecords(const std::filesystem::path& dir, std::size_t atLeast) {
  auto reader = openStore(dir, Access::kReadOnly);
  ASSERT_TRUE(reader);
  auto records = reader->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  ASSERT_GE(records->size(), atLeast);
  ASSERT_EQ(records->size() % kBigBatch, 0u) << "batches are whole";
  for (std::size_t i = 0; i < records->size(); ++i) {
    const EventRecord& record = (*records)[i];
    ASSERT_EQ(record.recordNumber, i + 1);
    ASSERT_EQ(record.strings, (std::vector<std::string>{std::to_string(i), bigText(i)}));
  }
}

std::uintmax_t walBytes(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto size =
      std::filesystem::file_size(EventStore::logFile(dir, kApplicationLog).string() + "-wal", ec);
  return ec ? 0 : size;
}

// The write-ahead log's bound: the limit, one batch past it and the frame headers.
constexpr std::uintmax_t kWalBound = (EventStore::kWalLimitPages + 2 * kBigBatch) * (4096 + 24);

TEST(EventStore, TheCheckpointerBoundsTheWriteAheadLogAndReadersSeeEveryRecord) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  // About 40 MiB of records, well past the limit several times.
  constexpr std::uint64_t kRecords = 20000;
  std::uintmax_t largestWal = 0;
  for (std::uint64_t first = 0; first < kRecords; first += kBigBatch) {
    auto batch = bigBatch(first);
    auto written = store->appendBatch(batch);
    ASSERT_TRUE(written.isOk()) << written.status().toString();
    largestWal = std::max(largestWal, walBytes(dir));
  }
  EXPECT_LE(largestWal, kWalBound);
  ASSERT_TRUE(testsupport::waitFor([&] { return store->checkpoints() > 0; }))
      << "the checkpointer ran";
  expectWholeBigRecords(dir, kRecords);
}

// The write-ahead log of a small log is checkpointed and started again as often as the log's
// maximum needs: while they are written, the log file stays within the maximum and one write,
// and the write-ahead log within its bound and one write.
TEST(EventStore, ASmallLogsFilesStayWithinItsMaximumWhileWritten) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  store->setMaximumSize(kMinimumLogSize);
  // About a hundred times the maximum: records of 1 KB, in batches of 16 and one at a time.
  constexpr int kRounds = 400;
  const std::string text(1000, 'k');
  // A write's pages: the batch's records and what the tree and the trim change (10 seen at most).
  constexpr std::uintmax_t kLargestWrite = 12 * (4096 + 24);
  std::uintmax_t largest = 0;
  std::uintmax_t largestWal = 0;
  const auto logBytes = [&] {
    largestWal = std::max(largestWal, walBytes(dir));
    return std::filesystem::file_size(EventStore::logFile(dir, kApplicationLog));
  };
  std::uint64_t newest = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<NewEvent> batch(16, event("Syslog", 500, 4, round, {text}));
    auto first = store->appendBatch(batch);
    ASSERT_TRUE(first.isOk()) << first.status().toString();
    largest = std::max(largest, logBytes());
    auto single = store->append(event("Syslog", 501, 4, round, {text}));
    ASSERT_TRUE(single.isOk()) << single.status().toString();
    newest = *single;
    largest = std::max(largest, logBytes());
  }
  EXPECT_EQ(newest, kRounds * 17u);
  EXPECT_LE(largest, kMinimumLogSize + kLargestWrite);
  EXPECT_LE(largestWal, EventStore::kSmallestWalBoundBytes + kLargestWrite);
  auto records = store->read({});
  ASSERT_TRUE(records.isOk()) << records.status().toString();
  ASSERT_FALSE(records->empty());
  EXPECT_EQ(records->back().recordNumber, newest);
  EXPECT_EQ(records->back().recordNumber - records->front().recordNumber + 1, records->size());
}

// A reader that keeps one read transaction open holds the write-ahead log: the writer does not
// wait for a checkpoint at each commit past the limit, and once the reader lets go the log
// starts again, within the longer limit, and every record is there.
TEST(EventStore, AWriterLeavesTheLogToAReaderThatHoldsItAndStartsItAgainAfter) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  std::uint64_t written = 0;
  std::uintmax_t largestWal = 0;
  auto writeBatches = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, written += kBigBatch) {
      auto batch = bigBatch(written);
      auto status = store->appendBatch(batch);
      ASSERT_TRUE(status.isOk()) << status.status().toString();
      largestWal = std::max(largestWal, walBytes(dir));
    }
  };
  writeBatches(1);

  sqlite3* reader = nullptr;
  const std::string file = EventStore::logFile(dir, kApplicationLog).string();
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Waits for a writer or checkpoint that holds a lock for a moment.
  sqlite3_busy_timeout(reader, 10000);
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close_v2(db); }
  } closeReader{reader};
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // About 10,000 pages, 6,000 past the limit.
  writeBatches(200);
  EXPECT_GT(walBytes(dir), kWalBound) << "the reader held the log";
  EXPECT_LT(store->writerCheckpoints(), 12u) << "at most one every 1,000 pages";

  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::uint64_t before = store->writerCheckpoints();
  // Past the longer limit the writer keeps while the log catches up after a reader held it.
  writeBatches(250);
  EXPECT_GT(store->writerCheckpoints(), before);
  EXPECT_LE(largestWal, (EventStore::kWalHeldLimitPages + 2 * kBigBatch) * (4096 + 24));
  // The log's length, from a checkpoint of a connection of its own once the store's is done.
  sqlite3* checker = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &checker, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Waits for a writer or checkpoint that holds a lock for a moment.
  sqlite3_busy_timeout(checker, 10000);
  Close closeChecker{checker};
  ASSERT_EQ(sqlite3_exec(checker, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr),
            SQLITE_OK);  // it learns of the write-ahead log from a first read
  int logPages = -1;
  int movedPages = -1;
  EXPECT_TRUE(testsupport::waitFor([&] {
    return sqlite3_wal_checkpoint_v2(checker, "main", SQLITE_CHECKPOINT_PASSIVE, &logPages,
                                     &movedPages) == SQLITE_OK;
  }));
  EXPECT_GE(logPages, 0);
  EXPECT_LE(static_cast<std::uintmax_t>(logPages) * (4096 + 24), kWalBound)
      << "the log started again";
  expectWholeBigRecords(dir, written);
}

// A file-size limit for this process, as `ulimit -f` sets one: a write past it fails with EFBIG.
struct FileSizeLimit {
  rlimit saved{};
  void (*savedHandler)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
  }
};

// Transactions larger than the writer keeps of its write-ahead log in memory, and one whose
// write the system refuses: what a commit reported written is there, whole, for every reader.
TEST(EventStore, LargeAndFailedTransactionsLeaveEveryCommittedRecordWhole) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  auto reader = openStore(dir, Access::kReadOnly);
  ASSERT_TRUE(reader);
  std::uint64_t written = 0;
  auto writeBatch = [&](std::size_t batches) {
    std::vector<NewEvent> batch;
    for (std::size_t b = 0; b < batches; ++b) {
      for (auto& e : bigBatch(written + b * kBigBatch)) batch.push_back(std::move(e));
    }
    auto first = store->appendBatch(batch);
    if (first.isOk()) written += batch.size();
    return first;
  };
  // 100, 1,000 and 3,000 records of 2 KB: one transaction of 2 MiB and one of 6 MiB, past the
  // writer's buffer and past its page cache.
  for (std::size_t batches : {1u, 10u, 30u}) {
    SCOPED_TRACE(batches);
    auto first = writeBatch(batches);
    ASSERT_TRUE(first.isOk()) << first.status().toString();
    auto newest = reader->newestRecordNumber();
    ASSERT_TRUE(newest.isOk()) << newest.status().toString();
    EXPECT_EQ(*newest, written) << "a reader sees the commit at once";
  }

  // Under a file-size limit of 1 MiB, no write of a 4 MiB transaction can succeed.
  {
    FileSizeLimit limit(1 << 20);
    auto refused = writeBatch(20);
    ASSERT_FALSE(refused.isOk()) << "a 4 MiB transaction past the limit";
  }
  auto after = writeBatch(1);
  ASSERT_TRUE(after.isOk()) << after.status().toString();
  EXPECT_EQ(*after, written - kBigBatch + 1) << "numbers go on where the commits left them";
  reader.reset();
  const auto check = testsupport::runProgram({"/usr/bin/sqlite3",
                                              EventStore::logFile(dir, kApplicationLog).string(),
                                              "PRAGMA integrity_check"});
  EXPECT_EQ(check.output, "ok\n");
  expectWholeBigRecords(dir, written);
}

// A tmpfs of a few MiB mounted for the test's lifetime: a disk that fills.
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path path, std::size_t bytes) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    isMounted_ = ::mount("a-store-test", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error_ = isMounted_ ? 0 : errno;
  }
  ~SmallDisk() {
    if (isMounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool isMounted() const { return isMounted_; }
  std::string error() const { return std::strerror(error_); }

  // Takes every free byte with a file of its own, until `empty`.
  void fill() {
    std::ofstream filler(path_ / "filler", std::ios::binary);
    const std::string chunk(64 << 10, 'f');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
    filler.close();
    std::ofstream rest(path_ / "filler-rest", std::ios::binary | std::ios::app);
    rest.rdbuf()->pubsetbuf(nullptr, 0);
    while (rest.put('f')) {
    }
  }
  void empty() {
    std::filesystem::remove(path_ / "filler");
    std::filesystem::remove(path_ / "filler-rest");
  }

 private:
  std::filesystem::path path_;
  bool isMounted_ = false;
  int error_ = 0;
};

// A checkpoint that cannot write the log file (a file-size limit, a full disk) while a reader's
// snapshot keeps it short of the write-ahead log's end reports the failure and moves nothing,
// and a write then fails whole: once the disk takes writes again the log restarts and every
// record is there, whole.
TEST(EventStore, ACheckpointThatCannotWriteTheLogFileFailsAndLosesNothing) {
  struct Case {
    const char* name;
    bool isDiskFull;
  };
  for (const Case& c : {Case{"file-size limit", false}, Case{"full disk", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    // Large enough that the write-ahead log's marks stay those of a log without a maximum: its
    // own checkpoints leave the test's the pages the reader allows.
    SmallDisk disk(root.path() / "disk", 64 << 20);
    ASSERT_TRUE(disk.isMounted()) << "mount a tmpfs: " << disk.error();
    const auto dir = disk.path() / "eventlog";
    const std::string file = EventStore::logFile(dir, kApplicationLog).string();
    auto store = openStore(dir);
    ASSERT_TRUE(store);
    std::uint64_t written = 0;
    auto writeBatches = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i, written += kBigBatch) {
        auto batch = bigBatch(written);
        auto first = store->appendBatch(batch);
        ASSERT_TRUE(first.isOk()) << first.status().toString();
      }
    };
    writeBatches(1);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Waits for a writer or checkpoint that holds a lock for a moment.
    sqlite3_busy_timeout(reader, 10000);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM record_blocks", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    writeBatches(5);

    // A connection set up as the store's checkpointer is.
    sqlite3* checkpointer = nullptr;
    ASSERT_EQ(sqlite::openConnection(file.c_str(), &checkpointer, SQLITE_OPEN_READWRITE,
                                     writeBufferVfs()),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(checkpointer, "SELECT 1 FROM sqlite_schema", nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
      std::optional<FileSizeLimit> limit;
      if (c.isDiskFull) {
        disk.fill();
      } else {
        limit.emplace(std::filesystem::file_size(file));
      }
      EXPECT_NE(sqlite3_wal_checkpoint_v2(checkpointer, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                          nullptr),
                SQLITE_OK)
          << "the pages the reader allows could not be written";
      // Nor can the write-ahead log grow: a write fails whole.
      auto batch = bigBatch(written);
      EXPECT_FALSE(store->appendBatch(batch).isOk());
      disk.empty();
    }
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(reader);
    // Everything moved and the log started from its beginning.
    sqlite3_busy_timeout(checkpointer, 10000);
    EXPECT_EQ(checkpointWithin(checkpointer, SQLITE_CHECKPOINT_TRUNCATE), SQLITE_OK)
        << sqlite3_errmsg(checkpointer);
    sqlite3_close_v2(checkpointer);
    writeBatches(1);
    store.reset();
    const auto check =
        testsupport::runProgram({"/usr/bin/sqlite3", file, "PRAGMA integrity_check"});
    EXPECT_EQ(check.output, "ok\n");
    expectWholeBigRecords(dir, written);
  }
}

// A log on a disk smaller than its write-ahead log's bound: a reader's snapshot keeps every
// checkpoint short while the writer fills the log, then lets go, and the room another file took
// comes back. The write-ahead log took no more than a quarter of the disk, so it can be moved into
// the log file, and the log takes writes again. A write the full disk refuses says what the disk
// has and what the log's files take of it.
TEST(EventStore, ALogOnADiskSmallerThanItsWriteAheadLogWritesAgainOnceRoomComesBack) {
  testsupport::TempRoot root;
  SmallDisk disk(root.path() / "disk", 8 << 20);
  ASSERT_TRUE(disk.isMounted()) << "mount a tmpfs: " << disk.error();
  {
    std::ofstream room(disk.path() / "room", std::ios::binary);
    room << std::string(2 << 20, 'r');
  }
  const auto dir = disk.path() / "eventlog";
  const std::string file = EventStore::logFile(dir, kApplicationLog).string();
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  std::uint64_t written = 0;
  const auto write = [&] {
    auto batch = bigBatch(written);
    auto first = store->appendBatch(batch);
    if (first) written += kBigBatch;
    return first.status();
  };
  ASSERT_TRUE(write());
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(reader, 10000);
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM record_blocks", nullptr, nullptr, nullptr),
      SQLITE_OK);
  Status refused;
  for (int i = 0; i < 100 && refused.isOk(); ++i) refused = write();
  ASSERT_FALSE(refused.isOk()) << "the log never filled its disk";
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(reader);
  std::filesystem::remove(disk.path() / "room");
  Status last;
  EXPECT_TRUE(
      testsupport::waitFor([&] { return (last = write()).isOk(); }, std::chrono::seconds(30)))
      << "first refused with " << refused.toString() << "; then " << last.toString();

  disk.fill();
  const Status full = write();
  EXPECT_EQ(full.code(), win32::kDiskFull) << full.toString();
  EXPECT_NE(full.message().find("its disk has"), std::string::npos) << full.toString();
  EXPECT_NE(full.message().find("do not fit that disk"), std::string::npos) << full.toString();
  disk.empty();
  EXPECT_TRUE(
      testsupport::waitFor([&] { return (last = write()).isOk(); }, std::chrono::seconds(30)))
      << last.toString();
  store.reset();
  const auto check = testsupport::runProgram({"/usr/bin/sqlite3", file, "PRAGMA integrity_check"});
  EXPECT_EQ(check.output, "ok\n");
  expectWholeBigRecords(dir, written);
}

TEST(EventStore, AKillWhileCheckpointingLeavesAWholeStore) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  pid_t pid = 0;
  {
    testsupport::ScopedEnv env(kBatchChildEnv, dir.string());
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=EventStoreChild.WritesBatchesUntilKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  // Past the limit of the write-ahead log more than once, so checkpoints have run meanwhile.
  constexpr std::size_t kBeforeKill = 30000;
  const bool isFilled = testsupport::waitFor(
      [&] {
        auto reader = EventStore::open(dir, kApplicationLog, Access::kReadOnly);
        if (!reader) return false;
        auto newest = (*reader)->newestRecordNumber();
        return newest.isOk() && *newest >= kBeforeKill;
      },
      std::chrono::minutes(3));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(isFilled);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;

  const auto check = testsupport::runProgram({"/usr/bin/sqlite3",
                                              EventStore::logFile(dir, kApplicationLog).string(),
                                              "PRAGMA integrity_check"});
  EXPECT_EQ(check.output, "ok\n");
  EXPECT_LE(walBytes(dir), kWalBound);
  expectWholeBigRecords(dir, kBeforeKill);
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->append(event("After", 2, event_type::kWarning, 1700000000)).isOk());
}

// The writer half of the test above: batches until it is killed (or has written enough that
// its parent is surely gone).
TEST(EventStoreChild, WritesBatchesUntilKilled) {
  const char* dir = std::getenv(kBatchChildEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  for (std::uint64_t first = 0; first < 100000; first += kBigBatch) {
    auto batch = bigBatch(first);
    ASSERT_TRUE(store->appendBatch(batch).isOk());
  }
}

// A store of a small log whose records are about `textBytes` long; `write` appends `count` of
// them in one transaction and counts those stored.
struct SmallLog {
  explicit SmallLog(const std::filesystem::path& directory) : dir(directory) {
    store = openStore(dir);
    if (store) store->setMaximumSize(kMinimumLogSize);
  }
  Result<std::uint64_t> write(std::size_t count, std::size_t textBytes = 1000) {
    std::vector<NewEvent> batch(count, event("Small", 7, event_type::kInformation, 1700000000,
                                             {std::string(textBytes, 't')}));
    auto first = store->appendBatch(batch);
    if (first.isOk()) written += count;
    return first;
  }
  std::uintmax_t fileBytes() const {
    return std::filesystem::file_size(EventStore::logFile(dir, kApplicationLog));
  }

  std::filesystem::path dir;
  std::unique_ptr<EventStore> store;
  std::uint64_t written = 0;
};

// Moves the write-ahead log of `dir`'s log into the file and empties it, on a connection of its
// own as another process would; SQLite's result code, and its message when it failed.
std::pair<int, std::string> emptyWriteAheadLog(const std::filesystem::path& dir,
                                               const std::function<void()>& onRefused = {}) {
  sqlite3* db = nullptr;
  const std::string file = EventStore::logFile(dir, kApplicationLog).string();
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    // A connection learns of the write-ahead log from a first read.
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = checkpointWithin(db, SQLITE_CHECKPOINT_TRUNCATE, onRefused);
  std::pair<int, std::string> result{rc, rc == SQLITE_OK ? "" : sqlite3_errmsg(db)};
  sqlite3_close_v2(db);
  return result;
}

// The bytes of the insertion strings of the records a reader finds, and how many there are.
std::pair<std::size_t, std::size_t> storedText(const std::filesystem::path& dir) {
  auto reader = openStore(dir, Access::kReadOnly);
  if (!reader) return {0, 0};
  auto records = reader->read({});
  EXPECT_TRUE(records.isOk()) << records.status().toString();
  if (!records) return {0, 0};
  std::size_t bytes = 0;
  for (const auto& r : *records) {
    for (const auto& s : r.strings) bytes += s.size();
  }
  return {bytes, records->size()};
}

// A write larger than the maximum leaves the file within the maximum and the largest write (a
// file gives back no space), and the records keep at least about half the maximum (their text
// alone 40% of it).
TEST(EventStore, AWriteLargerThanTheMaximumKeepsTheFileWithinItAndOneWrite) {
  testsupport::TempRoot root;
  SmallLog log(root.path() / "eventlog");
  ASSERT_TRUE(log.store);
  struct Step {
    std::size_t count;
    std::size_t textBytes;
    int repeats;
  };
  // A write's pages besides its text: record headers, the tree and the removals.
  constexpr std::uintmax_t kSlack = 48 << 10;
  std::uintmax_t largestWrite = 0;
  for (const Step& step : {Step{20, 1000, 10}, Step{1024, 250, 2}, Step{20, 1000, 10},
                           Step{1, 1000, 50}, Step{1024, 250, 1}, Step{40, 1000, 10}}) {
    for (int i = 0; i < step.repeats; ++i) {
      SCOPED_TRACE(std::to_string(step.count) + " records of " + std::to_string(step.textBytes) +
                   " bytes, write " + std::to_string(i + 1));
      auto first = log.write(step.count, step.textBytes);
      ASSERT_TRUE(first.isOk()) << first.status().toString();
      largestWrite = std::max<std::uintmax_t>(largestWrite, step.count * step.textBytes);
      EXPECT_LE(log.fileBytes(), kMinimumLogSize + largestWrite + kSlack);
      const auto [textBytes, records] = storedText(log.dir);
      EXPECT_GE(records, step.count) << "a write keeps its own records";
      EXPECT_GE(textBytes,
                std::min<std::size_t>(kMinimumLogSize * 2 / 5, step.count * step.textBytes));
    }
  }
}

// After a failed write (the disk is full), the next write checkpoints first, which lets it start
// the write-ahead log again in the space the log already has: on a disk that stays full, no
// two writes in a row fail. Once the disk takes writes again, every write goes in.
TEST(EventStore, AWriteAfterAFailedOneOnAFullDiskCheckpointsFirst) {
  testsupport::TempRoot root;
  SmallDisk disk(root.path() / "disk", 16 << 20);
  ASSERT_TRUE(disk.isMounted()) << "mount a tmpfs: " << disk.error();
  SmallLog log(disk.path() / "eventlog");
  ASSERT_TRUE(log.store);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(log.write(1).isOk());
  // A short write-ahead log, which the writes below outgrow on the full disk.
  const auto [emptied, why] = emptyWriteAheadLog(log.dir);
  ASSERT_EQ(emptied, SQLITE_OK) << why;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(log.write(1).isOk());
  disk.fill();
  int failed = 0;
  int failedInARow = 0;
  int mostInARow = 0;
  for (int i = 0; i < 600; ++i) {
    auto first = log.write(1);
    failedInARow = first.isOk() ? 0 : failedInARow + 1;
    if (!first.isOk()) ++failed;
    mostInARow = std::max(mostInARow, failedInARow);
  }
  EXPECT_GT(failed, 0) << "the disk was full";
  EXPECT_LE(mostInARow, 1) << failed << " of 600 writes failed";
  disk.empty();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(log.write(1).isOk()) << i;
  const std::string file = EventStore::logFile(log.dir, kApplicationLog).string();
  log.store.reset();
  const auto check = testsupport::runProgram({"/usr/bin/sqlite3", file, "PRAGMA integrity_check"});
  EXPECT_EQ(check.output, "ok\n");
  auto newest = openStore(log.dir, Access::kReadOnly)->newestRecordNumber();
  ASSERT_TRUE(newest.isOk()) << newest.status().toString();
  EXPECT_EQ(*newest, log.written) << "every write reported stored took a number";
}

// The tests' own checkpoint beside one under way (the store's checkpointer runs one after a
// commit, another process may run one at any time): it waits for that one to end and then
// empties the log, instead of failing at once with "database is locked".
TEST(EventStore, TheTestsCheckpointWaitsForOneUnderWay) {
  testsupport::TempRoot root;
  SmallLog log(root.path() / "eventlog");
  ASSERT_TRUE(log.store);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(log.write(1).isOk());
  const std::string file = EventStore::logFile(log.dir, kApplicationLog).string();
  struct Connection {
    sqlite3* db = nullptr;
    ~Connection() { sqlite3_close_v2(db); }
  } writer, other;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &writer.db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other.db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(writer.db, 10000);
  sqlite3_busy_timeout(other.db, 10000);  // until the handler below replaces it
  ASSERT_EQ(sqlite3_exec(other.db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // A writer holds the write lock, so a full checkpoint of another connection waits for it in
  // its busy handler, holding the checkpoint lock all the while.
  ASSERT_EQ(sqlite3_exec(writer.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  struct Waiting {
    std::atomic<bool> isWaiting{false};
    std::atomic<bool> isReleased{false};
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
  } waiting;
  sqlite3_busy_handler(
      other.db,
      [](void* arg, int) -> int {
        auto* w = static_cast<Waiting*>(arg);
        w->isWaiting = true;
        if (!w->isReleased) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::chrono::steady_clock::now() < w->deadline ? 1 : 0;
      },
      &waiting);
  int underWay = -1;
  std::thread checkpoint([&] {
    underWay =
        sqlite3_wal_checkpoint_v2(other.db, "main", SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  });
  ASSERT_TRUE(testsupport::waitFor([&] { return waiting.isWaiting.load(); }));

  std::atomic<bool> isRefused{false};
  std::atomic<bool> isDone{false};
  std::pair<int, std::string> emptied{-1, ""};
  std::thread helper([&] {
    emptied = emptyWriteAheadLog(log.dir, [&] { isRefused = true; });
    isDone = true;
  });
  // The helper has met the checkpoint under way (or given up, as it did before it waited).
  const bool hasMet = testsupport::waitFor([&] { return isRefused.load() || isDone.load(); });
  EXPECT_EQ(sqlite3_exec(writer.db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  waiting.isReleased = true;
  checkpoint.join();
  helper.join();
  ASSERT_TRUE(hasMet);
  EXPECT_EQ(underWay, SQLITE_OK) << sqlite3_errmsg(other.db);
  EXPECT_EQ(emptied.first, SQLITE_OK) << emptied.second;
  EXPECT_TRUE(isRefused) << "the helper never met the checkpoint under way";
  EXPECT_EQ(std::filesystem::file_size(file + "-wal"), 0u) << "the log was emptied";
}

// A follower (cveventlog -f) keeps its reading store open across its waits: between its calls it
// holds no snapshot, so the writer can still empty the write-ahead log whole.
TEST(EventStore, AnOpenReaderHoldsNoSnapshotBetweenItsCalls) {
  testsupport::TempRoot root;
  SmallLog log(root.path() / "eventlog");
  ASSERT_TRUE(log.store);
  ASSERT_TRUE(log.store->publishMessageTable("Small", {{language::kEnglish, {{7, "%1"}}}}));
  ASSERT_TRUE(log.write(10).isOk());
  auto reader = openStore(log.dir, Access::kReadOnly);
  ASSERT_TRUE(reader);
  ReadFilter newest;
  newest.newestOnly = 3;
  for (const ReadFilter& filter : {ReadFilter{}, newest}) {
    ASSERT_TRUE(reader->read(filter).isOk());
  }
  ASSERT_TRUE(reader->newestRecordNumber().isOk());
  ASSERT_TRUE(reader->findMessage("Small", 7, language::kEnglish).isOk());
  ASSERT_TRUE(log.write(10).isOk());
  const auto [emptied, why] = emptyWriteAheadLog(log.dir);
  EXPECT_EQ(emptied, SQLITE_OK) << why;
  EXPECT_EQ(walBytes(log.dir), 0u);
}

constexpr const char* kReaderChildEnv = "CORVANE_EVENTSTORE_READER_CHILD";
constexpr const char* kWriterChildEnv = "CORVANE_EVENTSTORE_SMALL_WRITER_CHILD";
// The child's end of the pipe it says "ready" on, and of the one whose end tells it to let go.
constexpr int kReadyFd = 3;
constexpr int kReleaseFd = 4;

// This test binary run again with `filter` and `env`=`value`, its fds 3 and 4 the given ones.
pid_t spawnChild(const std::string& filter, const char* env, const std::string& value,
                 int readyFd = -1, int releaseFd = -1) {
  testsupport::ScopedEnv scoped(env, value);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (readyFd >= 0) posix_spawn_file_actions_adddup2(&actions, readyFd, kReadyFd);
  if (releaseFd >= 0) posix_spawn_file_actions_adddup2(&actions, releaseFd, kReleaseFd);
  std::string self = "/proc/self/exe";
  std::string gtestFilter = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), gtestFilter.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A member of the readers' group (nobody, with the group "adm") who opens the log as its files'
// modes allow and holds it: read locks on bytes 120-127 of the -shm file (the write-ahead log's
// write, checkpoint, recovery and read-mark locks), or a read transaction. The writer's writes
// fail with 170 within the lock wait, or once the -wal reaches its bound, store nothing and
// keep the -wal within its bound; once the reader lets go, the next write goes in.
TEST(EventStore, AReaderOfTheReadersGroupDelaysAWriterOnlyBriefly) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  if (!groupIdByName("adm")) GTEST_SKIP() << "this system has no group \"adm\"";
  for (const char* hold : {"locks", "snapshot"}) {
    SCOPED_TRACE(hold);
    testsupport::TempRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    SmallLog log(root.path() / "eventlog");
    ASSERT_TRUE(log.store);
    ASSERT_TRUE(log.write(10).isOk());
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t pid = spawnChild("EventStoreChild.HoldsTheLogAsAReader", kReaderChildEnv,
                                 log.dir.string() + "\n" + hold, ready[1], release[0]);
    ::close(ready[1]);
    ::close(release[0]);
    ASSERT_GT(pid, 0);
    char answer[16] = {};
    const ssize_t got = ::read(ready[0], answer, sizeof answer - 1);
    ::close(ready[0]);
    ASSERT_EQ(std::string(answer, got > 0 ? static_cast<std::size_t>(got) : 0), "ready");

    std::optional<Status> refused;
    std::uintmax_t largestWal = 0;
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 5000 && !refused; ++i) {
      const auto started = std::chrono::steady_clock::now();
      auto first = log.write(10);
      longest = std::max(longest, std::chrono::steady_clock::now() - started);
      largestWal = std::max(largestWal, walBytes(log.dir));
      if (!first) refused = first.status();
    }
    ASSERT_TRUE(refused) << "the reader held the log through 5,000 writes";
    EXPECT_EQ(refused->code(), win32::kBusy) << refused->toString();
    EXPECT_NE(refused->message().find("held"), std::string::npos) << refused->toString();
    // A bound on the wait, far from the busy time-out of 10 s a reader used to impose.
    EXPECT_LT(longest, 3 * EventStore::kLockWait) << refused->toString();
    EXPECT_LE(largestWal, EventStore::kSmallestWalBoundBytes + 16 * (4096 + 24));
    auto newest = log.store->newestRecordNumber();
    ASSERT_TRUE(newest.isOk()) << newest.status().toString();
    EXPECT_EQ(*newest, log.written) << "the refused write stored nothing";

    // A writer that starts meanwhile, the first of its process: it rebuilds the index of the
    // write-ahead log, which needs the locks the reader holds, and is refused as promptly.
    log.store.reset();
    {
      const auto opening = std::chrono::steady_clock::now();
      auto late = EventStore::open(log.dir, kApplicationLog, Access::kReadWrite);
      const Status written =
          late ? (*late)->append(event("Late", 8, event_type::kWarning, 1700000000)).status()
               : late.status();
      EXPECT_LT(std::chrono::steady_clock::now() - opening, 3 * EventStore::kLockWait)
          << written.toString();
      if (written.isOk()) {
        ++log.written;
      } else {
        EXPECT_EQ(written.code(), win32::kBusy) << written.toString();
      }
    }

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    log.store = openStore(log.dir);
    ASSERT_TRUE(log.store);
    log.store->setMaximumSize(kMinimumLogSize);
    auto after = log.write(10);
    ASSERT_TRUE(after.isOk()) << after.status().toString();
    EXPECT_LE(walBytes(log.dir), EventStore::kSmallestWalBoundBytes + 16 * (4096 + 24));
    EXPECT_EQ(storedText(log.dir).second > 0, true);
  }
}

// The reader of the test above, in a child process: it becomes nobody in the group "adm" and
// holds the log until its fd 4 ends.
TEST(EventStoreChild, HoldsTheLogAsAReader) {
  const char* setting = std::getenv(kReaderChildEnv);
  if (setting == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  const std::string text = setting;
  const std::filesystem::path dir = text.substr(0, text.find('\n'));
  const std::string hold = text.substr(text.find('\n') + 1);
  const auto adm = groupIdByName("adm");
  ASSERT_TRUE(adm);
  const gid_t groups[] = {*adm};
  ASSERT_EQ(::setgroups(1, groups), 0);
  ASSERT_EQ(::setgid(testsupport::kNogroupGid), 0);
  ASSERT_EQ(::setuid(testsupport::kNobodyUid), 0);
  const std::string file = EventStore::logFile(dir, kApplicationLog).string();
  int shm = -1;
  sqlite3* reader = nullptr;
  if (hold == "locks") {
    shm = ::open((file + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(shm, 0) << std::strerror(errno);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 120;
    lock.l_len = 8;
    ASSERT_EQ(::fcntl(shm, F_SETLK, &lock), 0) << std::strerror(errno);
  } else {
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Waits for a writer or checkpoint that holds a lock for a moment.
    sqlite3_busy_timeout(reader, 10000);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM record_blocks", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(reader);
  }
  ASSERT_EQ(::write(kReadyFd, "ready", 5), 5);
  ::close(kReadyFd);
  char byte;
  while (::read(kReleaseFd, &byte, 1) > 0) {
  }
  if (reader != nullptr) sqlite3_close_v2(reader);
  if (shm >= 0) ::close(shm);
}

// Two writer processes, no reader: each one's commits keep the other's checkpoints from letting
// the write-ahead log start again, and still it stays within its bound.
TEST(EventStore, TwoWriterProcessesKeepTheWriteAheadLogWithinItsBound) {
  testsupport::TempRoot root;
  const auto dir = root.path() / "eventlog";
  ASSERT_TRUE(SmallLog(dir).store);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = spawnChild("EventStoreChild.WritesASmallLog", kWriterChildEnv, dir.string());
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto newest = openStore(dir, Access::kReadOnly)->newestRecordNumber();
  ASSERT_TRUE(newest.isOk()) << newest.status().toString();
  EXPECT_EQ(*newest, 2 * 3000u);
}

// A writer of the test above: 3,000 single records, the -wal measured after each. A write the
// other writer's hold refuses (170) is written again, as the services do.
TEST(EventStoreChild, WritesASmallLog) {
  const char* dir = std::getenv(kWriterChildEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  SmallLog log(dir);
  ASSERT_TRUE(log.store);
  std::uintmax_t largestWal = 0;
  int refused = 0;
  while (log.written < 3000) {
    auto first = log.write(1);
    if (!first) {
      ASSERT_EQ(first.status().code(), win32::kBusy) << first.status().toString();
      ASSERT_LT(++refused, 100) << first.status().toString();
    }
    largestWal = std::max(largestWal, walBytes(log.dir));
  }
  EXPECT_LE(largestWal, EventStore::kSmallestWalBoundBytes + 2 * 16 * (4096 + 24));
}

TEST(LogWatcher, WakesOnAWriteAndTimesOutOtherwise) {
  testsupport::TempRoot root;
  auto dir = root.path() / "eventlog";
  auto store = openStore(dir);
  ASSERT_TRUE(store);
  auto watcher = LogWatcher::open(dir, kApplicationLog);
  ASSERT_TRUE(watcher.isOk()) << watcher.status().toString();

  auto quiet = (*watcher)->wait(std::chrono::milliseconds(50));
  ASSERT_TRUE(quiet.isOk());
  EXPECT_FALSE(*quiet);

  std::jthread writer([&dir] {
    auto source = EventSource::open(dir, kApplicationLog, "W");
    ASSERT_TRUE(source.isOk());
    ASSERT_TRUE((*source)->report(event_type::kError, 0, 7, {}, {}).isOk());
  });
  auto woke = (*watcher)->wait(std::chrono::seconds(30));
  ASSERT_TRUE(woke.isOk()) << woke.status().toString();
  EXPECT_TRUE(*woke);
}

}  // namespace
}  // namespace platform::eventlog
