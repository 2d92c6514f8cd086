// How long a worker that honours its stop flag takes from stop() to ended, and how fast the
// wake-up event hands work to a worker.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "foundation/thread_wrapper.h"

namespace {

class Worker : public brellix::ThreadWrapper {
 public:
  ~Worker() override { stop(); }
  std::atomic<bool> entered{false};
  std::atomic<long> wakeUps{0};

 protected:
  void doWork() override {
    entered = true;
    while (!isStopRequested()) {
      if (waitForSignal(std::chrono::seconds(10))) ++wakeUps;
    }
  }
};

void BM_StopCooperativeWorker(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Worker worker;
    worker.start();
    while (!worker.entered) std::this_thread::yield();
    state.ResumeTiming();
    benchmark::DoNotOptimize(worker.stop());
  }
}
BENCHMARK(BM_StopCooperativeWorker)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SignalRoundTrip(benchmark::State& state) {
  Worker worker;
  worker.start();
  while (!worker.entered) std::this_thread::yield();
  long expected = 0;
  for (auto _ : state) {
    worker.signal();
    ++expected;
    while (worker.wakeUps < expected) std::this_thread::yield();
  }
}
BENCHMARK(BM_SignalRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
