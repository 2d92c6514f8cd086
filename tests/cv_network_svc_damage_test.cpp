// cv_network_svc as a service of the service manager, root's and one under an account of its own
// (nobody's), reading back buffer files that damage left out of place: a frame written again, a
// page written over another, halves exchanged, a cut file under another file's name (with and
// without that file's note), two files' names exchanged, an older file with a sender's text
// un-escaped into a frame line, a note whose file is no longer there, two files joined into one
// (under either name, with and without the other's note), a file split in two, another file's
// page over a head, two files' first pages exchanged, a forged count, a file's last tenth under a
// fresh salt, three files joined (the middle's note left, or the middle cut) and two joined with
// the second's end head line damaged. Every record that checks is stored once, by its number and
// salt, wherever it stands; only the records the damage touched are lost, each counted once;
// nothing altered or forged is stored.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "platform/eventlog/event_store.h"
#include "platform/fail_point.h"
#include "platform/services/event_relay.h"
#include "servicecore/kept_records_file.h"
#include "servicecore/text_utilities.h"
#include "tests/network_services_fixture.h"
#include "testsupport/as_other_user.h"
#include "testsupport/reachable_copy.h"

namespace network_services_test {
namespace {

constexpr char kService[] = "CorvaneNetworkServices";
constexpr char kServiceKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\CorvaneNetworkServices";
constexpr int kCount = 1000;

enum class Account { Root, Nobody };

// A buffer file as an earlier run wrote it: its bytes and note (removed from the folder, for each
// row to put in place as it likes), where each record's frame lies (from its line to the next)
// and the texts of its records in their order.
struct Written {
  fs::path path;
  std::string bytes;
  std::string note;
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  std::vector<std::string> texts;
  // The same as they were received (a sender's text unescaped).
  std::vector<std::string> received;

  // The records whose bytes [from, to) touches.
  std::set<int> touching(std::size_t from, std::size_t to) const {
    std::set<int> touched;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].first < to && from < frames[i].second) touched.insert(static_cast<int>(i));
    }
    return touched;
  }
  std::size_t middleOf(int record) const {
    return (frames[static_cast<std::size_t>(record)].first +
            frames[static_cast<std::size_t>(record)].second) /
           2;
  }
  std::size_t tailAt() const { return bytes.rfind("<?cvbuffer"); }
};

// One row: the files (and notes) it puts in the buffer folder, and of each written file it is
// about, the records its damage costs.
struct Row {
  const char* what;
  std::vector<std::pair<fs::path, std::string>> placed;
  std::vector<std::pair<const Written*, std::set<int>>> lost;
  // A count no file of its size could hold was forged: it is cut to what the file could hold,
  // said, and counted up to that ("a count of N records was cut to M").
  bool isCountForged = false;
};

std::string noteName(const fs::path& file) { return file.string() + ".progress"; }

class NetworkServicesDamage : public NetworkServicesFixture,
                              public ::testing::WithParamInterface<Account> {
 protected:
  void TearDown() override {
    if (isManaged_) {
      (void)cvsvc({"stop", kService});
      (void)cvsvc({"shutdown"});
    }
    NetworkServicesFixture::TearDown();
  }

  testsupport::ProgramResult cvsvc(std::vector<std::string> args) {
    return testsupport::runCvsvc(root_.str(), std::move(args));
  }
  static void cvreg(std::vector<std::string> args) { testsupport::runCvreg(std::move(args)); }

  bool isNobody() const { return GetParam() == Account::Nobody; }

  // The service as the README sets one up: root's, or under nobody's account with its folders,
  // its event source and root's mark.
  void createService() {
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0) << "the account must enter the root";
    for (const char* folder : {"corvane", "corvane/temp", "corvane/logs"}) {
      const auto path = root_.path() / folder;
      fs::create_directories(path);
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
      if (isNobody() && std::string_view(folder) != "corvane") {
        ASSERT_EQ(::chown(path.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
      }
    }
    std::vector<std::string> create = {"create", kService, "--binpath", program_.str()};
    if (isNobody()) create.insert(create.end(), {"--account", "nobody"});
    const auto created = cvsvc(create);
    ASSERT_EQ(created.exitCode, 0) << created.output;
    isManaged_ = true;
    if (!isNobody()) return;
    ASSERT_NO_FATAL_FAILURE(
        cvreg({"set", kServiceKey, "EventSources", "REG_MULTI_SZ", "Corvane Network Services"}));
    ASSERT_NO_FATAL_FAILURE(cvreg({"set", kServiceKey, "ReadsProtectedKeys", "REG_DWORD", "1"}));
    const auto granted = testsupport::runProgram({CVACCOUNT_PATH, "grant", "nobody"});
    ASSERT_EQ(granted.exitCode, 0) << granted.output;
  }

  // A first run of the service makes its log.
  void makeTheLog() {
    const auto first = cvsvc({"start", kService});
    ASSERT_EQ(first.exitCode, 0) << first.output << said();
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return testsupport::readEvents({kListenerStarted}).size() >= 2; }, 60s))
        << said();
    ASSERT_EQ(cvsvc({"stop", kService}).exitCode, 0) << said();
  }

  fs::path serviceOutput() const {
    return root_.path() / "services" / "output" / "corvanenetworkservices.log";
  }
  std::string said() const {
    return testsupport::readFile(serviceOutput()) + "\n--- text log tail:\n" +
           textLog().substr(textLog().size() > 8000 ? textLog().size() - 8000 : 0);
  }

  // Writes a buffer file of `layout` with `texts` (escaped) for `receiver`, and keeps what it is.
  static Written written(const std::vector<std::string>& texts,
                         const std::vector<std::string>& received, const std::string& receiver,
                         Layout layout) {
    Written file;
    file.path = writeBufferFile(texts, receiver, layout);
    file.bytes = testsupport::readFile(file.path);
    if (fs::exists(noteName(file.path))) file.note = testsupport::readFile(noteName(file.path));
    for (std::size_t at = file.bytes.find("<?r "); at != std::string::npos;
         at = file.bytes.find("<?r ", at + 1)) {
      if (!file.frames.empty()) file.frames.back().second = at;
      file.frames.emplace_back(at, 0);
    }
    if (!file.frames.empty()) file.frames.back().second = file.tailAt();
    file.texts = texts;
    file.received = received;
    fs::remove(file.path);
    fs::remove(noteName(file.path));
    return file;
  }

  // Empties the log and the buffer folder and puts the row's files there as the service's
  // account's own.
  void placeRow(const Row& row) {
    const auto cleared = testsupport::runProgram({CVEVENTLOG_PATH, "--clear", "Application"});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.output;
    const fs::path folder = brellix::paths::productTempFolder();
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    for (const auto& [path, bytes] : row.placed) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      if (isNobody()) {
        ASSERT_EQ(::chown(path.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
      }
    }
  }

  // Waits until every file (and note) the row placed is gone: removed or set aside.
  bool waitUntilSettled(const Row& row) {
    return testsupport::waitFor(
        [&] {
          return std::none_of(row.placed.begin(), row.placed.end(),
                              [](const auto& placed) { return fs::exists(placed.first); });
        },
        120s);
  }

  // Every text the row's files were written with, how many of them the damage leaves to store,
  // and how many it costs.
  struct Expected {
    std::set<std::string> written;
    long stored = 0;
    long lost = 0;
  };
  static Expected expectedOf(const Row& row) {
    Expected expected;
    for (const auto& [file, lost] : row.lost) {
      expected.written.insert(file->received.begin(), file->received.end());
      expected.stored += static_cast<long>(file->texts.size() - lost.size());
      expected.lost += static_cast<long>(lost.size());
    }
    return expected;
  }

  // Exactly the records the damage touched are not stored; each stored once, as written.
  void expectStoredAsTheRowSays(const Row& row) {
    const Expected expected = expectedOf(row);
    const std::map<std::string, int> stored = expectStoredOnceAsWritten(expected.written);
    long storedOfRow = 0;
    for (const auto& [file, lost] : row.lost) {
      SCOPED_TRACE(file->path.filename().string());
      std::set<int> missing;
      for (std::size_t i = 0; i < file->texts.size(); ++i) {
        if (!stored.contains(file->received[i])) missing.insert(static_cast<int>(i));
      }
      EXPECT_EQ(missing, lost) << said();
      storedOfRow += static_cast<long>(file->texts.size() - missing.size());
    }
    EXPECT_EQ(storedOfRow, expected.stored);
  }

  // The service's command line, with the fail point `armed` set in its environment when given.
  void setFailPoint(const std::string& armed) {
    const std::string binpath =
        armed.empty() ? program_.str()
                      : "/usr/bin/env CORVANE_FAIL_POINTS=" + armed + " " + program_.str();
    const auto changed = cvsvc({"config", kService, "--binpath", binpath});
    ASSERT_EQ(changed.exitCode, 0) << changed.output;
  }

  // Starts the service, armed to end at the fail point `point` (kill -9), and waits until it has.
  void runUntilKilledAt(const std::string& point) {
    const auto started = cvsvc({"start", kService});
    ASSERT_EQ(started.exitCode, 0) << started.output << said();
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          return testsupport::readFile(serviceOutput()).find("fail point: " + point) !=
                     std::string::npos &&
                 cvsvc({"query", kService}).output.find(" Stopped") != std::string::npos;
        },
        120s))
        << "the fault did not end the service\n"
        << said();
  }

  // The row's files placed; a run with `armed` ends at that fail point (kill -9), then a clean run
  // settles what is left and stops. Per file, stored + counted lost = written; the clean stop's
  // line counts every loss of both runs (the killed one had no stop), and the text log says each
  // loss once over both runs.
  void expectKillRow(const Row& row, const std::string& armed) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(placeRow(row));
    const Expected expected = expectedOf(row);
    const std::size_t logBefore = textLog().size();
    // The last one armed ends the run.
    const std::string last = armed.substr(armed.rfind(',') + 1);
    const std::string point = last.substr(0, last.find('='));
    ASSERT_NO_FATAL_FAILURE(setFailPoint(armed));
    ASSERT_NO_FATAL_FAILURE(runUntilKilledAt(point));
    ASSERT_NO_FATAL_FAILURE(setFailPoint(""));
    const auto restarted = cvsvc({"start", kService});
    ASSERT_EQ(restarted.exitCode, 0) << restarted.output << said();
    ASSERT_TRUE(waitUntilSettled(row)) << said();
    const auto stopped = cvsvc({"stop", kService});
    ASSERT_NO_FATAL_FAILURE(expectStoredAsTheRowSays(row));
    const long lostAtStop = stopCounts().second;
    EXPECT_EQ(lostAtStop, expected.lost) << said();
    EXPECT_EQ(stopped.exitCode, expected.lost > 0 ? 1 : 0) << stopped.output;
    const std::string log = textLog().substr(logBefore);
    EXPECT_EQ(lossesSaid(log), expected.lost) << log;
    // Forgotten once counted: a further start and stop counts nothing.
    const auto again = cvsvc({"start", kService});
    ASSERT_EQ(again.exitCode, 0) << again.output << said();
    EXPECT_EQ(cvsvc({"stop", kService}).exitCode, 0) << said();
    EXPECT_EQ(lossesSaid(textLog().substr(logBefore)), expected.lost) << said();
  }

  // Puts the row's files in an empty buffer folder as the service's account's own, runs the
  // service until it has settled them, stops it, and checks what was stored and counted.
  void expectRow(const Row& row) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_FATAL_FAILURE(placeRow(row));
    const Expected expected = expectedOf(row);
    const long expectedStored = expected.stored;
    long expectedLost = expected.lost;
    // First under a held log: the stop counts as waiting what the next start will store, and
    // as lost only what is gone already.
    long heldLost = 0;
    {
      auto holder = holdLog();
      ASSERT_NE(holder, nullptr);
      const std::size_t logBefore = textLog().size();
      const auto started = cvsvc({"start", kService});
      ASSERT_EQ(started.exitCode, 0) << started.output << said();
      // It found the log held, or had nothing to read back (a note alone, settled).
      ASSERT_TRUE(testsupport::waitFor(
          [&] {
            return textLog().find("takes no records now", logBefore) != std::string::npos ||
                   std::none_of(row.placed.begin(), row.placed.end(),
                                [](const auto& placed) { return fs::exists(placed.first); });
          },
          60s))
          << said();
      (void)cvsvc({"stop", kService});
      const auto [waiting, lost] = stopCounts();
      EXPECT_EQ(waiting, expectedStored) << said();
      heldLost = lost;
    }
    const std::size_t logBefore = textLog().size();
    const auto started = cvsvc({"start", kService});
    ASSERT_EQ(started.exitCode, 0) << started.output << said();
    // Settled: every file placed (and note) is gone, removed or set aside.
    ASSERT_TRUE(waitUntilSettled(row)) << said();
    const auto stopped = cvsvc({"stop", kService});
    const auto query = cvsvc({"query", kService});
    const std::string output = testsupport::readFile(serviceOutput());
    ASSERT_NO_FATAL_FAILURE(expectStoredAsTheRowSays(row));
    // Each one not stored is counted, at the stop and in the text log, and no other.
    const std::string log = textLog().substr(logBefore);
    if (row.isCountForged) {
      // No more than the file could hold: its size over the smallest frame, which is more than
      // a frame line alone ("<?r 0 0 CHECK ID?>").
      const std::regex cutLine("a count of ([0-9]+) records was cut to ([0-9]+)");
      std::smatch match;
      ASSERT_TRUE(std::regex_search(log, match, cutLine)) << log;
      const long cutTo = std::stol(match[2].str());
      EXPECT_LT(cutTo, static_cast<long>(row.placed.front().second.size() / 53)) << log;
      expectedLost += cutTo - expectedStored;
    }
    const long lostAtStop = stopCounts().second;
    EXPECT_EQ(heldLost + lostAtStop, expectedLost) << output;
    // A stop that ends with records lost is not a clean one.
    EXPECT_EQ(stopped.exitCode, lostAtStop > 0 ? 1 : 0) << stopped.output;
    EXPECT_NE(query.output.find("Service exit code: " + std::to_string(lostAtStop > 0 ? 3 : 0)),
              std::string::npos)
        << query.output << output;
    EXPECT_EQ(lossesSaid(log), lostAtStop) << log;
  }

  // What the last stop's line counted: the received records waiting in buffer files, and those
  // lost (0 and 0 without a line: a stop with nothing to say says nothing).
  std::pair<long, long> stopCounts() const {
    const std::string output = testsupport::readFile(serviceOutput());
    const std::regex stopLine(
        "Stopped with ([0-9]+) received records waiting in backup files and [0-9]+ records lost "
        "\\(([0-9]+) received");
    std::smatch match;
    if (!std::regex_search(output, match, stopLine)) return {0, 0};
    return {std::stol(match[1].str()), std::stol(match[2].str())};
  }

  const testsupport::ReachableCopy program_{CV_NETWORK_SVC_PATH};
  bool isManaged_ = false;
};

// What a sender could send to make a record of its own in a file for `receiver`: a frame of its
// making (without the file's salt, which it cannot know) and a record that was never received.
std::string forgedText(const std::string& receiver) {
  const std::string record = syslogRecord(receiver, messageText(999999));
  return frameLine(0, 5, std::string(32, 'f'), record) + record;
}

TEST_P(NetworkServicesDamage, DamageOutOfPlaceCostsExactlyTheRecordsItTouches) {
  if (::geteuid() != 0) GTEST_SKIP() << "a service under another account needs root";
  ASSERT_NO_FATAL_FAILURE(createService());
  ASSERT_NO_FATAL_FAILURE(makeTheLog());

  const std::string receivers[] = {"2b7e1f0a-5c3d-4e6f-8a9b-0c1d2e3f4a5b",
                                   "7d3c9e21-4b6a-4f08-9e5d-1a2b3c4d5e6f",
                                   "0f1e2d3c-4b5a-4697-8877-665544332211"};
  constexpr int kForged = 500;
  // The texts of a file's records, from message `first` on: as the file holds them (escaped), or
  // as they were received; with `forgedAt`, that record's text is a sender's forgery.
  const auto texts = [&](int first, bool isReceived, int forgedAt = -1) {
    std::vector<std::string> all;
    for (int i = first; i < first + kCount; ++i) {
      const std::string forged = forgedText(receivers[2]);
      all.push_back(i - first != forgedAt ? messageText(i)
                    : isReceived          ? forged
                                          : brellix::xmlEscape(forged));
    }
    return all;
  };
  const auto writtenOf = [&](int first, const std::string& receiver, Layout layout,
                             int forgedAt = -1) {
    return written(texts(first, false, forgedAt), texts(first, true, forgedAt), receiver, layout);
  };
  const Written a = writtenOf(0, receivers[0], Layout::Named);
  const Written b = writtenOf(kCount, receivers[1], Layout::Named);
  const Written older = writtenOf(2 * kCount, receivers[2], Layout::Older, kForged);
  const Written gone = writtenOf(3 * kCount, receivers[2], Layout::Named);
  const Written c = writtenOf(4 * kCount, receivers[2], Layout::Named);
  ASSERT_EQ(a.frames.size(), static_cast<std::size_t>(kCount));
  ASSERT_GT(a.bytes.size(), 16u * 4096);

  // A cut into its tenth record from the end: its head line says how many it was given.
  const std::size_t cutAt = a.middleOf(kCount - 10);
  const std::string cut = a.bytes.substr(0, cutAt);
  std::set<int> cutLost = a.touching(cutAt, a.bytes.size());
  ASSERT_EQ(cutLost.size(), 10u);
  // The halves of its frames exchanged on a frame boundary.
  const std::size_t half = a.frames[kCount / 2].first;
  const std::string exchanged =
      a.bytes.substr(0, a.frames[0].first) + a.bytes.substr(half, a.tailAt() - half) +
      a.bytes.substr(a.frames[0].first, half - a.frames[0].first) + a.bytes.substr(a.tailAt());
  std::string copiedFrame = a.bytes;
  copiedFrame.insert(a.frames[9].first,
                     a.bytes.substr(a.frames[kCount - 10].first,
                                    a.frames[kCount - 10].second - a.frames[kCount - 10].first));
  std::string pageOver = a.bytes;
  pageOver.replace(8192, 4096, a.bytes, 4096, 4096);
  // The older file with the sender's text un-escaped.
  std::string unescaped = older.bytes;
  const std::string escaped = brellix::xmlEscape(forgedText(receivers[2]));
  ASSERT_NE(unescaped.find(escaped), std::string::npos);
  unescaped.replace(unescaped.find(escaped), escaped.size(), forgedText(receivers[2]));
  std::set<int> all;
  for (int i = 0; i < kCount; ++i) all.insert(i);
  // Files joined and split: two whole files joined, a file's first 100 records before another
  // whole file, a file's halves in two files of its salt (or the second under a fresh salt),
  // and a count of 10^12 forged into both head lines.
  const std::string joined = a.bytes + b.bytes;
  const std::string hundredThenB = a.bytes.substr(0, a.frames[100].first) + b.bytes;
  std::set<int> afterHundred;
  for (int i = 100; i < kCount; ++i) afterHundred.insert(i);
  const std::string aName = a.path.filename().string();
  const std::string aSalt = aName.substr(aName.rfind("-k") + 2, 16);
  const fs::path aSecond =
      a.path.parent_path() / (aName.substr(0, aName.rfind("-k")) + ".7-k" + aSalt + ".xml");
  const fs::path aFresh = a.path.parent_path() / (aName.substr(0, aName.rfind("-k")) + ".8-k" +
                                                  hexText(0x0123456789abcdefULL, 16) + ".xml");
  // A copy of a file's first page beside it, under another name of its salt or of a fresh one.
  const fs::path aCopy =
      a.path.parent_path() / (aName.substr(0, aName.rfind("-k")) + ".9-k" + aSalt + ".xml");
  const fs::path aCopyFresh = a.path.parent_path() / (aName.substr(0, aName.rfind("-k")) + ".10-k" +
                                                      hexText(0xfedcba9876543210ULL, 16) + ".xml");
  const std::string firstHalf = a.bytes.substr(0, half);
  const std::string secondHalf = a.bytes.substr(half);
  std::string forgedCount = a.bytes;
  const std::string countLine = headLine(std::stoull(aSalt, nullptr, 16), 1000000000000ULL);
  forgedCount.replace(forgedCount.find("<?cvbuffer"), countLine.size(), countLine);
  forgedCount.replace(forgedCount.rfind("<?cvbuffer"), countLine.size(), countLine);
  // A file's last tenth moved to a file under a fresh salt, each piece with the file's head line
  // and tail: the piece's numbers are above what a file of its size could hold.
  const std::size_t tenth = a.frames[kCount * 9 / 10].first;
  const std::string firstNine = a.bytes.substr(0, tenth) + a.bytes.substr(a.tailAt());
  const std::string lastTenth = a.bytes.substr(0, a.frames[0].first) + a.bytes.substr(tenth);
  // Three files joined, the middle cut before its last 10 frames (its head line, and so its
  // count, stands amid the joined file).
  const std::string threeJoined = a.bytes + b.bytes + c.bytes;
  const std::string middleCut = a.bytes + b.bytes.substr(0, b.frames[kCount - 10].first) + c.bytes;
  std::set<int> lastTen;
  for (int i = kCount - 10; i < kCount; ++i) lastTen.insert(i);
  // Two joined, the second's end head line damaged.
  std::string bEndDamaged = b.bytes;
  bEndDamaged[bEndDamaged.rfind("<?cvbuffer") + 20] = 'z';

  const std::vector<Row> table = {
      {"a later frame copied before the tenth",
       {{a.path, copiedFrame}, {noteName(a.path), a.note}},
       {{&a, {}}}},
      {"a page of the file written over another of its pages",
       {{a.path, pageOver}, {noteName(a.path), a.note}},
       {{&a, a.touching(8192, 12288)}}},
      {"its halves exchanged", {{a.path, exchanged}, {noteName(a.path), a.note}}, {{&a, {}}}},
      {"a cut file under another file's name, with that file's note and its own left behind",
       {{b.path, cut}, {noteName(b.path), b.note}, {noteName(a.path), a.note}},
       {{&a, cutLost}, {&b, all}}},
      {"a cut file under another file's name, without a note", {{b.path, cut}}, {{&a, cutLost}}},
      {"two files' names exchanged, one of them cut, their notes staying under the names",
       {{b.path, cut}, {noteName(b.path), b.note}, {a.path, b.bytes}, {noteName(a.path), a.note}},
       {{&a, cutLost}, {&b, {}}}},
      {"an older file with one sender's text un-escaped into a frame",
       {{older.path, unescaped}},
       {{&older, {kForged}}}},
      {"a note naming a file no longer there", {{noteName(gone.path), gone.note}}, {{&gone, all}}},
      {"two files joined under the first's name, the second and its note gone",
       {{a.path, joined}, {noteName(a.path), a.note}},
       {{&a, {}}, {&b, {}}}},
      {"two files joined under the first's name, the second's note left",
       {{a.path, joined}, {noteName(a.path), a.note}, {noteName(b.path), b.note}},
       {{&a, {}}, {&b, {}}}},
      {"two files joined under the second's name, the first and its note gone",
       {{b.path, joined}, {noteName(b.path), b.note}},
       {{&a, {}}, {&b, {}}}},
      {"two files joined under the second's name, the first's note left",
       {{b.path, joined}, {noteName(b.path), b.note}, {noteName(a.path), a.note}},
       {{&a, {}}, {&b, {}}}},
      {"100 of a file's records and another whole file, under the first's name",
       {{a.path, hundredThenB}, {noteName(a.path), a.note}},
       {{&a, afterHundred}, {&b, {}}}},
      {"the halves of a file in two files of its salt",
       {{a.path, firstHalf}, {noteName(a.path), a.note}, {aSecond, secondHalf}},
       {{&a, {}}}},
      {"the second half of a file under a fresh salt",
       {{a.path, firstHalf}, {noteName(a.path), a.note}, {aFresh, secondHalf}},
       {{&a, {}}}},
      {"the first page of a file copied under another name of its salt",
       {{a.path, a.bytes}, {noteName(a.path), a.note}, {aCopy, a.bytes.substr(0, 4096)}},
       {{&a, {}}}},
      {"the first page of a file copied under a name of a fresh salt",
       {{a.path, a.bytes}, {noteName(a.path), a.note}, {aCopyFresh, a.bytes.substr(0, 4096)}},
       {{&a, {}}}},
      {"another file's first page over its head, that file whole beside it",
       {{a.path, b.bytes.substr(0, 4096) + a.bytes.substr(4096)},
        {noteName(a.path), a.note},
        {b.path, b.bytes},
        {noteName(b.path), b.note}},
       {{&a, a.touching(0, 4096)}, {&b, {}}}},
      {"two files' first pages exchanged",
       {{a.path, b.bytes.substr(0, 4096) + a.bytes.substr(4096)},
        {noteName(a.path), a.note},
        {b.path, a.bytes.substr(0, 4096) + b.bytes.substr(4096)},
        {noteName(b.path), b.note}},
       {{&a, a.touching(4096, 4096)}, {&b, b.touching(4096, 4096)}}},
      {"a count of 10^12 in both head lines",
       {{a.path, forgedCount}, {noteName(a.path), a.note}},
       {{&a, {}}},
       true},
      {"the last tenth of a file under a fresh salt",
       {{a.path, firstNine}, {noteName(a.path), a.note}, {aFresh, lastTenth}},
       {{&a, {}}}},
      {"three files joined under the first's name, the middle's note left",
       {{a.path, threeJoined}, {noteName(a.path), a.note}, {noteName(b.path), b.note}},
       {{&a, {}}, {&b, {}}, {&c, {}}}},
      {"three files joined under the first's name, the middle cut before its last 10 frames",
       {{a.path, middleCut}, {noteName(a.path), a.note}},
       {{&a, {}}, {&b, lastTen}, {&c, {}}}},
      {"two files joined under the first's name, the second's note beside it in place of the "
       "first's",
       {{a.path, joined}, {noteName(a.path), b.note}},
       {{&a, {}}, {&b, {}}}},
      {"two files joined under the first's name, the second's end head line damaged, its note "
       "left",
       {{a.path, a.bytes + bEndDamaged}, {noteName(a.path), a.note}, {noteName(b.path), b.note}},
       {{&a, {}}, {&b, {}}}},
  };
  for (const Row& row : table) ASSERT_NO_FATAL_FAILURE(expectRow(row));
}

// A kill in the second after a step that makes a loss final (a damaged file set aside, a note
// whose file is gone counted and removed, a misnamed file's other notes removed before it goes,
// a loss said before its entry is marked so):
// the next start says each loss the killed run had not said, its stop counts every loss the
// killed run made (that run never stopped), and nothing is said twice or counted again later.
TEST_P(NetworkServicesDamage, AKillAfterAFinalStepLeavesEveryLossToBeSaidOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a service under another account needs root";
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  ASSERT_NO_FATAL_FAILURE(createService());
  ASSERT_NO_FATAL_FAILURE(makeTheLog());

  const auto named = [](int first, const std::string& receiver) {
    std::vector<std::string> texts;
    for (int i = first; i < first + kCount; ++i) texts.push_back(messageText(i));
    return written(texts, texts, receiver, Layout::Named);
  };
  const Written a = named(0, "3c2b1a09-8f7e-4d6c-9b5a-4f3e2d1c0b0a");
  const Written b = named(kCount, "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
  const Written gone = named(2 * kCount, "1f2e3d4c-5b6a-4978-8a6b-5c4d3e2f1a0b");
  const std::size_t cutAt = a.middleOf(kCount - 10);
  const std::string cut = a.bytes.substr(0, cutAt);
  const std::set<int> cutLost = a.touching(cutAt, a.bytes.size());
  ASSERT_EQ(cutLost.size(), 10u);
  std::set<int> all;
  for (int i = 0; i < kCount; ++i) all.insert(i);

  const std::vector<std::pair<std::string, Row>> table = {
      {"buffer.aside=kill@1",
       {"a kill as soon as a damaged file is set aside",
        {{a.path, cut}, {noteName(a.path), a.note}},
        {{&a, cutLost}}}},
      // A disk that takes no entry at first (full): the file waits, and goes once one is noted.
      {"losses.note=enospc@1-2,buffer.aside=kill@1",
       {"a kill as soon as a damaged file is set aside, once its loss could be noted",
        {{a.path, cut}, {noteName(a.path), a.note}},
        {{&a, cutLost}}}},
      // Its line is in the text log, its entry not marked said: the next start finds the line.
      {"losses.said=kill@1",
       {"a kill after a loss is said, before its entry is marked said",
        {{a.path, cut}, {noteName(a.path), a.note}},
        {{&a, cutLost}}}},
      {"buffer.orphan=kill@1",
       {"a kill as soon as a note whose file is gone was counted",
        {{noteName(gone.path), gone.note}},
        {{&gone, all}}}},
      {"buffer.notes=kill@1",
       {"a kill after a misnamed file's other notes are removed",
        {{b.path, cut}, {noteName(b.path), b.note}, {noteName(a.path), a.note}},
        {{&a, cutLost}, {&b, all}}}},
      {"buffer.notes=kill@1",
       {"a kill after the note of a file joined to another is removed",
        {{a.path, a.bytes + b.bytes}, {noteName(a.path), a.note}, {noteName(b.path), b.note}},
        {{&a, {}}, {&b, {}}}}},
  };
  for (const auto& [armed, row] : table) ASSERT_NO_FATAL_FAILURE(expectKillRow(row, armed));
}

// Kill -9 at moments drawn at random while damaged files are read back: 20 rounds, each putting
// new files beside what earlier rounds left (whole, a cut tail, a zeroed page, a note whose file
// is gone) and killing the service once a drawn moment comes (at once, a drawn number of records
// stored, an entry of losses noted, a file set aside, a file of the round gone), then a clean
// start and stop. Per file, stored + counted lost = written and nothing is stored twice; the clean
// stop's line counts every loss of the killed runs, and the text log says each loss once.
TEST_P(NetworkServicesDamage, RandomKillsDuringReadBackCountEveryLossOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a service under another account needs root";
  constexpr int kRounds = 20;
  constexpr int kRecords = 300;
  constexpr int kFilesARound = 2;
  ASSERT_NO_FATAL_FAILURE(createService());
  ASSERT_NO_FATAL_FAILURE(makeTheLog());
  const auto cleared = testsupport::runProgram({CVEVENTLOG_PATH, "--clear", "Application"});
  ASSERT_EQ(cleared.exitCode, 0) << cleared.output;

  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto drawn = [&](std::uint64_t below) { return below == 0 ? 0 : random() % below; };
  const auto receiver = [&] {
    return hexText(random() & 0xffffffffu, 8) + "-" + hexText(random() & 0xffffu, 4) + "-4" +
           hexText(random() & 0xfffu, 3) + "-8" + hexText(random() & 0xfffu, 3) + "-" +
           hexText(random() & 0xffffffffffffu, 12);
  };
  const fs::path folder = brellix::paths::productTempFolder();
  const auto namesWith = [&](const std::string& part) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      // The file whose bytes lock the entries of losses is none of them.
      if (name.ends_with(".losses-held")) continue;
      if (name.find(part) != std::string::npos) names.insert(name);
    }
    return names;
  };
  const auto place = [&](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    if (isNobody()) {
      ASSERT_EQ(::chown(path.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
    }
  };
  const auto processOf = [&]() -> pid_t {
    const std::string query = cvsvc({"query", kService}).output;
    const std::size_t at = query.find("Process: ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(query.c_str() + at + 9));
  };
  const auto isStopped = [&] {
    return cvsvc({"query", kService}).output.find(" Stopped") != std::string::npos;
  };

  std::vector<std::unique_ptr<Written>> files;
  Row all{"random kills", {}, {}};
  std::map<std::string, int> moments;
  const std::size_t logBefore = textLog().size();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int f = 0; f < kFilesARound; ++f) {
      const int firstText = (round * kFilesARound + f) * kRecords;
      std::vector<std::string> texts;
      for (int i = firstText; i < firstText + kRecords; ++i) texts.push_back(messageText(i));
      files.push_back(std::make_unique<Written>(written(texts, texts, receiver(), Layout::Named)));
      const Written& file = *files.back();
      std::set<int> lost;
      std::string bytes = file.bytes;
      bool isNoteAlone = false;
      switch (drawn(4)) {
        case 0:  // whole
          break;
        case 1: {  // the tail cut inside a record
          const std::size_t at =
              file.middleOf(static_cast<int>(kRecords / 2 + drawn(kRecords / 2)));
          lost = file.touching(at, bytes.size());
          bytes.resize(at);
          break;
        }
        case 2: {  // a page zeroed among the records
          const std::size_t from = file.frames.front().first;
          const std::size_t at = from + drawn(file.tailAt() - from - 4096);
          lost = file.touching(at, at + 4096);
          bytes.replace(at, 4096, 4096, '\0');
          break;
        }
        default:  // a note whose file is gone
          isNoteAlone = true;
          for (int i = 0; i < kRecords; ++i) lost.insert(i);
          break;
      }
      if (!isNoteAlone) {
        ASSERT_NO_FATAL_FAILURE(place(file.path, bytes));
      }
      ASSERT_NO_FATAL_FAILURE(place(noteName(file.path), file.note));
      all.lost.emplace_back(&file, lost);
    }
    const std::set<std::string> asideBefore = namesWith(".damaged-");
    const std::set<std::string> notedBefore = namesWith(".loss");
    const auto isNew = [](const std::set<std::string>& now, const std::set<std::string>& before) {
      return std::any_of(now.begin(), now.end(),
                         [&](const std::string& name) { return !before.contains(name); });
    };
    const long storedBefore = static_cast<long>(testsupport::readEvents({kSyslogRecord}).size());
    const long threshold = storedBefore + static_cast<long>(drawn(kFilesARound * kRecords + 1));
    const std::size_t moment = drawn(5);
    const char* momentNames[] = {"at once", "records stored", "a loss noted", "a file set aside",
                                 "a file of the round gone"};
    ++moments[momentNames[moment]];
    const auto started = cvsvc({"start", kService});
    ASSERT_EQ(started.exitCode, 0) << started.output << said();
    const pid_t pid = processOf();
    ASSERT_GT(pid, 0) << said();
    // The moment may never come (nothing left to set aside): a settled round is killed too.
    (void)testsupport::waitFor(
        [&] {
          switch (moment) {
            case 1:
              return static_cast<long>(testsupport::readEvents({kSyslogRecord}).size()) >=
                     threshold;
            case 2:
              return isNew(namesWith(".loss"), notedBefore);
            case 3:
              return isNew(namesWith(".damaged-"), asideBefore);
            case 4:
              return std::any_of(all.lost.end() - kFilesARound, all.lost.end(), [](auto& made) {
                return !fs::exists(made.first->path) && !fs::exists(noteName(made.first->path));
              });
            default:
              return true;
          }
        },
        20s);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(testsupport::waitFor(isStopped, 60s)) << said();
  }
  const auto restarted = cvsvc({"start", kService});
  ASSERT_EQ(restarted.exitCode, 0) << restarted.output << said();
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return std::none_of(all.lost.begin(), all.lost.end(), [](const auto& made) {
          return fs::exists(made.first->path) || fs::exists(noteName(made.first->path));
        });
      },
      300s))
      << said();
  const auto stopped = cvsvc({"stop", kService});
  std::string drawnMoments;
  for (const auto& [name, times] : moments)
    drawnMoments += name + ": " + std::to_string(times) + "; ";
  SCOPED_TRACE("kills " + drawnMoments);
  ASSERT_NO_FATAL_FAILURE(expectStoredAsTheRowSays(all));
  const Expected expected = expectedOf(all);
  EXPECT_EQ(stopCounts().second, expected.lost) << said();
  EXPECT_EQ(stopped.exitCode, expected.lost > 0 ? 1 : 0) << stopped.output;
  EXPECT_EQ(lossesSaid(textLog().substr(logBefore)), expected.lost) << said();
  EXPECT_TRUE(namesWith(".loss").empty()) << said();
  EXPECT_TRUE(namesWith(".said").empty()) << said();
  // Forgotten once counted: a further start and stop counts nothing.
  const auto again = cvsvc({"start", kService});
  ASSERT_EQ(again.exitCode, 0) << again.output << said();
  EXPECT_EQ(cvsvc({"stop", kService}).exitCode, 0) << said();
  EXPECT_EQ(lossesSaid(textLog().substr(logBefore)), expected.lost) << said();
  std::cout << "random kills (" << (isNobody() ? "nobody" : "root") << ", seed " << seed
            << "): " << kRounds << " rounds, " << drawnMoments << expected.stored << " stored, "
            << expected.lost << " counted lost of " << files.size() * kRecords << " written\n";
}

// The service's own event records in journals an ended run left: two joined into one (in either
// order), a frame numbered past what a file holds, a cut journal whose loss the text log could
// not take (a full disk) before a start with room, and a kill between a loss's line and its mark.
// Stored + counted lost = written, none stored twice, and each loss said once over every run.
TEST_P(NetworkServicesDamage, JournalsOutOfPlaceCostExactlyTheRecordsTheyTouch) {
  if (::geteuid() != 0) GTEST_SKIP() << "a service under another account needs root";
  namespace kept_file = brellix::logging::kept_file;
  constexpr std::uint32_t kJournalEvent = 4242;
  constexpr std::size_t kJournalRecords = 20;
  ASSERT_NO_FATAL_FAILURE(createService());
  ASSERT_NO_FATAL_FAILURE(makeTheLog());
  const uid_t uid = isNobody() ? testsupport::kNobodyUid : 0;
  const fs::path store = brellix::paths::eventLogStoreFolder();
  const platform::Status prepared = platform::services::prepareKeptRecordsFolder(store, uid);
  ASSERT_TRUE(prepared.isOk()) << prepared.toString();
  const fs::path folder = platform::services::keptRecordsFolder(store, uid);
  const auto hex = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += hexText(c, 2);
    return out;
  };
  const std::string prefix = hex("Application") + '-' + hex("Corvane Network Services") + '-';
  // A journal of `count` records of an ended run, named `n` of the folder, with `salt`.
  struct Journal {
    std::string name;
    std::uint64_t salt = 0;
    std::vector<kept_file::Report> reports;
    std::string bytes;
  };
  std::uint64_t stems = 0x10ca1;
  const auto journal = [&](int n, std::uint64_t salt) {
    Journal made;
    made.salt = salt;
    made.name = prefix + "0000000000000000000" + std::to_string(n) + "-0000000001-00000" +
                std::to_string(n) + kept_file::saltInName(salt) + "-journal.kept";
    const std::uint64_t stem = ++stems;
    for (std::size_t i = 0; i < kJournalRecords; ++i) {
      kept_file::Report& report = made.reports.emplace_back();
      report.eventId = kJournalEvent;
      report.strings = {"journal record " + std::to_string(stem) + "/" + std::to_string(i)};
      report.identity = platform::eventlog::RecordIdentity::of(stem, i);
    }
    made.bytes = kept_file::file(salt, made.reports);
    return made;
  };
  // Its last frame numbered `number`, checking all the same.
  const auto renumbered = [](const Journal& of, std::uint64_t number) {
    std::string bytes = kept_file::head(of.salt, of.reports.size());
    for (std::size_t i = 0; i + 1 < of.reports.size(); ++i) {
      bytes += kept_file::frame(of.salt, i, of.reports[i]);
    }
    return bytes + kept_file::frame(of.salt, number, of.reports.back());
  };
  struct JournalRow {
    const char* what;
    std::vector<std::pair<std::string, std::string>> placed;
    std::vector<const Journal*> written;
    long lost;
    // Fail points of a first run: one that kills ends it, else it is stopped once settled. A
    // clean run follows.
    std::string armed;
  };
  const Journal a = journal(1, 0x1a2b3c4d5e6f7081ULL);
  const Journal b = journal(2, 0x2b3c4d5e6f708192ULL);
  const Journal c = journal(3, 0x3c4d5e6f708192a3ULL);
  const Journal d = journal(4, 0x4d5e6f708192a3b4ULL);
  const std::string cutC = c.bytes.substr(0, c.bytes.size() - 3);
  // Where the frame numbered `n` of a journal begins.
  const auto frameAt = [](const Journal& of, std::size_t n) {
    std::size_t at = kept_file::kHeadBytes;
    for (std::size_t i = 0; i < n; ++i) at += kept_file::frame(of.salt, i, of.reports[i]).size();
    return at;
  };
  // A name of the folder's, the `n`th, carrying `salt`.
  const auto nameWith = [&](int n, std::uint64_t salt) {
    return prefix + "0000000000000000000" + std::to_string(n) + "-0000000001-00000" +
           std::to_string(n) + kept_file::saltInName(salt) + "-journal.kept";
  };
  const std::size_t tenth = frameAt(a, kJournalRecords * 9 / 10);
  // A journal with its first two records apart, each alone in a half of another journal.
  std::string withoutFirstTwo = kept_file::head(a.salt, a.reports.size());
  for (std::size_t i = 2; i < a.reports.size(); ++i) {
    withoutFirstTwo += kept_file::frame(a.salt, i, a.reports[i]);
  }
  const auto headless = [](const Journal& of) {
    return std::string(kept_file::kHeadBytes, '\0') + of.bytes.substr(kept_file::kHeadBytes);
  };
  const std::size_t half = frameAt(b, kJournalRecords / 2);
  const std::vector<JournalRow> table = {
      // Pieces of one journal: each salt is accounted over all of its files at once.
      {"the last tenth of a journal under a fresh salt",
       {{a.name, a.bytes.substr(0, tenth)},
        {nameWith(5, 0x5e5e5e5e5e5e5e5eULL), a.bytes.substr(tenth)}},
       {&a},
       0,
       ""},
      {"the second half of a journal under another's name, with the other there",
       {{a.name, a.bytes},
        {b.name, b.bytes.substr(0, half)},
        {nameWith(6, a.salt), b.bytes.substr(half)}},
       {&a, &b},
       0,
       ""},
      // Found by the generator (journals, seed 3705): lone frames, each in a piece of another
      // salt, were read once those pieces were joined, while their own journal was read alone.
      {"two records of a journal, each alone in a half of another",
       {{a.name, withoutFirstTwo},
        {b.name, b.bytes.substr(0, half) + kept_file::frame(a.salt, 0, a.reports[0])},
        {nameWith(8, b.salt), b.bytes.substr(half) + kept_file::frame(a.salt, 1, a.reports[1])}},
       {&a, &b},
       0,
       ""},
      // Found by the generator (journals, seed 19): a piece written anew (named first, so before
      // the other) took its name's salt, and its new numbers hid that salt's own records.
      {"a piece with stray bytes under another's name, killed once it is written anew",
       {{a.name, a.bytes}, {nameWith(0, a.salt), b.bytes.substr(0, half + 5)}},
       {&a, &b},
       static_cast<long>(kJournalRecords / 2),
       "journal.lost=kill@1"},

      {"two journals joined under the first's name",
       {{a.name, a.bytes + b.bytes}},
       {&a, &b},
       0,
       ""},
      {"two journals joined, the second first", {{a.name, b.bytes + a.bytes}}, {&a, &b}, 0, ""},
      // As many frames of each salt, and neither the name's: each is read all the same.
      {"two journals of as many records joined, both heads lost, under a fresh salt",
       {{nameWith(7, 0x7e7e7e7e7e7e7e7eULL), headless(a) + headless(b)}},
       {&a, &b},
       0,
       ""},
      {"a journal frame numbered 2^63",
       {{c.name, renumbered(c, std::uint64_t{1} << 63)}},
       {&c},
       0,
       ""},
      {"a journal frame numbered 2^64-1", {{d.name, renumbered(d, UINT64_MAX)}}, {&d}, 0, ""},
      // The text log takes no loss line (its disk full), then a start with room says it.
      {"a cut journal while the text log is full, then a start with room",
       {{c.name, cutC}},
       {&c},
       1,
       "textlog.line=enospc"},
      {"a kill between a cut journal's loss line and its mark",
       {{c.name, cutC}},
       {&c},
       1,
       "losses.said=kill@1"},
  };
  const std::regex ownLine("\\(([0-9]+) received, ([0-9]+) of the service's own\\)");
  const auto ownLost = [&] {
    const std::string output = testsupport::readFile(serviceOutput());
    long lost = 0;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), ownLine);
         it != std::sregex_iterator(); ++it) {
      lost = std::stol((*it)[2].str());
    }
    return lost;
  };
  const std::regex lossLine("([0-9]+) of the [0-9]+ event records it was given could not be read");
  const auto lossesSaidOfJournals = [&](const std::string& log) {
    long total = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), lossLine);
         it != std::sregex_iterator(); ++it) {
      total += std::stol((*it)[1].str());
    }
    return total;
  };
  const auto isSettled = [&](const JournalRow& row) {
    return std::none_of(row.placed.begin(), row.placed.end(),
                        [&](const auto& placed) { return fs::exists(folder / placed.first); });
  };
  for (const JournalRow& row : table) {
    SCOPED_TRACE(row.what);
    if (!row.armed.empty() && !platform::failPointsBuilt()) continue;
    const auto cleared = testsupport::runProgram({CVEVENTLOG_PATH, "--clear", "Application"});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.output;
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    for (const auto& [name, bytes] : row.placed) {
      const fs::path path = folder / name;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      ASSERT_EQ(::chown(path.c_str(), uid, isNobody() ? testsupport::kNogroupGid : 0), 0);
    }
    const std::size_t logBefore = textLog().size();
    long lost = 0;
    if (!row.armed.empty()) {
      ASSERT_NO_FATAL_FAILURE(setFailPoint(row.armed));
      if (row.armed.find("=kill") != std::string::npos) {
        ASSERT_NO_FATAL_FAILURE(runUntilKilledAt(row.armed.substr(0, row.armed.find('='))));
      } else {
        const auto started = cvsvc({"start", kService});
        ASSERT_EQ(started.exitCode, 0) << started.output << said();
        ASSERT_TRUE(testsupport::waitFor([&] { return isSettled(row); }, 120s)) << said();
        (void)cvsvc({"stop", kService});
        lost += ownLost();
      }
      ASSERT_NO_FATAL_FAILURE(setFailPoint(""));
    }
    const auto started = cvsvc({"start", kService});
    ASSERT_EQ(started.exitCode, 0) << started.output << said();
    ASSERT_TRUE(testsupport::waitFor([&] { return isSettled(row); }, 120s)) << said();
    (void)cvsvc({"stop", kService});
    lost += ownLost();
    // Forgotten once counted: a further start and stop counts and says nothing.
    const auto again = cvsvc({"start", kService});
    ASSERT_EQ(again.exitCode, 0) << again.output << said();
    (void)cvsvc({"stop", kService});
    lost += ownLost();
    std::map<std::string, int> stored;
    for (const auto& record : testsupport::readEvents({kJournalEvent})) {
      ++stored[record.strings.empty() ? std::string() : record.strings.front()];
    }
    std::set<std::string> written;
    for (const Journal* of : row.written) {
      for (const auto& report : of->reports) written.insert(report.strings.front());
    }
    for (const auto& [text, times] : stored) {
      EXPECT_TRUE(written.contains(text)) << "stored, never written: " << text;
      EXPECT_EQ(times, 1) << text;
    }
    EXPECT_EQ(static_cast<long>(stored.size()) + lost, static_cast<long>(written.size())) << said();
    EXPECT_EQ(lost, row.lost) << said();
    EXPECT_EQ(lossesSaidOfJournals(textLog().substr(logBefore)), row.lost) << said();
  }
}

INSTANTIATE_TEST_SUITE_P(Accounts, NetworkServicesDamage,
                         ::testing::Values(Account::Root, Account::Nobody), [](const auto& info) {
                           return std::string(info.param == Account::Root ? "Root" : "Nobody");
                         });

}  // namespace
}  // namespace network_services_test
