// cv_network_svc reading its buffer files back: a kill in the middle repeats at most what was
// being stored, a backlog larger than the queue waits on disk while the log is held and the
// listeners go on reading, a second process on the machine root leaves the first's files alone,
// and a damaged file gives its whole records to the log and counts the rest.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/test_setting.h"
#include "servicecore/network_services_timing.h"
#include "tests/network_services_fixture.h"

namespace network_services_test {
namespace {

using NetworkServicesBuffer = NetworkServicesFixture;

constexpr const char* kEarlierReceiver = "2b7e1f0a-5c3d-4e6f-8a9b-0c1d2e3f4a5b";

// A progress note beside `file` as a read-back writes it: its file's identity, then the record
// ranges stored (S) and handed on (H), one page.
std::string noteFor(const fs::path& file, const std::string& stored, const std::string& handed) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  const std::string text =
      "corvane-buffer-progress 1 " + std::to_string(info.st_ino) + ' ' +
      std::to_string(info.st_size) + ' ' +
      std::to_string(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                     info.st_mtim.tv_nsec) +
      " S" + stored + " H" + handed + " C R U";
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char check[24];
  std::snprintf(check, sizeof check, " ~%016llx\n", static_cast<unsigned long long>(hash));
  std::string note = text + check;
  note.resize(4096, ' ');
  return note;
}

void writeNote(const fs::path& file, const std::string& note) {
  std::ofstream(file.string() + ".progress", std::ios::binary) << note;
  fs::permissions(file.string() + ".progress", fs::perms::owner_read | fs::perms::owner_write);
}

// Kills while a large buffer file left by an earlier run is read back into a free log: each
// record reaches the log at most twice however many kills follow, and every one reaches it.
TEST_F(NetworkServicesBuffer, KillsDuringAReadBackStoreNoRecordMoreThanTwice) {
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
  // Records cut off by a kill may be in the log already: the service has done once the buffer
  // file is gone.
  auto service = start();
  ASSERT_TRUE(testsupport::waitFor([&] { return buffered().empty(); }, 300s))
      << buffered().size() << " still in the buffer files\n"
      << output();
  EXPECT_EQ(service->stop(), 0) << output();
  EXPECT_EQ(static_cast<int>(logged().size()), kCount);
  EXPECT_LE(highest(logged()), 2);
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
  const long peakKiB = peakMemoryKiB(service->pid());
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

// A buffer file cut off in the middle of a record (a kill during a batch write), where nothing
// could be written beside it (a planted ".new" of its name): its whole records are stored from
// it as it is; then it is kept aside, and the record past the damage is counted as lost in the
// stop's line and exit status.
TEST_F(NetworkServicesBuffer, ADamagedFileGivesItsWholeRecordsAndCountsTheRest) {
  constexpr int kWhole = 100;
  const fs::path file = writeBufferFile(
      0, kWhole, kEarlierReceiver,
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

// Set in the child that runs a test in a mount namespace of its own.
constexpr const char* kMountChildVariable = "CORVANE_MOUNT_CHILD";

// A full disk under the buffer files (a 4-MiB file system of their own) while a reader holds
// the log: the records that fit are written, and every one that does not is counted as lost in
// the stop's line, whose exit status says so.
TEST_F(NetworkServicesBuffer, AFullBufferDiskKeepsWhatFitsAndCountsTheRestAsLost) {
  constexpr int kCount = 40000;
  if (std::getenv(kMountChildVariable) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto child = testsupport::ChildProcess::run(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/usr/bin/env",
         std::string(kMountChildVariable) + "=1", testsupport::selfExecutable(),
         "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()});
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    return;
  }
  const fs::path temp = brellix::paths::productTempFolder();
  fs::create_directories(temp);
  ASSERT_EQ(::mount("tmpfs", temp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755"), 0)
      << std::strerror(errno);
  auto service = startAndWait();
  auto holder = holdLog();
  ASSERT_NE(holder, nullptr);
  ASSERT_NO_FATAL_FAILURE(send(0, kCount, true));
  // The disk is full: the writer says so.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return textLog().find("Unable to write to backup file") != std::string::npos; }, 60s))
      << output();
  const int status = service->stop(60s);
  const std::string log = textLog();
  const int inFiles = static_cast<int>(buffered().size());
  EXPECT_EQ(status, 3) << output();
  EXPECT_GT(inFiles, kCount / 4) << "what fits is written";
  EXPECT_EQ(countIn(log, "received records waiting in backup files"), inFiles) << output();
  EXPECT_EQ(countIn(log, "records lost"), kCount - inFiles) << output();

  // The disk stays full of those very records: reading them back needs no more room than the
  // buffer file was made with.
  holder.reset();
  service = start();
  ASSERT_TRUE(testsupport::waitFor([&] { return buffered().empty(); }, 120s))
      << buffered().size() << " still in the buffer files\n"
      << output();
  EXPECT_EQ(service->stop(60s), 0) << output();
  EXPECT_EQ(static_cast<int>(logged().size()), inFiles);
  EXPECT_EQ(highest(logged()), 1);
}

// Records a crash cut off (noted as handed on by a process that ended) go once more after the
// others; every other record that the held log refused past the read-back's deadline is handed
// on again in the same run once the log takes records.
TEST_F(NetworkServicesBuffer, RecordsRefusedAfterASecondReadAreStoredInTheSameRun) {
  if (!platform::testSettingsBuilt()) GTEST_SKIP() << "needs the tests' build (a time divisor)";
  constexpr int kCount = 20;
  EXPECT_EQ(startAndWait()->stop(), 0) << output();
  const fs::path file = writeBufferFile(0, kCount, kEarlierReceiver);
  // All but the last were being stored when a process ended: the last goes first, alone.
  writeNote(file, noteFor(file, "", " 0-19"));
  testsupport::ScopedEnv divisor(brellix::corvane::timing::kTimeDivisorVariable, "100");
  auto holder = holdLog();
  ASSERT_NE(holder, nullptr);
  auto service = start();
  // The first read (the fresh record) and the second (those cut off) ended with their records
  // refused.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return occurrences(textLog(), {"records read back were not stored in time"}) >= 3; },
      120s))
      << output();
  holder.reset();
  EXPECT_TRUE(
      testsupport::waitFor([&] { return static_cast<int>(logged().size()) == kCount; }, 60s))
      << logged().size() << " of " << kCount << "\n"
      << output();
  EXPECT_EQ(service->stop(), 0) << output();
  EXPECT_LE(highest(logged()), 2);
}

// Bytes damaged in the middle of a large file (as a disk fault leaves them, inside one record):
// every whole record before the damage and after it is stored once, and only the record the
// damage is in is counted as lost.
TEST_F(NetworkServicesBuffer, DamagedBytesInTheMiddleLoseOnlyTheRecordTheyAreIn) {
  constexpr int kCount = 3000;
  const fs::path file = writeBufferFile(0, kCount, kEarlierReceiver);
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

// Every case in which a file's records may reach the log again is said, with the file and the
// count: a file without its progress note (deleted, or the file copied back after its records
// went, which is taken in the same run), and an older copy of a note put back.
TEST_F(NetworkServicesBuffer, RepeatsFromAMissingOrOlderProgressNoteAreSaid) {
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
    EXPECT_TRUE(
        testsupport::waitFor([&] { return highest(logged()) == 2 && !fs::exists(file); }, 60s))
        << output();
    EXPECT_EQ(service->stop(), 0) << output();
    EXPECT_EQ(occurrences(textLog(), {"Backup file " + file.string() + " has no progress note " +
                                      file.string() + ".progress: its 300 records"}),
              2)
        << output();
  }
  {
    SCOPED_TRACE("an older note put back");
    const fs::path file = writeBufferFile(kCount, kCount, kEarlierReceiver);
    const std::string older = noteFor(file, " 0-100", "");
    writeNote(file, older);
    testsupport::ScopedEnv divisor(brellix::corvane::timing::kTimeDivisorVariable, "100");
    auto holder = holdLog();
    ASSERT_NE(holder, nullptr);
    auto service = start();
    // The read-back noted records it handed on to the held log.
    const fs::path note = file.string() + ".progress";
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          const std::string now = testsupport::readFile(note);
          return !now.empty() && now.find(" H 100-") != std::string::npos;
        },
        60s))
        << output();
    service.reset();  // kill -9
    writeNote(file, older);
    holder.reset();
    service = start();
    ASSERT_TRUE(testsupport::waitFor([&] { return !fs::exists(file); }, 120s)) << output();
    EXPECT_EQ(service->stop(), 0) << output();
    EXPECT_EQ(occurrences(textLog(), {"The progress note " + note.string() + " is older than " +
                                      file.string()}),
              1)
        << output();
  }
}

}  // namespace
}  // namespace network_services_test
