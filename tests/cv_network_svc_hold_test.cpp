// cv_network_svc while a reader holds the event log's write lock: what it receives meanwhile goes
// to its buffer files within seconds, kills of the service neither lose nor multiply it, and the
// exit status says whether records are left outside the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/tests/loopback_socket.h"
#include "platform/eventlog/event_store.h"
#include "servicecore/network_services_timing.h"
#include "tests/demo_configuration.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/log_holder.h"
#include "testsupport/run_program.h"
#include "testsupport/service_process.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Socket = testsupport::LoopbackSocket;

constexpr std::uint32_t kListenerStarted = 112;
constexpr std::uint32_t kSyslogRecord = 500;

// Each message text is "held-<n>-end", so that no text is part of another.
std::string messageText(int n) { return "held-" + std::to_string(n) + "-end"; }

std::map<std::string, int> countTexts(const std::string& text) {
  std::map<std::string, int> counts;
  for (std::size_t at = text.find("held-"); at != std::string::npos;
       at = text.find("held-", at + 5)) {
    const std::size_t end = text.find("-end", at + 5);
    if (end == std::string::npos) break;
    const std::string_view digits(text.data() + at + 5, end - at - 5);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      ++counts[text.substr(at, end + 4 - at)];
    }
  }
  return counts;
}

// How often any of `needles` occurs in `text`.
long occurrences(const std::string& text, const std::vector<std::string>& needles) {
  long count = 0;
  for (const std::string& needle : needles) {
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
      ++count;
    }
  }
  return count;
}

int highest(const std::map<std::string, int>& counts) {
  int most = 0;
  for (const auto& [text, times] : counts) most = std::max(most, times);
  return most;
}

class NetworkServicesHold : public ::testing::Test {
 protected:
  void SetUp() override {
    brellix::paths::resetCorvaneRoot();
    port_ = testsupport::freePort();
    ASSERT_NO_FATAL_FAILURE(testsupport::importDemoConfiguration(port_, root_.path()));
  }

  void TearDown() override { brellix::paths::resetCorvaneRoot(); }

  std::unique_ptr<testsupport::ServiceProcess> start() {
    return std::make_unique<testsupport::ServiceProcess>(CV_NETWORK_SVC_PATH,
                                                         root_.path() / "service.out");
  }

  // Starts the service and waits until both listeners have said so in the (free) log.
  std::unique_ptr<testsupport::ServiceProcess> startAndWait() {
    const std::size_t before = testsupport::readEvents({kListenerStarted}).size();
    auto service = start();
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return testsupport::readEvents({kListenerStarted}).size() >= before + 2; }, 60s))
        << output();
    return service;
  }

  std::unique_ptr<testsupport::ChildProcess> holdLog() {
    auto holder = testsupport::holdLogWriteLock(
        brellix::paths::eventLogStoreFolder() / "Application.evtlog", root_.path() / "held");
    EXPECT_NE(holder, nullptr);
    return holder;
  }

  void send(int from, int count) {
    Socket connection(SOCK_STREAM, "127.0.0.1");
    ASSERT_TRUE(connection.connect(port_)) << std::strerror(errno);
    std::string burst;
    for (int i = from; i < from + count; ++i) burst += "<13>" + messageText(i) + "\n";
    std::size_t sent = 0;
    while (sent < burst.size()) {
      const ssize_t n =
          ::send(connection.fd(), burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<std::size_t>(n);
    }
  }

  // Every message text in the buffer files, with how often it is there.
  static std::map<std::string, int> buffered() {
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(brellix::paths::productTempFolder(), error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("cv_networkservices_backup_") && name.ends_with(".xml")) {
        all += testsupport::readFile(entry.path());
      }
    }
    return countTexts(all);
  }

  static std::map<std::string, int> logged() {
    std::map<std::string, int> counts;
    for (const auto& record : testsupport::readEvents({kSyslogRecord})) {
      for (const auto& string : record.strings) {
        for (const auto& [text, times] : countTexts(string)) counts[text] += times;
      }
    }
    return counts;
  }

  std::string textLog() const {
    std::string all;
    for (const char* name : {"cv_network_svc_2.log", "cv_network_svc_1.log"}) {
      const fs::path file = root_.path() / "corvane" / "logs" / name;
      if (fs::exists(file)) all += testsupport::readFile(file);
    }
    return all;
  }

  std::string output() const {
    return testsupport::readFile(root_.path() / "service.out") + "\n--- text log tail:\n" +
           textLog().substr(textLog().size() > 6000 ? textLog().size() - 6000 : 0);
  }

  // Starts the service, holds the log and sends `count` messages, until the buffer files hold
  // them all.
  void receiveIntoBufferFiles(int count, std::unique_ptr<testsupport::ServiceProcess>& service,
                              std::unique_ptr<testsupport::ChildProcess>& holder) {
    service = startAndWait();
    holder = holdLog();
    ASSERT_NE(holder, nullptr);
    send(0, count);
    ASSERT_TRUE(
        testsupport::waitFor([&] { return static_cast<int>(buffered().size()) == count; }, 60s))
        << buffered().size() << " of " << count << " in the buffer files\n"
        << output();
  }

  // After the reader lets go: the service stores every message once more, at most twice in
  // all, stops with exit status 0 and leaves no buffer file.
  void expectEachStoredAfterTheHold(std::unique_ptr<testsupport::ChildProcess> holder, int count,
                                    int mostTimes) {
    holder.reset();
    auto service = start();
    ASSERT_TRUE(
        testsupport::waitFor([&] { return static_cast<int>(logged().size()) == count; }, 120s))
        << logged().size() << " of " << count << "\n"
        << output();
    EXPECT_EQ(service->stop(), 0) << output();
    const auto stored = logged();
    EXPECT_LE(highest(stored), mostTimes);
    EXPECT_TRUE(buffered().empty()) << buffered().size();
  }

  testsupport::TempRoot root_;
  int port_ = 0;
};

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
