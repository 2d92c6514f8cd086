// A service on the service shell for the shell's tests. The shell decides the mode from argv;
// these options shape the service:
//   --hang       the service routine ignores the stop request
//   --workers N  N listener threads that count themselves in the shell's thread count
//   --report T   the event records "T start" and "T stop" (source ShellTestService) as the
//                routine begins and as the stop is asked; what the log refused is left in files
//   --linger MS  the listener threads end MS milliseconds after the stop request
//   --records N  N records "T record <i>" after "T start", each said as "record <i>=true" when
//                the log took or kept it
//   --refused    after "T start", one record the log refuses for good (more insertion strings
//                than it takes), kept for the log as a writer keeps what it cannot write yet,
//                said as "report refused=true" when its journal took it
//   --kept-lines what the process's kept records say goes to its output (as "event log: ...")
//                from the start, as a writer with a text log that lives as long as the process
//                has it said
//   --fail-points LIST  arms the fail points LIST (as CORVANE_FAIL_POINTS does)
//   --source NAME  the event source of those records (ShellTestService when missing)
// It prints its mode, the steps it takes and, at the end, the shell's error text.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "platform/eventlog/event_store.h"
#include "servicecore/daemon_wrapper_platform.h"
#include "servicecore/kept_records.h"
#include "servicecore/logging.h"

namespace {

class TestService : public brellix::daemon::DaemonWrapperPlatform {
 public:
  TestService()
      : DaemonWrapperPlatform("ShellTestService", "shell_test_service.exe", "shell_test_service") {}

  bool hang = false;
  int workerCount = 0;
  std::string reportText;
  std::string source = "ShellTestService";
  int recordCount = 0;
  bool hasRefused = false;
  bool hasKeptLines = false;
  std::chrono::milliseconds linger{0};

  void startupRoutine() override {
    if (hasKeptLines) kept()->addLines(this, sayKept);
    record("start");
    if (hasRefused) keepRefused();
    for (int i = 0; i < recordCount; ++i) record("record " + std::to_string(i));
    say("startupRoutine begin");
    for (int i = 0; i < workerCount; ++i) {
      workers_.emplace_back([this] {
        incrementThreadCount();
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return isStopRequested(); });
        lock.unlock();
        std::this_thread::sleep_for(linger);
        decrementThreadCount();
      });
    }
    // The shell raises the stop flag before it calls mainShutdownRoutine: wait for the routine
    // itself, as a service whose shutdown routine stops its work does, so that what it says comes
    // first.
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return isShutdownCalled_ && !hang; });
    lock.unlock();
    for (auto& worker : workers_) worker.join();
    say("startupRoutine end");
    setMainRoutineStopped();
  }

  void mainShutdownRoutine() override {
    say("mainShutdownRoutine");
    record("stop");
    {
      std::scoped_lock lock(mutex_);
      setStopRequested();
      isShutdownCalled_ = true;
    }
    wake_.notify_all();
  }

  // One write a line: lines said by the stop's thread and the routine's never mix.
  static void say(const std::string& text) { std::cout << text + '\n' << std::flush; }

  static void sayKept(const std::string& line) { say("event log: " + line); }

  std::shared_ptr<brellix::logging::KeptRecords> kept() const {
    return brellix::logging::KeptRecords::of(brellix::paths::eventLogStoreFolder(),
                                             std::string(platform::eventlog::kApplicationLog),
                                             source);
  }

  void keepRefused() {
    brellix::logging::KeptRecords::Report report;
    report.eventType = platform::eventlog::event_type::kInformation;
    report.eventId = 7;
    report.strings.assign(platform::eventlog::kMaxInsertionStrings + 1, reportText + " refused");
    say(std::string("report refused=") + (kept()->keep(report, this, sayKept) ? "true" : "false"));
  }

  void record(const std::string& step) {
    if (reportText.empty()) return;
    brellix::logging::Logging writer(std::wstring(source.begin(), source.end()));
    writer.setFailureLog(sayKept);
    writer.addUtf8(reportText + " " + step);
    const bool isSafe = writer.report(1, brellix::logging::ReportType::Information, 0);
    say((step.starts_with("record ") ? step : "report " + step) + "=" +
        (isSafe ? "true" : "false"));
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool isShutdownCalled_ = false;
  std::vector<std::thread> workers_;
};

TestService theService;

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--hang") theService.hang = true;
    if (arg == "--workers" && i + 1 < argc) theService.workerCount = std::atoi(argv[++i]);
    if (arg == "--report" && i + 1 < argc) theService.reportText = argv[++i];
    if (arg == "--refused") theService.hasRefused = true;
    if (arg == "--kept-lines") theService.hasKeptLines = true;
    if (arg == "--records" && i + 1 < argc) theService.recordCount = std::atoi(argv[++i]);
    if (arg == "--source" && i + 1 < argc) theService.source = argv[++i];
    // Before any step: the points are read once, at the first hit.
    if (arg == "--fail-points" && i + 1 < argc) ::setenv("CORVANE_FAIL_POINTS", argv[++i], 1);
    if (arg == "--linger" && i + 1 < argc) {
      theService.linger = std::chrono::milliseconds(std::atoi(argv[++i]));
    }
  }
  const bool isService = theService.isServiceMode(argc, argv);
  theService.setRunAsService(isService);
  TestService::say(std::string("mode=") + (isService ? "service" : "console"));
  if (!isService && !theService.installConsoleControlHandler()) {
    TestService::say("error=" + theService.errorText());
    return 2;
  }
  const bool started = theService.start();
  TestService::say(std::string("start=") + (started ? "true" : "false"));
  TestService::say("error=" + theService.errorText());
  if (!theService.reportText.empty()) {
    TestService::say("lost=" + std::to_string(brellix::logging::Logging::finishKept()));
    brellix::logging::Logging::forgetCountedKept();
  }
  return started ? 0 : 3;
}
