#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "foundation/paths.h"
#include "platform/eventlog/event_source.h"
#include "platform/eventlog/event_store.h"
#include "platform/fail_point.h"
#include "platform/registry/encoding.h"
#include "platform/registry/registry.h"
#include "platform/services/event_relay.h"
#include "platform/test_setting.h"
#include "platform/visible_text.h"
#include "servicecore/logging.h"
#include "testsupport/as_other_user.h"
#include "testsupport/child_process.h"
#include "testsupport/file_text.h"
#include "testsupport/pasted_word.h"
#include "testsupport/process_state.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_account.h"

namespace {

namespace el = platform::eventlog;
using brellix::logging::ReportType;
using testsupport::RunningProgram;

testsupport::ChildProcess::Outcome run(const std::vector<std::string>& args) {
  return testsupport::ChildProcess::run(args);
}

// The variables through which sudo, pkexec and doas name the user who ran a tool, emptied: the
// tool then runs as its caller even where the test suite itself runs under sudo.
std::vector<std::string> asItsCaller(std::vector<std::string> env) {
  for (const char* name : {"SUDO_UID=", "PKEXEC_UID=", "DOAS_USER="}) {
    if (std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.starts_with(name); })) {
      env.emplace_back(name);
    }
  }
  return env;
}

// A temporary CORVANE_ROOT that this process's writers use as well.
class Root : public testsupport::TempRoot {
 public:
  Root() { brellix::paths::resetCorvaneRoot(); }
  ~Root() { brellix::paths::resetCorvaneRoot(); }
};

std::vector<std::string> cveventlog(std::vector<std::string> args) {
  args.insert(args.begin(), CVEVENTLOG_PATH);
  return args;
}

// The bytes of the hex dump lines ("00000000: 01 02 ...  ..") of the tool's output.
std::vector<std::uint8_t> parseHexDump(const std::string& out) {
  std::vector<std::uint8_t> bytes;
  std::istringstream lines(out);
  std::string line;
  static const std::regex kLine("^[0-9a-f]{8}:((?: [0-9a-f]{2})+) *  .*$");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    std::istringstream hex(m[1].str());
    std::string pair;
    while (hex >> pair) bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return bytes;
}

// Record numbers in the order the tool printed them.
std::vector<std::uint64_t> listedRecords(const std::string& out) {
  std::vector<std::uint64_t> numbers;
  static const std::regex kRecord("^Record: +([0-9]+)$");
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kRecord)) numbers.push_back(std::stoull(m[1].str()));
  }
  return numbers;
}

TEST(Cveventlog, ShowsNetworkServicesEventInEnglishAndGermanWithRawData) {
  Root root;
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<std::uint8_t>(i * 31 + 7));
  {
    // As the network services do at start: register the source, then report.
    brellix::logging::Logging log(L"Corvane Network Services");
    ASSERT_FALSE(log.isSourceRegistered());
    ASSERT_TRUE(log.registerSource(L"/opt/corvane/cv_network_svc", L"/opt/corvane/cv_network_svc"));
    log.addString("Syslog");
    log.addString("50001");
    log.setBinaryData(data.data(), static_cast<std::uint32_t>(data.size()));
    ASSERT_TRUE(log.report(1, 160, ReportType::Error, 0));
  }

  auto english = run(cveventlog({"--lang", "en", "--data"}));
  ASSERT_EQ(english.exitCode, 0) << english.err;
  EXPECT_NE(english.out.find(
                "The service is currently caching a large amount of Syslog items in memory (50001 "
                "items), which usually indicates a database lag or connectivity problem. Make sure "
                "the database used by the network services service is performing, and that the "
                "network connection to the database has sufficient bandwidth.\n"),
            std::string::npos)
      << english.out;
  EXPECT_NE(english.out.find("Source:    Corvane Network Services\n"), std::string::npos);
  EXPECT_NE(english.out.find("Event ID:  160\n"), std::string::npos);
  EXPECT_NE(english.out.find("Type:      Error\n"), std::string::npos);
  EXPECT_NE(english.out.find("Category:  Syslog\n"), std::string::npos);
  EXPECT_NE(english.out.find("Data:      300 bytes\n"), std::string::npos);
  EXPECT_EQ(parseHexDump(english.out), data);

  auto german = run(cveventlog({"--lang", "de"}));
  ASSERT_EQ(german.exitCode, 0) << german.err;
  EXPECT_NE(german.out.find(
                "Der Dienst haelt viele Syslog Objekte im Arbeitsspeicher (50001 Objekte), was "
                "normalerweise auf ein Datenbank oder Netzwerkproblem hinweist. Stellen Sie sicher "
                "das die Datenbank welche die Network Services verwenden funktioniert, und das die "
                "Netzwerkverbindung zu der Datenbank genuegend Bandbreite zur Verfuegung hat.\n"),
            std::string::npos)
      << german.out;
  EXPECT_TRUE(parseHexDump(german.out).empty()) << "no dump without --data";
}

TEST(Cveventlog, RendersLineBreaksAndLeavesInsertedTextAlone) {
  Root root;
  brellix::logging::Logging log(L"Corvane Network Services");
  log.addString("bad interface %1 %n 100%%");
  ASSERT_TRUE(log.report(3, 118, ReportType::Error, 0));
  auto result = run(cveventlog({"--lang", "1033"}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("The Arp daemon cannot start due to the following error:\n\n"
                            "           bad interface %1 %n 100%%\nData:"),
            std::string::npos)
      << result.out;
}

TEST(Cveventlog, SourceWithoutMessageTableGetsTheDescriptionNotFoundForm) {
  Root root;
  brellix::logging::Logging log(L"Corvane Test Source", 12);
  log.addString("host01");
  log.addString("down");
  ASSERT_TRUE(log.report(11000, ReportType::Error, 0));
  auto result = run(cveventlog({}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("The description for event ID 11000 from source \"Corvane Test "
                            "Source\" cannot "
                            "be found: the source has published no message table.\n"
                            "           The following information was included with the event:\n"
                            "           host01\n           down\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Category:  (12)\n"), std::string::npos) << result.out;
}

TEST(Cveventlog, FiltersBySourceIdTypeTimeAndRecord) {
  Root root;
  {
    auto store =
        el::EventStore::open(root.path() / "eventlog", el::kApplicationLog, el::Access::kReadWrite);
    ASSERT_TRUE(store.isOk()) << store.status().toString();
    struct Row {
      const char* source;
      std::uint32_t id;
      std::uint16_t type;
      std::int64_t time;
    };
    const Row rows[] = {
        {"Alpha", 100, el::event_type::kInformation, 1000},
        {"Beta", 500, el::event_type::kError, 2000},
        {"alpha", 600, el::event_type::kWarning, 3000},
        {"Gamma", 601, el::event_type::kAuditFailure, 4000},
        {"Beta", 700, el::event_type::kError, 5000},
    };
    for (const auto& row : rows) {
      el::NewEvent e;
      e.source = row.source;
      e.eventId = row.id;
      e.eventType = row.type;
      e.timeGenerated = row.time;
      ASSERT_TRUE((*store)->append(e).isOk());
    }
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {{}, {1, 2, 3, 4, 5}},
      {{"--source", "ALPHA"}, {1, 3}},
      {{"--source", "alpha", "--source", "gamma"}, {1, 3, 4}},
      {{"--id", "500,600-601"}, {2, 3, 4}},
      {{"--type", "error"}, {2, 5}},
      {{"--type", "warning,16"}, {3, 4}},
      {{"--since", "@2000", "--until", "@4000"}, {2, 3, 4}},
      {{"--record=4"}, {4}},
      {{"--last", "2"}, {4, 5}},
      {{"-n", "2"}, {4, 5}},
      {{"-n1"}, {5}},
      {{"--since", "1 hour ago"}, {}},
      {{"--until", "yesterday"}, {1, 2, 3, 4, 5}},
      {{"--since=-2d", "--until", "now"}, {}},
      {{"--source", "beta", "--last", "1"}, {5}},
      {{"-r"}, {5, 4, 3, 2, 1}},
      {{"--reverse", "--id", "500,600-601"}, {4, 3, 2}},
      {{"-rn", "2"}, {5, 4}},
      {{"-rn2"}, {5, 4}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    auto result = run(cveventlog(c.args));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(listedRecords(result.out), c.expected) << result.out;
  }
}

// A listing is read a batch of the log's blocks at a time: whatever the batch's size, records
// written one a transaction (a block each) and ten a transaction (a block of ten) come out in
// order, filtered and cut to the newest N as a listing read at once would give them, and every
// JSON line stays one whole object.
TEST(Cveventlog, AListingReadInBatchesKeepsItsOrderFiltersAndLast) {
  if (!platform::testSettingsBuilt()) GTEST_SKIP() << "needs the tests' build (a batch size)";
  Root root;
  struct Row {
    std::uint64_t record;
    std::string source;
    std::uint32_t id;
  };
  std::vector<Row> rows;
  {
    auto store =
        el::EventStore::open(root.path() / "eventlog", el::kApplicationLog, el::Access::kReadWrite);
    ASSERT_TRUE(store.isOk()) << store.status().toString();
    std::vector<el::NewEvent> batch;
    for (std::uint64_t record = 1; record <= 30; ++record) {
      el::NewEvent& e = batch.emplace_back();
      e.source = record % 2 == 1 ? "Alpha" : "Beta";
      e.eventId = static_cast<std::uint32_t>(100 + record % 3);
      e.timeGenerated = static_cast<std::int64_t>(1000 + record);
      rows.push_back({record, e.source, e.eventId});
      if (record <= 10 || record % 10 == 0) {
        ASSERT_TRUE((*store)->appendBatch(batch).isOk());
        batch.clear();
      }
    }
  }
  // The records of `rows` that `keep` keeps, the newest `last` of them, in the listing's order.
  const auto expected = [&](const std::function<bool(const Row&)>& keep, std::size_t last,
                            bool isReversed) {
    std::vector<std::uint64_t> numbers;
    for (const Row& row : rows) {
      if (keep(row)) numbers.push_back(row.record);
    }
    if (numbers.size() > last) numbers.erase(numbers.begin(), numbers.end() - last);
    if (isReversed) std::reverse(numbers.begin(), numbers.end());
    return numbers;
  };
  const auto all = [](const Row&) { return true; };
  const auto beta = [](const Row& row) { return row.source == "Beta"; };
  const auto id101 = [](const Row& row) { return row.id == 101; };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::uint64_t> listed;
  };
  const std::vector<Case> cases = {
      {{}, expected(all, SIZE_MAX, false)},
      {{"-r"}, expected(all, SIZE_MAX, true)},
      {{"--source", "beta"}, expected(beta, SIZE_MAX, false)},
      {{"--source", "beta", "-r"}, expected(beta, SIZE_MAX, true)},
      {{"-n", "17"}, expected(all, 17, false)},
      {{"-rn", "17"}, expected(all, 17, true)},
      {{"--id", "101", "-n", "6"}, expected(id101, 6, false)},
      {{"--id", "101", "-rn", "6"}, expected(id101, 6, true)},
      {{"--source", "beta", "-n", "100"}, expected(beta, 100, false)},
      {{"-n", "0"}, {}},
      {{"--record", "15"}, {15}},
      {{"--since", "@1012", "--until", "@1021"}, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
  };
  static const std::regex kJsonLine("^\\{\"record\":([0-9]+),.*\\}$");
  for (const char* blocks : {"1", "3"}) {
    SCOPED_TRACE(std::string("blocks a batch: ") + blocks);
    const std::vector<std::string> env = {std::string("CORVANE_CVEVENTLOG_BATCH_BLOCKS=") + blocks};
    for (const Case& c : cases) {
      std::string name;
      for (const auto& a : c.args) name += a + " ";
      SCOPED_TRACE(name);
      auto block = testsupport::ChildProcess::run(cveventlog(c.args), env);
      ASSERT_EQ(block.exitCode, 0) << block.err;
      EXPECT_EQ(block.err, "");
      EXPECT_EQ(listedRecords(block.out), c.listed) << block.out;

      std::vector<std::string> jsonArgs = c.args;
      jsonArgs.insert(jsonArgs.end(), {"-o", "json"});
      auto json = testsupport::ChildProcess::run(cveventlog(jsonArgs), env);
      ASSERT_EQ(json.exitCode, 0) << json.err;
      std::vector<std::uint64_t> listed;
      std::istringstream lines(json.out);
      for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kJsonLine)) << line;
        listed.push_back(std::stoull(m[1].str()));
      }
      EXPECT_EQ(listed, c.listed) << json.out;
    }
  }
}

// A reader who quits the pager after its first bytes ends the listing at once: the tool renders
// no record once the pager has gone (at most the one it had in hand; the tests' build counts
// them), ends with 0 and says no more, however long the log.
TEST(Cveventlog, AListingEndsWhenItsPagerQuits) {
  if (!platform::testSettingsBuilt()) GTEST_SKIP() << "needs the tests' build (a count)";
  Root root;
  constexpr int kRecords = 3000;  // a listing far longer than a pipe holds
  {
    auto store =
        el::EventStore::open(root.path() / "eventlog", el::kApplicationLog, el::Access::kReadWrite);
    ASSERT_TRUE(store.isOk()) << store.status().toString();
    std::vector<el::NewEvent> batch(100);
    for (auto& e : batch) {
      e.source = "Probe";
      e.eventId = 1;
      e.strings = {std::string(200, 'x')};
    }
    for (int i = 0; i < kRecords / 100; ++i) {
      auto written = (*store)->appendBatch(batch);
      ASSERT_TRUE(written.isOk()) << written.status().toString();
    }
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"oldest first", {}},
      {"newest first", {"-r"}},
      {"short", {"-o", "short"}},
      {"the newest 2,000", {"-n", "2000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = testsupport::ChildProcess::run(
        cveventlog(c.args),
        asItsCaller({"PAGER=head -c 100", "CORVANE_CVEVENTLOG_COUNT_RENDERED=1"}),
        testsupport::ChildProcess::Output::Terminal);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    static const std::regex kRendered(
        "cveventlog: rendered ([0-9]+) records after standard output ended");
    std::smatch rendered;
    ASSERT_TRUE(std::regex_search(result.out, rendered, kRendered)) << result.out;
    EXPECT_LE(std::stoi(rendered[1].str()), 1) << result.out;
    EXPECT_EQ(result.out.find("write standard output"), std::string::npos) << result.out;
  }
}

TEST(Cveventlog, FollowPrintsNewMatchingRecords) {
  Root root;
  brellix::logging::Logging log(L"Corvane Network Services");
  log.addString("first");
  ASSERT_TRUE(log.report(1, 500, ReportType::Information, 0));

  RunningProgram follower(cveventlog({"--follow", "--id", "500"}));
  ASSERT_TRUE(follower.waitForOutput("first")) << follower.output();

  brellix::logging::Logging other(L"Other Source");
  ASSERT_TRUE(other.report(501, ReportType::Information, 0));  // filtered out
  log.addString("second");
  ASSERT_TRUE(log.report(1, 500, ReportType::Information, 0));
  ASSERT_TRUE(follower.waitForOutput("second")) << follower.output();
  EXPECT_EQ(listedRecords(follower.output()), (std::vector<std::uint64_t>{1, 3}));
}

// The follower may find no store folder yet (a mistyped --store or CORVANE_ROOT looks the same),
// no file, or an empty one that a writer has just created in place and not yet given its schema.
// It says once, on standard error, what it waits for, and waits.
TEST(Cveventlog, FollowWaitsForTheLogToBeCreatedAndSaysSo) {
  using namespace std::chrono_literals;
  enum class Start { NoFolder, NoFile, EmptyFile };
  for (const Start start : {Start::NoFolder, Start::NoFile, Start::EmptyFile}) {
    SCOPED_TRACE(static_cast<int>(start));
    Root root;
    const auto file = root.path() / "eventlog" / "Application.evtlog";
    if (start != Start::NoFolder) std::filesystem::create_directories(root.path() / "eventlog");
    if (start == Start::EmptyFile) std::ofstream(file).flush();
    // Bundled letters, as getopt takes them: follow, and the newest 5.
    testsupport::ChildProcess follower(cveventlog({"-fn", "5"}));
    std::string out;
    std::string err;
    ASSERT_TRUE(testsupport::waitFor([&] {
      follower.readSome(out, 50ms, &err);
      return err.find('\n') != std::string::npos;
    })) << err;
    const std::string said =
        "cveventlog: waiting for the event log " + file.string() + ", which " +
        (start == Start::EmptyFile ? "is still being created"
         : start == Start::NoFile  ? "does not exist yet"
                                   : "does not exist yet, nor does its folder (are --store and "
                                     "CORVANE_ROOT right?)") +
        "; Ctrl+C ends the wait\n";
    EXPECT_EQ(err, said);
    brellix::logging::Logging log(L"Corvane Network Services");
    log.addString("hello");
    ASSERT_TRUE(log.report(1, 500, ReportType::Information, 0));
    EXPECT_TRUE(testsupport::waitFor([&] {
      follower.readSome(out, 50ms, &err);
      return out.find("hello") != std::string::npos;
    })) << out;
    EXPECT_EQ(err, said) << "said once";
  }
}

TEST(Cveventlog, AnEmptyLogFileIsReportedAsSuchOnceItStaysEmpty) {
  Root root;
  const auto file = root.path() / "eventlog" / "Application.evtlog";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file).flush();
  // Just made: a writer may be setting it up in place.
  auto fresh = run(cveventlog({}));
  EXPECT_EQ(fresh.exitCode, 1);
  EXPECT_NE(fresh.err.find("the log is still being created"), std::string::npos) << fresh.err;

  const timeval anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes(file.c_str(), anHourAgo), 0);
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-f"}}) {
    SCOPED_TRACE(args.size());
    auto stale = run(cveventlog(args));
    EXPECT_EQ(stale.exitCode, 1);
    EXPECT_NE(stale.err.find(file.string() + ": the file is empty or damaged (0 bytes"),
              std::string::npos)
        << stale.err;
    EXPECT_NE(stale.err.find("(code 1500)"), std::string::npos) << stale.err;
  }
  // Dated ahead of the clock (copied from another machine, a clock set back): no writer is at
  // work on it either, however long it stays so.
  const timeval anHourAhead[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimes(file.c_str(), anHourAhead), 0);
  auto ahead = run(cveventlog({}));
  EXPECT_EQ(ahead.exitCode, 1);
  EXPECT_NE(ahead.err.find(": the file is empty or damaged (0 bytes, no event log in it, last "
                           "changed "),
            std::string::npos)
      << ahead.err;
  EXPECT_NE(ahead.err.find(" s ahead of this machine's clock) (code 1500)"), std::string::npos)
      << ahead.err;
}

// Every byte a syslog sender may put into a record's texts, terminal control sequences (a window
// title, clearing the screen) and byte sequences that are not UTF-8.
std::string hostileText(const std::string& tag) {
  std::string text = tag + ":";
  for (int byte = 1; byte <= 255; ++byte) text += static_cast<char>(byte);
  text += "\x1b]0;owned\x07";  // OSC: the window title
  text += "\x1b[2J\x1b[H";     // CSI: clear the screen
  text +=
      "\xc2\x9b"
      "31m";                                                       // CSI as a C1 control in UTF-8
  text += "\xff|\xc3\x28|\xed\xa0\x80|\xc0\xaf|\xf4\x90\x80\x80";  // not UTF-8
  text += "\xe2\x80\xae|\xe2\x81\xa6|\xd8\x9c|";  // bidirectional: reorder what follows
  return text;
}

TEST(Cveventlog, OutsideBytesReachNeitherTheTerminalNorAStrictJsonReader) {
  Root root;
  {
    auto store =
        el::EventStore::open(root.path() / "eventlog", el::kApplicationLog, el::Access::kReadWrite);
    ASSERT_TRUE(store.isOk()) << store.status().toString();
    el::NewEvent e;
    e.source = hostileText("source");
    e.computer = hostileText("computer");
    e.eventId = 7;
    // A line without an end, which a terminal is shown cut.
    e.strings = {hostileText("one"), "line\nbreak\ttab", hostileText("two"),
                 std::string(100000, 'y') + "end"};
    const std::uint8_t data[] = {0x1b, 0xff, 0x00};
    e.data = data;
    auto appended = (*store)->append(e);
    ASSERT_TRUE(appended.isOk()) << appended.status().toString();
  }
  auto isC1 = [](const std::string& text, std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
  };
  for (const char* form : {"block", "short"}) {
    SCOPED_TRACE(form);
    // What a terminal receives: its line discipline turns each line feed into CR LF.
    auto shown = testsupport::ChildProcess::run(cveventlog({"-o", form, "--data", "--no-pager"}),
                                                {}, testsupport::ChildProcess::Output::Terminal);
    ASSERT_EQ(shown.exitCode, 0) << shown.out;
    std::string out = std::regex_replace(shown.out, std::regex("\r\n"), "\n");
    EXPECT_TRUE(platform::registry::isValidUtf8(out)) << out;
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << out;
    const std::string note = " [... 100000 more bytes of this line not shown]";
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 4096 + note.size()) << line;
    }
    // The block form gives the string a line of its own; the short form has one line.
    EXPECT_NE(
        out.find((std::string(form) == "block" ? std::string(100, 'y') : std::string()) + " [... "),
        std::string::npos)
        << out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto byte = static_cast<unsigned char>(out[i]);
      ASSERT_TRUE((byte >= 0x20 || byte == '\t' || byte == '\n') && byte != 0x7F && !isC1(out, i))
          << "byte " << static_cast<int>(byte) << " at " << i << " of " << out;
    }
    for (const char* escaped :
         {"source:\\x01\\x02", "\\x1B]0;owned\\x07", "\\x1B[2J", "\\xC2\\x9B31m", "\\x7F",
          "computer:\\x01", "\\x9A\\x9B\\x9C\\x9D", "\\xFF|\\xC3(|\\xED\\xA0\\x80|",
          "\\xE2\\x80\\xAE|\\xE2\\x81\\xA6|\\xD8\\x9C|"}) {
      EXPECT_NE(out.find(escaped), std::string::npos) << escaped << " in " << out;
    }
    if (std::string(form) == "short") {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
  }

  // Into a pipe every line is whole.
  const auto piped = run(cveventlog({}));
  EXPECT_NE(piped.out.find(std::string(100000, 'y') + "end\n"), std::string::npos);

  auto json = run(cveventlog({"-o", "json"}));
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // A JSON reader gets the bidirectional controls back; a terminal showing the line does not
  // obey them.
  EXPECT_NE(json.out.find("\\u202e|\\u2066|\\u061c|"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("\xe2\x80\xae"), std::string::npos) << json.out;
  const testsupport::TempDir scratch;
  const auto lines = scratch.path() / "out.json";
  std::ofstream(lines, std::ios::binary) << json.out;
  // Strict UTF-8, strict JSON: every line must load, and its texts keep what was valid.
  auto parsed =
      run({"/usr/bin/python3", "-c",
           "import json, sys\n"
           "for line in open(sys.argv[1], 'rb').read().decode('utf-8').splitlines():\n"
           "    r = json.loads(line)\n"
           "    print(r['source'][:9], r['computer'][:11], len(r['strings']), r['data'],\n"
           "          r['source'].count('\\ufffd'))\n",
           lines.string()});
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err << json.out;
  // 0x80-0xFF alone are 128 bytes that are not UTF-8, then 0xFF, 0xC3, 3 + 2 + 4 more.
  EXPECT_EQ(parsed.out, "source:\x01\x02 computer:\x01\x02 4 1bff00 139\n") << json.out;
}

TEST(Cveventlog, LinesInAMessageNeverPassForARecordOfTheirOwn) {
  Root root;
  {
    auto store =
        el::EventStore::open(root.path() / "eventlog", el::kApplicationLog, el::Access::kReadWrite);
    ASSERT_TRUE(store.isOk()) << store.status().toString();
    el::NewEvent e;
    e.source = "syslog";
    e.computer = "host";
    e.eventId = 7;
    e.strings = {"login failed\n\nRecord:    999\nTime:      2020-01-01 00:00:00\nSource:    sshd"};
    auto appended = (*store)->append(e);
    ASSERT_TRUE(appended.isOk()) << appended.status().toString();
  }
  auto shown = testsupport::ChildProcess::run(cveventlog({"--no-pager"}), {},
                                              testsupport::ChildProcess::Output::Terminal);
  ASSERT_EQ(shown.exitCode, 0) << shown.out;
  const std::string out = std::regex_replace(shown.out, std::regex("\r\n"), "\n");
  EXPECT_EQ(listedRecords(out), (std::vector<std::uint64_t>{1})) << out;
  // Every line the sender wrote starts below the message's first; blank ones stay blank.
  for (const char* line :
       {"login failed\n\n           Record:    999\n", "\n           Source:    sshd\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
  }
  EXPECT_EQ(out.find("\nSource:    sshd"), std::string::npos) << out;
  EXPECT_NE(out.find("\nMessage:   The description for event ID 7"), std::string::npos) << out;
}

// A pager for the pager tests, in `scratch`: a shell script that runs `commands` with their
// output, and what it reads after them, into `scratch`/record. The log holds one record, "paged".
std::filesystem::path writeRecordingPager(const testsupport::TempDir& scratch,
                                          const std::string& commands) {
  brellix::logging::Logging log(L"Corvane Network Services");
  log.addString("paged");
  EXPECT_TRUE(log.report(1, 500, ReportType::Information, 0));
  const auto recorder = scratch.path() / "record-pager";
  std::ofstream(recorder) << "#!/bin/sh\n{ " << commands << " cat; } > "
                          << (scratch.path() / "record").string() << "\n";
  EXPECT_EQ(::chmod(recorder.c_str(), 0755), 0);
  return recorder;
}

TEST(Cveventlog, ALongListingOnATerminalGoesThroughThePager) {
  Root root;
  const testsupport::TempDir scratch;
  // A pager that records its arguments, LESS and what it reads.
  const auto recorder = writeRecordingPager(scratch, "echo \"args:$*\"; echo \"LESS:$LESS\";");
  const auto record = scratch.path() / "record";
  const std::string noLess = "PATH=" + scratch.path().string();  // no less on it
  const auto lessOnPath = scratch.path() / "bin";
  std::filesystem::create_directories(lessOnPath);
  std::filesystem::create_symlink(recorder, lessOnPath / "less");
  ::unsetenv("LESS");  // so that the tool sets it for the pager

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool isPaged;
    const char* recorded;  // the start of the record when paged
  };
  const std::vector<Case> cases = {
      {{}, {"PAGER=" + recorder.string() + " -x  --y"}, true, "args:-x --y\nLESS:FRXMK\nRecord:"},
      {{"-o", "short"}, {"PAGER=" + recorder.string(), "LESS=iR"}, true, "args:\nLESS:iR\n"},
      {{"--no-pager"}, {"PAGER=" + recorder.string()}, false, nullptr},
      {{}, {"PAGER=/no/such/pager", noLess}, false, nullptr},
      {{}, {"PAGER=", noLess}, false, nullptr},
      // Empty means no pager, as for git, even where less could start.
      {{}, {"PAGER=", "PATH=" + lessOnPath.string()}, false, nullptr},
      {{}, {"PAGER= ", "PATH=" + lessOnPath.string()}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env[0] + (c.args.empty() ? "" : " " + c.args[0]));
    std::filesystem::remove(record);
    auto result = testsupport::ChildProcess::run(cveventlog(c.args), asItsCaller(c.env),
                                                 testsupport::ChildProcess::Output::Terminal);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    std::ifstream in(record);
    const std::string paged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.isPaged) {
      EXPECT_TRUE(paged.starts_with(c.recorded)) << paged;
      EXPECT_NE(paged.find("paged"), std::string::npos) << paged;
      EXPECT_EQ(result.out.find("paged"), std::string::npos) << result.out;
    } else {
      EXPECT_FALSE(std::filesystem::exists(record)) << paged;
      EXPECT_NE(result.out.find("paged"), std::string::npos) << result.out;
    }
  }
}

// A pager started by root (a sudo rule for the tool) runs no shell from its "!" command, and
// gets the file-size signal at its default whatever the tool inherited.
TEST(Cveventlog, ThePagerGetsLessSecureForRootAndTheFileSizeSignalAtItsDefault) {
  Root root;
  const testsupport::TempDir scratch;
  const auto recorder = writeRecordingPager(
      scratch, "echo \"LESSSECURE:$LESSSECURE\"; grep SigIgn /proc/self/status;");
  const auto record = scratch.path() / "record";
  const bool isRoot = ::geteuid() == 0;
  // Started ignoring it, as a parent may pass it on.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  // A user's LESSSECURE=0 does not undo it for root.
  auto result = testsupport::ChildProcess::run(
      cveventlog({}), asItsCaller({"PAGER=" + recorder.string(), "LESSSECURE=0"}),
      testsupport::ChildProcess::Output::Terminal);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(result.exitCode, 0) << result.out;
  std::ifstream in(record);
  const std::string paged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(paged.starts_with(isRoot ? "LESSSECURE:1\n" : "LESSSECURE:0\n")) << paged;
  std::smatch ignored;
  ASSERT_TRUE(std::regex_search(paged, ignored, std::regex("SigIgn:\\s*([0-9a-f]+)"))) << paged;
  EXPECT_EQ(std::stoull(ignored[1].str(), nullptr, 16) & (1ULL << (SIGXFSZ - 1)), 0u) << paged;
  // The tool ignores SIGPIPE to see a reader go; the pager must not inherit that.
  EXPECT_EQ(std::stoull(ignored[1].str(), nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << paged;
}

// Run with rights that are not its caller's (a sudo rule that keeps PAGER, pkexec, doas, a
// set-uid copy), the tool runs neither the caller's PAGER nor a `less` the caller's PATH finds
// first: the system's less, in its secure mode, shows the listing.
TEST(Cveventlog, TheCallersPagerNeverRunsWithRightsThatAreNotTheCallers) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the tool with another user's ids needs root";
  Root root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // for the real user of a set-uid copy
  const testsupport::TempDir scratch;
  const auto recorder = writeRecordingPager(scratch, "echo \"ran as $(id -u)\";");
  const auto record = scratch.path() / "record";
  const auto callersBin = scratch.path() / "bin";
  std::filesystem::create_directories(callersBin);
  std::filesystem::create_symlink(recorder, callersBin / "less");
  const std::string nobody = std::to_string(testsupport::kNobodyUid);
  const std::string readers = ::getgrnam("adm") != nullptr ? "adm" : "root";

  struct Case {
    const char* what;
    std::vector<std::string> prefix;  // what runs the tool
    std::vector<std::string> env;
    bool isCallersPager;
  };
  const std::vector<Case> cases = {
      {"under sudo for another user", {}, {"SUDO_UID=" + nobody}, false},
      {"under pkexec", {}, {"PKEXEC_UID=" + nobody}, false},
      {"under doas", {}, {"DOAS_USER=nobody"}, false},
      // A reader of the logs, as a set-uid copy may only be run by one.
      {"set-uid: another real user",
       {"setpriv", "--ruid=" + nobody, "--groups=" + readers, "--"},
       {},
       false},
      {"set-gid: another real group",
       {"setpriv", "--rgid=" + nobody, "--keep-groups", "--"},
       {},
       false},
      {"root's own, under sudo by root", {}, {"SUDO_UID=0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(record);
    std::vector<std::string> args = c.prefix;
    args.push_back(CVEVENTLOG_PATH);
    std::vector<std::string> env = c.env;
    env.insert(env.end(),
               {"PAGER=" + recorder.string(), "PATH=" + callersBin.string() + ":/usr/bin:/bin",
                "TERM=xterm", "LESSOPEN=|-" + recorder.string() + " %s"});
    env = asItsCaller(env);
    auto result =
        testsupport::ChildProcess::run(args, env, testsupport::ChildProcess::Output::Terminal);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(std::filesystem::exists(record), c.isCallersPager) << result.out;
    if (!c.isCallersPager) {
      EXPECT_NE(result.out.find("paged"), std::string::npos) << result.out;
    }
  }
}

// Ctrl+C ends a follower by its signal, as the help says; a shell shows 130.
TEST(Cveventlog, CtrlCEndsAFollowerAsItsHelpSays) {
  Root root;
  const auto help = run(cveventlog({"--help"}));
  EXPECT_NE(help.out.find("Ctrl+C ends --follow by its signal (SIGINT), which a shell shows as "
                          "exit status 130"),
            std::string::npos)
      << help.out;
  brellix::logging::Logging log(L"Corvane Network Services");
  log.addString("first");
  ASSERT_TRUE(log.report(1, 500, ReportType::Information, 0));
  RunningProgram follower(cveventlog({"--follow"}));
  ASSERT_TRUE(follower.waitForOutput("first")) << follower.output();
  follower.signal(SIGINT);
  const auto ended = follower.wait();
  EXPECT_EQ(ended.signal, SIGINT) << ended.output;
}

// What an entry is, as seen without following it: its kind, inode, owner, mode, and its
// content (a file) or target (a link).
struct Seen {
  std::string kind;
  ino_t inode = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  std::string content;
  bool operator==(const Seen&) const = default;
};

std::map<std::string, Seen> lookInto(const std::filesystem::path& folder) {
  std::map<std::string, Seen> seen;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    Seen what{S_ISLNK(info.st_mode)    ? "link"
              : S_ISDIR(info.st_mode)  ? "folder"
              : S_ISFIFO(info.st_mode) ? "fifo"
                                       : "file",
              info.st_ino, info.st_uid, info.st_mode, ""};
    if (what.kind == "link") what.content = std::filesystem::read_symlink(entry.path()).string();
    if (what.kind == "file") what.content = testsupport::readFile(entry.path());
    seen[entry.path().filename().string()] = what;
  }
  return seen;
}

// A machine root every account may search, with the folder of kept records of a test account,
// in which a test plants what the account may, and beside it a folder only root may enter.
struct AccountsFolder {
  explicit AccountsFolder(const std::string& prefix) : account(prefix), uid(account.uid()) {
    if (::chmod(root.path().c_str(), 0755) != 0 ||
        !platform::services::prepareKeptRecordsFolder(store, uid) ||
        !std::filesystem::create_directory(secret) || ::chmod(secret.c_str(), 0700) != 0) {
      throw std::runtime_error("cannot make the account's folder in " + root.str());
    }
  }

  Root root;
  testsupport::TestAccount account;
  uid_t uid;
  std::filesystem::path store = root.path() / "eventlog";
  std::filesystem::path folder = platform::services::keptRecordsFolder(store, uid);
  std::filesystem::path secret = root.path() / "secret";
};

// An account plants, under the names that putting records back touches, links to root's files
// and folders, FIFOs, folders and another account's files: the put-back renames only the
// account's own regular files X.refused that have no X.kept, changes nothing outside the
// account's folder, replaces nothing, says what it passed over and why, and fails for them.
TEST(Cveventlog, PutBackRenamesOnlyTheAccountsOwnFilesAndFollowsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a test account needs root";
  const AccountsFolder planted("cvtt");
  const auto& [root, account, uid, store, folder, secret] = planted;
  // Root's, outside the account's folder: a record file in a folder only root may enter, and a
  // file.
  std::ofstream(secret / "important.refused") << "root's records";
  const auto rootsFile = root.path() / "roots-file";
  std::ofstream(rootsFile) << "root's file";
  ASSERT_EQ(::chmod(rootsFile.c_str(), 0600), 0);

  const auto owned = [&](const std::filesystem::path& path, uid_t owner = 0) {
    return ::lchown(path.c_str(), owner == 0 ? uid : owner, static_cast<gid_t>(-1)) == 0;
  };
  const auto regular = [&](const std::filesystem::path& path, uid_t owner = 0) {
    std::ofstream(path) << "records of " << path.filename().string();
    return owned(path, owner);
  };
  using Plant = std::function<bool(const std::filesystem::path&)>;
  const std::vector<std::pair<std::string, Plant>> keptPlants = {
      {"link-to-folder",
       [&](const auto& p) { return ::symlink(secret.c_str(), p.c_str()) == 0 && owned(p); }},
      {"link-to-file",
       [&](const auto& p) { return ::symlink(rootsFile.c_str(), p.c_str()) == 0 && owned(p); }},
      {"folder", [&](const auto& p) { return ::mkdir(p.c_str(), 0700) == 0 && owned(p); }},
  };
  const std::vector<std::pair<std::string, Plant>> refusedPlants = {
      {"link",
       [&](const auto& p) {
         return ::symlink((secret / "important.refused").c_str(), p.c_str()) == 0 && owned(p);
       }},
      {"fifo", [&](const auto& p) { return ::mkfifo(p.c_str(), 0600) == 0 && owned(p); }},
      {"folder", [&](const auto& p) { return ::mkdir(p.c_str(), 0700) == 0 && owned(p); }},
      {"others-file", [&](const auto& p) { return regular(p, testsupport::kNobodyUid); }},
      {"own-file", [&](const auto& p) { return regular(p); }},
  };
  for (const auto& [keptKind, plantKept] : keptPlants) {
    for (const auto& [refusedKind, plantRefused] : refusedPlants) {
      const std::string base = keptKind + "-" + refusedKind;
      ASSERT_TRUE(plantKept(folder / (base + ".kept"))) << base;
      ASSERT_TRUE(plantRefused(folder / (base + ".refused"))) << base;
    }
  }
  // Alone: those of the account go back; the others stay.
  for (const auto& [refusedKind, plantRefused] : refusedPlants) {
    ASSERT_TRUE(plantRefused(folder / ("alone-" + refusedKind + ".refused"))) << refusedKind;
  }
  ASSERT_TRUE(regular(folder / "second-own-file.refused"));
  ASSERT_TRUE(regular(folder / "hard-linked.refused"));
  ASSERT_EQ(::link((folder / "hard-linked.refused").c_str(), (folder / "hard-link").c_str()), 0);

  const auto before = lookInto(folder);
  const auto secretBefore = lookInto(secret);
  const auto rootBefore = lookInto(root.path());
  const auto result = run(cveventlog({"--put-back", account.name(), "--store", store.string()}));
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;

  const auto after = lookInto(folder);
  const std::vector<std::string> putBack = {"alone-own-file", "second-own-file"};
  for (const std::string& base : putBack) {
    ASSERT_TRUE(after.contains(base + ".kept")) << base << "\n" << result.out;
    EXPECT_EQ(after.at(base + ".kept"), before.at(base + ".refused")) << base;
    EXPECT_FALSE(after.contains(base + ".refused")) << base;
    EXPECT_NE(result.out.find("  " + base + ".refused\n"), std::string::npos) << result.out;
  }
  std::size_t passedOver = 0;
  for (const auto& [name, seen] : before) {
    const bool isPutBack = std::any_of(putBack.begin(), putBack.end(),
                                       [&](const auto& base) { return name == base + ".refused"; });
    if (isPutBack) continue;
    ASSERT_TRUE(after.contains(name)) << name << "\n" << result.out;
    EXPECT_EQ(after.at(name), seen) << name << " changed";
    if (name.ends_with(".refused")) {
      ++passedOver;
      EXPECT_NE(result.out.find("  " + name + ": "), std::string::npos) << name << result.out;
    }
  }
  EXPECT_EQ(after.size(), before.size()) << result.out;
  EXPECT_NE(result.out.find("Passed over " + std::to_string(passedOver) + " files"),
            std::string::npos)
      << result.out;
  for (const char* why : {"it is a link, which is not followed", "it is a FIFO", "it is a folder",
                          "it belongs to uid 65534, not to the account",
                          "link-to-folder-own-file.kept exists, and nothing is replaced",
                          "it has 2 names (hard links), not one"}) {
    EXPECT_NE(result.out.find(why), std::string::npos) << why << "\n" << result.out;
  }
  EXPECT_EQ(lookInto(secret), secretBefore);
  EXPECT_EQ(lookInto(root.path()), rootBefore);
}

// An account may plant any number of files for a put-back to act on: it acts on every one, but
// names at most the first 100 of each list by name, says how many more there are and that --all
// names every one (which then does).
TEST(Cveventlog, PutBackOfManyFilesNamesABoundedNumber) {
  if (::geteuid() != 0) GTEST_SKIP() << "a test account needs root";
  const AccountsFolder planted("cvtm");
  const auto& [root, account, uid, store, folder, secret] = planted;
  constexpr int kOwn = 250;
  constexpr int kFifos = 130;
  const auto numbered = [](const char* prefix, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d.refused", prefix, i);
    return std::string(name);
  };
  // Planted from the last name to the first, so that the order the folder lists them in is not
  // the order they are named in.
  for (int i = kOwn - 1; i >= 0; --i) {
    const auto file = folder / numbered("own-", i);
    std::ofstream(file) << "records";
    ASSERT_EQ(::lchown(file.c_str(), uid, static_cast<gid_t>(-1)), 0) << file;
  }
  const auto plantFifos = [&] {
    for (int i = kFifos - 1; i >= 0; --i) {
      const auto fifo = folder / numbered("fifo-", i);
      if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) return false;
      if (::lchown(fifo.c_str(), uid, static_cast<gid_t>(-1)) != 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(plantFifos());

  const auto result = run(cveventlog({"--put-back", account.name(), "--store", store.string()}));
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("Put back 250 files of records"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Passed over 130 files"), std::string::npos) << result.out;
  for (int i = 0; i < kOwn; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(
        std::filesystem::exists(folder / ("own-" + numbered("", i).substr(0, 4) + ".kept")));
    const bool isNamed = result.out.find("  " + numbered("own-", i) + "\n") != std::string::npos;
    EXPECT_EQ(isNamed, i < 100);
  }
  for (int i = 0; i < kFifos; ++i) {
    const bool isNamed =
        result.out.find("  " + numbered("fifo-", i) + ": it is a FIFO\n") != std::string::npos;
    EXPECT_EQ(isNamed, i < 100) << i;
  }
  for (const char* more : {"  and 150 more, not named here (the first 100 by name are; with "
                           "--all, --put-back names every one)\n",
                           "  and 30 more, not named here"}) {
    EXPECT_NE(result.out.find(more), std::string::npos) << more << "\n" << result.out;
  }

  const auto all = run(
      cveventlog({"--put-back", account.name(), "--store", store.string(), "--all", "--no-pager"}));
  EXPECT_EQ(all.exitCode, 1) << all.out << all.err;
  for (int i = 0; i < kFifos; ++i) {
    EXPECT_NE(all.out.find("  " + numbered("fifo-", i) + ": it is a FIFO\n"), std::string::npos)
        << i;
  }
  EXPECT_EQ(all.out.find("more, not named here"), std::string::npos) << all.out;
}

// Root acts in an account's folder only within a chain it trusts: a folder the account could
// swap (its own eventlog-kept, or one others may write), or an account's folder that others may
// write, is refused before anything is renamed, shown or removed.
TEST(Cveventlog, AnAccountsFolderRootCannotTrustIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a test account needs root";
  const testsupport::TestAccount account("cvtt");
  const uid_t uid = account.uid();
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& kept, const std::filesystem::path& own)> spoil;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"an eventlog-kept of the account's",
       [&](const auto& kept, const auto&) { ASSERT_EQ(::chown(kept.c_str(), uid, -1), 0); },
       "belongs to uid"},
      {"an eventlog-kept others may write",
       [&](const auto& kept, const auto&) { ASSERT_EQ(::chmod(kept.c_str(), 0777), 0); },
       "is writable by others"},
      {"an account's folder others may write",
       [&](const auto&, const auto& own) { ASSERT_EQ(::chmod(own.c_str(), 0733), 0); },
       "no one else may write it"},
      {"an account's folder that is a link",
       [&](const auto&, const auto& own) {
         std::filesystem::rename(own, own.string() + "-moved");
         ASSERT_EQ(::symlink((own.string() + "-moved").c_str(), own.c_str()), 0);
       },
       "is a link or no folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Root root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const auto store = root.path() / "eventlog";
    ASSERT_TRUE(platform::services::prepareKeptRecordsFolder(store, uid));
    const auto own = platform::services::keptRecordsFolder(store, uid);
    std::ofstream(own / "x.refused") << "records";
    ASSERT_EQ(::chown((own / "x.refused").c_str(), uid, -1), 0);
    c.spoil(own.parent_path(), own);
    const auto result = run(cveventlog({"--put-back", account.name(), "--store", store.string()}));
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("cveventlog: --put-back " + account.name()), std::string::npos)
        << result.err;
    for (const char* option : {"--show-set-aside", "--remove-set-aside"}) {
      SCOPED_TRACE(option);
      const auto refused = run(cveventlog({option, (own / "x.refused").string()}));
      EXPECT_EQ(refused.exitCode, 1) << refused.out;
      EXPECT_EQ(refused.out, "");
      EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
    }
    const auto folder = std::filesystem::is_symlink(own) ? own.string() + "-moved" : own.string();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "x.refused"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder) / "x.kept"));
  }
}

// An account plants links to root's files and folders, FIFOs, folders, another account's and
// hard-linked files under the names of set-aside files. Root shows and removes only the
// account's own regular files with one name (removes only those set aside), follows nothing,
// waits on nothing, says why it left the rest, and nothing outside the account's folder changes.
// A terminal is shown the file's control characters as escapes; a pipe gets its bytes as they
// are.
TEST(Cveventlog, SetAsideFilesAreShownAndRemovedOnlyWhenTheAccountsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a test account needs root";
  const AccountsFolder planted("cvts");
  const auto& [root, account, uid, store, folder, secret] = planted;
  const auto rootsFile = secret / "roots-file";
  std::ofstream(rootsFile) << "root's secret";
  const std::string bytes =
      "kept\x1b]0;title\x07 \xc3\xa9\n\x9b"
      "31m end";

  const auto owned = [&](const std::filesystem::path& path, uid_t owner) {
    return ::lchown(path.c_str(), owner, static_cast<gid_t>(-1)) == 0;
  };
  const auto regular = [&](const std::filesystem::path& path, uid_t owner) {
    std::ofstream(path) << bytes;
    return ::chmod(path.c_str(), 0444) == 0 && owned(path, owner);
  };
  struct Case {
    std::string name;
    std::function<bool(const std::filesystem::path&)> plant;
    const char* why;  // why it is left as it is; empty: shown, and removed when set aside
  };
  const std::vector<Case> cases = {
      {"own.unreadable", [&](const auto& p) { return regular(p, uid); }, ""},
      {"own.damaged-20240102-030405", [&](const auto& p) { return regular(p, uid); }, ""},
      {"own.kept", [&](const auto& p) { return regular(p, uid); }, "is no file set aside"},
      {"link-to-file.unreadable",
       [&](const auto& p) { return ::symlink(rootsFile.c_str(), p.c_str()) == 0 && owned(p, uid); },
       "it is a link, which is not followed"},
      {"link-to-folder.refused",
       [&](const auto& p) { return ::symlink(secret.c_str(), p.c_str()) == 0 && owned(p, uid); },
       "it is a link, which is not followed"},
      {"fifo.unreadable",
       [&](const auto& p) { return ::mkfifo(p.c_str(), 0644) == 0 && owned(p, uid); },
       "it is a FIFO"},
      {"folder.unreadable",
       [&](const auto& p) { return ::mkdir(p.c_str(), 0700) == 0 && owned(p, uid); },
       "it is a folder"},
      {"others.unreadable", [&](const auto& p) { return regular(p, testsupport::kNobodyUid); },
       "it belongs to uid 65534, not to the account"},
      {"hard.unreadable",
       [&](const auto& p) {
         return regular(p, uid) && ::link(p.c_str(), (folder / "hard-link").c_str()) == 0;
       },
       "it has 2 names (hard links), not one"},
  };
  for (const Case& c : cases) ASSERT_TRUE(c.plant(folder / c.name)) << c.name;
  const auto secretBefore = lookInto(secret);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (folder / c.name).string();
    const bool isShown = c.why[0] == '\0' || c.name == "own.kept";
    const auto piped = run(cveventlog({"--show-set-aside", file}));
    const auto shown = testsupport::ChildProcess::run(cveventlog({"--show-set-aside", file}),
                                                      asItsCaller({"PAGER="}),
                                                      testsupport::ChildProcess::Output::Terminal);
    if (isShown) {
      EXPECT_EQ(piped.exitCode, 0) << piped.err;
      EXPECT_EQ(piped.out, bytes);
      EXPECT_EQ(shown.exitCode, 0) << shown.out;
      EXPECT_NE(shown.out.find("kept\\x1B]0;title\\x07 \xc3\xa9"), std::string::npos) << shown.out;
      EXPECT_NE(shown.out.find("\\x9B31m end"), std::string::npos) << shown.out;
      EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
    } else {
      EXPECT_EQ(piped.exitCode, 1) << piped.out;
      EXPECT_EQ(piped.out, "");
      EXPECT_NE(piped.err.find(file + " is left as it is: " + c.why), std::string::npos)
          << piped.err;
    }
    const auto before = lookInto(folder);
    const auto removed = run(cveventlog({"--remove-set-aside", file}));
    const auto after = lookInto(folder);
    if (c.why[0] == '\0') {
      EXPECT_EQ(removed.exitCode, 0) << removed.err;
      EXPECT_EQ(removed.out, "Removed " + file + ", a file of uid " + std::to_string(uid) + "\n");
      EXPECT_FALSE(after.contains(c.name));
      EXPECT_EQ(after.size() + 1, before.size());
    } else {
      EXPECT_EQ(removed.exitCode, 1) << removed.out;
      EXPECT_NE(removed.err.find(c.why), std::string::npos) << removed.err;
      EXPECT_EQ(after, before);
    }
  }
  EXPECT_EQ(lookInto(secret), secretBefore);
  EXPECT_EQ(testsupport::readFile(rootsFile), "root's secret");

  const std::string missing = (folder / "missing.unreadable").string();
  for (const char* option : {"--show-set-aside", "--remove-set-aside"}) {
    const auto gone = run(cveventlog({option, missing}));
    EXPECT_EQ(gone.exitCode, 1) << gone.out;
    EXPECT_NE(gone.err.find(missing), std::string::npos) << gone.err;
    EXPECT_NE(gone.err.find("(code 2)"), std::string::npos) << gone.err;
  }
}

// The argument root gets by pasting `word` into a command; nothing of it reaches the terminal raw.
std::string pasted(const std::string& word) {
  EXPECT_EQ(platform::escapeControlBytes(word), word) << "raw on the terminal";
  return testsupport::pasteWord(word).single();
}

// An account names its files as it likes: a name root pastes into a command may hold what the
// shell runs, breaks a line, or hides itself. Every line of root's tools that names a file in
// the account's folder (put back, passed over, shown, refused, removed, and the commands they
// give) names it as one shell word: pasted into bash it is the name (or path) and runs nothing.
TEST(Cveventlog, NamesAnAccountChoseArePastedAsThemselvesAndRunNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a test account needs root";
  const AccountsFolder planted("cvtq");
  const auto& [root, account, uid, store, folder, secret] = planted;
  const std::vector<std::string> names = {
      "x$(id>&2)y",
      "a;id;b",
      "`id>&2`",
      "it's",
      "new\nline",
      "esc\x1b[2Jx",
      "tab\tx",
      "sp ace",
      "back\\slash",
      "back\\x41",
      "\\",
      "-rf",
      "rlo\xe2\x80\xae"
      "gpj.exe",
      "zw\xe2\x80\x8b"
      "x",
      "bom\xef\xbb\xbf",
      "not\xff"
      "utf8",
      "\xe2\x80\xa8sep",
      "\xf3\xa0\x80\x81tag",
      "#x",
      "~x",
  };
  const auto plantFile = [&](const std::string& name, const std::string& bytes) {
    const auto path = folder / name;
    std::ofstream(path) << bytes;
    return ::chown(path.c_str(), uid, static_cast<gid_t>(-1)) == 0;
  };
  for (const std::string& name : names) {
    ASSERT_TRUE(plantFile(name + ".refused", "records"));
    ASSERT_TRUE(plantFile(name + "-held.refused", "records"));
    ASSERT_TRUE(plantFile(name + "-held.kept", "records"));
    // Long enough a run that the terminal is shown a note, and the command to copy it all.
    ASSERT_TRUE(plantFile(name + ".unreadable", "head\n" + std::string(300, 'z') + "\n"));
    ASSERT_EQ(::mkfifo((folder / (name + "-fifo.unreadable")).c_str(), 0600), 0);
    ASSERT_EQ(::chown((folder / (name + "-fifo.unreadable")).c_str(), uid, -1), 0);
  }

  // Put back and passed over: each listed name is one of the files, and the folder is itself.
  const auto putBack = run(cveventlog({"--put-back", account.name(), "--store", store.string()}));
  EXPECT_EQ(putBack.exitCode, 1) << putBack.err;
  std::set<std::string> listedBack;
  std::set<std::string> listedOver;
  std::set<std::string> keptAlready;
  std::set<std::string>* section = nullptr;
  std::istringstream lines(putBack.out);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    if (line.starts_with("Put back ") || line.starts_with("Passed over ")) {
      section = line.starts_with("Put back ") ? &listedBack : &listedOver;
      EXPECT_EQ(pasted(testsupport::wordAfter(line, " in ")), folder.string());
      continue;
    }
    ASSERT_TRUE(section != nullptr && line.starts_with("  ")) << putBack.out;
    section->insert(pasted(testsupport::shellWordAt(line, 2)));
    if (section == &listedOver) {
      keptAlready.insert(pasted(testsupport::wordAfter(line, ": ")));
      EXPECT_NE(line.find(" exists, and nothing is replaced"), std::string::npos);
    }
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(platform::escapeControlBytes(name));
    EXPECT_TRUE(listedBack.contains(name + ".refused")) << putBack.out;
    EXPECT_TRUE(listedOver.contains(name + "-held.refused")) << putBack.out;
    EXPECT_TRUE(keptAlready.contains(name + "-held.kept")) << putBack.out;
  }
  EXPECT_EQ(listedBack.size() + listedOver.size(), 2 * names.size()) << putBack.out;

  // Shown, refused, removed: each line names the file's path as a word, and so does the
  // command it gives.
  for (const std::string& name : names) {
    SCOPED_TRACE(platform::escapeControlBytes(name));
    const std::string file = (folder / (name + ".unreadable")).string();
    const std::string fifo = (folder / (name + "-fifo.unreadable")).string();
    const std::string kept = (folder / (name + "-held.kept")).string();

    const auto shown = testsupport::ChildProcess::run(cveventlog({"--show-set-aside", file}),
                                                      asItsCaller({"PAGER="}),
                                                      testsupport::ChildProcess::Output::Terminal);
    EXPECT_EQ(shown.exitCode, 0) << shown.out;
    const std::string footer =
        shown.out.substr(std::min(shown.out.find("[cveventlog: shown here"), shown.out.size()));
    EXPECT_EQ(pasted(testsupport::wordAfter(footer, " bytes of ")), file) << shown.out;
    EXPECT_EQ(pasted(testsupport::wordAfter(shown.out, "cveventlog --show-set-aside ")), file)
        << shown.out;

    const auto refused = run(cveventlog({"--show-set-aside", fifo}));
    EXPECT_EQ(refused.exitCode, 1) << refused.out;
    EXPECT_NE(refused.err.find(" is left as it is: it is a FIFO"), std::string::npos)
        << refused.err;
    EXPECT_EQ(pasted(testsupport::wordAfter(refused.err, "cveventlog: ")), fifo) << refused.err;

    const auto notAside = run(cveventlog({"--remove-set-aside", kept}));
    EXPECT_EQ(notAside.exitCode, 1) << notAside.out;
    EXPECT_NE(notAside.err.find(" is no file set aside"), std::string::npos) << notAside.err;
    EXPECT_EQ(pasted(testsupport::wordAfter(notAside.err, "cveventlog: ")), kept) << notAside.err;

    const auto removed = run(cveventlog({"--remove-set-aside", file}));
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(pasted(testsupport::wordAfter(removed.out, "Removed ")), file) << removed.out;
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// An account's set-aside file may say it is far larger than what it holds (holes). A copy of it
// into a file, new or added to, keeps the holes, so it takes no more room on root's disk than the
// file does on the account's. A copy or a listing that standard output cannot take whole (a full
// device, a file size limit) fails and says so; a reader that quit early is no failure.
TEST(Cveventlog, CopiesOfSetAsideFilesKeepTheirHolesAndFailWhenCut) {
  if (::geteuid() != 0) GTEST_SKIP() << "a test account needs root";
  const AccountsFolder planted("cvth");
  const auto& [root, account, uid, store, folder, secret] = planted;
  constexpr off_t kData = 256 << 20;  // "middle" here, holes around it
  constexpr off_t kSize = 2 * kData;
  const auto file = folder / "holes.unreadable";
  {
    std::ofstream(file) << "head";
    ASSERT_EQ(::truncate(file.c_str(), kSize), 0);
    std::fstream(file, std::ios::in | std::ios::out).seekp(kData) << "middle";
    ASSERT_EQ(::chown(file.c_str(), uid, static_cast<gid_t>(-1)), 0);
  }
  struct stat source {};
  ASSERT_EQ(::stat(file.c_str(), &source), 0);
  if (source.st_blocks * 512 >= kData) GTEST_SKIP() << "the test folder's file system has no holes";
  {
    brellix::logging::Logging log(L"Corvane Network Services");
    ASSERT_TRUE(log.registerSource(L"/opt/corvane/cv_network_svc", L"/opt/corvane/cv_network_svc"));
    log.addString("Syslog");
    log.addString("50001");
    ASSERT_TRUE(log.report(1, 160, ReportType::Error, 0));
  }
  const auto copy = secret / "copy";
  // The shell gives the tool its standard output: $1 the set-aside file, $2 the copy.
  const auto shell = [&](const std::string& script) {
    return run({"/bin/bash", "-c", script, CVEVENTLOG_PATH, file.string(), copy.string()});
  };

  for (const std::string before : {"", "x"}) {
    SCOPED_TRACE(before.empty() ? "a new file" : "added to a file");
    std::ofstream(copy) << before;
    const auto copied = shell("exec \"$0\" --show-set-aside \"$1\" >>\"$2\"");
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    struct stat made {};
    ASSERT_EQ(::stat(copy.c_str(), &made), 0);
    EXPECT_EQ(made.st_size, static_cast<off_t>(before.size()) + kSize);
    EXPECT_LT(made.st_blocks * 512, 1 << 20) << "the copy took room for its holes";
    const auto bytesAt = [&](off_t at, std::size_t length) {
      std::string bytes(length, '?');
      std::ifstream(copy, std::ios::binary).seekg(at).read(bytes.data(), bytes.size());
      return bytes;
    };
    const auto shift = static_cast<off_t>(before.size());
    EXPECT_EQ(bytesAt(0, before.size() + 5), before + std::string("head\0", 5));
    EXPECT_EQ(bytesAt(shift + kData - 1, 8), std::string("\0middle\0", 8));
    EXPECT_EQ(bytesAt(shift + kSize - 4, 4), std::string(4, '\0'));
  }

  struct Case {
    const char* what;
    std::string script;
    int exitCode;
    const char* said;  // on standard error; empty: nothing
  };
  const std::vector<Case> cases = {
      {"a copy into a full device", "exec \"$0\" --show-set-aside \"$1\" >/dev/full", 1,
       "No space left on device"},
      {"a copy past a file size limit", "ulimit -f 64; exec \"$0\" --show-set-aside \"$1\" >\"$2\"",
       1, "the copy is incomplete"},
      {"a listing into a full device", "exec \"$0\" -o json >/dev/full", 1,
       "write standard output"},
      {"a reader that quit", "trap '' PIPE; set -o pipefail; \"$0\" --show-set-aside \"$1\" | :", 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = shell(c.script);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (c.said[0] == '\0') {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }
  }
}

// What root is shown of a file an account set aside, whatever the account makes it (100 GiB of
// holes, 64 MiB without a line break, escapes and bidirectional controls): on a terminal, through
// less or without a pager, a bounded excerpt that says what it left out and how to get all of it,
// within bounded memory of the tool and the pager, and `q` ends it; into a pipe or a file every
// byte, holes kept in a file. The figures are printed: the bounds only tell bounded from not.
TEST(Cveventlog, ASetAsideFileIsShownBoundedOnATerminalAndCopiedWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "a test account needs root";
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const AccountsFolder planted("cvtb");
  const auto& [root, account, uid, store, folder, secret] = planted;
  constexpr std::uint64_t kSparseSize = 100ULL << 30;
  constexpr std::uint64_t kHalf = kSparseSize / 2;
  constexpr std::uint64_t kLineSize = 64ULL << 20;
  constexpr std::uint64_t kReadAtMost = 16ULL << 20;
  const std::string shortBytes =
      "kept\x1b]0;title\x07 \xe2\x80\xae"
      "desrever\xe2\x80\xac \xe2\x81\xa6iso\xe2\x81\xa9 \xd8\x9c\xe2\x80\x8f end\n\x9b"
      "31m";
  std::string pattern;  // a line without a run of one byte
  while (pattern.size() < (1 << 20)) pattern += "0123456789abcdefghijklmnopqrstuvwxyz";
  pattern.resize(1 << 20);

  const auto owned = [&](const std::filesystem::path& file) {
    return ::chown(file.c_str(), uid, static_cast<gid_t>(-1)) == 0;
  };
  const auto sparse = folder / "sparse.unreadable";
  {
    std::ofstream(sparse) << "head\x1b[31m\n";
    ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(kSparseSize)), 0);
    std::fstream(sparse, std::ios::in | std::ios::out).seekp(static_cast<off_t>(kHalf)) << "middle";
    ASSERT_TRUE(owned(sparse));
    struct stat info {};
    ASSERT_EQ(::stat(sparse.c_str(), &info), 0);
    if (info.st_blocks * 512 >= (1 << 20)) GTEST_SKIP() << "the test's file system has no holes";
  }
  const auto line = folder / "line.unreadable";
  {
    std::ofstream out(line, std::ios::binary);
    for (std::uint64_t written = 0; written < kLineSize; written += pattern.size()) out << pattern;
  }
  ASSERT_TRUE(owned(line));
  const auto escapes = folder / "escapes.unreadable";
  std::ofstream(escapes, std::ios::binary) << shortBytes;
  ASSERT_TRUE(owned(escapes));

  // The command it gives names the file itself.
  const auto how = [](const std::filesystem::path& file) {
    return " bytes of a file, lines cut at 4096 bytes, runs of one byte longer "
           "than 256 bytes (holes among them) in notes; 16777216 bytes of it are "
           "read at most. Every byte of it goes into a file: cveventlog "
           "--show-set-aside " +
           file.string() + " >COPY]\n";
  };
  struct File {
    std::filesystem::path path;
    std::uint64_t size;
    std::vector<std::string> shown;  // on a terminal, in this order
    bool isWhole;                    // shown as it is (escaped), with no note
  };
  const std::vector<File> files = {
      {sparse,
       kSparseSize,
       {"head\\x1B[31m\n[" + std::to_string(kHalf - 10) + " bytes of \"\\x00\" not shown, ",
        " of them a hole, which takes no room]\nmiddle\n[" +
            std::to_string(kSparseSize - kHalf - 6) + " bytes of \"\\x00\" not shown, ",
        "[cveventlog: shown here: all " + std::to_string(kSparseSize) + " bytes of " +
            sparse.string() + ", some only in the notes above. A terminal is shown at most " +
            "1048576" + how(sparse)},
       false},
      {line,
       kLineSize,
       {pattern.substr(0, 4096) + " [... " + std::to_string(kReadAtMost - 4096) +
        " more bytes of this line not shown]\n[cveventlog: shown here: the first " +
        std::to_string(kReadAtMost) + " of the " + std::to_string(kLineSize) + " bytes of " +
        line.string() + ". A terminal is shown at most 1048576" + how(line)},
       false},
      {escapes,
       shortBytes.size(),
       {"kept\\x1B]0;title\\x07 \\xE2\\x80\\xAEdesrever\\xE2\\x80\\xAC \\xE2\\x81\\xA6iso"
        "\\xE2\\x81\\xA9 \\xD8\\x9C\\xE2\\x80\\x8F end\n\\x9B31m"},
       true},
  };
  // The bytes of `file` from `at`, as a copy of it must hold them.
  const auto bytesOf = [](const std::filesystem::path& file, std::uint64_t at, std::size_t length) {
    std::string bytes(length, '?');
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at))
        .read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
  };
  const auto inOrder = [](const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const std::string& part : parts) {
      at = text.find(part, at);
      if (at == std::string::npos) return false;
      at += part.size();
    }
    return true;
  };
  // What a terminal shows, without less's own sequences and the line breaks it wraps with.
  const auto plain = [](const std::string& text) {
    std::string out = std::regex_replace(text, std::regex("\x1b(\\[[0-9;?]*[A-Za-z]|[=>])"), "");
    std::erase_if(out, [](char c) { return c == ' ' || c == '\b' || c == '\r' || c == '\n'; });
    return out;
  };
  const bool hasLess = ::access("/usr/bin/less", X_OK) == 0;
  ::unsetenv("LESS");  // so that the tool sets its own for the pager

  enum class Output { Pager, NoPager, Pipe, File };
  for (const File& f : files) {
    for (const Output output : {Output::Pager, Output::NoPager, Output::Pipe, Output::File}) {
      const char* modes[] = {"through the pager", "--no-pager", "into a pipe", "into a file"};
      const std::string what = f.path.filename().string() + " " + modes[static_cast<int>(output)];
      SCOPED_TRACE(what);
      if (output == Output::Pager && !hasLess) {
        std::cout << "[ skipped  ] " << what << ": no /usr/bin/less\n";
        continue;
      }
      const bool isPaged = output == Output::Pager;
      const bool isOnTerminal = isPaged || output == Output::NoPager;
      const auto copy = secret / "copy";
      std::vector<std::string> args = {"--show-set-aside", f.path.string()};
      if (output == Output::NoPager) args.insert(args.begin(), "--no-pager");
      if (output == Output::File) {
        args = {"/bin/bash",
                "-c",
                "exec \"$0\" --show-set-aside \"$1\" >\"$2\"",
                CVEVENTLOG_PATH,
                f.path.string(),
                copy.string()};
      } else {
        args = cveventlog(args);
      }
      testsupport::ChildProcess tool(
          args, asItsCaller({"PAGER=less", "TERM=xterm", "LINES=24", "COLUMNS=80"}),
          isPaged        ? testsupport::ChildProcess::Output::OwnTerminal
          : isOnTerminal ? testsupport::ChildProcess::Output::Terminal
                         : testsupport::ChildProcess::Output::Pipes);
      // Peak memory of the tool and its pager, as often as the output allows.
      long toolKiB = 0;
      long pagerKiB = 0;
      const auto sample = [&] {
        // Each once it runs its program: before, its memory is the one it was started from.
        const auto isRunning = [](pid_t pid, const std::string& program) {
          return testsupport::readFile("/proc/" + std::to_string(pid) + "/comm") == program + "\n";
        };
        if (isRunning(tool.pid(), "cveventlog")) {
          toolKiB = std::max(toolKiB, testsupport::peakMemoryKiB(tool.pid()));
        }
        for (const pid_t pager :
             isPaged ? testsupport::childrenOf(tool.pid()) : std::vector<pid_t>{}) {
          if (isRunning(pager, "less"))
            pagerKiB = std::max(pagerKiB, testsupport::peakMemoryKiB(pager));
        }
      };
      std::string out;
      const auto readUntil = [&](const std::function<bool()>& isDone, std::chrono::seconds limit) {
        return testsupport::waitFor(
            [&] {
              const bool isOpen = tool.readSome(out, 20ms);
              sample();
              return isDone() || !isOpen;
            },
            limit);
      };
      std::string quit = "ended by itself";
      if (output == Output::Pipe && f.size > (64 << 20) + 0u) {
        // 100 GiB of zeros through a pipe take minutes: the first 64 MiB stand for the rest. The
        // tool is killed with its object.
        EXPECT_TRUE(readUntil([&] { return out.size() >= (64 << 20); }, 120s)) << out.size();
        EXPECT_TRUE(out == bytesOf(f.path, 0, out.size()));
        EXPECT_LT(toolKiB, 256 * 1024);
        std::cout << "[ figures  ] " << what << ": " << out.size() << " bytes, then stopped; tool "
                  << toolKiB << " KiB\n";
        continue;
      }
      if (isPaged && !f.isWhole) {
        // Less shows its first screen and waits, or quits by itself where the excerpt fits it.
        // "G" takes it to the end, where the last note shows once the tool's output has ended.
        ASSERT_TRUE(readUntil([&] { return !out.empty(); }, 30s));
        tool.type("G");
        ASSERT_TRUE(readUntil([&] { return plain(out).find(">COPY]") != std::string::npos; }, 60s))
            << "the listing did not end: " << platform::escapeControlBytes(out.substr(0, 3000));
        sample();
        const auto pagers = testsupport::childrenOf(tool.pid());
        if (!pagers.empty() && !testsupport::hasEnded(pagers[0])) {
          const auto typed = Clock::now();
          tool.type("q");
          ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::hasEnded(tool.pid()); }, 30s))
              << "q did not end it";
          quit = "q ended it in " +
                 std::to_string(std::chrono::duration<double>(Clock::now() - typed).count()) + " s";
        }
      }
      // The rest of the output, to its end.
      ASSERT_TRUE(readUntil([] { return false; }, 120s)) << "it did not end by itself";
      const auto ended = tool.waitUntil(Clock::now() + 60s, [] { return false; });
      ASSERT_TRUE(ended.has_value()) << "it did not end by itself";
      EXPECT_EQ(ended->exitCode, 0) << ended->out << ended->err;
      out += ended->out;
      // The tool reads a piece at a time, and the pager holds the excerpt: neither follows the
      // file's size (a pager that took the whole file grew past hundreds of MiB).
      EXPECT_LT(toolKiB, 256 * 1024);
      EXPECT_LT(pagerKiB, 64 * 1024);

      if (output == Output::File) {
        struct stat made {};
        ASSERT_EQ(::stat(copy.c_str(), &made), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(made.st_size), f.size);
        if (f.path == sparse) {
          EXPECT_LT(made.st_blocks * 512, 1 << 20) << "the copy took room for the holes";
          EXPECT_EQ(bytesOf(copy, 0, 64 << 10), bytesOf(sparse, 0, 64 << 10));
          EXPECT_EQ(bytesOf(copy, kHalf - 10, 64 << 10), bytesOf(sparse, kHalf - 10, 64 << 10));
        } else {
          EXPECT_TRUE(testsupport::readFile(copy) == testsupport::readFile(f.path));
        }
        std::filesystem::remove(copy);
      } else if (output == Output::Pipe) {
        EXPECT_TRUE(out == bytesOf(f.path, 0, f.size)) << out.size();
      } else if (isPaged) {
        // Less shows the end of a long excerpt only: its last note.
        const std::string& last = f.shown.back();
        const std::size_t note = last.find("[cveventlog:");
        EXPECT_NE(plain(out).find(plain(note == std::string::npos ? last : last.substr(note))),
                  std::string::npos)
            << platform::escapeControlBytes(out.substr(0, 3000));
      } else {
        // The terminal gets no byte it would obey, and no more than the bound and a note.
        const std::string screen = std::regex_replace(out, std::regex("\r\n"), "\n");
        EXPECT_TRUE(inOrder(screen, f.shown)) << screen.substr(0, 6000);
        EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen.substr(0, 2000);
        EXPECT_EQ(screen.find("\xe2\x80\xae"), std::string::npos);
        EXPECT_LT(screen.size(), (1 << 20) + (64 << 10));
        if (f.isWhole) {
          EXPECT_EQ(screen, f.shown[0]);
        }
      }
      const auto kib = [](long value) {
        return value > 0 ? std::to_string(value) + " KiB" : std::string("ended before a sample");
      };
      std::cout << "[ figures  ] " << what << ": " << out.size()
                << (isOnTerminal ? " bytes on the terminal" : " bytes") << "; tool " << kib(toolKiB)
                << (isPaged ? ", pager " + kib(pagerKiB) + ", " + quit : "") << "\n";
    }
  }
}

// Nothing set aside is nothing to put back: said, and no failure, whether the account's folder or
// the folder of all accounts is missing.
TEST(Cveventlog, PutBackWithNothingSetAsideSaysSoAndSucceeds) {
  const std::string uid = std::to_string(::geteuid());
  for (const bool hasKeptFolder : {false, true}) {
    SCOPED_TRACE(hasKeptFolder ? "eventlog-kept without the account's folder" : "a fresh root");
    Root root;
    const auto store = root.path() / "eventlog";
    if (hasKeptFolder) std::filesystem::create_directory(root.path() / "eventlog-kept");
    const auto result = run(cveventlog({"--put-back", uid, "--store", store.string()}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("No records that the event log refused for good in " +
                              platform::services::keptRecordsFolder(store, ::geteuid()).string()),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("the folder does not exist, so none were set aside; nothing to put "
                              "back\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(std::filesystem::exists(root.path() / "eventlog-kept"), hasKeptFolder);
  }
}

// --record names one record: one the log does not hold is an error that says which it holds,
// while one that other filters pass over is an empty listing as any other.
TEST(Cveventlog, ARecordTheLogDoesNotHoldIsAnError) {
  Root root;
  auto store =
      el::EventStore::open(root.path() / "eventlog", el::kApplicationLog, el::Access::kReadWrite);
  ASSERT_TRUE(store.isOk()) << store.status().toString();
  el::NewEvent event;
  event.source = "Alpha";
  event.eventId = 100;
  event.eventType = el::event_type::kInformation;
  event.timeGenerated = 1000;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*store)->append(event).isOk());
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string said;  // on standard error
  };
  const std::vector<Case> cases = {
      {{"--record", "99999"}, 1, "the log \"Application\" holds no record 99999: its newest is 3"},
      {{"--record", "2"}, 0, ""},
      {{"--record", "2", "--source", "Beta"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : ""));
    std::vector<std::string> args = {"--no-pager"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run(cveventlog(args));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (c.said.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.err, "cveventlog: " + c.said + " (code 1168)\n");
      EXPECT_EQ(result.out, "");
    }
  }
  // A record the log no longer holds is said to be gone.
  ASSERT_TRUE((*store)->clear().isOk());
  ASSERT_TRUE((*store)->append(event).isOk());
  const auto gone = run(cveventlog({"--no-pager", "--record", "2"}));
  EXPECT_EQ(gone.exitCode, 1) << gone.err;
  EXPECT_NE(gone.err.find("holds no record 2 any more (it dropped its oldest records to keep "
                          "within its size, or was cleared); its newest is 4"),
            std::string::npos)
      << gone.err;
}

TEST(Cveventlog, RefusesAReaderOutsideTheLogReadersGroupPlainly) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the tool as other users needs root";
  Root root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  brellix::logging::Logging log(L"Corvane Network Services");
  log.addString("community secret");
  ASSERT_TRUE(log.report(1, 500, ReportType::Information, 0));
  const testsupport::ReachableCopy tool(CVEVENTLOG_PATH);
  const std::string adm = ::getgrnam("adm") != nullptr ? "adm" : "root";

  auto outsider = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", tool.str(),
                       "--store", (root.path() / "eventlog").string()});
  EXPECT_EQ(outsider.exitCode, 1) << outsider.err;
  EXPECT_NE(outsider.err.find("event logs are readable by root and the group \"" + adm +
                              "\" only (code 5)"),
            std::string::npos)
      << outsider.err;
  if (adm == "adm") {
    EXPECT_NE(outsider.err.find("adduser nobody adm"), std::string::npos) << outsider.err;
  }
  EXPECT_EQ(outsider.out.find("community secret"), std::string::npos);

  auto member = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=" + adm, tool.str(),
                     "--store", (root.path() / "eventlog").string()});
  EXPECT_EQ(member.exitCode, 0) << member.err;
  EXPECT_NE(member.out.find("community secret"), std::string::npos) << member.out;
}

// A clear empties the whole log, so an option that would select part of it is refused before
// anything goes: no record its filters leave out is ever removed.
TEST(Cveventlog, AClearWithAFilterIsRefusedAndRemovesNothing) {
  Root root;
  {
    auto store =
        el::EventStore::open(root.path() / "eventlog", el::kApplicationLog, el::Access::kReadWrite);
    ASSERT_TRUE(store.isOk()) << store.status().toString();
    for (std::uint32_t id = 1; id <= 5; ++id) {
      el::NewEvent e;
      e.source = id % 2 == 0 ? "Even" : "Odd";
      e.eventId = id;
      e.eventType = el::event_type::kInformation;
      e.timeGenerated = static_cast<std::int64_t>(std::time(nullptr));
      ASSERT_TRUE((*store)->append(e).isOk());
    }
  }
  const std::vector<std::vector<std::string>> filters = {{"--until", "30 days ago"},
                                                         {"--since", "1 hour ago"},
                                                         {"--id", "5"},
                                                         {"--source", "Even"},
                                                         {"--type", "error"},
                                                         {"--record", "3"},
                                                         {"-n", "1"},
                                                         {"--log", "System"},
                                                         {"-f"},
                                                         {"-r"},
                                                         {"-o", "json"},
                                                         {"--clear", "System"}};
  for (const auto& filter : filters) {
    for (const bool isBefore : {true, false}) {
      std::vector<std::string> args = {"--clear", "Application"};
      args.insert(isBefore ? args.begin() : args.end(), filter.begin(), filter.end());
      std::string name;
      for (const auto& a : args) name += a + " ";
      SCOPED_TRACE(name);
      auto result = run(cveventlog(args));
      EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
      EXPECT_NE(result.err.find("nothing was removed"), std::string::npos) << result.err;
      EXPECT_EQ(result.out.find("Cleared"), std::string::npos) << result.out;
      auto kept = run(cveventlog({"--no-pager"}));
      ASSERT_EQ(kept.exitCode, 0) << kept.err;
      EXPECT_EQ(listedRecords(kept.out), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    }
  }
  if (::geteuid() != 0) GTEST_SKIP() << "clearing a log needs root";
  // The options that select nothing still go with it.
  auto cleared = run(cveventlog(
      {"--store", (root.path() / "eventlog").string(), "--no-pager", "--clear", "Application"}));
  EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "Cleared the event log \"Application\": removed 5 records\n");
  auto empty = run(cveventlog({}));
  EXPECT_EQ(listedRecords(empty.out), std::vector<std::uint64_t>{}) << empty.out;
}

// A clear whose compaction fails has still removed the records: it says so, exits 0, and names
// what is left to do; clearing again gives the space back.
TEST(Cveventlog, AClearWhoseCompactionFailsSaysTheRecordsAreGone) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "needs a build with fail points";
  if (::geteuid() != 0) GTEST_SKIP() << "clearing a log needs root";
  Root root;
  {
    auto store =
        el::EventStore::open(root.path() / "eventlog", el::kApplicationLog, el::Access::kReadWrite);
    ASSERT_TRUE(store.isOk()) << store.status().toString();
    el::NewEvent e;
    e.source = "Kept";
    e.eventId = 1;
    e.eventType = el::event_type::kInformation;
    e.timeGenerated = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*store)->append(e).isOk());
  }
  auto cleared = testsupport::ChildProcess::run(cveventlog({"--clear", "Application"}),
                                                {"CORVANE_FAIL_POINTS=eventlog.compact=enospc"});
  EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "Cleared the event log \"Application\": removed 3 records\n");
  EXPECT_NE(cleared.err.find("keeps its size for now"), std::string::npos) << cleared.err;
  EXPECT_NE(cleared.err.find("clear it again"), std::string::npos) << cleared.err;
  EXPECT_EQ(listedRecords(run(cveventlog({})).out), std::vector<std::uint64_t>{});
  auto again = run(cveventlog({"--clear", "Application"}));
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "Cleared the event log \"Application\": removed 0 records\n");
  EXPECT_EQ(again.err, "");
}

TEST(Cveventlog, HelpAndErrors) {
  Root root;
  auto help = run(cveventlog({"--help"}));
  EXPECT_EQ(help.exitCode, 0);
  auto version = run(cveventlog({"--version"}));
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(version.out.starts_with("cveventlog ")) << version.out;
  for (const char* option :
       {"--source", "--id", "--type", "--since", "--until", "--lang", "--data", "--follow", "--log",
        "--store", "--put-back", "--show-set-aside", "--remove-set-aside"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "cveventlog: unknown option --bogus\nTry 'cveventlog --help'."},
      {{"stray"}, 2, "unexpected argument \"stray\""},
      {{"--id", "abc"}, 2, "--id takes a number, not \"abc\""},
      {{"--id", "9-3"}, 2, "--id takes event IDs and ranges such as 500,600-601, not \"9-3\""},
      {{"--type", "err"},
       2,
       "--type takes error, warning, information, audit-success, audit-failure or 1, 2, 4, 8, "
       "16, not \"err\""},
      {{"--type", "3"}, 2, ", not \"3\""},
      {{"--since", "next week"}, 2, "--since takes a time (YYYY-MM-DD"},
      {{"--since", "5 fortnights ago"}, 2, ", not \"5 fortnights ago\""},
      {{"-o", "xml"}, 2, "--output takes block, short or json, not \"xml\""},
      {{"--lang", "fr"}, 2, "--lang takes en, de or a language number, not \"fr\""},
      {{"-fx"}, 2, "cveventlog: unknown option -x (in -fx)\nTry 'cveventlog --help'."},
      {{"--lang"}, 2, "--lang needs a language"},
      {{"--data=yes"}, 2, "--data takes no value"},
      {{}, 1, "the log does not exist"},
      {{"--log", "../x"}, 1, "not a valid log name"},
      {{"--put-back", "nobody", "--id", "5"},
       2,
       "--id does not go with --put-back, which reads no record; nothing was renamed"},
      {{"--all"}, 2, "--all goes only with --put-back, whose listing it widens"},
      {{"--put-back", "nobody", "--put-back", "root"},
       2,
       "--put-back names one account, not \"root\" too; nothing was renamed"},
      {{"--show-set-aside", ""}, 2, "--show-set-aside takes the path of a file, not \"\""},
      {{"--remove-set-aside", "/tmp/x/.."}, 2, "--remove-set-aside takes the path of a file"},
      {{"--show-set-aside", "/x/a.unreadable", "-n", "5"},
       2,
       "--last does not go with --show-set-aside, which acts on one file only"},
      {{"--remove-set-aside", "/x/a.unreadable", "--show-set-aside", "/x/b.unreadable"},
       2,
       "does not go with --"},
      {{"--remove-set-aside", "/x/a.unreadable", "--remove-set-aside", "/x/b.unreadable"},
       2,
       "--remove-set-aside names one file, not \"/x/b.unreadable\" too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = run(cveventlog(c.args));
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST(Cveventlog, ShortAndJsonFormsGiveOneLinePerRecord) {
  Root root;
  brellix::logging::Logging log(L"Corvane Network Services");
  ASSERT_TRUE(log.registerSource(L"/opt/corvane/cv_network_svc", L"/opt/corvane/cv_network_svc"));
  log.addString("Syslog");
  log.addString("50001");
  const std::uint8_t data[] = {0x01, 0xab};
  log.setBinaryData(data, sizeof(data));
  ASSERT_TRUE(log.report(1, 160, ReportType::Warning, 0));
  brellix::logging::Logging other(L"Quote \"Source\"");
  other.addString("line one\nline two\ttab");
  ASSERT_TRUE(other.report(7, ReportType::Error, 0));

  auto brief = run(cveventlog({"-o", "short"}));
  ASSERT_EQ(brief.exitCode, 0) << brief.err;
  const std::regex kShort(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [^ ]+ Corvane Network Services\\[160\\] Warning: "
      ".*Syslog.*50001.*\n"
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [^ ]+ Quote \"Source\"\\[7\\] Error: .*line one line "
      "two\ttab\n$");
  EXPECT_TRUE(std::regex_match(brief.out, kShort)) << brief.out;

  auto json = run(cveventlog({"--output=json", "-n", "1"}));
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
  for (const char* field :
       {"{\"record\":2,", "\"source\":\"Quote \\\"Source\\\"\"", "\"eventId\":7,",
        "\"type\":\"Error\"", "\"strings\":[\"line one\\nline two\\ttab\"]", "\"data\":\"\"}"}) {
    EXPECT_NE(json.out.find(field), std::string::npos) << field << " in " << json.out;
  }
  auto first = run(cveventlog({"-o", "json", "--record", "1"}));
  EXPECT_NE(first.out.find("\"data\":\"01ab\""), std::string::npos) << first.out;
}

// Keeps the Application log at its smallest size, writes the record "start" through `log` and
// starts a follower (-f, short form) that has shown it.
std::unique_ptr<RunningProgram> followASmallLog(const Root& root, brellix::logging::Logging& log) {
  platform::registry::Registry registry(root.path() / "registry");
  auto key = registry.createKey(platform::registry::Root::LocalMachine,
                                std::string(el::kRegistrationKey) + "\\Application");
  EXPECT_TRUE(key.isOk()) << key.status().toString();
  if (!key.isOk()) return nullptr;
  EXPECT_TRUE(key->setValue(el::kMaximumSizeValue, platform::registry::kTypeDword,
                            platform::registry::encodeDword(el::kMinimumLogSize))
                  .isOk());
  log.addString("start");
  EXPECT_TRUE(log.report(1, 500, ReportType::Information, 0));
  auto follower = std::make_unique<RunningProgram>(cveventlog({"-f", "-o", "short"}));
  EXPECT_TRUE(follower->waitForOutput("start")) << follower->output();
  return follower;
}

// A follower that falls behind by more than the log holds says how many records went before it
// could show them; with those it shows, every record written is accounted for.
TEST(Cveventlog, AFollowerThatFellBehindSaysHowManyRecordsWent) {
  Root root;
  brellix::logging::Logging log(L"Corvane Network Services");
  const auto followerHolder = followASmallLog(root, log);
  ASSERT_FALSE(::testing::Test::HasFailure());
  RunningProgram& follower = *followerHolder;

  // Held while the log turns over several times.
  ASSERT_TRUE(testsupport::stopProcess(follower.pid()));
  constexpr int kCount = 1500;
  const std::string padding(200, 'p');
  for (int i = 1; i <= kCount; ++i) {
    log.addString(("message " + std::to_string(i) + " " + padding).c_str());
    ASSERT_TRUE(log.report(1, 500, ReportType::Information, 0));
  }
  ASSERT_EQ(::kill(follower.pid(), SIGCONT), 0);
  ASSERT_TRUE(follower.waitForOutput("message " + std::to_string(kCount) + " "))
      << follower.output();

  const std::string out = follower.output();
  static const std::regex kRemoved(
      "cveventlog: ([0-9]+) records of the log \"Application\" were removed before they could be "
      "shown \\(records 2 to ([0-9]+): the log dropped its oldest records or was cleared\\)\n");
  std::smatch removed;
  ASSERT_TRUE(std::regex_search(out, removed, kRemoved)) << out.substr(0, 2000);
  const int gone = std::stoi(removed[1].str());
  EXPECT_EQ(std::stoi(removed[2].str()), gone + 1);
  EXPECT_GT(gone, 0);
  int shown = 0;
  for (int i = 1; i <= kCount; ++i) {
    const bool isShown = out.find("message " + std::to_string(i) + " ") != std::string::npos;
    EXPECT_EQ(isShown, i > gone) << i;
    shown += isShown ? 1 : 0;
  }
  EXPECT_EQ(gone + shown, kCount);
  EXPECT_EQ(testsupport::countOf(out, "were removed"), 1u) << "said once";
}

TEST(Cveventlog, AFollowerOfASmallLogSeesEveryNewRecordAndRootClearsIt) {
  Root root;
  brellix::logging::Logging log(L"Corvane Network Services");
  const auto followerHolder = followASmallLog(root, log);
  ASSERT_FALSE(::testing::Test::HasFailure());
  RunningProgram& follower = *followerHolder;

  // Several times what the log holds, so the oldest go while the follower reads. The writer
  // keeps within a few dozen records of the follower: a reader slower than the writer by more
  // than the log holds loses records, as on Windows.
  constexpr int kCount = 1500;
  constexpr int kChunk = 50;
  const std::string padding(200, 'p');
  for (int i = 1; i <= kCount; ++i) {
    log.addString(("message " + std::to_string(i) + " " + padding).c_str());
    ASSERT_TRUE(log.report(1, 500, ReportType::Information, 0));
    if (i % kChunk == 0) {
      ASSERT_TRUE(follower.waitForOutput("message " + std::to_string(i) + " ")) << i;
    }
  }
  const std::string out = follower.output();
  for (int i = 1; i <= kCount; ++i) {
    ASSERT_NE(out.find("message " + std::to_string(i) + " "), std::string::npos) << i;
  }
  const auto file = el::EventStore::logFile(root.path() / "eventlog", el::kApplicationLog);
  EXPECT_LE(std::filesystem::file_size(file), el::kMinimumLogSize);
  auto kept = run(cveventlog({"-o", "short"}));
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_EQ(kept.out.find("message 1 "), std::string::npos) << "the oldest records stay";
  EXPECT_NE(kept.out.find("message " + std::to_string(kCount) + " "), std::string::npos);

  if (::geteuid() != 0) GTEST_SKIP() << "clearing a log needs root";
  auto cleared = run(cveventlog({"--clear", "Application"}));
  EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
  auto empty = run(cveventlog({}));
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  auto missing = run(cveventlog({"--clear", "NoSuchLog"}));
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("the log does not exist"), std::string::npos) << missing.err;
}

}  // namespace
