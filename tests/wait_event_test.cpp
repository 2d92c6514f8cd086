// scripts/wait-event, as the README's snippets and scripts/run use it, over the built cveventlog.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "platform/eventlog/event_store.h"
#include "testsupport/child_process.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

namespace el = platform::eventlog;
const std::filesystem::path kScript =
    std::filesystem::path(CORVANE_SOURCE_DIR) / "scripts" / "wait-event";

class WaitEvent : public ::testing::Test {
 protected:
  WaitEvent() { brellix::paths::resetCorvaneRoot(); }
  ~WaitEvent() override { brellix::paths::resetCorvaneRoot(); }

  // Records of the network services with these IDs, as a run of them would leave.
  void write(const std::vector<std::uint32_t>& ids, const std::string& text = {}) {
    auto store = el::EventStore::open(root_.path() / "eventlog", el::kApplicationLog,
                                      el::Access::kReadWrite);
    ASSERT_TRUE(store.isOk()) << store.status().toString();
    for (const std::uint32_t id : ids) {
      el::NewEvent e;
      e.source = "Corvane Network Services";
      e.computer = "host";
      e.eventId = id;
      if (!text.empty()) e.strings = {text};
      auto appended = (*store)->append(e);
      ASSERT_TRUE(appended.isOk()) << appended.status().toString();
    }
  }

  // `count` records of event 500, written in batches by a writer that keeps the log within
  // `maximumBytes`: once it is full, each write drops the oldest records.
  void writeMany(int count, std::uint64_t maximumBytes) {
    auto store = el::EventStore::open(root_.path() / "eventlog", el::kApplicationLog,
                                      el::Access::kReadWrite);
    ASSERT_TRUE(store.isOk()) << store.status().toString();
    (*store)->setMaximumSize(maximumBytes);
    std::vector<el::NewEvent> batch;
    for (int i = 0; i < count; ++i) {
      el::NewEvent e;
      e.source = "Corvane Network Services";
      e.computer = "host";
      e.eventId = 500;
      e.strings = {"message " + std::to_string(i)};
      batch.push_back(e);
      if (batch.size() == 100 || i + 1 == count) {
        auto appended = (*store)->appendBatch(batch);
        ASSERT_TRUE(appended.isOk()) << appended.status().toString();
        batch.clear();
      }
    }
  }

  // The number of the oldest record the log holds.
  std::uint64_t oldest() {
    auto store =
        el::EventStore::open(root_.path() / "eventlog", el::kApplicationLog, el::Access::kReadOnly);
    if (!store.isOk()) return 0;
    auto records = (*store)->read({});
    return records.isOk() && !records->empty() ? records->front().recordNumber : 0;
  }

  testsupport::ChildProcess::Outcome waitEvent(const std::vector<std::string>& args,
                                               std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"/bin/bash", kScript.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("PATH=" + std::filesystem::path(CVEVENTLOG_PATH).parent_path().string() +
                  ":/usr/bin:/bin");
    return testsupport::ChildProcess::run(argv, env);
  }

  testsupport::TempRoot root_;
};

TEST_F(WaitEvent, OnlyRecordsAfterTheMarkCountForAndAgainstTheWait) {
  auto empty = waitEvent({"--newest"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "0\n") << "no log yet";

  // An earlier run: a receiver that could not start, and the records now waited for.
  write({111, 500, 500});
  auto newest = waitEvent({"--newest"});
  ASSERT_EQ(newest.exitCode, 0) << newest.err;
  EXPECT_EQ(newest.out, "3\n");
  write({112, 500});

  struct Case {
    std::string after;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
    // Room for a busy machine, except where the time limit itself is the answer.
    int seconds = 120;
  };
  const Case cases[] = {
      {"3", {"500"}, 0, ""},
      {"3", {"--", "500"}, 0, ""},
      {"3", {"112"}, 0, ""},
      {"0", {"500", "3"}, 1, "wait-event: a receiver cannot start:\n"},
      {"x", {"500"}, 2, "wait-event: WAIT_EVENT_AFTER takes a record number, not \"x\"\n"},
      {"1234567890123456789", {"500"}, 2, "wait-event: WAIT_EVENT_AFTER takes a record number"},
      // Past the newest record (5): said at once, not at the time limit.
      {"6",
       {"500"},
       1,
       "wait-event: WAIT_EVENT_AFTER is 6, past the newest record of the event log (5): no "
       "record is numbered above it yet, so none would count; take it with --newest from this "
       "log\n"},
      {"5", {"500"}, 1, "wait-event: 0 of 1 records of event 500 after 1 seconds\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("after " + c.after + " " + c.args[0]);
    auto waited = waitEvent(
        c.args, {"WAIT_EVENT_AFTER=" + c.after, "WAIT_EVENT_SECONDS=" + std::to_string(c.seconds)});
    EXPECT_EQ(waited.exitCode, c.exitCode) << waited.err;
    EXPECT_TRUE(waited.err.starts_with(c.err)) << waited.err;
  }
}

// The record of a receiver that cannot start is shown as a terminal is shown any record: each line
// cut, control characters escaped. A service under an account of its own writes what it holds.
TEST_F(WaitEvent, AReceiversRecordIsShownWithinBoundsOnATerminal) {
  const std::string text = "port \xE2\x80\xAE" + std::string(100000, 'x');
  write({111}, text);
  auto shown = testsupport::ChildProcess::run(
      {"/bin/bash", kScript.string(), "500"},
      {"WAIT_EVENT_AFTER=0",
       "PATH=" + std::filesystem::path(CVEVENTLOG_PATH).parent_path().string() + ":/usr/bin:/bin"},
      testsupport::ChildProcess::Output::Terminal);
  EXPECT_EQ(shown.exitCode, 1) << shown.out;
  EXPECT_NE(shown.out.find("wait-event: a receiver cannot start:"), std::string::npos);
  EXPECT_NE(shown.out.find("more bytes of this line not shown]"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("\xE2\x80\xAE"), std::string::npos) << "obeyed, not shown";
  EXPECT_LT(shown.out.size(), 8192u);
  // Into a pipe the record's line is whole.
  auto piped = waitEvent({"500"}, {"WAIT_EVENT_AFTER=0"});
  EXPECT_EQ(piped.exitCode, 1) << piped.err;
  EXPECT_NE(piped.err.find(std::string(100000, 'x')), std::string::npos);
}

// A command line it cannot take says what was wrong with it before the usage, and waits for
// nothing: a count of 0 would be met at once, whatever the service does.
TEST_F(WaitEvent, AWrongCommandLineSaysWhatWasWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "wait-event: needs the event ID to wait for\n"},
      {{"abc"}, "wait-event: the event ID is a number, not \"abc\"\n"},
      {{"500", "x"}, "wait-event: the COUNT is a number of records, not \"x\"\n"},
      {{"500", "0"}, "wait-event: the COUNT is at least 1, not \"0\""},
      {{"500", "1", "2"}, "wait-event: takes an ID and a COUNT, not also \"2\"\n"},
      {{"4294967296"}, "wait-event: the event ID 4294967296 is out of range"},
      {{"--frob"}, "wait-event: unknown option --frob\n"},
      {{"--newest", "3"}, "wait-event: --newest takes no other argument\n"},
      // After "--" every word is an argument.
      {{"--", "--newest"}, "wait-event: the event ID is a number, not \"--newest\"\n"},
      {{"--", "-h"}, "wait-event: the event ID is a number, not \"-h\"\n"},
      {{"--"}, "wait-event: needs the event ID to wait for\n"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += arg + " ";
    SCOPED_TRACE(trace);
    auto refused = waitEvent(c.args, {"WAIT_EVENT_AFTER=0", "WAIT_EVENT_SECONDS=60"});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_TRUE(refused.err.starts_with(c.err)) << refused.err;
    EXPECT_NE(refused.err.find("usage: scripts/wait-event [--] ID [COUNT]"), std::string::npos)
        << refused.err;
  }
  // A variable left unset in a script line names no log to wait on.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"500"}, {"--newest"}}) {
    SCOPED_TRACE(args[0] + " with CORVANE_ROOT empty");
    auto refused = waitEvent(args, {"CORVANE_ROOT=", "WAIT_EVENT_AFTER=0"});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_TRUE(
        refused.err.starts_with("wait-event: CORVANE_ROOT is empty: set it to a directory, "
                                "or unset it for /var/lib/corvane\nusage: "))
        << refused.err;
  }
}

// A log nothing has written to yet is no unreadable one: the time limit says which it was. With
// no service of the network services (they run in a console) there is no query or output file
// to point to.
TEST_F(WaitEvent, ALogThatDoesNotExistYetIsSaidAsThat) {
  struct Case {
    bool hasLog;
    std::string err;
  };
  const Case cases[] = {
      {false,
       "wait-event: after 1 seconds the event log does not exist yet: nothing has written "
       "a record to it:\n"},
      {true, "wait-event: 0 of 1 records of event 500 after 1 seconds\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hasLog ? "an empty log" : "no log");
    if (c.hasLog) write({});
    auto waited = waitEvent({"500"}, {"WAIT_EVENT_AFTER=0", "WAIT_EVENT_SECONDS=1"});
    EXPECT_EQ(waited.exitCode, 1) << waited.err;
    EXPECT_TRUE(waited.err.starts_with(c.err)) << waited.err;
    EXPECT_EQ(waited.err.find("could not be read"), std::string::npos) << waited.err;
    EXPECT_EQ(waited.err.find("cvsvc query"), std::string::npos) << waited.err;
    EXPECT_EQ(waited.err.find("output"), std::string::npos) << waited.err;
  }
}

// Where the network services are a service of the root, the time limit shows what its query
// says of why, and names its output file only when that holds what it wrote: not after a start
// refused before its program ran.
TEST_F(WaitEvent, AtTheLimitItPointsOnlyWhereTheServiceSaysWhy) {
  auto cvsvc = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {CVSVC_PATH, "--root", root_.str()});
    return testsupport::runProgram(args);
  };
  const std::string name = "CorvaneNetworkServices";
  const std::string output = root_.str() + "/services/output/corvanenetworkservices.log";
  const std::string missing = root_.str() + "/no-such-program";
  ASSERT_EQ(cvsvc({"create", name, "--binpath", missing}).exitCode, 0);
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> said;
    bool namesOutput;
  };
  const Case cases[] = {
      {"a start refused",
       missing,
       {"wait-event: \"cvsvc query CorvaneNetworkServices\" says:\n  State: 1 Stopped\n  Exit "
        "code: 2\n  Start refused: start the program for service \"CorvaneNetworkServices\" (" +
        missing},
       false},
      {"a start that ended, saying why",
       std::string(NOTIFY_TEST_SERVICE_PATH) + " --fail-start why",
       {"  Exit code: 1066\n  Service exit code: 3\n  Ended: its program ended with exit status 3",
        "  Status (from the service): \"why\"\n"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(cvsvc({"config", name, "--binpath", c.program}).exitCode, 0);
    EXPECT_EQ(cvsvc({"start", name}).exitCode, 1);
    auto waited = waitEvent(
        {"500"}, {"CORVANE_ROOT=" + root_.str(), "WAIT_EVENT_AFTER=0", "WAIT_EVENT_SECONDS=1"});
    EXPECT_EQ(waited.exitCode, 1) << waited.err;
    for (const std::string& part : c.said) {
      EXPECT_NE(waited.err.find(part), std::string::npos) << part << "\nin: " << waited.err;
    }
    EXPECT_EQ(waited.err.find(output) != std::string::npos, c.namesOutput) << waited.err;
  }
  EXPECT_EQ(cvsvc({"shutdown"}).exitCode, 0);
}

// The log drops its oldest records to keep within its size while wait-event waits: each record
// counts once it was read, so those read before the drop still count.
TEST_F(WaitEvent, RecordsTheLogDropsAfterTheyWereReadStillCount) {
  constexpr std::uint64_t kMaximum = 256 * 1024;
  constexpr int kFirst = 1000;
  constexpr int kStep = 500;
  constexpr int kCount = 6000;
  // The built cveventlog, with what its follower reads also copied to a file: the records that
  // push the first ones out are written once the follower has read those.
  const testsupport::TempDir tools("corvane-wait-event-tools");
  const std::filesystem::path followed = tools.path() / "followed";
  {
    std::ofstream shim(tools.path() / "cveventlog");
    shim << "#!/bin/bash\n"
         << "case \" $* \" in *\" --follow \"*) exec > >(exec tee -a '" << followed.string()
         << "') ;; esac\n"
         << "exec '" << CVEVENTLOG_PATH << "' \"$@\"\n";
  }
  std::filesystem::permissions(tools.path() / "cveventlog", std::filesystem::perms::owner_all);
  testsupport::ChildProcess waiter(
      {"/bin/bash", kScript.string(), "500", std::to_string(kCount)},
      {"WAIT_EVENT_AFTER=0", "WAIT_EVENT_SECONDS=600", "PATH=" + tools.str() + ":/usr/bin:/bin"});
  // Written in steps, each once the follower has read the one before, so that what the log
  // drops it has always read: each step is smaller than what the log keeps.
  // The record the follower read last is at the end of what it wrote: nothing newer is written
  // until it has read it.
  auto isRead = [&](int number) {
    const std::string line = "{\"record\":" + std::to_string(number) + ",";
    return testsupport::waitFor(
        [&] {
          std::ifstream in(followed, std::ios::binary | std::ios::ate);
          const auto size = static_cast<std::streamoff>(in.tellg());
          if (size <= 0) return false;
          std::string tail(static_cast<std::size_t>(std::min<std::streamoff>(size, 4096)), '\0');
          in.seekg(size - static_cast<std::streamoff>(tail.size()));
          in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
          return tail.find(line) != std::string::npos;
        },
        std::chrono::minutes(5));
  };
  writeMany(kFirst, kMaximum);
  ASSERT_EQ(oldest(), 1u) << "the log holds fewer than " << kFirst << " records";
  for (int written = kFirst; written < kCount; written += kStep) {
    ASSERT_TRUE(isRead(written)) << "the follower did not read record " << written;
    writeMany(kStep, kMaximum);
  }
  ASSERT_GT(oldest(), static_cast<std::uint64_t>(kFirst)) << "the log dropped none of them";
  auto waited = waiter.wait();
  EXPECT_EQ(waited.exitCode, 0) << waited.err;
  EXPECT_EQ(waited.err, "");
}

// Records the log dropped before wait-event could read them are named at the time limit: those
// of the awaited event among them could not be counted.
TEST_F(WaitEvent, RecordsDroppedBeforeTheyWereReadAreNamed) {
  writeMany(6000, 64 * 1024);
  const std::uint64_t first = oldest();
  ASSERT_GT(first, 1u) << "the log dropped no record";
  auto waited = waitEvent({"500", "6000"}, {"WAIT_EVENT_AFTER=0", "WAIT_EVENT_SECONDS=10"});
  EXPECT_EQ(waited.exitCode, 1) << waited.err;
  EXPECT_TRUE(waited.err.starts_with("wait-event: " + std::to_string(6000 - first + 1) +
                                     " of 6000 records of event 500 after 10 seconds\n"))
      << waited.err;
  EXPECT_NE(waited.err.find("the log dropped records written since the wait began before they "
                            "were read (to keep within its size, or in a clear): records 1-" +
                            std::to_string(first - 1) + " (of any event)"),
            std::string::npos)
      << waited.err;
}

// Without cveventlog on PATH every try would fail alike: it says so at once.
TEST_F(WaitEvent, AMissingReaderIsSaidAtOnce) {
  const testsupport::TempDir empty("corvane-no-tools");
  const auto started = std::chrono::steady_clock::now();
  auto waited =
      testsupport::ChildProcess::run({"/bin/bash", kScript.string(), "500"},
                                     {"PATH=" + empty.str() + ":/bin", "WAIT_EVENT_SECONDS=60"});
  EXPECT_EQ(waited.exitCode, 1) << waited.err;
  EXPECT_TRUE(waited.err.starts_with("wait-event: cveventlog is not on PATH")) << waited.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50)) << waited.err;
}

TEST_F(WaitEvent, AReaderWithoutAccessIsToldSoAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the script as another user needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  write({500});
  const testsupport::ReachableCopy tool(CVEVENTLOG_PATH);
  const testsupport::ReachableCopy script(kScript);
  // The script reads its usage text and follows the log through the helpers beside it.
  const std::filesystem::path lib = script.path().parent_path() / "lib";
  std::filesystem::create_directory(lib);
  ASSERT_EQ(::chmod(lib.c_str(), 0755), 0);
  for (const char* helper : {"usage.sh", "wait_records.py"}) {
    std::filesystem::copy_file(kScript.parent_path() / "lib" / helper, lib / helper);
    ASSERT_EQ(::chmod((lib / helper).c_str(), 0644), 0);
  }
  for (const std::string after : {"", "0"}) {
    SCOPED_TRACE("WAIT_EVENT_AFTER=" + after);
    auto refused = testsupport::ChildProcess::run(
        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/bash",
         script.str(), "500"},
        {"PATH=" + tool.path().parent_path().string() + ":/usr/bin:/bin",
         "WAIT_EVENT_AFTER=" + after});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_TRUE(refused.err.starts_with("wait-event: cannot read the event log:\n")) << refused.err;
    EXPECT_NE(refused.err.find("(code 5)"), std::string::npos) << refused.err;
  }
}

}  // namespace
