// cv_network_svc reading its buffer files back: every record reaches the log once whatever
// kills, copies put back or file systems that keep whole seconds do, a backlog larger than the
// queue waits on disk while the log is held and the listeners go on reading, a second process
// on the machine root leaves the first's files alone, damage of any shape costs exactly the
// records it touches, each counted, a full buffer disk keeps no record from a free log, and
// buffer files on the event log's disk leave it the room to store them.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>

#include "platform/test_setting.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/text_utilities.h"
#include "tests/network_services_fixture.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/process_state.h"

namespace network_services_test {
namespace {

// A buffer file as written: where it lies, its bytes and its note, where each record's frame
// lies in it (from its line to its record's end) and the texts its records were received with.
struct Pristine {
  fs::path path;
  std::string bytes;
  std::string note;
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  std::set<std::string> texts;

  // How many records bytes [from, to) of the file touch.
  long touching(std::size_t from, std::size_t to) const {
    return static_cast<long>(std::count_if(frames.begin(), frames.end(), [&](const auto& frame) {
      return frame.first < to && from < frame.second;
    }));
  }
  std::size_t middleOf(std::size_t record) const {
    return (frames[record].first + frames[record].second) / 2;
  }
};

// Damage to a set of files, and how many records of each it costs.
struct Damage {
  const char* what;
  std::function<void(std::vector<std::string>& files)> apply;
  std::vector<long> lost;
};

class NetworkServicesBuffer : public NetworkServicesFixture {
 protected:
  // With the buffer folder on a tmpfs of `size` of its own (full before the start, with
  // `isFilledFirst`), starts the service, holds the log and sends `count` messages, until the
  // buffer writer says the disk is full. In the child of runInMountNamespace.
  void receiveOntoAFullBufferDisk(const std::string& size, bool isFilledFirst, int count) {
    std::string error;
    mounted_ = testsupport::ScopedMount::tmpfs(brellix::paths::productTempFolder(), size, error);
    ASSERT_NE(mounted_, nullptr) << error;
    service_ = startAndWait();
    if (isFilledFirst) {
      std::ofstream filler(brellix::paths::productTempFolder() / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    }
    ASSERT_NO_FATAL_FAILURE(receiveUntilTheBufferIsFull(count));
  }

  // Holds the log and sends `count` messages, until the buffer writer says that its disk takes
  // no more.
  void receiveUntilTheBufferIsFull(int count) {
    holder_ = holdLog();
    ASSERT_NE(holder_, nullptr);
    ASSERT_NO_FATAL_FAILURE(send(0, count, true));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return textLog().find("Unable to write to backup file") != std::string::npos; }, 60s))
        << output();
  }

  static Pristine pristineFile(const std::vector<std::string>& escaped,
                               const std::vector<std::string>& received,
                               const std::string& receiver, Layout layout);
  void expectDamageCostsWhatItTouches(const std::vector<Pristine>& files,
                                      const std::vector<Damage>& table);

  // The whole machine root on a tmpfs of `size` of its own, configured afresh. In the child of
  // runInMountNamespace.
  void mountMachineRoot(const std::string& size) {
    std::string error;
    mounted_ = testsupport::ScopedMount::tmpfs(root_.path(), size, error);
    ASSERT_NE(mounted_, nullptr) << error;
    ASSERT_NO_FATAL_FAILURE(configureRoot());
  }

  std::unique_ptr<testsupport::ScopedMount> mounted_;
  std::unique_ptr<testsupport::ServiceProcess> service_;
  std::unique_ptr<testsupport::ChildProcess> holder_;
};

constexpr const char* kEarlierReceiver = "2b7e1f0a-5c3d-4e6f-8a9b-0c1d2e3f4a5b";

// A progress note beside `file` as a read-back writes it: the file's key (its salt), then the
// ranges of records stored.
std::string noteFor(const fs::path& file, const std::string& stored) {
  return notePage("corvane-buffer-progress 2 " + hexText(saltOf(testsupport::readFile(file)), 16) +
                  " S" + stored);
}

// A note of the earlier version: the file's inode, size and time, then ranges stored (S) and
// handed on (H).
std::string earlierNoteFor(const fs::path& file, const std::string& stored,
                           const std::string& handed) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return notePage("corvane-buffer-progress 1 " + std::to_string(info.st_ino) + ' ' +
                  std::to_string(info.st_size) + ' ' +
                  std::to_string(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                                 info.st_mtim.tv_nsec) +
                  " S" + stored + " H" + handed + " C R U");
}

// Removes the damaged files the buffer set aside in `folder`, so that the next case starts
// without them.
void removeSetAside(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
      fs::remove(entry.path());
    }
  }
}

void writeNote(const fs::path& file, const std::string& note) {
  std::ofstream(file.string() + ".progress", std::ios::binary) << note;
  fs::permissions(file.string() + ".progress", fs::perms::owner_read | fs::perms::owner_write);
}

// Kills while a large buffer file left by an earlier run is read back into a free log, with the
// buffer files on a file system that keeps whole seconds of a file's times: every record reaches
// the log, and once, however many kills follow.
TEST_F(NetworkServicesBuffer, KillsDuringAReadBackStoreEveryRecordOnce) {
  if (testsupport::runInMountNamespace()) return;
  std::string error;
  const auto mounted = testsupport::ScopedMount::coarse(
      root_.path() / "coarse.img", brellix::paths::productTempFolder(), 256, error);
  ASSERT_NE(mounted, nullptr) << error;
  constexpr int kCount = 60000;
  constexpr int kRounds = 4;
  writeBufferFile(0, kCount, kEarlierReceiver);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint64_t before = newestRecord();
    auto service = start();
    // Killed once the read-back has stored a first batch, while it goes on.
    ASSERT_TRUE(testsupport::waitFor([&] { return newestRecord() > before + 1000; }, 120s))
        << output();
    service.reset();  // kill -9
  }
  auto service = start();
  ASSERT_TRUE(testsupport::waitFor([&] { return buffered().empty(); }, 300s))
      << buffered().size() << " still in the buffer files\n"
      << output();
  EXPECT_EQ(service->stop(), 0) << output();
  EXPECT_EQ(static_cast<int>(logged().size()), kCount);
  EXPECT_EQ(highest(logged()), 1);
}

// A backlog on disk larger than the queue's bound, read back while a reader holds the log: it
// waits on disk (what is read back stays within one chunk while the log refuses), so memory
// stays small and a new sender is read at once; once the reader lets go every record is stored
// once.
TEST_F(NetworkServicesBuffer, ABacklogLargerThanTheQueueWaitsOnDiskWhileTheLogIsHeld) {
  constexpr int kBacklog = 120000;  // the syslog queue holds 100,000
  // A first run makes the log, so that a reader can hold it.
  EXPECT_EQ(startAndWait()->stop(), 0) << output();
  writeBufferFile(0, kBacklog, kEarlierReceiver);
  auto holder = holdLog();
  ASSERT_NE(holder, nullptr);
  // AddressSanitizer keeps up to 256 MiB of freed memory aside by default, so the peak would
  // measure how much the read-back allocates in all rather than what it holds at once.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const testsupport::ScopedEnv smallQuarantine(
      "ASAN_OPTIONS",
      (sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : std::string()) +
          "quarantine_size_mb=16");
  auto service = start();
  ASSERT_TRUE(waitUntilListening(*service)) << output();
  // The read-back has looked at the log and found it held.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return textLog().find("takes no records now") != std::string::npos; }, 60s))
      << output();
  send(kBacklog, 1);
  const std::string newcomer = messageText(kBacklog);
  ASSERT_TRUE(testsupport::waitFor([&] { return buffered()[newcomer] == 1; }, 30s))
      << "the new sender's message was not read\n"
      << output();
  // The backlog's records would take hundreds of MiB in memory; the service holds a chunk. The
  // debug build with sanitizers peaked at 156-167 MiB here (VmHWM, 120,000 waiting, the small
  // quarantine above): the bound gives it about a third more.
  const long peakKiB = testsupport::peakMemoryKiB(service->pid());
  std::cout << "[ peak     ] VmHWM " << peakKiB << " KiB with " << kBacklog << " waiting\n";
  EXPECT_LT(peakKiB, 224 * 1024) << output();
  holder.reset();
  ASSERT_TRUE(testsupport::waitFor([&] { return buffered().empty(); }, 300s))
      << buffered().size() << " still in the buffer files\n"
      << output();
  EXPECT_EQ(service->stop(), 0) << output();
  EXPECT_EQ(static_cast<int>(logged().size()), kBacklog + 1);
  EXPECT_EQ(highest(logged()), 1);
}

// A second cv_network_svc on the same machine root (it cannot bind the ports and stays up)
// leaves the buffer files of the first alone: every record is stored once.
TEST_F(NetworkServicesBuffer, TwoProcessesOnOneRootStoreEachRecordOnce) {
  constexpr int kCount = 500;
  std::unique_ptr<testsupport::ServiceProcess> first;
  std::unique_ptr<testsupport::ChildProcess> holder;
  ASSERT_NO_FATAL_FAILURE(receiveIntoBufferFiles(kCount, first, holder));
  auto second = start();
  // Its own console output says that it reads buffer files back.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return testsupport::readFile(outputFile_).find("readBackupFiles starting") !=
               std::string::npos;
      },
      60s))
      << output();
  holder.reset();
  ASSERT_TRUE(
      testsupport::waitFor([&] { return static_cast<int>(logged().size()) == kCount; }, 120s))
      << logged().size() << " of " << kCount << "\n"
      << output();
  EXPECT_EQ(first->stop(), 0) << output();
  EXPECT_EQ(second->stop(), 0) << output();
  EXPECT_EQ(highest(logged()), 1);
  EXPECT_TRUE(buffered().empty()) << buffered().size();
}

// A buffer file of the older layout (no frames) cut off in the middle of a record, where nothing
// could be written beside it (a planted ".new" of its name): its whole records are stored from
// it as it is; then it is kept aside, and the record past the damage is counted as lost in the
// stop's line and exit status.
TEST_F(NetworkServicesBuffer, ADamagedFileGivesItsWholeRecordsAndCountsTheRest) {
  constexpr int kWhole = 100;
  const fs::path file = writeBufferFile(
      0, kWhole, kEarlierReceiver, Layout::Older,
      "</syslog>\r\n<syslog>\r\n<message>\r\n  <timestamp>1700000000</timestamp>\r\n  <messa");
  fs::create_directory(file.string() + ".new");
  auto service = start();
  ASSERT_TRUE(
      testsupport::waitFor([&] { return static_cast<int>(logged().size()) == kWhole; }, 120s))
      << logged().size() << " of " << kWhole << "\n"
      << output();
  ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }, 60s)) << output();
  EXPECT_EQ(service->stop(), 3) << output();
  EXPECT_NE(output().find("Stopped with 0 received records waiting in backup files and 1 records "
                          "lost"),
            std::string::npos)
      << output();
  EXPECT_EQ(highest(logged()), 1);
  bool isKeptAside = false;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    isKeptAside = isKeptAside || entry.path().filename().string().starts_with(
                                     file.filename().string() + ".damaged-");
  }
  EXPECT_TRUE(isKeptAside);
}

// A full disk under the buffer files (a 4-MiB file system of their own) while a reader holds
// the log: the records that fit are written, and every one that does not is counted as lost in
// the stop's line, whose exit status says so.
TEST_F(NetworkServicesBuffer, AFullBufferDiskKeepsWhatFitsAndCountsTheRestAsLost) {
  constexpr int kCount = 40000;
  if (testsupport::runInMountNamespace()) return;
  ASSERT_NO_FATAL_FAILURE(receiveOntoAFullBufferDisk("4m", false, kCount));
  const int status = service_->stop(60s);
  const std::string log = textLog();
  const int inFiles = static_cast<int>(buffered().size());
  EXPECT_EQ(status, 3) << output();
  EXPECT_GT(inFiles, kCount / 5) << "what fits is written";
  EXPECT_EQ(countIn(log, "received records waiting in backup files"), inFiles) << output();
  EXPECT_EQ(countIn(log, "records lost"), kCount - inFiles) << output();

  // The disk stays full of those very records: reading them back needs no more room than the
  // buffer file was made with.
  holder_.reset();
  auto service = start();
  ASSERT_TRUE(testsupport::waitFor([&] { return buffered().empty(); }, 120s))
      << buffered().size() << " still in the buffer files\n"
      << output();
  EXPECT_EQ(service->stop(60s), 0) << output();
  EXPECT_EQ(static_cast<int>(logged().size()), inFiles);
  EXPECT_EQ(highest(logged()), 1);
}

// A buffer disk full from the start (filled before the service starts, so that not even a note
// fits) while a reader holds the log: no received record waits on that disk, so every one is
// stored once the reader lets go, while the service runs, and the stop loses none. The writer
// says the full disk once, not at every batch.
TEST_F(NetworkServicesBuffer, ABufferDiskFullFromTheStartKeepsNoRecordFromAFreeLog) {
  constexpr int kCount = 20000;
  if (testsupport::runInMountNamespace()) return;
  ASSERT_NO_FATAL_FAILURE(receiveOntoAFullBufferDisk("1m", true, kCount));
  holder_.reset();
  EXPECT_TRUE(
      testsupport::waitFor([&] { return static_cast<int>(logged().size()) == kCount; }, 120s))
      << logged().size() << " of " << kCount << " stored while the service runs\n"
      << output();
  EXPECT_EQ(service_->stop(60s), 0) << output();
  EXPECT_EQ(static_cast<int>(logged().size()), kCount);
  EXPECT_EQ(highest(logged()), 1);
  EXPECT_EQ(occurrences(textLog(), {"Unable to write to backup file"}), 1) << output();
}

// A buffer disk that the spilled records fill while a reader holds the log (the rest wait in
// the queue), freed again by the read-back once the reader lets go: every record, those in the
// file and those that waited for room, is stored while the service runs, once, and the stop
// loses none.
TEST_F(NetworkServicesBuffer, ABufferDiskFreedByTheReadBackKeepsNoRecordWaiting) {
  constexpr int kCount = 20000;
  if (testsupport::runInMountNamespace()) return;
  ASSERT_NO_FATAL_FAILURE(receiveOntoAFullBufferDisk("2m", false, kCount));
  const int inFiles = static_cast<int>(buffered().size());
  EXPECT_GT(inFiles, 0);
  EXPECT_LT(inFiles, kCount) << "the disk holds only part";
  holder_.reset();
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return static_cast<int>(logged().size()) == kCount && buffered().empty(); }, 120s))
      << logged().size() << " of " << kCount << " stored while the service runs, "
      << buffered().size() << " in the buffer files\n"
      << output();
  EXPECT_EQ(service_->stop(60s), 0) << output();
  EXPECT_EQ(static_cast<int>(logged().size()), kCount);
  EXPECT_EQ(highest(logged()), 1);
}

// The whole machine root on one small disk, where the default layout puts the buffer files beside
// the event log: the buffer files fill it while a reader holds the log (the rest wait in the
// queue), then the reader lets go. What the log stores gives its room back, so every record
// reaches the log while the service runs, once, and the stop loses none.
TEST_F(NetworkServicesBuffer, BufferFilesOnTheLogsDiskDrainIntoTheLogOnceItIsFree) {
  constexpr int kCount = 22000;
  if (testsupport::runInMountNamespace()) return;
  ASSERT_NO_FATAL_FAILURE(mountMachineRoot("6m"));
  service_ = startAndWait();
  ASSERT_NO_FATAL_FAILURE(receiveUntilTheBufferIsFull(kCount));
  const int inFiles = static_cast<int>(buffered().size());
  EXPECT_GT(inFiles, 0);
  EXPECT_LT(inFiles, kCount) << "the disk holds only part";
  holder_.reset();
  const auto freed = std::chrono::steady_clock::now();
  EXPECT_TRUE(testsupport::waitFor(
      [&] { return static_cast<int>(logged().size()) == kCount && buffered().empty(); }, 120s))
      << logged().size() << " of " << kCount << " stored while the service runs, "
      << buffered().size() << " in the buffer files\n"
      << output();
  std::cout << "[ drained  ] " << inFiles << " in buffer files and " << kCount - inFiles
            << " waiting in memory stored in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - freed)
                   .count()
            << " ms\n";
  const int status = service_->stop(60s);
  const auto stored = logged();
  EXPECT_EQ(static_cast<long>(stored.size()) + countIn(textLog(), "records lost"), kCount)
      << output();
  EXPECT_EQ(static_cast<int>(stored.size()), kCount);
  EXPECT_EQ(status, 0) << output();
  EXPECT_EQ(highest(stored), 1);
}

// The same small machine root, mostly full, with a buffer file of traps an earlier run left: no
// output of this run takes traps, so that file waits for a later one. Syslog messages received
// with the log free go to the log while the service runs: room is kept only for records in files
// that this run stores.
TEST_F(NetworkServicesBuffer, AFileThatThisRunDoesNotReadBackKeepsNoRoomFromTheLog) {
  constexpr int kCount = 2000;
  if (testsupport::runInMountNamespace()) return;
  ASSERT_NO_FATAL_FAILURE(mountMachineRoot("6m"));
  const fs::path traps = brellix::paths::productTempFolder() /
                         (std::string(kBufferPrefix) + kEarlierReceiver + ".xml");
  {
    fs::create_directories(traps.parent_path());
    const std::uint64_t salt = 0x5eed5eed5eed5eedULL;
    std::string xml =
        "<?xml version=\"1.0\" ?>\r\n" + headLine(salt, 100) + "<networkservices>\r\n";
    for (int i = 0; i < 100; ++i) {
      const std::string record = "<snmp>\r\n<trap>\r\n  <id>trap-" + std::to_string(i) +
                                 "</id>\r\n  <uuid>" + kEarlierReceiver +
                                 "</uuid>\r\n</trap>\r\n\r\n</snmp>\r\n";
      xml += frameLine(salt, i, hexText(salt, 16) + hexText(i, 16), record) + record;
    }
    xml += headLine(salt, 100) + "</networkservices>\r\n";
    std::ofstream(traps, std::ios::binary) << xml;
    fs::permissions(traps, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Half the disk taken by something else: its room is below twice what the files leave the log.
  std::ofstream(root_.path() / "filler", std::ios::binary) << std::string(3 << 20, 'x');
  service_ = startAndWait();
  ASSERT_NO_FATAL_FAILURE(send(0, kCount, true));
  EXPECT_TRUE(
      testsupport::waitFor([&] { return static_cast<int>(logged().size()) == kCount; }, 60s))
      << logged().size() << " of " << kCount << " stored while the service runs\n"
      << output();
  EXPECT_EQ(service_->stop(60s), 2) << "the traps wait for a later run\n" << output();
  EXPECT_EQ(static_cast<int>(logged().size()), kCount);
  EXPECT_TRUE(fs::exists(traps));
}

// Records that the held log refused past the read-back's deadline are handed on again in the
// same run once the log takes records; a note of the earlier version that names all but the last
// as being stored when its process ended hands them on too, and says so.
TEST_F(NetworkServicesBuffer, RecordsRefusedPastTheirDeadlineAreStoredInTheSameRun) {
  if (!platform::testSettingsBuilt()) GTEST_SKIP() << "needs the tests' build (a time divisor)";
  constexpr int kCount = 20;
  EXPECT_EQ(startAndWait()->stop(), 0) << output();
  const fs::path file = writeBufferFile(0, kCount, kEarlierReceiver);
  writeNote(file, earlierNoteFor(file, "", " 0-19"));
  testsupport::ScopedEnv divisor(brellix::corvane::timing::kTimeDivisorVariable, "100");
  auto holder = holdLog();
  ASSERT_NE(holder, nullptr);
  auto service = start();
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return occurrences(textLog(), {"records read back were not stored in time"}) >= 2; },
      120s))
      << output();
  holder.reset();
  EXPECT_TRUE(
      testsupport::waitFor([&] { return static_cast<int>(logged().size()) == kCount; }, 60s))
      << logged().size() << " of " << kCount << "\n"
      << output();
  EXPECT_EQ(service->stop(), 0) << output();
  EXPECT_EQ(highest(logged()), 1);
  EXPECT_EQ(occurrences(textLog(), {"of an earlier version names 19 records of " + file.string()}),
            1)
      << output();
}

// Bytes damaged in the middle of a large file of the older layout (as a disk fault leaves them,
// inside one record): every whole record before the damage and after it is stored once, and
// only the record the damage is in is counted as lost.
TEST_F(NetworkServicesBuffer, DamagedBytesInTheMiddleOfAnOlderFileLoseOnlyTheRecordTheyAreIn) {
  constexpr int kCount = 3000;
  const fs::path file = writeBufferFile(0, kCount, kEarlierReceiver, Layout::Older);
  std::string bytes = testsupport::readFile(file);
  // Inside one record: from its first field on, short of its text.
  const std::size_t from =
      bytes.find("<timestamp>", bytes.find("<message>", bytes.size() * 6 / 10));
  const std::size_t text = bytes.find("held-", from);
  ASSERT_GT(text, from + 200);
  const int damaged = std::stoi(bytes.substr(text + 5, bytes.find("-end", text) - text - 5));
  ASSERT_GT(damaged, kCount / 2);
  const std::string pattern("\x01\xff<\0", 4);
  for (std::size_t i = 0; i < 200; ++i) bytes[from + i] = pattern[i % pattern.size()];
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  auto service = start();
  ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }, 120s)) << output();
  EXPECT_EQ(service->stop(), 3) << output();
  const auto stored = logged();
  for (int i = 0; i < kCount; ++i) {
    if (i != damaged) {
      EXPECT_EQ(stored.count(messageText(i)), 1u) << i;
    }
  }
  EXPECT_EQ(static_cast<int>(stored.size()), kCount - 1);
  EXPECT_EQ(countIn(textLog(), "records lost"), 1) << output();
  EXPECT_EQ(highest(stored), 1);
}

// A buffer file copied back after its records were stored, alone or with an older copy of its
// note: the records go to the log again, and the log, which knows them by their
// identities, stores none of them twice; a missing note is said.
TEST_F(NetworkServicesBuffer, AFileOrNoteCopiedBackStoresNoRecordAgain) {
  constexpr int kCount = 300;
  {
    SCOPED_TRACE("a file copied back after its records went");
    const fs::path file = writeBufferFile(0, kCount, kEarlierReceiver);
    const std::string copy = testsupport::readFile(file);
    auto service = start();
    ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }, 120s)) << output();
    ASSERT_EQ(static_cast<int>(logged().size()), kCount);
    std::ofstream(file, std::ios::binary) << copy;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // Taken in the same run (the folder changed), read back and removed.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
          return occurrences(textLog(),
                             {"Backup file " + file.string() + " has no progress note"}) == 2 &&
                 !fs::exists(file);
        },
        60s))
        << output();
    EXPECT_EQ(service->stop(), 0) << output();
    EXPECT_EQ(static_cast<int>(logged().size()), kCount);
    EXPECT_EQ(highest(logged()), 1);
    EXPECT_EQ(occurrences(textLog(), {"its 300 records are handed on from the first; the event "
                                      "log stores again only those it no longer holds"}),
              2)
        << output();
  }
  {
    SCOPED_TRACE("the file copied back again with an older note");
    // The first run's file went with its note: a copy of it and an older note (naming the first
    // 100 as stored, as a note did on the way) are put back; the other 200 go again.
    const fs::path file = writeBufferFile(kCount, kCount, kEarlierReceiver);
    const std::string copy = testsupport::readFile(file);
    auto service = start();
    ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }, 120s)) << output();
    EXPECT_EQ(service->stop(), 0) << output();
    ASSERT_EQ(static_cast<int>(logged().size()), 2 * kCount);
    std::ofstream(file, std::ios::binary) << copy;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    writeNote(file, noteFor(file, " 0-100"));
    service = start();
    ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }, 120s)) << output();
    EXPECT_EQ(service->stop(), 0) << output();
    EXPECT_EQ(static_cast<int>(logged().size()), 2 * kCount);
    EXPECT_EQ(highest(logged()), 1);
  }
}

// A buffer file copied back after the log removed the oldest of its records to keep within its
// size: the records the log still holds are answered as stored, and the text log says how many;
// those it removed are stored again, once.
TEST_F(NetworkServicesBuffer, AFileCopiedBackAfterATrimSaysWhatTheLogHeldAlready) {
  constexpr int kCount = 3000;
  const fs::path file = writeBufferFile(0, kCount, kEarlierReceiver);
  const std::string copy = testsupport::readFile(file);
  auto service = start();
  ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }, 120s)) << output();
  EXPECT_EQ(service->stop(), 0) << output();
  ASSERT_EQ(static_cast<int>(logged().size()), kCount);
  {
    // A writer that keeps the log smaller than the file's records takes: it removes the oldest.
    auto store = platform::eventlog::EventStore::open(root_.path() / "eventlog",
                                                      platform::eventlog::kApplicationLog,
                                                      platform::eventlog::Access::kReadWrite);
    ASSERT_TRUE(store) << store.status().toString();
    (*store)->setMaximumSize(256 * 1024);
    platform::eventlog::NewEvent filler;
    filler.source = "Filler";
    filler.eventId = 1;
    filler.strings = {"filler"};
    ASSERT_TRUE((*store)->append(filler));
  }
  const int held = static_cast<int>(logged().size());
  ASSERT_GT(held, 0);
  ASSERT_LT(held, kCount) << "nothing of the file was removed";
  std::ofstream(file, std::ios::binary) << copy;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const std::size_t logBefore = textLog().size();
  service = start();
  ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }, 120s)) << output();
  EXPECT_EQ(service->stop(), 0) << output();
  const auto stored = logged();
  EXPECT_EQ(static_cast<int>(stored.size()), kCount);
  EXPECT_EQ(highest(stored), 1);
  EXPECT_EQ(occurrences(textLog(), {"is in the event log (" + std::to_string(held) +
                                    " were in the event log already: the log answered them as "
                                    "stored); the file is removed"}),
            1)
      << output();
  // The line that hands the copy on promises no more than the log keeps.
  EXPECT_EQ(occurrences(textLog().substr(logBefore),
                        {"its " + std::to_string(kCount) +
                         " records are handed on from the first; the event log "
                         "stores again only those it no longer holds"}),
            1)
      << output();
}

// Writes a buffer file of `layout` for `receiver` with the (escaped) texts `escaped`, received as
// `received`, and notes what it is as written; the file is removed, for each row to write anew.
Pristine NetworkServicesBuffer::pristineFile(const std::vector<std::string>& escaped,
                                             const std::vector<std::string>& received,
                                             const std::string& receiver, Layout layout) {
  Pristine file;
  file.path = writeBufferFile(escaped, receiver, layout);
  file.bytes = testsupport::readFile(file.path);
  const fs::path note = file.path.string() + ".progress";
  if (fs::exists(note)) file.note = testsupport::readFile(note);
  for (std::size_t at = file.bytes.find("<?r "); at != std::string::npos;
       at = file.bytes.find("<?r ", at + 1)) {
    if (!file.frames.empty()) file.frames.back().second = at;
    file.frames.emplace_back(at, 0);
  }
  file.frames.back().second = file.bytes.rfind("<?cvbuffer");
  EXPECT_EQ(file.frames.size(), escaped.size());
  file.texts.insert(received.begin(), received.end());
  fs::remove(file.path);
  fs::remove(note);
  return file;
}

// What a sender could send to forge a record in a file for `receiver`: a frame of its own making
// (it cannot know the file's salt, so its check is made with none) and a record that was never
// received.
std::string forgedText(const std::string& receiver, int sequence) {
  const std::string record = syslogRecord(receiver, messageText(999999));
  return frameLine(0, static_cast<std::uint64_t>(sequence), std::string(32, 'f'), record) + record;
}

// Runs each row on an empty log: the damaged files (and their notes as written) are put in place
// and the service reads them back. Per file, the records stored and those counted as lost add up
// to those written, each stored once and as it was received; the stop's line, its exit status and
// the text log count what was lost.
void NetworkServicesBuffer::expectDamageCostsWhatItTouches(const std::vector<Pristine>& files,
                                                           const std::vector<Damage>& table) {
  std::set<std::string> written;
  for (const Pristine& file : files) written.insert(file.texts.begin(), file.texts.end());
  for (const Damage& row : table) {
    SCOPED_TRACE(row.what);
    const auto cleared = testsupport::runProgram({CVEVENTLOG_PATH, "--clear", "Application"});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.output;
    std::vector<std::string> damaged;
    for (const Pristine& file : files) damaged.push_back(file.bytes);
    row.apply(damaged);
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::ofstream(files[i].path, std::ios::binary | std::ios::trunc) << damaged[i];
      fs::permissions(files[i].path, fs::perms::owner_read | fs::perms::owner_write);
      if (!files[i].note.empty()) writeNote(files[i].path, files[i].note);
    }
    const std::size_t logBefore = textLog().size();
    auto service = start();
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          return std::none_of(files.begin(), files.end(),
                              [](const Pristine& file) { return fs::exists(file.path); });
        },
        120s))
        << output();
    const int status = service->stop();
    const std::string said = testsupport::readFile(outputFile_);
    const std::string log = textLog().substr(logBefore);
    const std::map<std::string, int> stored = expectStoredOnceAsWritten(written);
    long lost = 0;
    long counted = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].path.filename().string());
      const long storedOfFile = static_cast<long>(
          std::count_if(files[i].texts.begin(), files[i].texts.end(),
                        [&](const std::string& text) { return stored.contains(text); }));
      EXPECT_EQ(storedOfFile + row.lost[i], static_cast<long>(files[i].texts.size())) << output();
      // The files' own lines say what their damage cost: a salt whose records two files hold
      // (heads swapped) is counted by the last of them read.
      const std::string line = "Backup file " + files[i].path.string() + " is damaged (";
      const std::size_t at = log.find(line);
      counted += at == std::string::npos
                     ? 0
                     : countIn(log.substr(at, log.find('\n', at) - at), "records in the damage");
      lost += row.lost[i];
    }
    EXPECT_EQ(counted, lost) << log;
    EXPECT_EQ(status, lost > 0 ? 3 : 0) << output();
    if (lost > 0) {
      EXPECT_NE(said.find("and " + std::to_string(lost) + " records lost"), std::string::npos)
          << said;
    }
    EXPECT_EQ(countIn(log, "received records could not be read in damaged backup files"), lost)
        << output();
    removeSetAside(brellix::paths::productTempFolder());
  }
}

// Records that a file's note names as stored and that damage took afterwards are in the log: they
// are not counted as lost, and the file's other records are stored, once. That holds also where
// the damage took both head lines (here the first 64 KiB and the copy at the end): the note is
// the file's when the file's frames check under the salt it names.
TEST_F(NetworkServicesBuffer, RecordsDamageTookAfterTheyWereStoredAreNotCountedAsLost) {
  constexpr int kCount = 1000;
  constexpr int kStored = 300;
  EXPECT_EQ(startAndWait()->stop(), 0) << output();
  for (const Layout layout : {Layout::Named, Layout::Checked}) {
    SCOPED_TRACE(layout == Layout::Named ? "a name with a salt" : "a name of the version before");
    const auto cleared = testsupport::runProgram({CVEVENTLOG_PATH, "--clear", "Application"});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.output;
    const fs::path file = writeBufferFile(0, kCount, kEarlierReceiver, layout);
    std::string bytes = testsupport::readFile(file);
    ASSERT_GT(bytes.find(messageText(kStored)), 64u * 1024) << "the damage is in those stored";
    writeNote(file, noteFor(file, " 0-" + std::to_string(kStored)));
    bytes.replace(0, 64 * 1024, 64 * 1024, '\0');
    bytes.resize(bytes.rfind("<?cvbuffer"));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    const std::size_t logBefore = textLog().size();
    auto service = start();
    ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }, 120s)) << output();
    EXPECT_EQ(service->stop(), 0) << output();
    const auto stored = logged();
    EXPECT_EQ(static_cast<int>(stored.size()), kCount - kStored);
    EXPECT_EQ(stored.count(messageText(kStored - 1)), 0u);
    EXPECT_EQ(stored.count(messageText(kStored)), 1u);
    EXPECT_EQ(highest(stored), 1);
    EXPECT_EQ(countIn(textLog().substr(logBefore), "records in the damage could not be read"), 0)
        << output();
    removeSetAside(file.parent_path());
  }
}

// A stop counts the records that wait in a damaged file as the file will give them: those whose
// frames check, the whole records of another file's page in it included (under that file's salt,
// which the page's head line names), not those the damage took. Once the log takes records,
// exactly those are stored and the others counted as lost: of each salt, those below its count
// that no frame gave (the other file is gone, and so are its records outside the page).
TEST_F(NetworkServicesBuffer, AStopCountsTheRecordsADamagedFileWillGive) {
  constexpr int kCount = 1000;
  constexpr std::size_t kPages = 4 * 4096;
  const std::string otherReceiver = "7d3c9e21-4b6a-4f08-9e5d-1a2b3c4d5e6f";
  EXPECT_EQ(startAndWait()->stop(), 0) << output();
  for (const Layout layout : {Layout::Named, Layout::Checked}) {
    SCOPED_TRACE(layout == Layout::Named ? "names with salts" : "names of the version before");
    const auto cleared = testsupport::runProgram({CVEVENTLOG_PATH, "--clear", "Application"});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.output;
    std::vector<std::string> texts;
    std::vector<std::string> otherTexts;
    for (int i = 0; i < kCount; ++i) {
      texts.push_back(messageText(i));
      otherTexts.push_back(messageText(kCount + i));
    }
    const Pristine other = pristineFile(otherTexts, otherTexts, otherReceiver, layout);
    const Pristine file = pristineFile(texts, texts, kEarlierReceiver, layout);
    const long otherWhole =
        static_cast<long>(std::count_if(other.frames.begin(), other.frames.end(),
                                        [&](const auto& frame) { return frame.second <= kPages; }));
    const long lost = file.touching(0, kPages) + (kCount - otherWhole);
    const long stored = kCount - file.touching(0, kPages) + otherWhole;
    std::string damaged = file.bytes;
    damaged.replace(0, kPages, other.bytes, 0, kPages);
    std::ofstream(file.path, std::ios::binary | std::ios::trunc) << damaged;
    fs::permissions(file.path, fs::perms::owner_read | fs::perms::owner_write);
    if (!file.note.empty()) writeNote(file.path, file.note);
    {
      auto holder = holdLog();
      ASSERT_NE(holder, nullptr);
      const std::size_t logBefore = textLog().size();
      auto service = start();
      ASSERT_TRUE(testsupport::waitFor(
          [&] { return textLog().find("takes no records now", logBefore) != std::string::npos; },
          60s))
          << output();
      EXPECT_EQ(service->stop(), 2) << output();
      EXPECT_NE(output().find("Stopped with " + std::to_string(stored) +
                              " received records waiting in backup files and 0 records lost"),
                std::string::npos)
          << output();
    }
    auto service = start();
    ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file.path); }, 120s)) << output();
    EXPECT_EQ(service->stop(), 3) << output();
    EXPECT_EQ(static_cast<long>(logged().size()), stored);
    EXPECT_EQ(highest(logged()), 1);
    EXPECT_NE(output().find("and " + std::to_string(lost) + " records lost"), std::string::npos)
        << output();
    removeSetAside(file.path.parent_path());
  }
}

// A table of damage over one small buffer file of the version before: each row costs exactly the
// records whose frames the damage touched, each counted, and a sender's text that looks like a
// frame, its escaping undone, is never a record (it cannot check without the file's salt).
TEST_F(NetworkServicesBuffer, DamageCostsExactlyTheRecordsItTouchesEachCounted) {
  constexpr int kCount = 40;
  constexpr int kSender = 20;  // the record whose text a sender made look like a frame
  // A first run makes the log.
  EXPECT_EQ(startAndWait()->stop(), 0) << output();
  const std::string forged = forgedText(kEarlierReceiver, kSender);
  std::vector<std::string> texts;
  std::vector<std::string> received;
  for (int i = 0; i < kCount; ++i) {
    texts.push_back(i == kSender ? brellix::xmlEscape(forged) : messageText(i));
    received.push_back(i == kSender ? forged : messageText(i));
  }
  const Pristine file = pristineFile(texts, received, kEarlierReceiver, Layout::Checked);
  const std::string& pristine = file.bytes;
  const auto& frames = file.frames;
  const auto touching = [&](std::size_t from, std::size_t to) { return file.touching(from, to); };
  const auto middleOf = [&](int record) { return file.middleOf(static_cast<std::size_t>(record)); };
  const std::size_t textAt = pristine.find(messageText(30));
  const std::size_t senderAt = pristine.find(brellix::xmlEscape(forged));
  ASSERT_NE(senderAt, std::string::npos);
  // Each row's damage to the one file.
  const auto one = [](std::function<std::string(std::string)> damage) {
    return [damage](std::vector<std::string>& files) { files[0] = damage(files[0]); };
  };
  const std::vector<Damage> table = {
      {"a zeroed head page",
       one([](std::string bytes) { return bytes.replace(0, 4096, 4096, '\0'); }),
       {touching(0, 4096)}},
      {"a zeroed page across two records",
       one([](std::string bytes) { return bytes.replace(8192, 4096, 4096, '\0'); }),
       {touching(8192, 12288)}},
      {"truncated in the middle",
       one([&](std::string bytes) { return bytes.substr(0, middleOf(25)); }),
       {touching(middleOf(25), pristine.size())}},
      {"a range removed across records",
       one([&](std::string bytes) {
         return bytes.erase(middleOf(10), middleOf(11) - middleOf(10));
       }),
       {2}},
      {"whole records removed on their frames",
       one([&](std::string bytes) {
         return bytes.erase(frames[10].first, frames[15].first - frames[10].first);
       }),
       {5}},
      {"the last records removed, the copy of the head line kept",
       one([&](std::string bytes) {
         return bytes.erase(frames[35].first, frames.back().second - frames[35].first);
       }),
       {5}},
      {"a changed digit in a text",
       one([&](std::string bytes) {
         bytes[textAt + 5] = '7';
         return bytes;
       }),
       {1}},
      {"markup inserted in a text",
       one([&](std::string bytes) { return bytes.insert(textAt + 5, "<b>held-77-end</b>"); }),
       {1}},
      {"markup inserted between records",
       one([&](std::string bytes) {
         return bytes.insert(frames[12].first,
                             "<message><messageText>held-88-end</messageText>"
                             "</message>\r\n");
       }),
       {0}},
      {"a sender's text that looks like a frame, its escaping undone",
       one([&](std::string bytes) {
         return bytes.replace(senderAt, brellix::xmlEscape(forged).size(), forged);
       }),
       {1}},
  };
  expectDamageCostsWhatItTouches({file}, table);
}

// Damage that takes both a large file's head line and the copy at its end, or puts another file's
// page, or another's head, in their place, over two files past 64 KiB of each checked layout:
// this version's, whose names carry their salts and whose notes their counts, and the version
// before's, whose head lines alone did. The salt is what the name says, or else what most frames
// check under; a file is never read as one of the older layout because its first 64 KiB hold no
// frame, two files damaged alike share no identity, and a sender's text that damage made a frame
// is never a record. This version's files count every record a cut tail took; the version
// before's lose their end's copy only (what a cut took past it, with their head lost, no byte of
// theirs tells).
TEST_F(NetworkServicesBuffer, DamageToTheHeadsOfLargeFilesCostsOnlyTheRecordsItTouches) {
  constexpr int kCount = 1000;
  constexpr int kSender = 500;  // in the second file
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kHead = 64 * 1024;
  const std::vector<std::string> receivers = {kEarlierReceiver,
                                              "7d3c9e21-4b6a-4f08-9e5d-1a2b3c4d5e6f"};
  const std::string forged = forgedText(receivers[1], kSender);
  EXPECT_EQ(startAndWait()->stop(), 0) << output();
  for (const Layout layout : {Layout::Named, Layout::Checked}) {
    SCOPED_TRACE(layout == Layout::Named ? "names with salts" : "names of the version before");
    std::vector<Pristine> files;
    for (int f = 0; f < 2; ++f) {
      std::vector<std::string> texts;
      std::vector<std::string> received;
      for (int i = 0; i < kCount; ++i) {
        const bool isSender = f == 1 && i == kSender;
        texts.push_back(isSender ? brellix::xmlEscape(forged) : messageText(f * kCount + i));
        received.push_back(isSender ? forged : messageText(f * kCount + i));
      }
      files.push_back(pristineFile(texts, received, receivers[f], layout));
      ASSERT_GT(files.back().bytes.size(), 4 * kHead);
    }
    // This version's files lose a cut into their last records, counted from their notes; the
    // version before's only the copy of the head line at their end.
    std::vector<std::size_t> cutAt;
    for (const Pristine& file : files) {
      cutAt.push_back(layout == Layout::Named ? file.middleOf(kCount - 8)
                                              : file.bytes.rfind("<?cvbuffer"));
    }
    const auto cutTail = [&](std::string& bytes, std::size_t file) {
      bytes.resize(bytes.size() - (files[file].bytes.size() - cutAt[file]));
    };
    const auto zero = [](std::string& bytes, std::size_t size) {
      bytes.replace(0, size, size, '\0');
    };
    const auto lostTo = [&](std::size_t file, std::size_t head) {
      return files[file].touching(0, head) +
             files[file].touching(cutAt[file], files[file].bytes.size());
    };
    const std::size_t senderAt = files[1].bytes.find(brellix::xmlEscape(forged));
    ASSERT_NE(senderAt, std::string::npos);
    ASSERT_GT(senderAt, kHead);
    const std::vector<Damage> table = {
        {"the first 64 KiB zeroed and the tail cut",
         [&](std::vector<std::string>& bytes) {
           zero(bytes[0], kHead);
           cutTail(bytes[0], 0);
         },
         {lostTo(0, kHead), 0}},
        {"the same on two files",
         [&](std::vector<std::string>& bytes) {
           for (std::size_t f = 0; f < 2; ++f) {
             zero(bytes[f], kHead);
             cutTail(bytes[f], f);
           }
         },
         {lostTo(0, kHead), lostTo(1, kHead)}},
        {"a first page from another file",
         [&](std::vector<std::string>& bytes) { bytes[0].replace(0, kPage, bytes[1], 0, kPage); },
         {files[0].touching(0, kPage), 0}},
        // Each file's first page is read from the other file, under its own salt: only the
        // record each cut runs through is lost.
        {"heads swapped between two files",
         [&](std::vector<std::string>& bytes) {
           const std::string first = bytes[0].substr(0, kPage);
           bytes[0].replace(0, kPage, bytes[1], 0, kPage);
           bytes[1].replace(0, kPage, first);
         },
         {files[0].touching(kPage, kPage), files[1].touching(kPage, kPage)}},
        {"the head line's page zeroed and the tail cut",
         [&](std::vector<std::string>& bytes) {
           zero(bytes[0], kPage);
           cutTail(bytes[0], 0);
         },
         {lostTo(0, kPage), 0}},
        {"a sender's text that looks like a frame, its escaping undone, with the first 64 KiB "
         "zeroed and the tail cut",
         [&](std::vector<std::string>& bytes) {
           bytes[1].replace(senderAt, brellix::xmlEscape(forged).size(), forged);
           zero(bytes[1], kHead);
           cutTail(bytes[1], 1);
         },
         {0, lostTo(1, kHead) + 1}},
    };
    expectDamageCostsWhatItTouches(files, table);
  }
}

// An older file (no frames) whose senders' texts damage made look like frames, their escaping
// undone: one such text, or two that check under one salt of a sender's making, decides nothing.
// Its records without a frame outnumber those texts, so it is read as the older file it is: no
// sender's text is stored as a record, each record that holds one is counted as lost, and every
// other record is stored (the file is kept aside as it was).
TEST_F(NetworkServicesBuffer, TextsLikeFramesInAnOlderFileForgeNothingAndLoseOnlyTheirRecords) {
  constexpr int kCount = 40;
  constexpr int kSenders[] = {10, 30};
  EXPECT_EQ(startAndWait()->stop(), 0) << output();
  std::vector<std::string> texts;
  Pristine file;
  for (int i = 0; i < kCount; ++i) {
    const bool isSender = i == kSenders[0] || i == kSenders[1];
    const std::string text = isSender ? forgedText(kEarlierReceiver, i) : messageText(i);
    texts.push_back(brellix::xmlEscape(text));
    file.texts.insert(text);
  }
  file.path = writeBufferFile(texts, kEarlierReceiver, Layout::Older);
  file.bytes = testsupport::readFile(file.path);
  fs::remove(file.path);
  const auto unescape = [&](int senders) {
    return [&, senders](std::vector<std::string>& files) {
      for (int s = 0; s < senders; ++s) {
        const std::string forged = forgedText(kEarlierReceiver, kSenders[s]);
        const std::size_t at = files[0].find(brellix::xmlEscape(forged));
        ASSERT_NE(at, std::string::npos);
        files[0].replace(at, brellix::xmlEscape(forged).size(), forged);
      }
    };
  };
  expectDamageCostsWhatItTouches({file},
                                 {{"a sender's text that looks like a frame", unescape(1), {1}},
                                  {"two such texts, checked under one salt", unescape(2), {2}}});
}

}  // namespace
}  // namespace network_services_test
