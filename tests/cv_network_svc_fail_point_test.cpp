// Every durable step of a buffered record's way, through the real cv_network_svc: the process is
// ended at the step (as a crash would), or the step fails with a full disk or an I/O error, then
// a clean restart reads everything back. Every record that was on disk reaches the log once (its
// identity makes a repeat an answer, not a copy), and what the faulty run could neither store nor
// keep is counted in its stop. A kill fires on three runs in a row, each run asserted to have
// fired, so that a step that repeats its work after each kill shows. A file left by an earlier run
// is read back on a file system that keeps whole seconds of a file's times.
//
// A row names the fail point setting (platform/fail_point.h) and the road the records take:
// received while a reader holds the log (spilled, appended, then taken and read back by the same
// process once the reader lets go), or left in a buffer file by an earlier run and read back into
// a free log. Another step gets a row of its own here.
#include <functional>
#include <iostream>

#include "platform/fail_point.h"
#include "tests/network_services_fixture.h"
#include "testsupport/mount_namespace.h"

namespace network_services_test {
namespace {

enum class Road { Received, LeftFile };

struct FailPointCase {
  const char* name;
  const char* setting;
  Road road;
};

const FailPointCase kCases[] = {
    {"SpillKilled", "buffer.spill=kill@2", Road::Received},
    {"SpillFull", "buffer.spill=enospc@1-3", Road::Received},
    {"AppendKilled", "buffer.append=kill@2", Road::Received},
    {"AppendFull", "buffer.append=enospc@1-3", Road::Received},
    {"AppendBroken", "buffer.append=eio@1-3", Road::Received},
    {"ClaimKilled", "buffer.claim=kill@1", Road::Received},
    {"ClaimBroken", "buffer.claim=eio@1-2", Road::Received},
    {"HandOverKilled", "buffer.handover=kill@1", Road::Received},
    {"ProgressKilled", "buffer.progress=kill@2", Road::Received},
    {"ProgressFull", "buffer.progress=enospc@1-3", Road::Received},
    {"SettleKilled", "buffer.settle=kill@1", Road::Received},
    {"SettleBroken", "buffer.settle=eio@1-2", Road::Received},
    {"LeftFileClaimKilled", "buffer.claim=kill@1", Road::LeftFile},
    {"LeftFileHandOverKilled", "buffer.handover=kill@2", Road::LeftFile},
    {"LeftFileProgressKilled", "buffer.progress=kill@3", Road::LeftFile},
    {"LeftFileSettleKilled", "buffer.settle=kill@1", Road::LeftFile},
};

constexpr int kReceived = 2000;
// A kill at the third note of a run leaves at most the two chunks before it noted (a chunk is at
// most 1,024 records), so the third run still has four chunks to read, and a third note to die
// at, however fast the log takes them.
constexpr int kLeft = 8000;
constexpr const char* kEarlierReceiver = "5d1c3b2a-0f9e-4d8c-b7a6-958473625140";

class NetworkServicesFailPoint : public NetworkServicesFixture,
                                 public ::testing::WithParamInterface<FailPointCase> {
 protected:
  bool isKill() const { return std::string(GetParam().setting).find("=kill") != std::string::npos; }

  // Starts the run with the fault armed.
  std::unique_ptr<testsupport::ServiceProcess> startArmed() {
    testsupport::ScopedEnv armed("CORVANE_FAIL_POINTS", GetParam().setting);
    return start();
  }

  // Waits until the process has ended or `condition` holds; true when it has ended.
  static bool waitForEndOr(testsupport::ServiceProcess& service,
                           const std::function<bool()>& condition) {
    EXPECT_TRUE(testsupport::waitFor([&] { return !service.isRunning() || condition(); }, 180s));
    return !service.isRunning();
  }
};

TEST_P(NetworkServicesFailPoint, EveryRecordOnDiskReachesTheLogOnceAndLossesAreCounted) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  const FailPointCase& row = GetParam();
  std::unique_ptr<testsupport::ScopedMount> mounted;
  if (row.road == Road::LeftFile) {
    if (testsupport::runInMountNamespace()) return;
    std::string error;
    mounted = testsupport::ScopedMount::coarse(root_.path() / "coarse.img",
                                               brellix::paths::productTempFolder(), 64, error);
    ASSERT_NE(mounted, nullptr) << error;
  }
  const int runs = isKill() ? 3 : 1;
  const std::string setting(row.setting);
  const std::string fired = "fail point: " + setting.substr(0, setting.find('=')) + ": ";
  int count = 0;
  // What was on disk when a faulty run ended, or all that was sent: each must reach the log.
  std::map<std::string, int> expected;
  long lost = 0;
  int firedRuns = 0;
  if (row.road == Road::Received) {
    count = kReceived * runs;
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE("faulty run " + std::to_string(run + 1));
      const int base = run * kReceived;
      const std::size_t before = testsupport::readEvents({kListenerStarted}).size();
      auto service = startArmed();
      // A later run may end on what an earlier one left before it listens.
      ASSERT_TRUE(testsupport::waitFor(
          [&] {
            return testsupport::readEvents({kListenerStarted}).size() >= before + 2 ||
                   !service->isRunning();
          },
          60s))
          << output();
      bool isEnded = !service->isRunning();
      auto holder = holdLog();
      ASSERT_NE(holder, nullptr);
      // In two bursts, each small enough for the socket's buffers (sent whole even when the
      // process ends): the first is on disk when the second comes.
      for (const int from : {base, base + kReceived / 2}) {
        if (isEnded) break;
        int refused = 0;
        ASSERT_NO_FATAL_FAILURE(sendUnlessRefused(from, kReceived / 2, false, refused));
        if (refused != 0) {
          // The fault may end the process between the wait above and this connection.
          isEnded = waitForEndOr(*service, [] { return false; });
          ASSERT_TRUE(isEnded) << "a running service refused a connection: "
                               << std::strerror(refused) << "\n"
                               << output();
          break;
        }
        isEnded = waitForEndOr(*service, [&] {
          const auto onDisk = buffered();
          return onDisk.contains(messageText(from + kReceived / 2 - 1));
        });
      }
      for (const auto& [text, times] : buffered()) expected[text] = 1;
      if (!isEnded) {
        // The reader lets go: the process takes its own file and reads it back.
        holder.reset();
        isEnded = waitForEndOr(*service, [&] { return buffered().empty(); });
      }
      holder.reset();
      if (!isEnded) {
        const int status = service->stop();
        lost = countIn(textLog(), "records lost");
        EXPECT_EQ(status, lost > 0 ? 3 : 0) << output();
        for (int i = base; i < base + kReceived; ++i) expected[messageText(i)] = 1;
      }
      if (testsupport::readFile(outputFile_).find(fired) != std::string::npos) ++firedRuns;
      EXPECT_EQ(isEnded, isKill()) << output();
      EXPECT_NE(testsupport::readFile(outputFile_).find(fired), std::string::npos)
          << "the fault did not fire\n"
          << output();
    }
  } else {
    count = kLeft;
    // A first run makes the log; then an earlier run's file is read back with the fault armed.
    EXPECT_EQ(startAndWait()->stop(), 0) << output();
    writeBufferFile(0, count, kEarlierReceiver);
    for (int i = 0; i < count; ++i) expected[messageText(i)] = 1;
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE("faulty run " + std::to_string(run + 1));
      auto service = startArmed();
      const bool isEnded = waitForEndOr(*service, [&] { return buffered().empty(); });
      if (!isEnded) {
        EXPECT_EQ(service->stop(), 0) << output();
      }
      if (testsupport::readFile(outputFile_).find(fired) != std::string::npos) ++firedRuns;
      EXPECT_EQ(isEnded, isKill()) << output();
      EXPECT_NE(testsupport::readFile(outputFile_).find(fired), std::string::npos)
          << "the fault did not fire\n"
          << output();
    }
  }
  std::cout << "[ fired    ] " << row.name << " in " << firedRuns << " of " << runs << " runs\n";

  // A clean restart reads back whatever the faulty runs left.
  auto service = startAndWait();
  ASSERT_TRUE(testsupport::waitFor([&] { return buffered().empty(); }, 180s))
      << buffered().size() << " still in the buffer files\n"
      << output();
  EXPECT_EQ(service->stop(), 0) << output();
  const auto stored = logged();
  for (const auto& [text, times] : expected) {
    EXPECT_TRUE(stored.contains(text)) << text << " was on disk and is not stored";
  }
  EXPECT_EQ(highest(stored), 1);
  if (!isKill()) {
    // Nothing was lost silently: stored, or counted at the faulty run's stop.
    EXPECT_EQ(static_cast<long>(stored.size()) + lost, count) << output();
  }
}

// An I/O error on a buffer file while a reader holds the log: the records of the batch it cut
// short are in the file before the worker looks at the log again. A kill at the next spill (the
// next look's end) finds them on disk, and the next start stores each of them once; only what
// arrived during that look is lost, as a kill loses what was received since the last look.
TEST_F(NetworkServicesFixture, RecordsABatchAnIoErrorCutShortAreOnDiskBeforeTheNextLook) {
  if (!platform::failPointsBuilt()) GTEST_SKIP() << "this build has no fail points";
  constexpr int kCount = 200;
  EXPECT_EQ(startAndWait()->stop(), 0) << output();
  std::unique_ptr<testsupport::ServiceProcess> service;
  {
    testsupport::ScopedEnv armed("CORVANE_FAIL_POINTS",
                                 "buffer.append=eio@1-1,buffer.spill=kill@2");
    service = start();
  }
  ASSERT_TRUE(waitUntilListening(*service)) << output();
  auto holder = holdLog();
  ASSERT_NE(holder, nullptr);
  send(0, kCount);
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return testsupport::readFile(outputFile_).find("fail point: buffer.append: EIO") !=
               std::string::npos;
      },
      60s))
      << output();
  // The next look, with a record that arrives now, ends in the spill that the kill ends.
  int refused = 0;
  sendUnlessRefused(kCount, 1, false, refused);
  ASSERT_TRUE(testsupport::waitFor([&] { return !service->isRunning(); }, 60s)) << output();
  holder.reset();

  auto restarted = startAndWait();
  ASSERT_TRUE(testsupport::waitFor([&] { return buffered().empty(); }, 120s))
      << buffered().size() << " still in the buffer files\n"
      << output();
  EXPECT_EQ(restarted->stop(), 0) << output();
  const auto stored = logged();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(stored.count(messageText(i)), 1u) << messageText(i) << " was lost by the kill";
  }
  EXPECT_EQ(highest(stored), 1);
}

INSTANTIATE_TEST_SUITE_P(BufferSteps, NetworkServicesFailPoint, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailPointCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace network_services_test
