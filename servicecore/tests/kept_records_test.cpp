#include "servicecore/kept_records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.h"
#include "platform/eventlog/event_store.h"
#include "platform/fail_point.h"
#include "platform/services/event_relay.h"
#include "platform/services/manager_paths.h"
#include "platform/services/service_manager_client.h"
#include "platform/visible_text.h"
#include "servicecore/kept_records_file.h"
#include "servicecore/logging.h"
#include "testsupport/as_other_user.h"
#include "testsupport/file_text.h"
#include "testsupport/log_holder.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/pasted_word.h"
#include "testsupport/process_state.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/run_program.h"
#include "testsupport/said_lines.h"
#include "testsupport/service_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::logging {
namespace {

namespace el = platform::eventlog;
namespace fs = std::filesystem;
namespace svc = platform::services;
using namespace std::chrono_literals;

const std::string kProgram = SHELL_TEST_SERVICE_PATH;
constexpr char kSource[] = "ShellTestService";

class KeptRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::resetCorvaneRoot(); }
  void TearDown() override {
    const platform::Status ended = svc::ServiceManagerClient::shutdownManager(root_.path());
    EXPECT_TRUE(ended) << ended.toString();
    paths::resetCorvaneRoot();
  }

  fs::path store() const { return root_.path() / "eventlog"; }

  // The texts of the stored records, oldest first.
  std::vector<std::string> texts() {
    auto log = el::EventStore::open(store(), el::kApplicationLog, el::Access::kReadOnly);
    if (!log) return {};
    auto read = (*log)->read({});
    std::vector<std::string> out;
    if (!read) return out;
    for (const el::EventRecord& record : *read) {
      if (!record.strings.empty()) out.push_back(record.strings[0]);
    }
    return out;
  }
  std::size_t stored(const std::string& text) {
    const auto all = texts();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }

  // The log made by a first record of root's, then held by another process until the result goes.
  std::unique_ptr<testsupport::ChildProcess> holdTheLog() {
    if (!fs::exists(store() / "Application.evtlog")) {
      Logging first(L"Root Writer");
      first.addUtf8("first");
      EXPECT_TRUE(first.report(1, ReportType::Information, 0));
    }
    auto holder =
        testsupport::holdLogWriteLock(store() / "Application.evtlog", root_.path() / "held");
    EXPECT_TRUE(holder) << "the log's write lock could not be taken";
    return holder;
  }

  // The files in the folder of kept records of `uid`.
  std::vector<std::string> keptFiles(uid_t uid = ::geteuid()) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(svc::keptRecordsFolder(store(), uid), error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A root a service under nobody's account may run in, and nobody's folder of kept records.
  void grantNobody() {
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    const auto granted =
        testsupport::runProgram({CVACCOUNT_PATH, "--root", root_.str(), "grant", "nobody"});
    ASSERT_EQ(granted.exitCode, 0) << granted.output;
  }

  // A file of `count` records ("file <i>") that a process of root's left while the log was held,
  // moved into nobody's folder as one of nobody's processes left it; its path.
  fs::path leaveAFileForNobody(int count) {
    {
      auto holder = holdTheLog();
      EXPECT_TRUE(holder);
      KeptRecords earlier(store(), "Application", kSource);
      for (int i = 0; i < count; ++i) {
        KeptRecords::Report report;
        report.eventId = 7;
        report.strings = {"file " + std::to_string(i)};
        EXPECT_TRUE(earlier.keep(std::move(report), this, nullptr));
      }
      EXPECT_EQ(earlier.finish(), 0u);
    }
    const auto granted =
        testsupport::runProgram({CVACCOUNT_PATH, "--root", root_.str(), "grant", "nobody"});
    EXPECT_EQ(granted.exitCode, 0) << granted.output;
    fs::path moved;
    for (const std::string& name : keptFiles()) {
      moved = svc::keptRecordsFolder(store(), testsupport::kNobodyUid) / name;
      fs::rename(svc::keptRecordsFolder(store(), ::geteuid()) / name, moved);
      EXPECT_EQ(::chown(moved.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    }
    return moved;
  }

  std::string serviceOutput() const {
    return testsupport::readFile(svc::ManagerPaths(root_.path()).output / "shelltestservice.log");
  }

  testsupport::TempRoot root_;
};

svc::ServiceManagerClient connectManager(const fs::path& root) {
  svc::ClientOptions options;
  options.root = root;
  auto client = svc::ServiceManagerClient::connect(options);
  if (!client) throw std::runtime_error(client.status().toString());
  return std::move(*client);
}

std::optional<pid_t> parentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return std::nullopt;
}

// Gone, or a zombie no one has reaped yet.
bool hasEnded(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
  }
  return true;
}

// A service of the manager, under an account of its own or root's, stopped while a reader holds
// the log: what it could not write waits in its account's folder and goes in at its next start.
// Root's writers keep theirs in a folder of root's even where another account made the folder of
// the older layout or the one above root's folder.
TEST_F(KeptRecordsTest, AServiceStoppedUnderAHeldLogWritesItsRecordsAtItsNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a service as another account needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const testsupport::ReachableCopy program(kProgram);
  struct Case {
    const char* account;
    uid_t uid;
    bool isPlanted;
  } cases[] = {{"nobody", testsupport::kNobodyUid, false}, {"", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    const std::string run = std::string("run as ") + (c.uid == 0 ? "root" : c.account);
    if (c.isPlanted) {
      for (const fs::path& planted :
           {paths::productTempFolder() / "kept_event_records", root_.path() / "eventlog-kept"}) {
        fs::create_directories(planted);
        ASSERT_EQ(::chown(planted.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
      }
    } else {
      const auto granted =
          testsupport::runProgram({CVACCOUNT_PATH, "--root", root_.str(), "grant", c.account});
      ASSERT_EQ(granted.exitCode, 0) << granted.output;
      // As for an account granted before it had a folder: the manager makes it at the start.
      fs::remove_all(svc::keptRecordsFolder(store(), c.uid));
    }
    auto client = connectManager(root_.path());
    svc::ServiceConfig config;
    config.name = kSource;
    config.imagePath = program.str() + " --daemon --report \"" + run + "\"";
    config.objectName = c.account;
    ASSERT_TRUE(client.create(config));
    auto holder = holdTheLog();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(client.start(kSource));
    ASSERT_TRUE(testsupport::waitFor([&] {
      return serviceOutput().find("startupRoutine begin") != std::string::npos;
    })) << serviceOutput();
    ASSERT_TRUE(client.stop(kSource));
    ASSERT_TRUE(client.waitForState(kSource, svc::State::Stopped, 30s)) << serviceOutput();
    EXPECT_NE(serviceOutput().find("lost=0"), std::string::npos) << serviceOutput();
    EXPECT_EQ(stored(run + " stop"), 0u);
    EXPECT_EQ(keptFiles(c.uid).size(), 1u) << serviceOutput();
    holder.reset();

    ASSERT_TRUE(client.start(kSource));
    ASSERT_TRUE(testsupport::waitFor([&] { return stored(run + " stop") == 1; }))
        << serviceOutput() << ::testing::PrintToString(texts());
    ASSERT_TRUE(client.stop(kSource));
    ASSERT_TRUE(client.waitForState(kSource, svc::State::Stopped, 30s));
    EXPECT_EQ(stored(run + " start"), 2u) << ::testing::PrintToString(texts());
    EXPECT_EQ(stored(run + " stop"), 2u);
    EXPECT_TRUE(keptFiles(c.uid).empty()) << ::testing::PrintToString(keptFiles(c.uid));
    ASSERT_TRUE(client.remove(kSource));
  }
  // What the other account made is set aside, never used or changed.
  bool isSetAside = false;
  for (const auto& entry : fs::directory_iterator(root_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("eventlog-kept.planted-", 0) == 0) {
      isSetAside = entry.status().type() == fs::file_type::directory;
    }
  }
  EXPECT_TRUE(isSetAside);
}

// The manager dies (kill -9) while a service under an account of its own runs and a reader holds
// the log: the service stops with it, and its records, refused first by the log and then for
// want of a manager, go in through the next manager.
TEST_F(KeptRecordsTest, RecordsOfAServiceWhoseManagerWasKilledGoInThroughTheNextManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a service as another account needs root";
  ASSERT_NO_FATAL_FAILURE(grantNobody());
  const testsupport::ReachableCopy program(kProgram);
  svc::ServiceConfig config;
  config.name = kSource;
  config.imagePath = program.str() + " --daemon --report orphan";
  config.objectName = "nobody";
  pid_t service = 0;
  {
    auto client = connectManager(root_.path());
    ASSERT_TRUE(client.create(config));
    auto holder = holdTheLog();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(client.start(kSource));
    auto running = client.waitForState(kSource, svc::State::Running, 30s);
    ASSERT_TRUE(running) << running.status().toString() << serviceOutput();
    service = static_cast<pid_t>(running->processId);
    ASSERT_TRUE(testsupport::waitFor([&] {
      return serviceOutput().find("report start=true") != std::string::npos;
    })) << serviceOutput();
    const auto manager = parentOf(service);
    ASSERT_TRUE(manager && *manager > 1);
    ASSERT_EQ(::kill(*manager, SIGKILL), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return hasEnded(service); }, 60s)) << serviceOutput();
    EXPECT_NE(serviceOutput().find("report stop=true"), std::string::npos) << serviceOutput();
    EXPECT_NE(serviceOutput().find("lost=0"), std::string::npos) << serviceOutput();
  }
  EXPECT_EQ(stored("orphan start"), 0u);
  auto client = connectManager(root_.path());
  ASSERT_TRUE(client.start(kSource));
  ASSERT_TRUE(testsupport::waitFor([&] {
    return stored("orphan stop") == 1 && stored("orphan start") == 2;
  })) << serviceOutput()
      << ::testing::PrintToString(texts());
  ASSERT_TRUE(client.stop(kSource));
  ASSERT_TRUE(client.waitForState(kSource, svc::State::Stopped, 30s));
  EXPECT_EQ(stored("orphan stop"), 2u) << ::testing::PrintToString(texts());
}

// A service under an account of its own keeps its records in a journal while a reader holds the
// log, and on two rounds in a row its process is killed in one run and its manager (which ends
// the service with it) in the next, each while the journals of the runs before are being handed
// on. Once the reader lets go, every record answered as kept is stored once, and nothing is set
// aside or left behind.
TEST_F(KeptRecordsTest, AJournalThroughKillsOfTheServiceAndTheManagerIsStoredOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a service as another account needs root";
  ASSERT_NO_FATAL_FAILURE(grantNobody());
  const testsupport::ReachableCopy program(kProgram);
  constexpr int kRecords = 10;
  const auto imagePath = [&](const std::string& label) {
    return program.str() + " --daemon --report " + label + " --records " + std::to_string(kRecords);
  };
  std::vector<std::string> labels;
  auto holder = holdTheLog();
  ASSERT_TRUE(holder);
  for (int run = 1; run <= 4; ++run) {
    const bool isManagerKilled = run % 2 == 0;
    const std::string label = "K" + std::to_string(run);
    SCOPED_TRACE(label + (isManagerKilled ? ": the manager killed" : ": the service killed"));
    labels.push_back(label);
    auto client = connectManager(root_.path());
    if (run == 1) {
      svc::ServiceConfig config;
      config.name = kSource;
      config.imagePath = imagePath(label);
      config.objectName = "nobody";
      ASSERT_TRUE(client.create(config));
    } else {
      svc::ConfigChange change;
      change.imagePath = imagePath(label);
      ASSERT_TRUE(client.changeConfig(kSource, change));
    }
    ASSERT_TRUE(client.start(kSource));
    auto running = client.queryStatus(kSource);
    ASSERT_TRUE(running) << running.status().toString();
    const auto service = static_cast<pid_t>(running->processId);
    ASSERT_TRUE(testsupport::waitFor([&] {
      return serviceOutput().find("startupRoutine begin") != std::string::npos;
    })) << serviceOutput();
    const std::string output = serviceOutput();
    for (int i = 0; i < kRecords; ++i) {
      EXPECT_NE(output.find("record " + std::to_string(i) + "=true"), std::string::npos) << output;
    }
    const auto manager = parentOf(service);
    ASSERT_TRUE(manager && *manager > 1);
    ASSERT_EQ(::kill(isManagerKilled ? *manager : service, SIGKILL), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return hasEnded(service); }, 60s)) << serviceOutput();
    if (!isManagerKilled) {
      ASSERT_TRUE(testsupport::waitFor([&] {
        auto state = client.queryStatus(kSource);
        return state && state->state == svc::State::Stopped;
      }));
    }
  }
  EXPECT_TRUE(texts().size() == 1)
      << "the held log took records: " << ::testing::PrintToString(texts());
  holder.reset();

  auto client = connectManager(root_.path());
  svc::ConfigChange change;
  change.imagePath = imagePath("U");
  ASSERT_TRUE(client.changeConfig(kSource, change));
  ASSERT_TRUE(client.start(kSource));
  ASSERT_TRUE(testsupport::waitFor([&] {
    return stored("U record " + std::to_string(kRecords - 1)) == 1 && stored("K1 start") == 1;
  })) << serviceOutput()
      << ::testing::PrintToString(texts());
  ASSERT_TRUE(client.stop(kSource));
  ASSERT_TRUE(client.waitForState(kSource, svc::State::Stopped, 30s));
  const auto all = texts();
  std::size_t expected = 1;  // the first record of root's
  for (std::size_t run = 0; run < labels.size(); ++run) {
    std::vector<std::string> steps = {"start"};
    for (int i = 0; i < kRecords; ++i) steps.push_back("record " + std::to_string(i));
    // A service whose manager went is stopped, and keeps its stop record too.
    if (run % 2 == 1) steps.push_back("stop");
    for (const std::string& step : steps) {
      EXPECT_EQ(stored(labels[run] + " " + step), 1u)
          << labels[run] << " " << step << " in " << ::testing::PrintToString(all);
    }
    expected += steps.size();
  }
  expected += kRecords + 2;  // the last run's
  EXPECT_EQ(all.size(), expected) << ::testing::PrintToString(all);
  EXPECT_TRUE(keptFiles(testsupport::kNobodyUid).empty())
      << ::testing::PrintToString(keptFiles(testsupport::kNobodyUid));
  EXPECT_NE(serviceOutput().find("lost=0"), std::string::npos) << serviceOutput();
  ASSERT_TRUE(client.remove(kSource));
}

// A second process of the same source starts while the first holds kept records: it leaves the
// first's journal alone, however slow the first is, and every record is stored once.
TEST_F(KeptRecordsTest, ASecondProcessOfTheSourceLeavesTheFirstsJournal) {
  auto holder = holdTheLog();
  ASSERT_TRUE(holder);
  const fs::path output = root_.path() / "first.out";
  testsupport::ServiceProcess first(kProgram, output, {"--nodaemon", "--report", "first"});
  ASSERT_TRUE(testsupport::waitFor([&] {
    return testsupport::readFile(output).find("report start=true") != std::string::npos;
  })) << testsupport::readFile(output);
  ASSERT_EQ(keptFiles().size(), 1u);
  // The first is as slow as it can be while the second takes what it finds.
  ASSERT_TRUE(testsupport::stopProcess(first.pid()));
  holder.reset();
  {
    Logging second(L"ShellTestService");
    second.addUtf8("second");
    ASSERT_TRUE(second.report(1, ReportType::Information, 0));
    ASSERT_TRUE(testsupport::waitFor([&] { return second.writeKept(); }));
  }
  EXPECT_EQ(stored("second"), 1u);
  EXPECT_EQ(stored("first start"), 0u) << "the first's own records are the first's to write";
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  ASSERT_TRUE(testsupport::waitFor([&] { return stored("first start") > 0; }));
  EXPECT_EQ(first.stop(), 0) << testsupport::readFile(output);
  EXPECT_EQ(stored("first start"), 1u) << ::testing::PrintToString(texts());
  EXPECT_EQ(stored("first stop"), 1u);
  EXPECT_TRUE(keptFiles().empty()) << ::testing::PrintToString(keptFiles());
}

// The disk of the journal fills while a reader holds the log (a small file system of its own):
// the records kept meanwhile wait in memory, answered as not kept, and that is said. Once the
// disk has room again, the next try writes a journal holding every record that waits, so that a
// kill from then on leaves them all to the next start, and that is said too. Once the reader
// lets go, each record is stored once.
TEST_F(KeptRecordsTest, RecordsKeptOnAFullDiskGoToAJournalOnceItHasRoom) {
  if (testsupport::runInMountNamespace()) return;
  auto holder = holdTheLog();
  ASSERT_TRUE(holder);
  std::string error;
  const fs::path keptFolder = root_.path() / "eventlog-kept";
  const auto mounted = testsupport::ScopedMount::tmpfs(keptFolder, "256k", error);
  ASSERT_NE(mounted, nullptr) << error;
  testsupport::SaidLines said;
  KeptRecords kept(store(), "Application", kSource);
  // Records larger than a page, so that each needs room of its own.
  const auto keep = [&](int i) {
    KeptRecords::Report report;
    report.eventId = 7;
    report.strings = {"full " + std::to_string(i), std::string(6000, 'x')};
    return kept.keep(std::move(report), this, said.sink());
  };
  const auto journaled = [&] {
    std::vector<std::string> texts;
    for (const std::string& name : keptFiles()) {
      const auto decoded = kept_file::decode(
          testsupport::readFile(svc::keptRecordsFolder(store(), ::geteuid()) / name), name);
      for (const auto& report : decoded.reports) texts.push_back(report.strings.at(0));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  constexpr int kBefore = 3;
  constexpr int kRecords = 8;
  for (int i = 0; i < kBefore; ++i) ASSERT_TRUE(keep(i)) << said.text();
  const fs::path filler = keptFolder / "filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string chunk(4096, 'f');
    while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && fill.flush()) {
    }
  }
  for (int i = kBefore; i < kRecords; ++i) {
    EXPECT_FALSE(keep(i)) << "answered as kept while only in memory: " << i << "\n" << said.text();
  }
  EXPECT_EQ(testsupport::countOf(said.text(), "they wait in memory, where a kill takes them"), 1u)
      << said.text();
  fs::remove(filler);
  std::vector<std::string> all;
  for (int i = 0; i < kRecords; ++i) all.push_back("full " + std::to_string(i));
  EXPECT_TRUE(testsupport::waitFor([&] { return journaled() == all; }))
      << ::testing::PrintToString(journaled()) << said.text();
  EXPECT_TRUE(testsupport::waitFor([&] {
    return said.text().find("The " + std::to_string(kRecords - kBefore) + " event records of \"" +
                            kSource + "\" that waited in memory only are kept in the journal") !=
           std::string::npos;
  })) << said.text();
  holder.reset();
  ASSERT_TRUE(testsupport::waitFor([&] { return kept.writeWaiting(); }));
  EXPECT_EQ(kept.finish(), 0u);
  for (const std::string& text : all) EXPECT_EQ(stored(text), 1u) << text;
  EXPECT_TRUE(keptFiles().empty()) << ::testing::PrintToString(keptFiles());
}

// What a damaged journal costs, for a table of damage: the journal an earlier process left
// (kRecords records, one of them holding in its text a frame a sender made up without the file's
// salt) is damaged, then the next writer of the source takes it. Exactly the records the damage
// touches are lost, each counted (the object's lost records) and said; every other is stored once
// and no stored text differs from one written. The file as it was is kept as
// "<journal>.unreadable". An empty journal beside it (its process ended before it began one) is
// removed.
TEST_F(KeptRecordsTest, DamageToAJournalCostsExactlyTheRecordsItTouches) {
  constexpr std::size_t kRecords = 40;
  constexpr std::size_t kForger = 20;
  const auto textOf = [](std::size_t i) {
    return "record " + std::string(i < 10 ? "0" : "") + std::to_string(i) + " " +
           std::string(5000, static_cast<char>('a' + i % 26));
  };
  KeptRecords::Report forged;
  forged.eventId = 7;
  forged.strings = {"forged"};
  const std::string forgedFrame = kept_file::frame(0x5eed, 3, forged);
  std::vector<std::string> written;
  {
    auto holder = holdTheLog();
    ASSERT_TRUE(holder);
    KeptRecords earlier(store(), "Application", kSource);
    for (std::size_t i = 0; i < kRecords; ++i) {
      KeptRecords::Report report;
      report.eventType = el::event_type::kInformation;
      report.eventId = 7;
      report.timeGenerated = 1'700'000'000;
      report.strings = {textOf(i)};
      if (i == kForger) report.strings[0] += forgedFrame;
      report.data = {'d'};
      written.push_back(report.strings[0]);
      ASSERT_TRUE(earlier.keep(std::move(report), this, nullptr));
    }
    EXPECT_EQ(earlier.finish(), 0u);
  }
  const auto files = keptFiles();
  ASSERT_EQ(files.size(), 1u);
  const fs::path folder = svc::keptRecordsFolder(store(), ::geteuid());
  const std::string journal = files[0];
  const std::string original = testsupport::readFile(folder / journal);
  // Where each record's frame lies: after the head, a mark, a length, a number and a check.
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  for (std::size_t at = kept_file::kHeadBytes; at < original.size();) {
    std::uint32_t length = 0;
    std::memcpy(&length, original.data() + at + 4, sizeof length);
    frames.emplace_back(at, at + 20 + length);
    at += 20 + length;
  }
  ASSERT_EQ(frames.size(), kRecords);
  ASSERT_EQ(frames.back().second, original.size());
  const auto inside = [&](std::size_t record, std::size_t offset) {
    return frames[record].first + offset;
  };
  // A frame's head, the identity, the fixed fields, the count of texts and the first one's length.
  constexpr std::size_t kTextAt = 20 + 16 + 16 + 4 + 4;
  ASSERT_EQ(original.compare(inside(7, kTextAt), 9, "record 07"), 0);

  // new = original[0, at) + inserted + original[at + removed, end); it touches `touches` records.
  struct Damage {
    const char* name;
    std::size_t at;
    std::size_t removed;
    std::string inserted;
    std::size_t touches;
    bool isCountKnown = true;  // a file cut inside its head no longer says how many it held
  };
  const std::vector<Damage> damages = {
      {"none", 0, 0, "", 0},
      {"zeroed head page", 0, 4096, std::string(4096, '\0'), 1},
      {"zeroed page across two records", 3 * 4096, 4096, std::string(4096, '\0'), 2},
      {"truncation mid-file", inside(25, 300), original.size() - inside(25, 300), "", 15},
      {"removed range across records", inside(12, 500), inside(15, 100) - inside(12, 500), "", 4},
      {"changed byte in a text", inside(7, kTextAt + 8), 1, "9", 1},
      {"inserted bytes", inside(30, 200), 0, "inserted bytes", 1},
      {"a sender's frame in a text laid bare", inside(kForger, 0), 20, std::string(20, '\0'), 1},
      {"whole records removed on their frames", inside(10, 0), inside(20, 0) - inside(10, 0), "",
       10},
      {"cut where a record begins", inside(30, 0), original.size() - inside(30, 0), "", 10},
      {"cut to its head", kept_file::kHeadBytes, original.size() - kept_file::kHeadBytes, "",
       kRecords},
      {"cut inside its head", 20, original.size() - 20, "", kRecords, false},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::string bytes = original;
    bytes.replace(damage.at, damage.removed, damage.inserted);
    // The records whose bytes the damage changed.
    std::vector<std::string> untouched;
    for (std::size_t i = 0; i < kRecords; ++i) {
      const auto [begin, end] = frames[i];
      bool isTouched = false;
      if (damage.removed == 0) {
        isTouched = !damage.inserted.empty() && begin < damage.at && damage.at < end;
      } else {
        for (std::size_t p = std::max(begin, damage.at);
             p < std::min(end, damage.at + damage.removed) && !isTouched; ++p) {
          isTouched = damage.inserted.size() != damage.removed ||
                      damage.inserted[p - damage.at] != original[p];
        }
      }
      if (!isTouched) untouched.push_back(written[i]);
    }
    ASSERT_EQ(kRecords - untouched.size(), damage.touches);
    fs::remove_all(store());
    fs::remove_all(folder);
    ASSERT_TRUE(svc::openKeptRecordsFolder(store()));
    {
      std::ofstream(folder / journal, std::ios::binary) << bytes;
      // An earlier process's, which ended before it began its journal.
      const std::string prefix = journal.substr(0, journal.find('-', journal.find('-') + 1) + 1);
      std::ofstream(folder / (prefix + "00000000000000000001-0000000001-journal.kept")).close();
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
      ASSERT_EQ(::chmod(entry.path().c_str(), 0600), 0);
    }

    testsupport::SaidLines said;
    std::size_t lost = 0;
    {
      KeptRecords next(store(), "Application", kSource);
      next.addLines(this, said.sink());
      ASSERT_TRUE(testsupport::waitFor([&] { return next.writeWaiting() && !next.hasWaiting(); }))
          << said.text();
      lost = next.finish();
    }
    const std::vector<std::string> stored = texts();
    EXPECT_EQ(stored, untouched) << "stored: " << stored.size() << ", untouched "
                                 << untouched.size() << "\n"
                                 << said.text();
    EXPECT_EQ(stored.size() + lost, damage.isCountKnown ? kRecords : 0) << said.text();
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "forged"), 0);
    if (std::string(damage.name) == "none") {
      EXPECT_TRUE(keptFiles().empty()) << ::testing::PrintToString(keptFiles());
      continue;
    }
    // Beside the copy, the loss, said, waits on disk for a stop to count it (no stop here).
    std::vector<std::string> files;
    std::size_t entries = 0;
    for (const std::string& name : keptFiles()) {
      if (name.ends_with("-losses-held")) continue;  // the file of locks: no loss
      if (name.find("-losses-") == std::string::npos) {
        files.push_back(name);
      } else {
        EXPECT_TRUE(name.ends_with(".said")) << name;
        ++entries;
      }
    }
    EXPECT_EQ(files, std::vector<std::string>{journal + ".unreadable"});
    EXPECT_EQ(entries, lost > 0 ? 1u : 0u);
    EXPECT_EQ(testsupport::readFile(folder / (journal + ".unreadable")), bytes);
    const std::string text = said.text();
    EXPECT_EQ(testsupport::countOf(text, "is damaged"), 1u) << text;
    if (lost > 0) {
      EXPECT_NE(text.find(std::to_string(lost) + " of the " + std::to_string(kRecords) +
                          " event records it was given could not be read"),
                std::string::npos)
          << text;
    }
    if (!damage.isCountKnown) {
      EXPECT_NE(text.find("how many event records it held, and lost, is not known"),
                std::string::npos)
          << text;
    }
  }
}

// A journal of the earlier format (no frames, identities or checks) is still read, up to the
// first record that cannot be read; the file as it was is then kept aside and said.
TEST_F(KeptRecordsTest, AJournalOfTheEarlierFormatIsStillRead) {
  auto record = [](const std::string& text) {
    std::string out;
    const auto put = [&out](auto value) {
      out.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    put(std::uint16_t{el::event_type::kInformation});
    put(std::uint16_t{0});
    put(std::uint32_t{7});
    put(std::int64_t{1'700'000'000});
    put(std::uint32_t{1});
    put(static_cast<std::uint32_t>(text.size()));
    out += text;
    put(std::uint32_t{0});
    return out;
  };
  const std::string bytes = "CVKEPT1\n" + record("old 1") + record("old 2") + "\xff\xff\xff";
  const fs::path folder = svc::keptRecordsFolder(store(), ::geteuid());
  ASSERT_TRUE(svc::openKeptRecordsFolder(store()));
  const std::string name =
      "4170706c69636174696f6e-5368656c6c5465737453657276696365-00000000000000000001-0000000001-"
      "000001-journal.kept";
  std::ofstream(folder / name, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod((folder / name).c_str(), 0600), 0);
  testsupport::SaidLines said;
  {
    Logging next(L"ShellTestService");
    next.setFailureLog(said.sink());
    next.addUtf8("after");
    ASSERT_TRUE(next.report(1, ReportType::Information, 0)) << said.text();
    ASSERT_TRUE(testsupport::waitFor([&] { return next.writeKept(); })) << said.text();
  }
  EXPECT_EQ(texts(), (std::vector<std::string>{"old 1", "old 2", "after"}));
  EXPECT_EQ(keptFiles(), std::vector<std::string>{name + ".unreadable"});
  EXPECT_NE(said.text().find("the 3 bytes after its first 2 records"), std::string::npos)
      << said.text();
}

// The account names the files in its folder of kept records as it likes (a service under its own
// account takes what the account put there): one this program cannot read is kept aside and
// said by names root may paste, each one shell word for the file's path that runs nothing, in
// the text log (which escapes each line) as in what the writer said.
TEST_F(KeptRecordsTest, AFileKeptAsideIsNamedAsAWordRootMayPaste) {
  const fs::path folder = svc::keptRecordsFolder(store(), ::geteuid());
  ASSERT_TRUE(svc::openKeptRecordsFolder(store()));
  const std::string prefix = "4170706c69636174696f6e-5368656c6c5465737453657276696365-";
  const std::vector<std::string> names = {
      "x$(id>&2)y", "a;id;b", "it's", "new\nline", "esc\x1b[2J", "rlo\xe2\x80\xae", "back\\x41",
  };
  for (const std::string& name : names) {
    const fs::path file = folder / (prefix + name + ".kept");
    std::ofstream(file, std::ios::binary) << "no records of ours";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }
  testsupport::SaidLines said;
  {
    Logging next(L"ShellTestService");
    next.setFailureLog(said.sink());
    next.addUtf8("after");
    ASSERT_TRUE(next.report(1, ReportType::Information, 0)) << said.text();
    ASSERT_TRUE(testsupport::waitFor([&] { return next.writeKept(); })) << said.text();
  }
  std::vector<std::string> namedFiles;
  std::vector<std::string> keptAs;
  for (const std::string& line : said.lines()) {
    if (line.find(" is not one this program can read") == std::string::npos) continue;
    SCOPED_TRACE(line);
    const std::string shown = platform::escapeControlBytes(line);
    EXPECT_EQ(shown, line) << "raw in the text log";
    const auto pasted = [](const std::string& word) {
      return testsupport::pasteWord(word).single();
    };
    namedFiles.push_back(pasted(testsupport::wordAfter(shown, "kept event records ")));
    keptAs.push_back(pasted(testsupport::wordAfter(shown, "it is kept as ")));
  }
  std::vector<std::string> files;
  std::vector<std::string> asides;
  for (const std::string& name : names) {
    files.push_back((folder / (prefix + name + ".kept")).string());
    asides.push_back(files.back() + ".unreadable");
    EXPECT_TRUE(fs::exists(asides.back())) << asides.back();
  }
  std::sort(files.begin(), files.end());
  std::sort(asides.begin(), asides.end());
  std::sort(namedFiles.begin(), namedFiles.end());
  std::sort(keptAs.begin(), keptAs.end());
  EXPECT_EQ(namedFiles, files) << said.text();
  EXPECT_EQ(keptAs, asides) << said.text();
}

// A record the log will never take (more insertion strings than a log allows) in a journal an
// earlier process left, between two it takes: it is set aside in a file that says so, said once
// with the log's reason, and the records after it, and the next process's own, go in, each once.
// As root the store refuses it; for a service under an account of its own the manager stores the
// records one at a time and passes on the store's refusal.
TEST_F(KeptRecordsTest, ARecordRefusedForGoodIsSetAsideAndHoldsBackNoOther) {
  struct Case {
    const char* account;
    uid_t uid;
  } cases[] = {{"", 0}, {"nobody", testsupport::kNobodyUid}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid == 0 ? "root" : c.account);
    if (c.uid != 0 && ::geteuid() != 0) continue;
    // A fresh log and folders for each: what a row left is not the next one's.
    (void)Logging::finishKept();
    fs::remove_all(store());
    fs::remove_all(root_.path() / "eventlog-kept");
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    // One string more than a log takes; the manager reads it and passes on the log's refusal.
    std::vector<std::string> refused(el::kMaxInsertionStrings + 1, "refused");
    {
      auto holder = holdTheLog();
      ASSERT_TRUE(holder);
      KeptRecords earlier(store(), "Application", kSource);
      for (const auto& strings :
           std::vector<std::vector<std::string>>{{"file before"}, refused, {"file after"}}) {
        KeptRecords::Report report;
        report.eventType = el::event_type::kInformation;
        report.eventId = 7;
        report.timeGenerated = 1'700'000'000;
        report.strings = strings;
        ASSERT_TRUE(earlier.keep(std::move(report), this, nullptr));
      }
      EXPECT_EQ(earlier.finish(), 0u);
    }
    ASSERT_EQ(keptFiles().size(), 1u);
    if (c.uid != 0) {
      const auto granted =
          testsupport::runProgram({CVACCOUNT_PATH, "--root", root_.str(), "grant", c.account});
      ASSERT_EQ(granted.exitCode, 0) << granted.output;
      const fs::path journal = svc::keptRecordsFolder(store(), ::geteuid()) / keptFiles()[0];
      const fs::path moved = svc::keptRecordsFolder(store(), c.uid) / keptFiles()[0];
      fs::rename(journal, moved);
      ASSERT_EQ(::chown(moved.c_str(), c.uid, testsupport::kNogroupGid), 0);
    }

    std::string said;
    if (c.uid == 0) {
      testsupport::SaidLines lines;
      {
        Logging next(L"ShellTestService");
        next.setFailureLog(lines.sink());
        next.addUtf8("own start");
        ASSERT_TRUE(next.report(1, ReportType::Information, 0));
        ASSERT_TRUE(testsupport::waitFor([&] { return next.writeKept(); })) << texts().size();
      }
      said = lines.text();
    } else {
      const testsupport::ReachableCopy program(kProgram);
      auto client = connectManager(root_.path());
      svc::ServiceConfig config;
      config.name = kSource;
      config.imagePath = program.str() + " --daemon --report own";
      config.objectName = c.account;
      ASSERT_TRUE(client.create(config));
      ASSERT_TRUE(client.start(kSource));
      ASSERT_TRUE(testsupport::waitFor([&] { return stored("own start") == 1; }))
          << serviceOutput() << ::testing::PrintToString(texts());
      ASSERT_TRUE(client.stop(kSource));
      ASSERT_TRUE(client.waitForState(kSource, svc::State::Stopped, 30s));
      said = serviceOutput();
    }
    const std::vector<std::string> all = texts();
    for (const char* text : {"file before", "file after", "own start"}) {
      EXPECT_EQ(stored(text), 1u) << text << " in " << ::testing::PrintToString(all);
    }
    EXPECT_EQ(stored("refused"), 0u);
    const auto before = std::find(all.begin(), all.end(), "file before");
    const auto after = std::find(all.begin(), all.end(), "file after");
    EXPECT_TRUE(before < after) << "in order: " << ::testing::PrintToString(all);
    std::vector<std::string> setAside;
    for (const std::string& name : keptFiles(c.uid)) {
      if (name.ends_with(".refused")) setAside.push_back(name);
    }
    ASSERT_EQ(setAside.size(), 1u) << ::testing::PrintToString(keptFiles(c.uid));
    EXPECT_EQ(keptFiles(c.uid).size(), 1u) << ::testing::PrintToString(keptFiles(c.uid));
    EXPECT_EQ(testsupport::countOf(said, "refused for good"), 1u) << said;
    EXPECT_NE(said.find(setAside[0]), std::string::npos) << said;
    EXPECT_NE(said.find("(code 87)"), std::string::npos) << said;
    EXPECT_NE(said.find("1 set aside in this run"), std::string::npos) << said;
  }
}

// Records set aside as refused for good are bounded per process and source: past the bound they
// are counted as lost and said, not kept without end.
TEST_F(KeptRecordsTest, RecordsSetAsideAreBoundedAndThoseBeyondAreCountedAsLost) {
  KeptRecords kept(store(), "Application", kSource);
  testsupport::SaidLines said;
  std::vector<KeptRecords::Report> refused(KeptRecords::kMaxRecords);
  for (auto& report : refused) report.strings = {"refused"};
  const auto refusal = platform::Status::error(platform::win32::kInvalidParameter, "refused");
  ASSERT_TRUE(kept.setAside(refused, refusal, this, said.sink())) << said.text();
  EXPECT_FALSE(kept.setAside({refused.front()}, refusal, this, said.sink()));
  EXPECT_EQ(kept.setAsideCount(), KeptRecords::kMaxRecords);
  EXPECT_EQ(kept.dropped(), 1u);
  EXPECT_EQ(kept.finish(), 1u) << "counted as lost";
  EXPECT_NE(said.text().find("could not be set aside and are lost"), std::string::npos)
      << said.text();
}

// The manager refuses a few records for now (its disk is full, as its fail point says) in the
// middle of a file of kept records that a service under an account of its own writes back: what
// went in before the refusal leaves the file, and every record is stored once.
TEST_F(KeptRecordsTest, AFileWrittenBackPartWayIsNotWrittenAgain) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  if (::geteuid() != 0) GTEST_SKIP() << "running a service as another account needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  constexpr int kRecords = 20;
  ASSERT_FALSE(leaveAFileForNobody(kRecords).empty());
  // The manager's 6th to 8th writes fail, all of them records of the file.
  const fs::path managerOutput = root_.path() / "manager.out";
  testsupport::ServiceProcess manager(
      "/usr/bin/env", managerOutput,
      {"CORVANE_FAIL_POINTS=relay.write=enospc@6-8", CVSVCD_PATH, "--root", root_.str(),
       "--foreground", "--idle-seconds", "600"});
  const testsupport::ReachableCopy program(kProgram);
  svc::ClientOptions options;
  options.root = root_.path();
  options.startManager = false;
  std::optional<svc::ServiceManagerClient> client;
  ASSERT_TRUE(testsupport::waitFor([&] {
    auto connected = svc::ServiceManagerClient::connect(options);
    if (connected) client.emplace(std::move(connected).value());
    return client.has_value();
  }));
  svc::ServiceConfig config;
  config.name = kSource;
  config.imagePath = program.str() + " --daemon --report own";
  config.objectName = "nobody";
  ASSERT_TRUE(client->create(config));
  ASSERT_TRUE(client->start(kSource));
  ASSERT_TRUE(testsupport::waitFor([&] { return stored("own start") == 1; }))
      << serviceOutput() << testsupport::readFile(managerOutput);
  ASSERT_TRUE(client->stop(kSource));
  ASSERT_TRUE(client->waitForState(kSource, svc::State::Stopped, 30s));
  EXPECT_NE(testsupport::readFile(managerOutput).find("fail point: relay.write: ENOSPC"),
            std::string::npos)
      << testsupport::readFile(managerOutput);
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(stored("file " + std::to_string(i)), 1u)
        << i << ": " << ::testing::PrintToString(texts());
  }
  EXPECT_TRUE(keptFiles(testsupport::kNobodyUid).empty())
      << ::testing::PrintToString(keptFiles(testsupport::kNobodyUid));
  ASSERT_TRUE(client->remove(kSource));
  client.reset();
  const platform::Status ended = svc::ServiceManagerClient::shutdownManager(root_.path());
  EXPECT_TRUE(ended) << ended.toString();
  EXPECT_TRUE(testsupport::waitFor([&] { return !manager.isRunning(); }));
}

// A file of kept records copied back after its records went in through the service manager: a
// service under nobody's account writes it again, the log answers every record as stored (the
// manager's answer says so), and the service says how many of the file's records the log held.
TEST_F(KeptRecordsTest, AFileCopiedBackSaysHowManyOfItsRecordsTheLogHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a service as another account needs root";
  constexpr int kRecords = 20;
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const fs::path file = leaveAFileForNobody(kRecords);
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(keptFiles(testsupport::kNobodyUid).size(), 1u);
  const std::string copy = testsupport::readFile(file);
  const testsupport::ReachableCopy program(kProgram);
  auto client = connectManager(root_.path());
  svc::ServiceConfig config;
  config.name = kSource;
  config.imagePath = program.str() + " --daemon --report own";
  config.objectName = "nobody";
  ASSERT_TRUE(client.create(config));
  for (const bool isCopiedBack : {false, true}) {
    SCOPED_TRACE(isCopiedBack ? "copied back" : "first");
    ASSERT_TRUE(client.start(kSource));
    ASSERT_TRUE(testsupport::waitFor([&] { return keptFiles(testsupport::kNobodyUid).empty(); }))
        << serviceOutput();
    ASSERT_TRUE(client.stop(kSource));
    ASSERT_TRUE(client.waitForState(kSource, svc::State::Stopped, 30s));
    if (isCopiedBack) break;
    std::ofstream(file, std::ios::binary) << copy;
    ASSERT_EQ(::chown(file.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(stored("file " + std::to_string(i)), 1u)
        << i << ": " << ::testing::PrintToString(texts());
  }
  const std::string said = serviceOutput();
  EXPECT_EQ(testsupport::countOf(said,
                                 "20 of the 20 event records of the file of kept event "
                                 "records " +
                                     file.string() +
                                     " were in the event log already: the log answered them "
                                     "as stored"),
            1u)
      << said;
  ASSERT_TRUE(client.remove(kSource));
}

// A journal whose head is lost, put under another journal's name, through a service of the
// manager under nobody's account and under root's: every one of its records is stored once (read
// under the salt its frames share), none is counted as lost, and the file goes.
TEST_F(KeptRecordsTest, AJournalWithoutItsHeadUnderAnotherNameIsStoredWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a service as another account needs root";
  constexpr int kRecords = 20;
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const testsupport::ReachableCopy program(kProgram);
  for (const bool isNobody : {true, false}) {
    SCOPED_TRACE(isNobody ? "nobody" : "root");
    fs::path file = leaveAFileForNobody(kRecords);
    ASSERT_FALSE(file.empty());
    const uid_t uid = isNobody ? testsupport::kNobodyUid : 0;
    std::string bytes = testsupport::readFile(file);
    std::fill_n(bytes.begin(), kept_file::kHeadBytes, '\0');
    const std::string name = file.filename().string();
    const std::optional<std::uint64_t> salt = kept_file::saltOfName(name);
    ASSERT_TRUE(salt) << name;
    std::string other = name;
    other.replace(other.find(kept_file::saltInName(*salt)), kept_file::saltInName(0).size(),
                  kept_file::saltInName(*salt ^ 0x5a5a5a5a));
    fs::remove(file);
    file = svc::keptRecordsFolder(store(), uid) / other;
    std::ofstream(file, std::ios::binary) << bytes;
    ASSERT_EQ(::chown(file.c_str(), uid, isNobody ? testsupport::kNogroupGid : 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    auto client = connectManager(root_.path());
    svc::ServiceConfig config;
    config.name = kSource;
    config.imagePath = program.str() + " --daemon --report own";
    config.objectName = isNobody ? "nobody" : "";
    ASSERT_TRUE(client.create(config));
    ASSERT_TRUE(client.start(kSource));
    ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); })) << serviceOutput();
    ASSERT_TRUE(client.stop(kSource));
    ASSERT_TRUE(client.waitForState(kSource, svc::State::Stopped, 30s));
    for (int i = 0; i < kRecords; ++i) {
      EXPECT_EQ(stored("file " + std::to_string(i)), isNobody ? 1u : 2u)
          << i << ": " << ::testing::PrintToString(texts());
    }
    EXPECT_NE(serviceOutput().find("lost=0"), std::string::npos) << serviceOutput();
    ASSERT_TRUE(client.remove(kSource));
  }
}

// A journal put under another journal's name (a restore or a copy under the wrong name) is read
// as the file it is: nothing checks under the salt the name carries, and its own head checks under
// the salt it names, or, with its head lost too, the salt its frames share. Its records are given,
// and a cut costs what it took, counted from its head (without one, from its frames).
TEST(KeptFile, AJournalUnderAnotherJournalsNameIsReadAsTheFileItIs) {
  std::vector<kept_file::Report> reports(5);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    reports[i].eventId = 7;
    reports[i].strings = {"record " + std::to_string(i)};
    reports[i].identity = el::RecordIdentity::of(11, i);
  }
  const std::uint64_t own = 0x1234;
  const std::string name = "a" + kept_file::saltInName(0x9876) + "-journal.kept";
  const std::string whole = kept_file::file(own, reports);
  std::string headless = whole;
  std::fill_n(headless.begin(), kept_file::kHeadBytes, '\0');
  // A record whose text holds frames of a state of its writer's choosing, more than the file has.
  std::string forged;
  for (int i = 0; i < 8; ++i)
    forged += kept_file::frame(0x5555, static_cast<unsigned>(i), reports[0]);
  std::vector<kept_file::Report> withForgery = reports;
  withForgery[2].strings = {forged};
  std::string headlessForged = kept_file::file(own, withForgery);
  std::fill_n(headlessForged.begin(), kept_file::kHeadBytes, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t given;
    std::uint64_t counted;
  };
  const std::vector<Case> cases = {
      {"whole", whole, 5, 5},
      {"its last record cut", whole.substr(0, whole.size() - 3), 4, 5},
      {"its head lost", headless, 5, 5},
      // Without a head, what the file was given is what its frames tell.
      {"its head lost and its last record cut", headless.substr(0, headless.size() - 3), 4, 4},
      {"its head lost, a record holding frames of another salt", headlessForged, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kept_file::Decoded decoded = kept_file::decode(c.bytes, name);
    ASSERT_EQ(decoded.reports.size(), c.given);
    for (std::size_t i = 0; i < c.given; ++i) {
      if (i != 2 || c.bytes != headlessForged) {
        EXPECT_EQ(decoded.reports[i].strings, reports[i].strings);
      }
    }
    EXPECT_EQ(decoded.given, c.counted);
    EXPECT_EQ(decoded.lost, c.counted - c.given);
  }
}

// Journals joined into one (in either order, under either name) are read under each salt, each
// against its own count; a frame that checks is a record whatever number it gives, and no count
// goes past what the file could hold.
TEST(KeptFile, JoinedJournalsAndCountsPastTheFileAreReadAsEachSaltTells) {
  const auto records = [](std::uint64_t stem, std::size_t count) {
    std::vector<kept_file::Report> reports(count);
    for (std::size_t i = 0; i < count; ++i) {
      reports[i].eventId = 7;
      reports[i].strings = {"record " + std::to_string(stem) + "/" + std::to_string(i)};
      reports[i].identity = el::RecordIdentity::of(stem, i);
    }
    return reports;
  };
  const std::uint64_t saltA = 0xa11ce;
  const std::uint64_t saltB = 0xb0b;
  const auto a = records(1, 5);
  const auto b = records(2, 4);
  const std::string aName = "a" + kept_file::saltInName(saltA) + "-journal.kept";
  const std::string bName = "b" + kept_file::saltInName(saltB) + "-journal.kept";
  const std::string fileA = kept_file::file(saltA, a);
  const std::string fileB = kept_file::file(saltB, b);
  std::string headlessB = fileB;
  std::fill_n(headlessB.begin(), kept_file::kHeadBytes, '\0');
  // Its last record's frame numbered far past what the file holds (checking all the same).
  const auto renumbered = [&](std::uint64_t number) {
    std::string bytes = kept_file::head(saltA, a.size());
    for (std::size_t i = 0; i + 1 < a.size(); ++i) bytes += kept_file::frame(saltA, i, a[i]);
    return bytes + kept_file::frame(saltA, number, a.back());
  };
  const auto extra = records(3, 1).front();
  // Two journals of as many records, each with its head lost, under a third salt's name: no
  // salt is the file's own, and each is read all the same.
  const std::uint64_t saltC = 0xc0de;
  std::string headlessA = fileA;
  std::fill_n(headlessA.begin(), kept_file::kHeadBytes, '\0');
  std::string headlessC = kept_file::file(saltC, records(4, a.size()));
  std::fill_n(headlessC.begin(), kept_file::kHeadBytes, '\0');
  const std::string freshName = "f" + kept_file::saltInName(0xf4e54) + "-journal.kept";
  // A journal of 40 with its head lost and its records 5 to 34 cut out: its last numbers pass
  // what the file could hold, and its count is cut, never below the 10 records it holds.
  const auto forty = records(5, 40);
  std::string gapped(kept_file::kHeadBytes, '\0');
  for (std::size_t i = 0; i < forty.size(); ++i) {
    if (i < 5 || i >= 35) gapped += kept_file::frame(saltA, i, forty[i]);
  }
  struct Case {
    const char* what;
    std::string bytes;
    std::string name;
    std::size_t stored;
    std::uint64_t lost;
    std::uint64_t others;
    std::uint64_t beyond;
  };
  const std::uint64_t top = std::uint64_t{1} << 63;
  const std::vector<Case> cases = {
      {"two joined under the first's name", fileA + fileB, aName, 9, 0, 4, 0},
      {"two joined under the second's name", fileA + fileB, bName, 9, 0, 5, 0},
      {"the second first, under the first's name", fileB + fileA, aName, 9, 0, 4, 0},
      {"the second's last record cut", fileA + fileB.substr(0, fileB.size() - 3), aName, 8, 1, 3,
       0},
      {"the second's head lost", fileA + headlessB, aName, 9, 0, 4, 0},
      {"the second's head lost, it first", headlessB + fileA, aName, 9, 0, 4, 0},
      {"a frame numbered 2^63", renumbered(top), aName, 5, 0, 0, top + 1},
      {"a frame numbered 2^64-1", renumbered(UINT64_MAX), aName, 5, 0, 0, UINT64_MAX},
      {"a sixth record numbered 2^63", fileA + kept_file::frame(saltA, top, extra), aName, 6, 0, 0,
       top + 1},
      {"two of as many records, each head lost, under a fresh name", headlessA + headlessC,
       freshName, 10, 0, 10, 0},
      {"its head lost and a range cut out of its middle", gapped, aName, 10, 0, 0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kept_file::Decoded decoded = kept_file::decode(c.bytes, c.name);
    std::set<std::string> texts;
    for (const auto& report : decoded.reports) texts.insert(report.strings.at(0));
    EXPECT_EQ(texts.size(), decoded.reports.size()) << "a record given twice";
    EXPECT_EQ(decoded.reports.size(), c.stored);
    EXPECT_EQ(decoded.lost, c.lost);
    EXPECT_EQ(decoded.others, c.others);
    EXPECT_EQ(decoded.beyond, c.beyond);
    // What it says it was given, or cut its count to, is never fewer than it holds.
    EXPECT_GE(decoded.given, decoded.reports.size());
    if (decoded.beyond > 0) {
      EXPECT_GE(decoded.cutTo, decoded.reports.size());
    }
    // Joined whole, it holds no byte that is not its files'.
    EXPECT_EQ(decoded.isDamaged,
              c.bytes.size() != fileA.size() + fileB.size() ||
                  std::string_view(c.what).find("head lost") != std::string::npos);
  }
  // A forged count: cut to what the file could hold, and counted up to that.
  std::string forged = fileA;
  forged.replace(0, kept_file::kHeadBytes, kept_file::head(saltA, 1'000'000'000'000'000ULL));
  const kept_file::Decoded decoded = kept_file::decode(forged, aName);
  EXPECT_EQ(decoded.reports.size(), a.size());
  EXPECT_EQ(decoded.beyond, 1'000'000'000'000'000ULL);
  EXPECT_EQ(decoded.given, decoded.cutTo);
  EXPECT_GT(decoded.cutTo, a.size());
  EXPECT_LE(decoded.cutTo, kept_file::kMaxFileBytes / 20);
  EXPECT_EQ(decoded.lost, decoded.cutTo - a.size());
}

}  // namespace
}  // namespace brellix::logging
