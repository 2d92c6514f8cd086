/*
 * Checks performance counter queries against the running machine: paths are split, names and
 * machines are looked up, and values read through a Query are compared with /proc or with
 * processes started for the purpose. A Query is used in a fixed order: addCounter gives an id,
 * collect takes a sample, and formattedValue or formattedArray turns that sample into numbers.
 * Single values go through readOnce, which builds a new Query for one reading, so no sample
 * carries over to the next. Tests about that order, about wildcards or about rates drive a Query
 * of their own.
 */
#include "platform/performance/performance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/named_sleepers.h"
#include "testsupport/process_state.h"
#include "testsupport/wait_for.h"

namespace platform::performance {
namespace {

// The first number in /proc/uptime is the seconds since boot, with a fraction. If the file cannot
// be read the result is 0, and the upper bound in UpTimeMatchesProc then fails.
double procUptime() {
  std::ifstream in("/proc/uptime");
  double seconds = 0;
  in >> seconds;
  return seconds;
}

// The kernel lists one entry in /proc/self/task per thread, and directory_iterator leaves out "."
// and "..", so the entries are the threads. The count is a snapshot: it can be compared with a
// counter only while no thread starts or ends.
std::size_t ownThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Reads one counter once; the call status and the value.
struct Reading {
  // Kept apart from value.status: for a missing instance the call gives kStatusInvalidData while
  // the value carries kStatusNoInstance.
  Status call;
  CounterValue value;
};
// The Query ends with the call, so this suits counters that need one sample; a rate needs two
// collections in the same Query.
Reading readOnce(const std::string& path, std::uint32_t format = kFormatLarge) {
  Query query;
  auto id = query.addCounter(path);
  EXPECT_TRUE(id.isOk()) << path << ": " << id.status().toString();
  // An ASSERT cannot be used in a function that returns a value, so the failure noted above is
  // followed by a return of its own. It also keeps *id from being read without an id.
  if (!id) return {id.status(), {}};
  EXPECT_TRUE(query.collect().isOk());
  Reading reading;
  reading.call = query.formattedValue(*id, format, &reading.value);
  return reading;
}

// Builds the path from its parts and leaves out index 0, which is what a path without "#" means.
// ("app", 0, 1, "Thread State") gives \Thread(app/0#1)\Thread State, thread 0 of the second
// process called app.
std::int64_t threadValue(const std::string& name, int number, int index, const char* counter) {
  std::string path = "\\Thread(" + name + "/" + std::to_string(number) +
                     (index ? "#" + std::to_string(index) : std::string()) + ")\\" + counter;
  Reading reading = readOnce(path);
  EXPECT_TRUE(reading.call.isOk()) << path << ": " << reading.call.toString();
  return reading.value.largeValue;
}

TEST(PerformancePath, SplitsEveryPart) {
  struct Case {
    const char* text;
    const char* machine;
    const char* object;
    const char* parent;
    const char* instance;
    // The number after "#", or 0 where there is none. In "app#2" it is 2, while "1000 _2" has no
    // "#", so its 2 stays in the instance name.
    std::uint32_t index;
    const char* counter;
  } cases[] = {
      {"\\System\\System Up Time", "", "System", "", "", 0, "System Up Time"},
      {"\\\\srv01\\Thread(app/3)\\Thread State", "srv01", "Thread", "app", "3", 0, "Thread State"},
      {"\\Process(app#2)\\Thread Count", "", "Process", "", "app", 2, "Thread Count"},
      {"\\Network Interface(*)\\Current Bandwidth", "", "Network Interface", "", "*", 0,
       "Current Bandwidth"},
      {"\\Network Interface(Intel[R] 1000 _2)\\Current Bandwidth", "", "Network Interface", "",
       "Intel[R] 1000 _2", 0, "Current Bandwidth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parts = parseCounterPath(c.text);
    ASSERT_TRUE(parts.isOk()) << parts.status().toString();
    EXPECT_EQ(parts->machine, c.machine);
    EXPECT_EQ(parts->object, c.object);
    EXPECT_EQ(parts->parent, c.parent);
    EXPECT_EQ(parts->instance, c.instance);
    EXPECT_EQ(parts->index, c.index);
    EXPECT_EQ(parts->counter, c.counter);
  }
}

// In order: no text, no leading backslash, an object without a counter, an empty machine name, an
// unclosed parenthesis, an index that is no number, an empty instance and an empty counter.
TEST(PerformancePath, RejectsMalformedPaths) {
  for (const char* text :
       {"", "System\\System Up Time", "\\System", "\\\\\\System\\x", "\\Process(app\\Thread Count",
        "\\Process(app#x)\\Thread Count", "\\Process()\\Thread Count", "\\System\\"}) {
    SCOPED_TRACE(text);
    auto parts = parseCounterPath(text);
    ASSERT_FALSE(parts.isOk());
    EXPECT_EQ(parts.status().code(), kStatusInvalidPath);
  }
}

// Parentheses, "/" and "#" divide a path into its parts, so a device name holding them must be
// rewritten before it can stand as an instance. The first result is of the kind that
// SplitsEveryPart reads back whole.
TEST(PerformancePath, InstanceNamesReplaceReservedCharacters) {
  EXPECT_EQ(toInstanceName("Intel(R) PRO/1000 #2"), "Intel[R] PRO_1000 _2");
  EXPECT_EQ(toInstanceName("eth0"), "eth0");
}

TEST(PerformanceNames, IndexesGiveEnglishNames) {
  struct Case {
    std::uint32_t index;
    const char* name;
  } cases[] = {{2, "System"},
               {674, "System Up Time"},
               {510, "Network Interface"},
               {520, "Current Bandwidth"},
               {230, "Process"},
               {680, "Thread Count"},
               {232, "Thread"},
               {46, "Thread State"},
               {336, "Thread Wait Reason"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto name = lookupNameByIndex("", c.index);
    ASSERT_TRUE(name.isOk()) << name.status().toString();
    EXPECT_EQ(*name, c.name);
  }
  // An index without a name is an error, not a success with an empty name.
  auto unknown = lookupNameByIndex("", 99999);
  ASSERT_FALSE(unknown.isOk());
  EXPECT_EQ(unknown.status().code(), kStatusInvalidArgument);
}

TEST(PerformanceNames, OnlyThisMachineAnswers) {
  char host[HOST_NAME_MAX + 1] = {};
  // The array starts as zeros and its last byte is withheld from the call, so the name is
  // terminated even if it fills the rest.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The local machine may be given as nothing, as its host name with or without the leading
  // backslashes, as localhost in any case, or as a dot.
  for (std::string local : {std::string(), std::string("\\\\") + host, std::string(host),
                            std::string("LOCALHOST"), std::string(".")}) {
    SCOPED_TRACE(local);
    EXPECT_TRUE(lookupNameByIndex(local, 2).isOk());
  }
  auto remote = lookupNameByIndex("\\\\srv01.example.invalid", 2);
  ASSERT_FALSE(remote.isOk());
  EXPECT_EQ(remote.status().code(), kStatusNoMachine);

  Query query;
  // A foreign machine is refused when the counter is added, before any collection, and the message
  // must name it.
  auto counter = query.addCounter("\\\\srv01.example.invalid\\System\\System Up Time");
  ASSERT_FALSE(counter.isOk());
  EXPECT_EQ(counter.status().code(), kStatusNoMachine);
  EXPECT_NE(counter.status().message().find("srv01.example.invalid"), std::string::npos)
      << counter.status().message();
}

// Object and counter names are checked by addCounter and matched without regard to case. Instances
// are not checked there; see MissingInstancesCarryTheirStatus.
TEST(PerformanceQuery, UnknownObjectsAndCountersAreRefused) {
  struct Case {
    const char* path;
    std::uint32_t status;
  } cases[] = {{"\\Nothing\\System Up Time", kStatusNoObject},
               {"\\System\\Nothing", kStatusNoCounter},
               {"\\system\\system up time", kStatusSuccess},
               {"no backslash", kStatusInvalidPath}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Query query;
    auto id = query.addCounter(c.path);
    EXPECT_EQ(id.isOk() ? kStatusSuccess : id.status().code(), c.status);
  }
}

TEST(PerformanceQuery, UpTimeMatchesProc) {
  double before = procUptime();
  Reading reading = readOnce("\\System\\System Up Time", kFormatLarge | kFormatNoScale);
  double after = procUptime();
  ASSERT_TRUE(reading.call.isOk()) << reading.call.toString();
  EXPECT_EQ(reading.value.status, kStatusSuccess);
  // The two /proc readings enclose the counter's, and a second is allowed on each side for
  // rounding. With 100.97 before and 101.02 after, the casts give 100 and 101, so 99 to 102
  // passes.
  EXPECT_GE(reading.value.largeValue, static_cast<std::int64_t>(before) - 1);
  EXPECT_LE(reading.value.largeValue, static_cast<std::int64_t>(after) + 1);
}

TEST(PerformanceQuery, FormatsSelectTheMember) {
  Query query;
  auto id = query.addCounter("\\System\\System Up Time");
  ASSERT_TRUE(id.isOk());
  CounterValue value;
  Status early = query.formattedValue(*id, kFormatLong, &value);
  EXPECT_EQ(early.code(), kStatusInvalidData) << "no collection yet";
  ASSERT_TRUE(query.collect().isOk());
  ASSERT_TRUE(query.formattedValue(*id, kFormatLong, &value).isOk());
  EXPECT_GT(value.longValue, 0);
  // The members that were not asked for must be zero. The check of longValue below is the stronger
  // one: it was positive after the call before, so it is zero only if each call clears the old
  // result.
  EXPECT_EQ(value.largeValue, 0);
  ASSERT_TRUE(query.formattedValue(*id, kFormatDouble, &value).isOk());
  EXPECT_GT(value.doubleValue, 0.0);
  EXPECT_EQ(value.longValue, 0);
  // Exactly one format must be chosen: none and two at once are both refused.
  EXPECT_EQ(query.formattedValue(*id, 0, &value).code(), kStatusInvalidArgument);
  EXPECT_EQ(query.formattedValue(*id, kFormatLong | kFormatLarge, &value).code(),
            kStatusInvalidArgument);
  EXPECT_EQ(query.formattedValue(*id + 100, kFormatLong, &value).code(), kStatusInvalidHandle);
  EXPECT_TRUE(query.removeCounter(*id).isOk());
  EXPECT_EQ(query.removeCounter(*id).code(), kStatusInvalidHandle);
  // With its only counter removed the query has nothing to sample, and collect says so instead of
  // succeeding.
  EXPECT_EQ(query.collect().code(), kStatusNoData);
}

TEST(PerformanceQuery, ThreadCountFollowsTheProcess) {
  testsupport::NamedSleepers sleeper("cvpt");
  sleeper.start();
  Reading one = readOnce("\\Process(" + sleeper.name() + ")\\Thread Count", kFormatLong);
  ASSERT_TRUE(one.call.isOk()) << one.call.toString();
  EXPECT_EQ(one.value.longValue, 1);

  Query query;
  auto id = query.addCounter("\\Process(*)\\Thread Count");
  ASSERT_TRUE(id.isOk());
  ASSERT_TRUE(query.collect().isOk());
  auto all = query.formattedArray(*id, kFormatLong);
  ASSERT_TRUE(all.isOk()) << all.status().toString();
  // The wildcard lists the other processes of the machine too, so the sleeper is searched for by
  // name and the length of the list is not checked.
  bool found = false;
  for (const auto& item : *all) {
    if (item.instance == sleeper.name()) {
      found = true;
      EXPECT_EQ(item.value.longValue, 1);
    }
  }
  EXPECT_TRUE(found) << "the sleeper is missing from the list of all processes";
}

TEST(PerformanceQuery, ThreadCountOfThisProgram) {
  // Two more threads that wait until the test ends.
  std::mutex mutex;
  // The _any variant is needed for its wait that takes a stop_token. Mutex and condition are
  // declared before the threads, so they outlive them: each jthread asks its thread to stop and
  // joins it when destroyed.
  std::condition_variable_any wake;
  auto parked = [&](std::stop_token stop) {
    std::unique_lock lock(mutex);
    // The predicate is never true, so a stray wakeup goes back to waiting and only the stop
    // request ends the thread.
    wake.wait(lock, stop, [] { return false; });
  };
  std::jthread a(parked);
  std::jthread b(parked);
  // Other copies of this program run at the same time and come and go, which would shift the
  // instance index under us: give this process a name of its own while the test runs.
  char oldName[16] = {};
  ::prctl(PR_GET_NAME, oldName);
  // The kernel keeps 15 characters of a thread name, and "pq" with the process id stays below
  // that; a cut name would not match the path built from it.
  const std::string name = "pq" + std::to_string(::getpid());
  ::prctl(PR_SET_NAME, name.c_str());
  // A destructor puts the name back even when an ASSERT leaves the test early. It holds a pointer
  // into oldName, which is declared earlier and so still exists then.
  struct RestoreName {
    const char* name;
    ~RestoreName() { ::prctl(PR_SET_NAME, name); }
  } restore{oldName};
  const std::string path = "\\Process(" + name + ")\\Thread Count";
  Reading reading = readOnce(path, kFormatLong);
  ASSERT_TRUE(reading.call.isOk()) << path << ": " << reading.call.toString();
  EXPECT_EQ(static_cast<std::size_t>(reading.value.longValue), ownThreadCount());
  // This thread and the two parked ones make at least three. The comparison above alone would also
  // hold if both counts missed the parked threads.
  EXPECT_GE(reading.value.longValue, 3);
}

// A missing instance is no error when the counter is added or collected, which readOnce expects to
// succeed; it shows only when the value is formatted. System has no instances, so naming one there
// counts as missing too.
TEST(PerformanceQuery, MissingInstancesCarryTheirStatus) {
  for (std::string path :
       {"\\Process(no-such-process-" + std::to_string(::getpid()) + ")\\Thread Count",
        std::string("\\Thread(no-such-process/0)\\Thread State"),
        std::string("\\Network Interface(no-such-interface)\\Current Bandwidth"),
        std::string("\\System(x)\\System Up Time")}) {
    SCOPED_TRACE(path);
    Reading reading = readOnce(path, kFormatLong);
    EXPECT_EQ(reading.call.code(), kStatusInvalidData);
    EXPECT_EQ(reading.value.status, kStatusNoInstance);
    EXPECT_EQ(reading.value.longValue, 0);
  }
}

TEST(PerformanceQuery, StoppedThreadWaitsSuspended) {
  testsupport::NamedSleepers sleeper("cvpt");
  pid_t first = sleeper.start();
  pid_t second = sleeper.start();
  // The first sleeper is index 0 and the second index 1 only while their ids ascend. If the ids
  // wrapped around between the two starts, the checks below would look at the wrong process.
  ASSERT_LT(first, second) << "instance indexes follow process ids";
  const std::string& name = sleeper.name();
  auto stateChar = testsupport::NamedSleepers::stateOf;

  EXPECT_EQ(threadValue(name, 0, 0, "Thread State"), kThreadStateWaiting);
  EXPECT_EQ(threadValue(name, 0, 1, "Thread Wait Reason"), kWaitReasonUserRequest);

  ASSERT_TRUE(testsupport::stopProcess(second));
  // Stopping leaves the thread state at waiting and changes only the wait reason.
  EXPECT_EQ(threadValue(name, 0, 1, "Thread State"), kThreadStateWaiting);
  EXPECT_EQ(threadValue(name, 0, 1, "Thread Wait Reason"), kWaitReasonSuspended);
  EXPECT_EQ(threadValue(name, 0, 0, "Thread Wait Reason"), kWaitReasonUserRequest)
      << "the first process of that name still runs";

  ASSERT_EQ(::kill(second, SIGCONT), 0);
  // Woken, the sleeper runs for a moment before it sleeps again.
  ASSERT_TRUE(testsupport::waitFor([&] { return stateChar(second) == 'S'; }));
  EXPECT_EQ(threadValue(name, 0, 1, "Thread Wait Reason"), kWaitReasonUserRequest);

  // Threads are numbered from 0 within their process, so "1#1" asks for a second thread of the
  // second sleeper.
  Reading beyond = readOnce("\\Thread(" + name + "/1#1)\\Thread State");
  EXPECT_EQ(beyond.value.status, kStatusNoInstance) << "the process has one thread only";
}

TEST(PerformanceQuery, RateCounterNeedsTwoCollections) {
  Query query;
  auto total = query.addCounter("\\Processor(_Total)\\% Processor Time");
  ASSERT_TRUE(total.isOk());
  ASSERT_TRUE(query.collect().isOk());
  CounterValue value;
  // A processor share is worked out from the difference between two samples, so after one
  // collection the call fails and the value says its data is not usable yet.
  EXPECT_EQ(query.formattedValue(*total, kFormatDouble, &value).code(), kStatusInvalidData);
  EXPECT_EQ(value.status, kStatusInvalidCounterData);
  // Any amount of time will do: the second collection has a base to compare with.
  ASSERT_TRUE(query.collect().isOk());
  Status second = query.formattedValue(*total, kFormatDouble, &value);
  ASSERT_TRUE(second.isOk()) << second.toString();
  // The load of the machine is unknown, so only the range of a percentage can be checked.
  EXPECT_GE(value.doubleValue, 0.0);
  EXPECT_LE(value.doubleValue, 100.0);
}

TEST(PerformanceQuery, WildcardCountersGiveArraysOnly) {
  Query query;
  auto id = query.addCounter("\\Network Interface(*)\\Current Bandwidth");
  ASSERT_TRUE(id.isOk());
  ASSERT_TRUE(query.collect().isOk());
  CounterValue value;
  EXPECT_EQ(query.formattedValue(*id, kFormatLarge, &value).code(), kStatusInvalidArgument);
  auto all = query.formattedArray(*id, kFormatLarge);
  ASSERT_TRUE(all.isOk()) << all.status().toString();
  // The list may be empty where loopback is the only interface; the call must succeed even then.
  for (const auto& item : *all) {
    SCOPED_TRACE(item.instance);
    EXPECT_NE(item.instance, "lo") << "loopback interfaces are not listed";
    EXPECT_EQ(item.value.status, kStatusSuccess);
    EXPECT_GE(item.value.largeValue, 0);
  }
}

TEST(PerformanceStatus, KnownStatusesHaveTexts) {
  for (std::uint32_t status : {kStatusNoMachine, kStatusNoInstance, kStatusInvalidData,
                               kStatusNoObject, kStatusNoCounter, kStatusInvalidArgument}) {
    SCOPED_TRACE(status);
    EXPECT_FALSE(statusText(status).empty());
  }
  // A status without a text gives an empty string.
  EXPECT_TRUE(statusText(0x12345678).empty());
}

}  // namespace
}  // namespace platform::performance
