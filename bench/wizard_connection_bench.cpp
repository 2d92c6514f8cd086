// The connection test of the wizard's database pages (connect as the administrator to the
// server's own database, list its logins and databases, disconnect) against isql connecting with
// the same connection string. Run by bench/wizard_connection.sh, which starts a private server
// and passes the connection string in CORVANE_BENCH_CONNECTION.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <string>

#include "configassistant/setup_session.h"
#include "foundation/paths.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/run_program.h"

namespace {

std::string connectionString() {
  const char* text = std::getenv("CORVANE_BENCH_CONNECTION");
  return text != nullptr ? text : "";
}

void BM_WizardConnectionTest(benchmark::State& state) {
  auto session = std::make_shared<brellix::wizard::SetupSession>(QString());
  session->setAdminConnectionString(QString::fromStdString(connectionString()));
  for (auto _ : state) {
    if (!session->testDatabaseConnection()) {
      state.SkipWithError("the wizard's connection test failed");
      break;
    }
  }
}
BENCHMARK(BM_WizardConnectionTest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_IsqlConnect(benchmark::State& state) {
  const std::string connection = connectionString();
  for (auto _ : state) {
    auto result = testsupport::runProgram({"/usr/bin/isql", "-k", connection, "-b"});
    if (result.exitCode != 0) {
      state.SkipWithError(("isql failed: " + result.output).c_str());
      break;
    }
  }
}
BENCHMARK(BM_IsqlConnect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (connectionString().empty()) {
    std::cerr << "Set CORVANE_BENCH_CONNECTION (bench/wizard_connection.sh does).\n";
    return 1;
  }
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The wizard state asked the service manager of CORVANE_ROOT for the installed services.
  (void)platform::services::ServiceManagerClient::shutdownManager(brellix::paths::corvaneRoot());
  return 0;
}
