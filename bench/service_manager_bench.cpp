// Service manager figures: the round trip of one request to cvsvcd, a whole service cycle
// (start, READY=1, SIGTERM, exit) with this program itself as the service, and the rate at which
// the manager relays event records for a service as root and for one under its own account,
// side by side (the second is checked against its rights on every record).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/accounts/account_rights.h"
#include "platform/eventlog/event_source.h"
#include "platform/services/event_relay.h"
#include "platform/services/image_path.h"
#include "platform/services/readiness.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/reachable_copy.h"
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
    config.imagePath = platform::services::quotedImagePath(selfPath) + " --notify-service";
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

// Relayed records per second for a service of `account`: the service (this program) writes
// `records` records through the manager's relay, then reports the rate as its status.
void BM_RelayedRecords(benchmark::State& state, const std::string& account) {
  if (::geteuid() != 0) {
    state.SkipWithError("a service under an account of its own needs root");
    return;
  }
  const int records = static_cast<int>(state.range(0));
  Manager manager;
  (void)::chmod(manager.root.path().c_str(), 0755);
  {
    // The store, made by root as in a machine root: closed to the service's account.
    auto source = platform::eventlog::EventSource::open(manager.root.path() / "eventlog",
                                                        "Application", "Bench Root");
    if (!source || !(*source)->report(4, 0, 1, {"first"}, {})) {
      state.SkipWithError("could not make the event store");
      return;
    }
  }
  (void)platform::accounts::AccountRights(manager.root.path() / "registry")
      .grant(65534, platform::accounts::kServiceLogonRight);
  const testsupport::ReachableCopy reachable(selfPath);
  svc::ServiceConfig config;
  config.name = "RelayBench";
  config.objectName = account;
  config.imagePath = platform::services::quotedImagePath(reachable.str()) + " --relay-service " +
                     std::to_string(records);
  check(manager.client.create(config), state);
  double rate = 0;
  for (auto _ : state) {
    if (auto started = manager.client.start("RelayBench"); !started) check(started.status(), state);
    auto running =
        manager.client.waitForState("RelayBench", svc::State::Running, std::chrono::seconds(300));
    if (!running) {
      check(running.status(), state);
      break;
    }
    rate = std::atof(running->statusText.c_str());
    (void)manager.client.stop("RelayBench");
    (void)manager.client.waitForState("RelayBench", svc::State::Stopped, std::chrono::seconds(30));
  }
  state.counters["records_per_s"] = rate;
}
BENCHMARK_CAPTURE(BM_RelayedRecords, root, std::string("LocalSystem"))
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RelayedRecords, nobody, std::string("nobody"))
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The service side of BM_RelayedRecords: the records go through the relay whatever the account.
int runAsRelayService(int records) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  auto notifier = svc::ReadinessNotifier::fromEnvironment();
  const char* root = std::getenv("CORVANE_ROOT");
  if (!notifier || root == nullptr) return 1;
  const std::filesystem::path store = std::filesystem::path(root) / "eventlog";
  auto relay = svc::EventRelay::connect(store, "Application");
  if (!relay) return 2;
  auto source = platform::eventlog::EventSource::open(*relay, "Application", "RelayBench");
  if (!source) return 3;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < records; ++i) {
    if (!(*source)->report(4, 0, 1, {"relayed record " + std::to_string(i)}, {})) return 4;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  if (!notifier->ready(std::to_string(records / took.count()))) return 5;
  int sig = 0;
  sigwait(&mask, &sig);
  return 0;
}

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
  if (argc > 2 && std::strcmp(argv[1], "--relay-service") == 0) {
    return runAsRelayService(std::atoi(argv[2]));
  }
  selfPath = std::filesystem::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
