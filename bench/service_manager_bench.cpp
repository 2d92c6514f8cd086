// Service manager figures: the round trip of one request to cvsvcd, and a whole service cycle
// (start, READY=1, SIGTERM, exit) with this program itself as the service.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>

#include "platform/services/readiness.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/temp_dir.h"

namespace {

namespace svc = platform::services;
std::string selfPath;

void check(const platform::Status& status, benchmark::State& state) {
  if (!status) state.SkipWithError(status.toString().c_str());
}

struct Manager {
  testsupport::TempDir root{"corvane-bench"};
  svc::ServiceManagerClient client;

  static svc::ServiceManagerClient connect(const std::filesystem::path& root) {
    auto client = svc::ServiceManagerClient::connect(root);
    if (!client) throw std::runtime_error(client.status().toString());
    return std::move(*client);
  }
  Manager() : client(connect(root.path())) {
    svc::ServiceConfig config;
    config.name = "BenchService";
    config.imagePath = "\"" + selfPath + "\" --notify-service";
    if (auto created = client.create(config); !created) {
      throw std::runtime_error(created.toString());
    }
  }
  ~Manager() { (void)svc::ServiceManagerClient::shutdownManager(root.path()); }
};

void BM_StatusRoundTrip(benchmark::State& state) {
  Manager manager;
  for (auto _ : state) {
    auto status = manager.client.queryStatus("BenchService");
    if (!status) check(status.status(), state);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

void BM_StartReadyStopCycle(benchmark::State& state) {
  Manager manager;
  for (auto _ : state) {
    auto started = manager.client.start("BenchService");
    if (!started) check(started.status(), state);
    auto running =
        manager.client.waitForState("BenchService", svc::State::Running, std::chrono::seconds(30));
    if (!running) check(running.status(), state);
    auto stopping = manager.client.stop("BenchService");
    if (!stopping) check(stopping.status(), state);
    auto stopped =
        manager.client.waitForState("BenchService", svc::State::Stopped, std::chrono::seconds(30));
    if (!stopped) check(stopped.status(), state);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StartReadyStopCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The service side: report ready, end on SIGTERM.
int runAsService() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  auto notifier = svc::ReadinessNotifier::fromEnvironment();
  if (!notifier || !notifier->ready()) return 1;
  int sig = 0;
  sigwait(&mask, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--notify-service") == 0) return runAsService();
  selfPath = std::filesystem::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
