// cv_network_svc while a reader holds the event log's write lock: what it receives meanwhile goes
// to its buffer files within seconds, kills of the service neither lose nor multiply it, and the
// exit status says whether records are left outside the log.
#include "platform/test_setting.h"
#include "servicecore/network_services_timing.h"
#include "tests/network_services_fixture.h"

namespace network_services_test {
namespace {

using NetworkServicesHold = NetworkServicesFixture;

// A kill while the log is held loses only what arrived in the last seconds: what came before is
// in the buffer file, long before any queue deadline.
TEST_F(NetworkServicesHold, AKillDuringAHoldLosesNothingThatArrivedSecondsBefore) {
  constexpr int kCount = 2000;
  std::unique_ptr<testsupport::ServiceProcess> service;
  std::unique_ptr<testsupport::ChildProcess> holder;
  // The queue's own deadline is 300 s; the worker spills within seconds of each refusal.
  ASSERT_NO_FATAL_FAILURE(receiveIntoBufferFiles(kCount, service, holder));
  service.reset();  // kill -9
  EXPECT_EQ(highest(buffered()), 1);
  expectEachStoredAfterTheHold(std::move(holder), kCount, 1);
}

// Kills of the service while it reads its buffer files back under a held log, its deadlines
// scaled down so that each run reaches the read-back's deadline: no record is in the buffer
// files more than twice, nor in the log once the reader lets go.
TEST_F(NetworkServicesHold, ACrashLoopDuringAHoldNeverMultipliesRecords) {
  if (!platform::testSettingsBuilt()) GTEST_SKIP() << "needs the tests' build (a time divisor)";
  constexpr int kCount = 3000;
  constexpr int kRounds = 5;
  // Items are overdue after 3 s, records read back after 6 s.
  testsupport::ScopedEnv divisor(brellix::corvane::timing::kTimeDivisorVariable, "100");
  std::unique_ptr<testsupport::ServiceProcess> service;
  std::unique_ptr<testsupport::ChildProcess> holder;
  ASSERT_NO_FATAL_FAILURE(receiveIntoBufferFiles(kCount, service, holder));

  // A run has reached the read-back's deadline when its queue hands the overdue records on.
  auto deadlines = [&] {
    return occurrences(textLog(), {"large number of items are flushed to backup file",
                                   "records read back were not stored in time"});
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    service.reset();  // kill -9
    const auto before = deadlines();
    service = start();
    ASSERT_TRUE(testsupport::waitFor([&] { return deadlines() > before; }, 60s)) << output();
    // Killed while the overdue records move on, when they are about to be on disk twice.
    (void)testsupport::waitFor([&] { return highest(buffered()) > 1; }, 2s);
    service.reset();
    const auto counts = buffered();
    ASSERT_EQ(static_cast<int>(counts.size()), kCount);
    ASSERT_LE(highest(counts), 2);
  }
  expectEachStoredAfterTheHold(std::move(holder), kCount, 2);
}

// Records left in a buffer file that this run could not hand to the log (a receiver that is not
// configured now) make the stop's exit status say so, and the text log names the files.
TEST_F(NetworkServicesHold, AStopWithRecordsLeftInBufferFilesIsNotASuccess) {
  fs::create_directories(brellix::paths::productTempFolder());
  const fs::path file = brellix::paths::productTempFolder() /
                        "cv_networkservices_backup_6f0c2a4e-3d1b-4c55-9a77-0a1b2c3d4e5f.xml";
  std::ofstream(file, std::ios::binary)
      << "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<snmp>\r\n<trap>\r\n"
         "  <id>coldStart</id>\r\n  <uuid>6f0c2a4e-3d1b-4c55-9a77-0a1b2c3d4e5f</uuid>\r\n"
         "</trap>\r\n\r\n</snmp>\r\n</networkservices>\r\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto service = startAndWait();
  EXPECT_EQ(service->stop(), 2) << output();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_NE(textLog().find("1 received records could not be written to the event log; they wait "
                           "in 1 backup files"),
            std::string::npos)
      << output();
}

}  // namespace
}  // namespace network_services_test
