// One full run of the self-support checks (the "Check Now" button), against the peers that do
// the same work by hand: unixODBC's isql connecting with the database action's connection string
// and cvsvc querying the two services. bench/self_support.sh prepares the machine state (a
// private PostgreSQL, a CORVANE_ROOT with the two services and one database action) and passes:
//   SELFSUPPORT_BENCH_CONNECTION  the database action's connection string
//   SELFSUPPORT_BENCH_CVSVC       the cvsvc program
// Without them the peer benchmarks are skipped.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <cstdlib>
#include <string>

#include "testsupport/run_program.h"
#include "tools/selfsupportutility/self_support_dialog.h"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void runPeer(benchmark::State& state, const std::vector<std::vector<std::string>>& commands) {
  for (auto _ : state) {
    for (const auto& command : commands) {
      const auto result = testsupport::runProgram(command);
      if (result.exitCode != 0) {
        state.SkipWithError((command[0] + " failed: " + result.output).c_str());
        return;
      }
    }
  }
}

// One press of Check Now, until the dialog has shown every row.
void checkNow(CSelfSupportUtilityDlg& dialog) {
  QEventLoop loop;
  QObject::connect(&dialog, &CSelfSupportUtilityDlg::checksFinished, &loop, &QEventLoop::quit);
  dialog.OnBnClickedCheckNow();
  loop.exec();
}

void BM_CheckNow(benchmark::State& state) {
  CSelfSupportUtilityDlg::Options options;
  options.audit.askKernel = false;  // the rules file: the same source on every machine
  CSelfSupportUtilityDlg dialog(std::move(options));
  checkNow(dialog);
  // A run without its connection or its service queries would time less than the peers do.
  for (int row : {0, 3}) {
    const QString status = dialog.checkList()->topLevelItem(row)->text(1);
    if (!status.startsWith("OK")) {
      return state.SkipWithError(
          ("row " + std::to_string(row) + ": " + status.toStdString()).c_str());
    }
  }
  for (auto _ : state) checkNow(dialog);
}
BENCHMARK(BM_CheckNow)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_IsqlConnect(benchmark::State& state) {
  const std::string connection = environment("SELFSUPPORT_BENCH_CONNECTION");
  if (connection.empty()) return state.SkipWithError("SELFSUPPORT_BENCH_CONNECTION not set");
  runPeer(state, {{"/usr/bin/isql", "-b", "-k", connection}});
}
BENCHMARK(BM_IsqlConnect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_CvsvcQueryBoth(benchmark::State& state) {
  const std::string cvsvc = environment("SELFSUPPORT_BENCH_CVSVC");
  if (cvsvc.empty()) return state.SkipWithError("SELFSUPPORT_BENCH_CVSVC not set");
  runPeer(state, {{cvsvc, "query", "Corvane"}, {cvsvc, "query", "CorvaneHeartbeatMonitor"}});
}
BENCHMARK(BM_CvsvcQueryBoth)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
