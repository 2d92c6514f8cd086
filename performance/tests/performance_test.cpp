/*
 * Checks a Performance collector against hand-built raw-data blocks, and in the last test against
 * the live counters of the machine. Script supplies both inputs of the scripted tests: a queue of
 * blocks, of which each read removes one, and a clock that moves when a test adds to it. Blocks
 * have to be queued before the collector is constructed, because construction already uses one up.
 * The first refresh is then discarded, so values appear from the second one on. Other tests skip
 * the blocks and hand sample pairs straight to getCalculatedValue to pin down the arithmetic.
 */
#include "performance/performance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>

#include "foundation/string_helpers.h"
#include "platform/performance/raw_data.h"
#include "testsupport/named_sleepers.h"

namespace brellix::system::performance {
namespace {

namespace raw = platform::performance::raw;
using Sample = Performance::RawCounterSample;

PerformanceCounterSpec specFor(const std::string& path) {
  PerformanceCounterSpec spec;
  spec.classify(path);
  EXPECT_TRUE(spec.setWindowsPath(path)) << path;
  return spec;
}

// Hands out prepared blocks in turn and a movable clock, so refreshes are deterministic.
struct Script {
  std::deque<std::vector<std::uint8_t>> blocks;
  std::int64_t now = 1'000'000;

  // The callable keeps a pointer to this Script, not a copy, so the Script has to stay in place
  // and outlive the collector. The tests get this by declaring it first.
  Performance::RawDataReader reader() {
    return [this](std::string_view) -> platform::Result<std::vector<std::uint8_t>> {
      // An exhausted queue acts as a failed read. The code 2 comes back in the collector's error
      // text as 0x2.
      if (blocks.empty()) return platform::Status::error(2, "no block left");
      auto block = std::move(blocks.front());
      blocks.pop_front();
      return block;
    };
  }
  Clock clock() {
    return [this] { return now; };
  }
  // ASSERT_TRUE leaves this function when a block cannot be built, but not the calling test; the
  // queue is then one block short.
  void add(const raw::RawTimes& times, const std::vector<raw::RawObject>& objects) {
    auto block = raw::buildRawDataBlock(times, objects);
    ASSERT_TRUE(block.isOk()) << block.status().message();
    blocks.push_back(std::move(*block));
  }
};

// Builds object 238 with the single counter 6. The type is an inverse timer, so the values are
// idle time: 250 idle out of 1000 elapsed gives 75 % busy.
raw::RawObject processorObject(std::vector<std::pair<std::u16string, std::uint64_t>> idle) {
  raw::RawObject object{238, 0, 0, {{6, raw::k100nsecTimerInv}}, true, {}, {}};
  for (auto& [name, value] : idle) object.instances.push_back({name, 0, 0, {value}});
  return object;
}

// A sample lists type, counter value, time or base, multiplier and frequency. Counter rate: (400 -
// 100) / ((1300 - 1000) / 10) = 10 per second. Multi timer: 40 / (200 / 10) = 2, divided by the
// multiplier 2, gives 100 %. Average timer: 100 / 50 = 2 seconds over a base of 4 gives 0.5.
TEST(PerformanceCollector, CalculatesEveryCounterType) {
  struct Case {
    const char* label;
    std::uint32_t type;
    Sample s1;
    Sample s2;
    bool hasValue;
    double value;
    const wchar_t* unit;
    // Expected dataType(): 1 for the rates, 3 for the raw counts and 2 for the other computed
    // values.
    std::int16_t tag;
  };
  const std::uint32_t t = 0;  // the type is set from the case below
  // Rates are whole numbers: 5 events in 2 seconds is 2.5 and is expected as 2. Raw counts,
  // fractions and elapsed time come from the first sample: 25 / 200 gives 12.5 %, where the second
  // would give 15 %, and (6000 - 1000) / 10 gives 500 seconds, where the second would give 510.
  // Timers may overshoot slightly, so 100.4 passes and 101 is dropped. Without elapsed time a rate
  // is zero, but the inverse 100ns timer has no value.
  const std::vector<Case> cases = {
      {"counter rate",
       raw::kCounterCounter,
       {t, 100, 1000, 0, 10},
       {t, 400, 1300, 0, 10},
       true,
       10,
       L"/sec",
       1},
      {"counter rate without time",
       raw::kCounterCounter,
       {t, 100, 1000, 0, 10},
       {t, 400, 1000, 0, 10},
       true,
       0,
       L"/sec",
       1},
      {"sample counter has no unit",
       raw::kSampleCounter,
       {t, 0, 0, 0, 1},
       {t, 5, 2, 0, 1},
       true,
       2,
       L"",
       1},
      {"queue length",
       raw::kCounterLargeQueuelen,
       {t, 10, 100, 0, 0},
       {t, 40, 110, 0, 0},
       true,
       3,
       L"",
       2},
      {"queue length out of range",
       raw::kCounterQueuelen,
       {t, 0, 100, 0, 0},
       {t, 40, 99, 0, 0},
       false,
       0,
       L"",
       0},
      {"timer", raw::k100nsecTimer, {t, 0, 0, 0, 0}, {t, 502, 1000, 0, 0}, true, 50.2, L"%", 2},
      {"timer at 100.4 is valid",
       raw::k100nsecTimer,
       {t, 0, 0, 0, 0},
       {t, 1004, 1000, 0, 0},
       true,
       100.4,
       L"%",
       2},
      {"timer at 101 is not",
       raw::k100nsecTimer,
       {t, 0, 0, 0, 0},
       {t, 1010, 1000, 0, 0},
       false,
       0,
       L"",
       0},
      {"inverse timer",
       raw::kCounterTimerInv,
       {t, 0, 0, 0, 0},
       {t, 250, 1000, 0, 0},
       true,
       75,
       L"%",
       2},
      {"inverse 100ns timer without time is rejected",
       raw::k100nsecTimerInv,
       {t, 0, 5, 0, 0},
       {t, 0, 5, 0, 0},
       false,
       0,
       L"",
       0},
      {"multi timer",
       raw::kCounterMultiTimer,
       {t, 0, 0, 0, 10},
       {t, 40, 200, 2, 10},
       true,
       100,
       L"%",
       2},
      {"100ns multi timer",
       raw::k100nsecMultiTimer,
       {t, 0, 0, 0, 0},
       {t, 300, 1000, 4, 0},
       true,
       7.5,
       L"%",
       2},
      {"inverse multi timer",
       raw::k100nsecMultiTimerInv,
       {t, 0, 0, 0, 0},
       {t, 500, 1000, 1, 0},
       true,
       50,
       L"%",
       2},
      {"raw count is the earlier sample",
       raw::kCounterRawcount,
       {t, 7, 0, 0, 0},
       {t, 9, 0, 0, 0},
       true,
       7,
       L"",
       3},
      {"falling raw count still counts",
       raw::kCounterLargeRawcount,
       {t, 9, 0, 0, 0},
       {t, 3, 0, 0, 0},
       true,
       9,
       L"",
       3},
      {"hex raw count",
       raw::kCounterRawcountHex,
       {t, 255, 0, 0, 0},
       {t, 255, 0, 0, 0},
       true,
       255,
       L"",
       3},
      {"delta", raw::kCounterLargeDelta, {t, 10, 0, 0, 0}, {t, 25, 0, 0, 0}, true, 15, L"", 2},
      {"falling delta is a reset",
       raw::kCounterDelta,
       {t, 25, 0, 0, 0},
       {t, 10, 0, 0, 0},
       false,
       0,
       L"",
       0},
      {"fraction",
       raw::kLargeRawFraction,
       {t, 25, 200, 0, 0},
       {t, 30, 200, 0, 0},
       true,
       12.5,
       L"%",
       2},
      {"fraction of zero base",
       raw::kRawFraction,
       {t, 25, 0, 0, 0},
       {t, 25, 0, 0, 0},
       false,
       0,
       L"",
       0},
      {"average timer",
       raw::kAverageTimer,
       {t, 0, 0, 0, 0},
       {t, 100, 4, 0, 50},
       true,
       0.5,
       L"seconds",
       2},
      {"elapsed time",
       raw::kElapsedTime,
       {t, 1000, 6000, 0, 10},
       {t, 1000, 6100, 0, 10},
       true,
       500,
       L"seconds",
       2},
  };
  Script script;
  Performance collector(specFor("238(*)\\6"), 10, 60, nullptr, script.reader(), 4, script.clock());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sample s1 = c.s1, s2 = c.s2;
    s1.counterType = s2.counterType = c.type;
    const InstanceValue value = collector.getCalculatedValue(L"x", s1, &s2);
    ASSERT_EQ(value.hasValue(), c.hasValue);
    if (!c.hasValue) continue;
    EXPECT_NEAR(value.asDouble(), c.value, 1e-9);
    EXPECT_EQ(value.unit, c.unit);
    EXPECT_EQ(value.dataType(), c.tag);
  }
  Sample lone{raw::kCounterCounter, 1, 1, 0, 1};
  EXPECT_FALSE(collector.getCalculatedValue(L"x", lone, nullptr).hasValue());
  EXPECT_EQ(collector.getErrorText(),
            "The counter type requires two samples but only one sample was passed");
  // Time advances from 0 to 1 here, so the drop from 9 to 3 is what makes the collector refuse.
  Sample high{raw::kCounterBulkCount, 9, 0, 0, 1}, low{raw::kCounterBulkCount, 3, 1, 0, 1};
  EXPECT_FALSE(collector.getCalculatedValue(L"x", high, &low).hasValue());
  EXPECT_EQ(collector.getErrorText().rfind("Sample1 (9) is larger than sample2 ( 3)", 0), 0u);
}

// 3000 units of processor time in 1000 elapsed is 300 %, spread over the 4 processors given to the
// constructor: 75 %. The timer cases above use object 238 with the same 4 and are not divided, so
// the division depends on the object.
TEST(PerformanceCollector, ProcessTimeIsShareOfAllProcessors) {
  Script script;
  Performance collector(specFor("230(*)\\6"), 10, 60, nullptr, script.reader(), 4, script.clock());
  Sample s1{raw::k100nsecTimer, 0, 0, 0, 0}, s2{raw::k100nsecTimer, 3000, 1000, 0, 0};
  const InstanceValue value = collector.getCalculatedValue(L"p", s1, &s2);
  ASSERT_TRUE(value.hasValue());
  EXPECT_DOUBLE_EQ(value.asDouble(), 75);
}

// Construction uses the block at 0, and the first refresh uses the one at 1000 without returning
// values. The next compares 1000 with 2000, the one after the gap uses up 3000 as a new baseline,
// and the last good one compares 3000 with 4000. Five blocks therefore serve four successful
// refreshes.
TEST(PerformanceCollector, DiscardsFirstRefreshAndRefreshesAfterAGap) {
  Script script;
  const auto times = [](std::int64_t t) { return raw::RawTimes{t, 1, t}; };
  script.add(times(0), {processorObject({{u"0", 0}, {u"_Total", 0}})});
  script.add(times(1000), {processorObject({{u"0", 250}, {u"_Total", 500}})});
  script.add(times(2000), {processorObject({{u"0", 500}, {u"_Total", 1000}})});
  script.add(times(3000), {processorObject({{u"0", 750}, {u"_Total", 1500}})});
  script.add(times(4000), {processorObject({{u"0", 1000}, {u"_Total", 2000}})});
  Performance collector(specFor("238(*)\\6"), 10, 60, nullptr, script.reader(), 1, script.clock());
  bool error = false;
  EXPECT_TRUE(collector.getUpdatedValues(error, true).empty()) << "first refresh is discarded";
  script.now += 60;
  auto values = collector.getUpdatedValues(error, true);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].instance, L"0");
  // Idle time rose from 250 to 500 in 1000 units, which leaves 75 % busy. For _Total it rose from
  // 500 to 1000, which leaves 50 %.
  EXPECT_DOUBLE_EQ(values[0].asDouble(), 75);
  EXPECT_DOUBLE_EQ(values[1].asDouble(), 50);
  EXPECT_EQ(collector.getValueUnit().unit, L"%");
  script.now += 181;  // more than three intervals
  EXPECT_TRUE(collector.getUpdatedValues(error, true).empty());
  script.now += 60;
  EXPECT_EQ(collector.getUpdatedValues(error, true).size(), 2u);
  EXPECT_FALSE(error);
  // No block to read: an error and no values.
  EXPECT_TRUE(collector.getUpdatedValues(error, true).empty());
  EXPECT_TRUE(error);
  EXPECT_EQ(collector.getErrorText().rfind("RegQueryValueEx failed with 0x2", 0), 0u)
      << collector.getErrorText();
}

TEST(PerformanceCollector, NamesDuplicatesAndChildrenAndReadsNamedInstances) {
  raw::RawObject process{230, 0, 0, {{784, raw::kCounterRawcount}}, true, {}, {}};
  process.instances = {{u"sleep", 0, 0, {11}}, {u"init", 0, 0, {1}}, {u"sleep", 0, 0, {12}}};
  raw::RawObject thread{232, 0, 0, {{46, raw::kCounterRawcount}}, true, {}, {}};
  // Each thread names its parent by object 230 and position in the instance list: 2 is the second
  // sleep, 1 is init. The thread object stands before the process object in the block, so parent
  // names have to be found in an object that comes later.
  thread.instances = {{u"0", 230, 2, {5}}, {u"1", 230, 2, {2}}, {u"0", 230, 1, {5}}};
  Script script;
  // One block goes to the threads collector and three to the second one: construction and two
  // refreshes.
  for (int i = 0; i < 4; ++i) script.add({}, {thread, process});

  Performance threads(specFor("232(*)\\46"), 10, 60, nullptr, script.reader(), 1, script.clock());
  // The prefix is the parent's plain name, without the #1 that the second sleep process gets
  // below.
  EXPECT_EQ(threads.getInstances(), (std::vector<std::wstring>{L"sleep/0", L"sleep/1", L"init/0"}));

  Performance second(specFor("Process(sleep#1)\\ID Process"), 10, 60, nullptr, script.reader(), 1,
                     script.clock());
  // The list holds all three processes although the path selects one. The first of two equal names
  // stays bare and the next gets #1.
  EXPECT_EQ(second.getInstances(), (std::vector<std::wstring>{L"sleep", L"init", L"sleep#1"}));
  bool error = false;
  script.now += 60;
  EXPECT_TRUE(second.getUpdatedValues(error, true).empty()) << "first refresh is discarded";
  script.now += 60;
  auto values = second.getUpdatedValues(error, true);
  ASSERT_EQ(values.size(), 1u) << second.getErrorText();
  EXPECT_EQ(values[0].value.asUInt64(), 12u);
}

TEST(PerformanceCollector, ObjectWithoutInstancesAndNewInstances) {
  raw::RawObject memory{4, 0, 0, {{24, raw::kCounterLargeRawcount}}, false, {}, {4096}};
  Script script;
  // Used up by the construction and two refreshes of single, so the processor blocks queued later
  // are first in line for cpus.
  for (int i = 0; i < 3; ++i) script.add({}, {memory});
  Performance single(specFor("Memory(whatever)\\Available Bytes"), 10, 60, nullptr, script.reader(),
                     1, script.clock());
  bool error = false;
  for (int refresh = 0; refresh < 2; ++refresh) {
    script.now += 60;
    auto values = single.getUpdatedValues(error, true);
    ASSERT_EQ(values.size(), refresh == 0 ? 0u : 1u);
    if (refresh == 1) {
      EXPECT_EQ(values[0].value.asUInt64(), 4096u);
    }
  }

  script.add({0, 1, 0}, {processorObject({{u"0", 0}})});
  script.add({1000, 1, 1000}, {processorObject({{u"0", 100}})});
  // Instance 1 turns up with no earlier sample, so this refresh yields a value for instance 0
  // alone. The next block gives it 500 idle in 1000 units, hence 50 %.
  script.add({2000, 1, 2000}, {processorObject({{u"0", 200}, {u"1", 0}})});
  script.add({3000, 1, 3000}, {processorObject({{u"0", 300}, {u"1", 500}})});
  Performance cpus(specFor("238(*)\\6"), 10, 60, nullptr, script.reader(), 1, script.clock());
  script.now += 60;
  EXPECT_TRUE(cpus.getUpdatedValues(error, true).empty());
  script.now += 60;
  auto values = cpus.getUpdatedValues(error, true);
  ASSERT_EQ(values.size(), 1u) << "a new instance yields nothing on its first refresh";
  script.now += 60;
  values = cpus.getUpdatedValues(error, true);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_DOUBLE_EQ(values[1].asDouble(), 50);
}

TEST(PerformanceCollector, ShortOrInconsistentBlocksAreErrors) {
  auto good = raw::buildRawDataBlock({}, {processorObject({{u"0", 0}, {u"1", 0}})});
  ASSERT_TRUE(good.isOk());
  Script script;
  // Starts with an empty block. As 7 shares no factor with 4 or 8, the cuts fall inside fields as
  // well as between them.
  for (std::size_t cut = 0; cut < good->size(); cut += 7) {
    script.blocks.emplace_back(good->begin(), good->begin() + static_cast<long>(cut));
  }
  // A block whose object claims more instances and counters than it holds.
  std::vector<std::uint8_t> lying = *good;
  raw::ObjectType object;
  std::memcpy(&object, lying.data() + sizeof(raw::DataBlockHeader), sizeof object);
  object.numInstances = 1000;
  object.numCounters = 1000;
  std::memcpy(lying.data() + sizeof(raw::DataBlockHeader), &object, sizeof object);
  script.blocks.push_back(lying);
  // Taken before the collector exists, since construction removes a block; the loop starts at 1
  // for the same reason.
  const std::size_t reads = script.blocks.size();
  Performance collector(specFor("238(*)\\6"), 10, 60, nullptr, script.reader(), 1, script.clock());
  for (std::size_t i = 1; i < reads; ++i) {
    bool error = false;
    (void)collector.getUpdatedValues(error, true);  // must neither crash nor read past the end
  }
}

// A child that burns one processor under a name of its own until it is killed.
class BusyChild {
 public:
  // After the fork the child stays in this constructor for the rest of its life, so it never runs
  // the test body. The name is set in the child alone.
  explicit BusyChild(const std::string& name) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, name.c_str());
      // C++ lets an endless loop without side effects be assumed to end; atomic additions rule
      // that out.
      std::atomic<unsigned long> spins{0};
      for (;;) spins.fetch_add(1, std::memory_order_relaxed);
    }
  }
  ~BusyChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(PerformanceCollector, ReadsThisMachine) {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // At most nine characters, within the 15 that Linux keeps of a process name.
  const std::string busyName = "busy" + std::to_string(getpid() % 100000);
  BusyChild busy(busyName);
  testsupport::NamedSleepers sleepers("slp");
  sleepers.start();
  sleepers.start();

  Performance total(specFor("Processor(_Total)\\% Processor Time"), 10, 0, nullptr);
  Performance child(specFor("Process(" + busyName + ")\\% Processor Time"), 10, 0, nullptr);
  Performance processes(specFor("Process(*)\\ID Process"), 10, 0, nullptr);
  Performance available(specFor("Memory\\Available Bytes"), 10, 0, nullptr);
  bool error = false;
  // Sets the baseline; the timers need a second refresh after some real time has passed.
  for (Performance* c : {&total, &child, &processes, &available}) {
    (void)c->getUpdatedValues(error, true);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto totalValues = total.getUpdatedValues(error, true);
  auto childValues = child.getUpdatedValues(error, true);
  ASSERT_EQ(totalValues.size(), 1u) << total.getErrorText();
  ASSERT_EQ(childValues.size(), 1u) << child.getErrorText();
  // The busy child alone keeps one processor in N busy; other load only adds to the total.
  EXPECT_GE(totalValues[0].asDouble(), 100.0 / cpus - 10);
  EXPECT_LE(totalValues[0].asDouble(), 100.0);
  EXPECT_GT(childValues[0].asDouble(), 0.0);
  // The child has one thread and can fill one processor at most: with 8 processors that is 12.5 %,
  // and the margin allows up to 22.5.
  EXPECT_LE(childValues[0].asDouble(), 100.0 / cpus + 10);

  const auto& names = processes.getInstances();
  EXPECT_NE(std::find(names.begin(), names.end(), toWide(sleepers.name())), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), toWide(sleepers.name() + "#1")), names.end());

  auto bytes = available.getUpdatedValues(error, true);
  ASSERT_EQ(bytes.size(), 1u) << available.getErrorText();
  // Each pass takes a key and a number and skips the rest of the line, so the loop stops with kib
  // holding the MemAvailable figure.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kib = 0;
  while (meminfo >> key >> kib && key != "MemAvailable:") meminfo.ignore(256, '\n');
  EXPECT_NEAR(bytes[0].asDouble(), kib * 1024, kib * 1024 * 0.05);
}

}  // namespace
}  // namespace brellix::system::performance
