// Every durable step of a service's own event records on their way to the log (its journal of
// kept records, the file an earlier run left, the hand-over through the service manager's relay)
// failed on purpose: the process ended there (kill), or the step failed with ENOSPC or EIO. A
// kill fires on three runs in a row, so that a step that repeats its work after each kill shows.
// After the faults and a clean run, every record that was answered as safe is in the log once;
// every record that is not is there once, counted as lost, or went with a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "platform/eventlog/event_source.h"
#include "platform/eventlog/event_store.h"
#include "platform/fail_point.h"
#include "platform/services/event_relay.h"
#include "platform/services/image_path.h"
#include "platform/services/manager_paths.h"
#include "platform/services/service_manager_client.h"
#include "servicecore/kept_records.h"
#include "servicecore/kept_records_file.h"
#include "testsupport/as_other_user.h"
#include "testsupport/child_process.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/log_holder.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/run_program.h"
#include "testsupport/service_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

namespace fs = std::filesystem;
namespace el = platform::eventlog;
namespace svc = platform::services;
using namespace std::chrono_literals;

constexpr char kService[] = "ShellTestService";
constexpr int kFileRecords = 20;
constexpr int kOwnRecords = 10;

// Where a point is armed: in the service, or in the manager that relays for it.
enum class Side { Service, Manager };

struct FailCase {
  const char* name;  // the test's name
  const char* points;
  Side side;
};

std::ostream& operator<<(std::ostream& out, const FailCase& c) { return out << c.points; }

// The stored texts (first insertion string) and how often each is there.
std::map<std::string, int> storedTexts() {
  std::map<std::string, int> counts;
  for (const el::EventRecord& record : testsupport::readEvents()) {
    if (!record.strings.empty()) ++counts[record.strings[0]];
  }
  return counts;
}

int timesStored(const std::map<std::string, int>& stored, const std::string& text) {
  const auto found = stored.find(text);
  return found == stored.end() ? 0 : found->second;
}

bool hasEnded(pid_t pid) {
  const std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
  const auto state = status.find("State:");
  return state == std::string::npos || status.find('Z', state) < status.find('\n', state);
}

// A root with a manager and a service under nobody's account that writes event records.
class KeptRecordsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running a service as another account needs root";
    brellix::paths::resetCorvaneRoot();
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    auto source = el::EventSource::open(store(), el::kApplicationLog, "Root Writer");
    ASSERT_TRUE(source) << source.status().toString();
    ASSERT_TRUE((*source)->report(el::event_type::kInformation, 0, 1, {"first"}, {}));
    const auto granted =
        testsupport::runProgram({CVACCOUNT_PATH, "--root", root_.str(), "grant", "nobody"});
    ASSERT_EQ(granted.exitCode, 0) << granted.output;
  }
  void TearDown() override {
    if (manager_) (void)svc::ServiceManagerClient::shutdownManager(root_.path());
    manager_.reset();
    brellix::paths::resetCorvaneRoot();
  }

  fs::path store() const { return root_.path() / "eventlog"; }
  fs::path nobodysFolder() const {
    return svc::keptRecordsFolder(store(), testsupport::kNobodyUid);
  }

  // The file of records an earlier run of the service left: "file <i>", and in its middle one
  // record the log refuses for good (more insertion strings than it takes).
  void plantFileOfRecords() {
    {
      auto holder = testsupport::holdLogWriteLock(store() / "Application.evtlog",
                                                  root_.path() / "held-plant");
      ASSERT_TRUE(holder);
      brellix::logging::KeptRecords earlier(store(), std::string(el::kApplicationLog), kService);
      for (int i = 0; i < kFileRecords; ++i) {
        brellix::logging::KeptRecords::Report report;
        report.eventType = el::event_type::kInformation;
        report.eventId = 7;
        report.strings = {"file " + std::to_string(i)};
        if (i == kFileRecords / 2) report.strings.resize(el::kMaxInsertionStrings + 1, "refused");
        ASSERT_TRUE(earlier.keep(std::move(report), this, nullptr));
      }
      ASSERT_EQ(earlier.finish(), 0u);
    }
    const fs::path mine = svc::keptRecordsFolder(store(), ::geteuid());
    for (const auto& entry : fs::directory_iterator(mine)) {
      const fs::path moved = nobodysFolder() / entry.path().filename();
      fs::rename(entry.path(), moved);
      ASSERT_EQ(::chown(moved.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    }
  }

  // A manager in the foreground, its output in a file of its own.
  void startManager(const std::string& points) {
    manager_.reset();
    managerOutput_ = root_.path() / ("manager-" + std::to_string(++managers_) + ".out");
    manager_ = std::make_unique<testsupport::ServiceProcess>(
        "/usr/bin/env", managerOutput_,
        std::vector<std::string>{"CORVANE_FAIL_POINTS=" + points, CVSVCD_PATH, "--root",
                                 root_.str(), "--foreground", "--idle-seconds", "600"});
  }

  // A client of the manager, once it answers; none when it has gone.
  std::optional<svc::ServiceManagerClient> client() {
    svc::ClientOptions options;
    options.root = root_.path();
    options.startManager = false;
    std::optional<svc::ServiceManagerClient> connected;
    (void)testsupport::waitFor([&] {
      auto client = svc::ServiceManagerClient::connect(options);
      if (client) connected.emplace(std::move(client).value());
      return connected.has_value() || !isManagerRunning();
    });
    return connected;
  }

  std::string imagePath(const std::string& report, const std::string& points) const {
    std::string path = svc::quotedImagePath(program_.str()) + " --daemon --report " + report +
                       " --records " + std::to_string(kOwnRecords);
    if (!points.empty()) path += " --fail-points " + points;
    return path;
  }

  bool isManagerRunning() const { return manager_ && manager_->isRunning(); }

  // Once the service's process has ended: the manager has seen it end too (or has ended), so a
  // shutdown after it does not count that end as its own.
  bool managerSawTheEnd(svc::ServiceManagerClient& connected) {
    return testsupport::waitFor(
        [&] {
          if (!isManagerRunning()) return true;
          auto state = connected.queryStatus(kService);
          return !state || state->state == svc::State::Stopped;
        },
        60s);
  }

  // Has the service, under nobody's account, run `path` from its next start: made at the first
  // call, changed after.
  void setImagePath(svc::ServiceManagerClient& connected, const std::string& path) {
    if (!isCreated_) {
      svc::ServiceConfig config;
      config.name = kService;
      config.imagePath = path;
      config.objectName = "nobody";
      ASSERT_TRUE(connected.create(config));
      isCreated_ = true;
      return;
    }
    svc::ConfigChange change;
    change.imagePath = path;
    ASSERT_TRUE(connected.changeConfig(kService, change));
  }

  // A reader's hold on the log, which refuses the service's records while it lasts.
  auto holdLog() {
    return testsupport::holdLogWriteLock(store() / "Application.evtlog", root_.path() / "held");
  }

  // Starts the service; `pid` is its process.
  void startService(svc::ServiceManagerClient& connected, pid_t& pid) {
    ASSERT_TRUE(connected.start(kService));
    auto running = connected.queryStatus(kService);
    ASSERT_TRUE(running) << running.status().toString();
    pid = static_cast<pid_t>(running->processId);
  }

  // Adds `source` to the service's EventSources behind the manager's back, as an import does.
  void addEventSource(const std::string& source) {
    const auto added = testsupport::runProgram(
        {CVREG_PATH, "--root", root_.str(), "set",
         "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + std::string(kService), "EventSources",
         "REG_MULTI_SZ", source});
    ASSERT_EQ(added.exitCode, 0) << added.output;
  }

  // Starts the service, and stops it once the last of the records labelled `label` is stored.
  void runUntilStored(svc::ServiceManagerClient& connected, const std::string& label) {
    ASSERT_TRUE(connected.start(kService));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          return storedTexts().contains(label + " record " + std::to_string(kOwnRecords - 1));
        },
        60s))
        << testsupport::readFile(outputFile()) << testsupport::readFile(managerOutput_);
    ASSERT_TRUE(connected.stop(kService));
    ASSERT_TRUE(connected.waitForState(kService, svc::State::Stopped, 60s));
  }

  fs::path outputFile() const {
    return svc::ManagerPaths(root_.path()).output / "shelltestservice.log";
  }

  testsupport::TempRoot root_;
  const testsupport::ReachableCopy program_{SHELL_TEST_SERVICE_PATH};
  std::unique_ptr<testsupport::ServiceProcess> manager_;
  std::filesystem::path managerOutput_;
  int managers_ = 0;
  bool isCreated_ = false;
};

class KeptRecordsFailPoint : public KeptRecordsRun,
                             public ::testing::WithParamInterface<FailCase> {};

TEST_P(KeptRecordsFailPoint, EveryRecordIsStoredOnceAndEveryLossIsCounted) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  const FailCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(plantFileOfRecords());
  const std::string servicePoints = c.side == Side::Service ? c.points : "";
  const bool isKill = std::string(c.points).find("=kill") != std::string::npos;
  const int runs = isKill ? 3 : 1;

  // The faulted runs: their records are kept while a reader holds the log, written once it lets
  // go, and the stop record kept again under a second hold. Each run's records are its own
  // ("T1 ...", "T2 ...").
  std::vector<std::string> faultedRuns;
  // What the manager of each faulted run said, when it ended in that run.
  std::vector<std::string> managerRuns;
  std::string managerSaid;
  for (int run = 1; run <= runs; ++run) {
    if (!isManagerRunning()) startManager(c.side == Side::Manager ? c.points : "");
    auto connected = client();
    ASSERT_TRUE(connected) << "the manager did not start";
    const std::string label = "T" + std::to_string(run);
    ASSERT_NO_FATAL_FAILURE(setImagePath(*connected, imagePath(label, servicePoints)));
    auto holder = holdLog();
    ASSERT_TRUE(holder);
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(startService(*connected, pid));
    const auto hasGone = [&] { return pid <= 0 || hasEnded(pid) || !isManagerRunning(); };
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          return testsupport::readFile(outputFile()).find("startupRoutine begin") !=
                     std::string::npos ||
                 hasGone();
        },
        60s))
        << testsupport::readFile(outputFile());
    holder.reset();
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          const auto stored = storedTexts();
          return stored.contains(label + " record " + std::to_string(kOwnRecords - 1)) || hasGone();
        },
        60s))
        << testsupport::readFile(outputFile()) << testsupport::readFile(managerOutput_);
    if (!hasGone()) {
      holder = holdLog();
      ASSERT_TRUE(holder);
      (void)connected->stop(kService);
      ASSERT_TRUE(testsupport::waitFor(hasGone, 60s)) << testsupport::readFile(outputFile());
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return hasGone(); }, 60s));
    ASSERT_TRUE(managerSawTheEnd(*connected));
    faultedRuns.push_back(testsupport::readFile(outputFile()));
    holder.reset();
    managerRuns.push_back(isManagerRunning() ? std::string()
                                             : testsupport::readFile(managerOutput_));
    managerSaid += managerRuns.back();
  }
  std::string faulted;
  for (const std::string& said : faultedRuns) faulted += said;

  // The clean run, through a manager without fail points.
  if (isManagerRunning()) {
    const platform::Status ended = svc::ServiceManagerClient::shutdownManager(root_.path());
    ASSERT_TRUE(ended) << ended.toString();
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return !isManagerRunning(); }, 60s));
  managerSaid += testsupport::readFile(managerOutput_);
  // Each point of the case fired where it was armed: in the first run, and a kill in every run,
  // in the service or in the manager that served the run.
  const std::string point(c.points);
  for (std::size_t at = 0; at < point.size();) {
    const std::size_t end = std::min(point.find(',', at), point.size());
    const std::string name = point.substr(at, point.find('=', at) - at);
    const std::string fired = "fail point: " + name + ": ";
    const bool isKilling = point.substr(at, end - at).find("=kill") != std::string::npos;
    const std::vector<std::string>& said = c.side == Side::Manager ? managerRuns : faultedRuns;
    if (c.side == Side::Manager) {
      EXPECT_NE(managerSaid.find(fired), std::string::npos) << name << " did not fire:\n"
                                                            << managerSaid;
    } else {
      EXPECT_NE(faultedRuns.front().find(fired), std::string::npos) << name << " did not fire:\n"
                                                                    << faultedRuns.front();
    }
    if (isKilling) {
      for (std::size_t run = 0; run < said.size(); ++run) {
        EXPECT_NE(said[run].find(fired), std::string::npos)
            << name << " did not fire in run " << run + 1 << " of " << runs << ":\n"
            << said[run];
      }
    }
    at = end + 1;
  }
  startManager("");
  {
    auto connected = client();
    ASSERT_TRUE(connected) << "the manager did not start";
    ASSERT_NO_FATAL_FAILURE(setImagePath(*connected, imagePath("U", "")));
    ASSERT_TRUE(connected->start(kService));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return storedTexts().contains("U record " + std::to_string(kOwnRecords - 1)); }, 60s))
        << faulted << testsupport::readFile(outputFile()) << testsupport::readFile(managerOutput_);
    ASSERT_TRUE(connected->stop(kService));
    ASSERT_TRUE(connected->waitForState(kService, svc::State::Stopped, 60s));
  }
  const std::string clean = testsupport::readFile(outputFile());
  const std::string said = faulted + clean;
  const auto stored = storedTexts();
  SCOPED_TRACE("faulted run:\n" + faulted + "\nclean run:\n" + clean);

  // Each record answered as safe is in the log once; one not answered as safe is there once, or
  // counted as lost, or went with a killed process.
  std::size_t unsafeMissing = 0;
  std::vector<std::pair<std::string, bool>> expected;  // text, whether it was answered as safe
  for (int i = 0; i < kFileRecords; ++i) {
    if (i != kFileRecords / 2) expected.emplace_back("file " + std::to_string(i), true);
  }
  const std::regex answered("(report start|report stop|record [0-9]+)=(true|false)");
  for (std::size_t run = 0; run < faultedRuns.size(); ++run) {
    const std::string& said = faultedRuns[run];
    for (auto it = std::sregex_iterator(said.begin(), said.end(), answered);
         it != std::sregex_iterator(); ++it) {
      std::string step = (*it)[1].str();
      if (step.starts_with("report ")) step = step.substr(7);
      expected.emplace_back("T" + std::to_string(run + 1) + " " + step, (*it)[2].str() == "true");
    }
  }
  for (const auto& [text, isSafe] : expected) {
    const int times = timesStored(stored, text);
    EXPECT_LE(times, 1) << text;
    if (times > 0) continue;
    EXPECT_FALSE(isSafe) << text << " was answered as safe and is not stored";
    ++unsafeMissing;
  }
  if (unsafeMissing > 0 && !isKill) {
    std::size_t counted = 0;
    const std::regex lost("lost=([0-9]+)");
    for (auto it = std::sregex_iterator(faulted.begin(), faulted.end(), lost);
         it != std::sregex_iterator(); ++it) {
      counted += std::stoul((*it)[1].str());
    }
    EXPECT_GE(counted, unsafeMissing) << "records neither stored nor counted as lost";
  }
  EXPECT_EQ(stored.count("refused"), 0u);
  // The record the log refuses for good is set aside, or said to be lost; nothing else is.
  bool isSetAside = false;
  for (const auto& entry : fs::directory_iterator(nobodysFolder())) {
    isSetAside = isSetAside || entry.path().extension() == ".refused";
    EXPECT_NE(entry.path().extension(), ".unsure") << entry.path();
  }
  EXPECT_TRUE(isSetAside || said.find("could not be set aside and are lost") != std::string::npos);
  EXPECT_EQ(stored.count("U start"), 1u);
}

// Where the record the log refuses for good waits when its set-aside fails: in the file an
// earlier run left, or in the service's own journal.
enum class Holder { FileOfAnEarlierRun, OwnJournal };

struct RefusedLossCase {
  const char* name;
  Holder holder;
  // Where each killed run ends: before the step that takes the record out of its file
  // (journal.remove), or right after it, before the loss is said (journal.lost).
  const char* killedAt;
  int killedRuns;
};

std::ostream& operator<<(std::ostream& out, const RefusedLossCase& c) { return out << c.name; }

class KeptRecordsRefusedLoss : public KeptRecordsRun,
                               public ::testing::WithParamInterface<RefusedLossCase> {};

// A record the log refuses for good cannot be set aside (its disk is full): it is lost, and that
// loss is on disk before the file that holds it is written anew or removed. A kill right before
// that step, on three runs in a row, leaves the record in its file: each next start reads it
// again, and the loss is counted once in all, by the run that took the step, never once more
// for each killed run. A kill right after the step leaves the loss to the next start, which says
// and counts it, once.
TEST_P(KeptRecordsRefusedLoss, ALossIsCountedOnceThroughKills) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  const RefusedLossCase& c = GetParam();
  const int kKilledRuns = c.killedRuns;
  const std::string killedAt = c.killedAt;
  if (c.holder == Holder::FileOfAnEarlierRun) {
    ASSERT_NO_FATAL_FAILURE(plantFileOfRecords());
  }
  const std::string refusedFlag = c.holder == Holder::OwnJournal ? " --refused" : "";
  startManager("");
  auto connected = client();
  ASSERT_TRUE(connected) << "the manager did not start";
  std::string said;
  // Each run has a writer with a text log for as long as it lives, as cv_network_svc has: what
  // its kept records say is said at once.
  for (int run = 1; run <= kKilledRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string label = "T" + std::to_string(run);
    ASSERT_NO_FATAL_FAILURE(
        setImagePath(*connected, imagePath(label, "journal.aside=enospc," + killedAt + "=kill") +
                                     " --kept-lines" + (run == 1 ? refusedFlag : "")));
    auto holder = holdLog();
    ASSERT_TRUE(holder);
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(startService(*connected, pid));
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          return testsupport::readFile(outputFile()).find("startupRoutine begin") !=
                     std::string::npos ||
                 hasEnded(pid);
        },
        60s))
        << testsupport::readFile(outputFile());
    holder.reset();
    // The records go in; the file that held the refused one is removed: killed there, or right
    // after.
    ASSERT_TRUE(testsupport::waitFor([&] { return hasEnded(pid); }, 60s))
        << testsupport::readFile(outputFile());
    ASSERT_TRUE(managerSawTheEnd(*connected));
    const std::string output = testsupport::readFile(outputFile());
    EXPECT_NE(output.find("fail point: " + killedAt + ": kill"), std::string::npos) << output;
    said += output;
  }
  // The clean run cannot set the record aside either: it counts the loss, once.
  ASSERT_NO_FATAL_FAILURE(
      setImagePath(*connected, imagePath("U", "journal.aside=enospc") + " --kept-lines"));
  ASSERT_NO_FATAL_FAILURE(runUntilStored(*connected, "U"));
  const std::string clean = testsupport::readFile(outputFile());
  said += clean;
  SCOPED_TRACE(said);
  EXPECT_NE(clean.find("lost=1"), std::string::npos);
  EXPECT_EQ(testsupport::countOf(said, "could not be set aside and are lost"), 1u);
  EXPECT_EQ(testsupport::countOf(said, "(said at this start"),
            killedAt == "journal.lost" ? 1u : 0u);
  const auto stored = storedTexts();
  EXPECT_FALSE(stored.contains("refused"));
  EXPECT_FALSE(stored.contains("T1 refused"));
  for (int run = 1; run <= kKilledRuns; ++run) {
    EXPECT_EQ(timesStored(stored, "T" + std::to_string(run) + " start"), 1) << run;
  }
  for (const auto& entry : fs::directory_iterator(nobodysFolder())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".kept") || name.ends_with(".loss") || name.ends_with(".said"))
        << name;
  }
}

const RefusedLossCase kRefusedLossCases[] = {
    {"FileOfAnEarlierRunKilledBeforeTheStep", Holder::FileOfAnEarlierRun, "journal.remove", 3},
    {"OwnJournalKilledBeforeTheStep", Holder::OwnJournal, "journal.remove", 3},
    {"FileOfAnEarlierRunKilledAfterTheStep", Holder::FileOfAnEarlierRun, "journal.lost", 1},
    {"OwnJournalKilledAfterTheStep", Holder::OwnJournal, "journal.lost", 1},
};

INSTANTIATE_TEST_SUITE_P(Holders, KeptRecordsRefusedLoss, ::testing::ValuesIn(kRefusedLossCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A service's records refused for its rights, which pass a moment later (its event source is
// added to its EventSources behind the manager's back, as an import does), are stored: they wait
// rather than go aside for good.
TEST_F(KeptRecordsRun, ARefusalForRightsThatPassesIsStored) {
  constexpr char kSource[] = "ShellRightsSource";
  startManager("");
  auto connected = client();
  ASSERT_TRUE(connected) << "the manager did not start";
  ASSERT_NO_FATAL_FAILURE(setImagePath(*connected, imagePath("R", "") + " --source " + kSource));
  ASSERT_TRUE(connected->start(kService));
  const std::string last = "record " + std::to_string(kOwnRecords - 1) + "=";
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return testsupport::readFile(outputFile()).find(last) != std::string::npos; }, 60s))
      << testsupport::readFile(outputFile());
  const std::string said = testsupport::readFile(outputFile());
  // Refused so far: none of them is in the log.
  EXPECT_FALSE(storedTexts().contains("R start")) << said;
  ASSERT_NO_FATAL_FAILURE(addEventSource(kSource));
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return storedTexts().contains("R record " + std::to_string(kOwnRecords - 1)); }, 60s))
      << testsupport::readFile(outputFile()) << testsupport::readFile(managerOutput_);
  ASSERT_TRUE(connected->stop(kService));
  ASSERT_TRUE(connected->waitForState(kService, svc::State::Stopped, 60s));
  const auto stored = storedTexts();
  for (int i = 0; i < kOwnRecords; ++i) {
    const std::string text = "R record " + std::to_string(i);
    EXPECT_EQ(timesStored(stored, text), 1) << text;
  }
  EXPECT_EQ(stored.count("R start"), 1u);
  for (const auto& entry : fs::directory_iterator(nobodysFolder())) {
    EXPECT_NE(entry.path().extension(), ".refused") << entry.path();
  }
}

// A refusal for the service's rights that lasts past its grace sets the waiting records aside;
// a refusal later in the same run (here the stop record's) waits a grace of its own rather than
// going aside at once, and its record is stored once the rights are there.
TEST_F(KeptRecordsRun, ALaterRefusalForRightsWaitsAsTheFirstDid) {
  constexpr char kSource[] = "ShellRightsSource";
  startManager("");
  auto connected = client();
  ASSERT_TRUE(connected) << "the manager did not start";
  ASSERT_NO_FATAL_FAILURE(setImagePath(*connected, imagePath("W", "") + " --source " + kSource));
  ASSERT_TRUE(connected->start(kService));
  // The first refusal outlasts its grace: its records go aside (said at the end, as no writer of
  // the service's is left to say it now).
  const auto isSetAside = [&] {
    for (const auto& entry : fs::directory_iterator(nobodysFolder())) {
      if (entry.path().extension() == ".refused") return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::waitFor(isSetAside, 120s)) << testsupport::readFile(outputFile());
  ASSERT_TRUE(connected->stop(kService));
  ASSERT_TRUE(connected->waitForState(kService, svc::State::Stopped, 60s));
  const std::string first = testsupport::readFile(outputFile());
  EXPECT_EQ(testsupport::countOf(first, "refused for good"), 1u) << first;
  EXPECT_NE(first.find("lost=0"), std::string::npos) << first;
  EXPECT_FALSE(storedTexts().contains("W stop")) << first;

  ASSERT_NO_FATAL_FAILURE(addEventSource(kSource));
  ASSERT_NO_FATAL_FAILURE(setImagePath(*connected, imagePath("X", "") + " --source " + kSource));
  ASSERT_TRUE(connected->start(kService));
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return storedTexts().contains("X record " + std::to_string(kOwnRecords - 1)); }, 60s))
      << testsupport::readFile(outputFile()) << testsupport::readFile(managerOutput_);
  ASSERT_TRUE(connected->stop(kService));
  ASSERT_TRUE(connected->waitForState(kService, svc::State::Stopped, 60s));
  const auto stored = storedTexts();
  EXPECT_EQ(timesStored(stored, "W stop"), 1) << first << testsupport::readFile(outputFile());
  EXPECT_FALSE(stored.contains("W start")) << "set aside after the first grace";
}

// The manager's write of a service's records fails with an I/O error a few times (its fail
// point): the service keeps them as it keeps records the log refuses for now, and they are
// stored once a write goes in. Nothing is dropped unsaid.
TEST_F(KeptRecordsRun, ARelayedWriteThatFailsWithAnIoErrorIsKeptAndStored) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  startManager("relay.write=eio@1-3");
  auto connected = client();
  ASSERT_TRUE(connected) << "the manager did not start";
  ASSERT_NO_FATAL_FAILURE(setImagePath(*connected, imagePath("E", "")));
  ASSERT_NO_FATAL_FAILURE(runUntilStored(*connected, "E"));
  const std::string said = testsupport::readFile(outputFile());
  EXPECT_NE(testsupport::readFile(managerOutput_).find("fail point: relay.write: EIO"),
            std::string::npos)
      << testsupport::readFile(managerOutput_);
  const auto stored = storedTexts();
  std::vector<std::string> steps = {"start", "stop"};
  for (int i = 0; i < kOwnRecords; ++i) steps.push_back("record " + std::to_string(i));
  for (const std::string& step : steps) {
    EXPECT_EQ(timesStored(stored, "E " + step), 1) << step << "\n" << said;
  }
  EXPECT_EQ(said.find("=false"), std::string::npos) << said;
  EXPECT_NE(said.find("lost=0"), std::string::npos) << said;
}

// The manager ends after a record of a service under an account of its own went in but before
// its answer (the service sees the connection break), and the service's next start ends while it
// writes what it kept: the record is in the log once, however the later starts go.
TEST_F(KeptRecordsRun, ARecordWhoseAnswerWasLostIsStoredOnce) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  struct Run {
    const char* managerPoints;  // a new manager when set
    const char* label;
    const char* servicePoints;
  } runs[] = {
      {"relay.answer=kill@3", "A", ""}, {"", "B", "journal.remove=kill"}, {nullptr, "C", ""}};
  std::string said;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.label);
    if (run.managerPoints != nullptr) startManager(run.managerPoints);
    auto connected = client();
    ASSERT_TRUE(connected) << "the manager did not start";
    ASSERT_NO_FATAL_FAILURE(setImagePath(*connected, imagePath(run.label, run.servicePoints)));
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(startService(*connected, pid));
    if (std::string(run.label) == "C") {
      ASSERT_TRUE(testsupport::waitFor([&] {
        return storedTexts().contains("C record " + std::to_string(kOwnRecords - 1));
      })) << testsupport::readFile(outputFile());
      ASSERT_TRUE(connected->stop(kService));
    }
    // A ends with its manager, B at its fail point.
    ASSERT_TRUE(testsupport::waitFor([&] { return pid <= 0 || hasEnded(pid); }, 60s))
        << testsupport::readFile(outputFile());
    ASSERT_TRUE(managerSawTheEnd(*connected));
    said += testsupport::readFile(outputFile()) + testsupport::readFile(managerOutput_);
  }
  SCOPED_TRACE(said);
  ASSERT_NE(said.find("fail point: relay.answer: kill"), std::string::npos);
  ASSERT_NE(said.find("fail point: journal.remove: kill"), std::string::npos);
  // The record whose answer went with the manager was written again by the next start, and the
  // log answered it as stored.
  const auto stored = storedTexts();
  EXPECT_EQ(timesStored(stored, "A start"), 1);
  for (int i = 0; i < kOwnRecords; ++i) {
    const std::string text = "A record " + std::to_string(i);
    EXPECT_EQ(timesStored(stored, text), 1) << text;
  }
}

// The journal of a service's records cannot be removed once they are all in the log (a folder
// gone read-only; here its fail point): that is said, as the next start writes them once more.
TEST_F(KeptRecordsRun, AJournalThatCannotBeRemovedIsSaid) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  startManager("");
  auto connected = client();
  ASSERT_TRUE(connected) << "the manager did not start";
  ASSERT_NO_FATAL_FAILURE(setImagePath(*connected, imagePath("J", "journal.remove=eio")));
  auto holder = holdLog();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(connected->start(kService));
  ASSERT_TRUE(testsupport::waitFor([&] {
    return testsupport::readFile(outputFile()).find("record 9=") != std::string::npos;
  })) << testsupport::readFile(outputFile());
  holder.reset();
  ASSERT_TRUE(testsupport::waitFor([&] { return storedTexts().contains("J record 9"); }))
      << testsupport::readFile(outputFile());
  ASSERT_TRUE(connected->stop(kService));
  ASSERT_TRUE(connected->waitForState(kService, svc::State::Stopped, 60s));
  const std::string said = testsupport::readFile(outputFile());
  EXPECT_NE(said.find("fail point: journal.remove: EIO"), std::string::npos) << said;
  EXPECT_NE(
      said.find("Unable to remove the journal of kept event records " + nobodysFolder().string()),
      std::string::npos)
      << said;
}

// How a failed journal write goes on: the fault passes (at the write's own second try, or at a
// later look), or it lasts while the service lives.
enum class Fault { Passes, Lasts };

// Points armed in the service.
struct JournalFault : FailCase {
  Fault fault;
};

class KeptRecordsJournalFault : public KeptRecordsRun,
                                public ::testing::WithParamInterface<JournalFault> {
 protected:
  // The texts the journals of nobody's folder hold now.
  std::vector<std::string> journaledTexts() const {
    std::vector<std::string> texts;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(nobodysFolder(), error)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with("-journal.kept")) continue;
      const auto decoded =
          brellix::logging::kept_file::decode(testsupport::readFile(entry.path()), name);
      for (const auto& report : decoded.reports) {
        if (!report.strings.empty()) texts.push_back(report.strings[0]);
      }
    }
    return texts;
  }
};

// A write of the service's journal fails while a reader holds the log, and the service is then
// killed. Once the fault has passed, a journal holds every record again (written anew at once,
// or at a later look), so the kill loses none: the next start stores each once. A fault that
// lasts leaves the records kept after it in memory, which the text log says: the kill takes
// exactly those, and no other.
TEST_P(KeptRecordsJournalFault, AKillAfterTheFaultPassedLosesNoRecord) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  const JournalFault& c = GetParam();
  startManager("");
  auto connected = client();
  ASSERT_TRUE(connected) << "the manager did not start";
  ASSERT_NO_FATAL_FAILURE(setImagePath(*connected, imagePath("T", c.points)));
  auto holder = holdLog();
  ASSERT_TRUE(holder);
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(startService(*connected, pid));
  ASSERT_GT(pid, 0);
  std::vector<std::string> steps = {"start"};
  for (int i = 0; i < kOwnRecords; ++i) steps.push_back("record " + std::to_string(i));
  const std::string last = "record " + std::to_string(kOwnRecords - 1) + "=";
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return testsupport::readFile(outputFile()).find(last) != std::string::npos; }, 60s))
      << testsupport::readFile(outputFile());
  if (c.fault == Fault::Passes) {
    // The kill waits for the fault to have passed: every record is in a journal again.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
          const auto texts = journaledTexts();
          return std::all_of(steps.begin(), steps.end(), [&](const std::string& step) {
            return std::find(texts.begin(), texts.end(), "T " + step) != texts.end();
          });
        },
        60s))
        << testsupport::readFile(outputFile()) << ::testing::PrintToString(journaledTexts());
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(testsupport::waitFor([&] { return hasEnded(pid); }, 60s));
  ASSERT_TRUE(managerSawTheEnd(*connected));
  const std::string faulted = testsupport::readFile(outputFile());
  holder.reset();
  const std::string point = std::string(c.points).substr(0, std::string(c.points).find('='));
  EXPECT_NE(faulted.find("fail point: " + point + ": "), std::string::npos) << faulted;

  ASSERT_NO_FATAL_FAILURE(setImagePath(*connected, imagePath("U", "")));
  ASSERT_NO_FATAL_FAILURE(runUntilStored(*connected, "U"));
  const std::string clean = testsupport::readFile(outputFile());
  SCOPED_TRACE("faulted run:\n" + faulted + "\nclean run:\n" + clean);
  EXPECT_NE(clean.find("lost=0"), std::string::npos);
  const auto stored = storedTexts();
  std::size_t inMemory = 0;
  for (const std::string& step : steps) {
    const std::string said = (step.starts_with("record ") ? step : "report " + step) + "=";
    const bool isSafe = faulted.find(said + "true") != std::string::npos;
    ASSERT_TRUE(isSafe || faulted.find(said + "false") != std::string::npos) << step;
    if (c.fault == Fault::Passes || isSafe) {
      EXPECT_EQ(timesStored(stored, "T " + step), 1) << step;
    } else {
      // Answered as kept in memory only: the kill took it.
      EXPECT_EQ(timesStored(stored, "T " + step), 0) << step;
      ++inMemory;
    }
  }
  if (c.fault == Fault::Lasts) {
    EXPECT_GT(inMemory, 0u);
    EXPECT_NE(faulted.find("they wait in memory, where a kill takes them"), std::string::npos);
  }
  for (const auto& entry : fs::directory_iterator(nobodysFolder())) {
    EXPECT_NE(entry.path().extension(), ".unreadable") << entry.path();
  }
}

const JournalFault kJournalFaults[] = {
    {{"AppendFailsOnce", "journal.append=eio@2-2", Side::Service}, Fault::Passes},
    {{"AppendFailsWithItsRetry", "journal.append=enospc@2-3", Side::Service}, Fault::Passes},
    {{"BeginFailsWithItsRetry", "journal.begin=eio@1-2", Side::Service}, Fault::Passes},
    {{"AppendFailsFromThenOn", "journal.append=eio@2", Side::Service}, Fault::Lasts},
};

INSTANTIATE_TEST_SUITE_P(Faults, KeptRecordsJournalFault, ::testing::ValuesIn(kJournalFaults),
                         [](const auto& info) { return std::string(info.param.name); });

const FailCase kCases[] = {
    {"JournalBeginKill", "journal.begin=kill", Side::Service},
    {"JournalBeginEnospc", "journal.begin=enospc@1-2", Side::Service},
    {"JournalBeginEio", "journal.begin=eio@1-2", Side::Service},
    {"JournalAppendKill", "journal.append=kill@2", Side::Service},
    {"JournalAppendEnospc", "journal.append=enospc@2-3", Side::Service},
    {"JournalAppendEio", "journal.append=eio@2-3", Side::Service},
    {"JournalSyncKill", "journal.sync=kill", Side::Service},
    {"JournalSyncEnospc", "journal.sync=enospc", Side::Service},
    {"JournalSyncEio", "journal.sync=eio", Side::Service},
    {"JournalSpillKill", "journal.begin=enospc,journal.spill=kill", Side::Service},
    {"JournalSpillEnospc", "journal.begin=enospc,journal.spill=enospc", Side::Service},
    {"JournalSpillEio", "journal.begin=eio,journal.spill=eio", Side::Service},
    {"JournalTakeKill", "journal.take=kill", Side::Service},
    {"JournalTakeEio", "journal.take=eio@1-2", Side::Service},
    {"JournalRemoveKill", "journal.remove=kill", Side::Service},
    {"JournalRemoveEio", "journal.remove=eio", Side::Service},
    {"JournalAsideKill", "journal.aside=kill", Side::Service},
    {"JournalAsideEnospc", "journal.aside=enospc", Side::Service},
    {"JournalAsideEio", "journal.aside=eio", Side::Service},
    {"RelaySendKill", "relay.send=kill@2", Side::Service},
    {"RelaySendEnospc", "relay.send=enospc@1-3", Side::Service},
    {"RelaySendEio", "relay.send=eio@1-3", Side::Service},
    {"RelayWriteKill", "relay.write=kill@2", Side::Manager},
    {"RelayWriteEnospc", "relay.write=enospc@1-3", Side::Manager},
    {"RelayWriteEio", "relay.write=eio@1-3", Side::Manager},
    {"RelayAnswerKill", "relay.answer=kill@2", Side::Manager},
    {"RelayAnswerEio", "relay.answer=eio@1-1", Side::Manager},
};

INSTANTIATE_TEST_SUITE_P(Steps, KeptRecordsFailPoint, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
